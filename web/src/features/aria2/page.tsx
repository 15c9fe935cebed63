// The torrent and link page: an aria2c download form for links, magnet links
// and torrent files, its command preview and the public tracker list.
import { memo, useCallback, useEffect, useState } from "react";
import { ArrowClockwise, FileArrowUp, Stack, X } from "@phosphor-icons/react";
import { t, useLanguage } from "@/i18n";
import { errorText } from "@/lib/host";
import { notify } from "@/lib/notify";
import { commands } from "./commands";
import type { ToolPageProps } from "@/framework/pageContract";
import { useToolForm } from "@/framework/useToolForm";
import { fieldsBut, useFormFields, useFormSection } from "@/framework/formSection";
import { browseFile, downloadsOutputDirectory, outputFolderHint } from "@/framework/forms";
import { AdvancedCard, SectionCard, SubmitButton, ToolPageFrame } from "@/framework/pageFrame";
import { CookieFileField, FieldGroup, FieldRow, NumberField, OutputDirectoryRow, SwitchGrid, TextRow } from "@/framework/fields";
import { PreviewPanel } from "@/framework/commandPanel";
import { Button, IconButton } from "@/components/ui/button";
import { Card, FlexTextBox, SegmentedControl, TextArea, TextInput, useStableId } from "@/components/ui/controls";
import { useLatestHandlers } from "@/components/ui/latestHandlers";
import {
  ARIA2_DEFAULTS,
  ARIA2_SOURCES,
  aria2Intent,
  formatFetchedAt,
  initialAria2State,
  normalizeWholeNumbers,
  saveAria2Form,
  type Aria2Form,
  type TrackerInfo,
} from "./form";

type NumberKey = "split" | "maxConnectionPerServer" | "btMaxPeers" | "seedRatio" | "seedTimeMinutes";
type SwitchKey = "injectTrackers" | "dht" | "peerExchange" | "lpd" | "seedAfterDownload";
const SWITCHES: readonly SwitchKey[] = ["injectTrackers", "dht", "peerExchange", "lpd", "seedAfterDownload"];

/** The fields of the advanced card: all but those on top. */
const ADVANCED_FIELDS = fieldsBut(ARIA2_DEFAULTS, ["source", "uri", "torrentFile", "outputDirectory", "allProxy", "cookiesFile"]);
/** The fields of the top card's other rows: all but the link and the torrent file. */
const ALL_BUT_SOURCE = fieldsBut(ARIA2_DEFAULTS, ["uri", "torrentFile"]);
/** The fields of the top card's rows below the link or the torrent file. */
const BELOW_SOURCE_FIELDS = ["outputDirectory", "allProxy", "cookiesFile"] as const;

type Update = (patch: Partial<Aria2Form>) => void;

/** The top card's rows below the link or the torrent file: the folder, the proxy, the cookie file. */
const BelowSource = memo(function BelowSource({
  fields,
  submitting,
  cookieFiles,
  globalProxy,
  outputFolder,
  onUpdate,
  onAddCookieFile,
}: {
  fields: Pick<Aria2Form, (typeof BELOW_SOURCE_FIELDS)[number]>;
  submitting: boolean;
  cookieFiles: ToolPageProps["cookieFiles"];
  globalProxy: ToolPageProps["globalProxy"];
  outputFolder: ToolPageProps["outputFolder"];
  onUpdate: Update;
  onAddCookieFile: ToolPageProps["onAddCookieFile"];
}) {
  useLanguage();
  const ids = {
    output: useStableId("aria2-output"),
    proxy: useStableId("aria2-proxy"),
    cookies: useStableId("aria2-cookies"),
  };
  return (
    <>
      <OutputDirectoryRow
        id={ids.output}
        value={fields.outputDirectory}
        hint={outputFolderHint(outputFolder)}
        disabled={submitting}
        onChange={(v) => onUpdate({ outputDirectory: v })}
        resolveDefault={downloadsOutputDirectory}
      />
      <TextRow
        label={t("aria2.fields.proxy")}
        hint={t("aria2.fields.proxyHint")}
        id={ids.proxy}
        value={fields.allProxy}
        placeholder={globalProxy ? globalProxy : t("aria2.fields.proxyPlaceholder")}
        disabled={submitting}
        autoComplete="off"
        onChange={(v) => onUpdate({ allProxy: v })}
      />
      <FieldRow label={t("aria2.fields.cookiesFile")} hint={t("aria2.fields.cookiesFileHint")} htmlFor={ids.cookies}>
        <CookieFileField
          id={ids.cookies}
          value={fields.cookiesFile}
          options={cookieFiles ?? []}
          disabled={submitting}
          onChange={(v) => onUpdate({ cookiesFile: v })}
          onBrowse={() => browseFile((p) => onUpdate({ cookiesFile: p }))}
          onAddCookieFile={onAddCookieFile}
        />
      </FieldRow>
    </>
  );
});

/** The advanced card's body: the preview, the transfer, BitTorrent and HTTP settings, the tracker list. */
const Advanced = memo(function Advanced({
  fields: form,
  display,
  error,
  submitting,
  trackers,
  loadingTrackers,
  onUpdate,
  onRefreshTrackers,
}: {
  fields: Pick<Aria2Form, (typeof ADVANCED_FIELDS)[number]>;
  display: string | null;
  error: string | null;
  submitting: boolean;
  trackers: TrackerInfo | null;
  loadingTrackers: boolean;
  onUpdate: Update;
  onRefreshTrackers: () => void;
}) {
  const language = useLanguage();
  const ids = {
    split: useStableId("aria2-split"),
    connections: useStableId("aria2-connections"),
    overallDown: useStableId("aria2-overall-down"),
    down: useStableId("aria2-down"),
    overallUp: useStableId("aria2-overall-up"),
    peers: useStableId("aria2-peers"),
    ratio: useStableId("aria2-ratio"),
    seedTime: useStableId("aria2-seed-time"),
    userAgent: useStableId("aria2-user-agent"),
    referer: useStableId("aria2-referer"),
    header: useStableId("aria2-header"),
  };

  // An emptied number field gets its default back.
  const numberOrDefault = (key: NumberKey) => (v: number | null) =>
    onUpdate({ [key]: v === null ? ARIA2_DEFAULTS[key] : v } as Partial<Aria2Form>);

  const textField = (
    key: "maxOverallDownloadLimit" | "maxDownloadLimit" | "maxOverallUploadLimit" | "userAgent" | "referer" | "header",
    id: string,
    placeholder: string,
  ) => (
    <TextInput
      id={id}
      value={form[key]}
      placeholder={placeholder}
      disabled={submitting}
      autoComplete="off"
      onChange={(e) => onUpdate({ [key]: e.target.value } as Partial<Aria2Form>)}
    />
  );

  const trackerHint =
    trackers === null
      ? t("aria2.tracker.notLoaded")
      : t(trackers.cached ? "aria2.tracker.cachedHint" : "aria2.tracker.freshHint", {
          count: Array.isArray(trackers.trackers) ? trackers.trackers.length : 0,
          time: formatFetchedAt(String(trackers.fetchedAt ?? ""), language === "zh" ? "zh-CN" : "en"),
        });

  return (
    <div className="flex flex-col gap-4">
      <Card padding="md">
        <PreviewPanel display={display} error={error} />
      </Card>

      <FieldGroup title={t("aria2.group.transfer")}>
        <FieldRow label={t("aria2.fields.split")} htmlFor={ids.split}>
          <NumberField id={ids.split} value={form.split} min={1} max={16} disabled={submitting} onChange={numberOrDefault("split")} />
        </FieldRow>
        <FieldRow label={t("aria2.fields.maxConnectionPerServer")} hint={t("aria2.fields.maxConnectionHint")} htmlFor={ids.connections}>
          <NumberField
            id={ids.connections}
            value={form.maxConnectionPerServer}
            min={1}
            max={16}
            disabled={submitting}
            onChange={numberOrDefault("maxConnectionPerServer")}
          />
        </FieldRow>
        <FieldRow label={t("aria2.fields.maxOverallDownloadLimit")} htmlFor={ids.overallDown}>
          {textField("maxOverallDownloadLimit", ids.overallDown, t("aria2.fields.speedPlaceholder"))}
        </FieldRow>
        <FieldRow label={t("aria2.fields.maxDownloadLimit")} htmlFor={ids.down}>
          {textField("maxDownloadLimit", ids.down, t("aria2.fields.speedPlaceholder"))}
        </FieldRow>
        <FieldRow label={t("aria2.fields.maxOverallUploadLimit")} hint={t("aria2.fields.uploadLimitHint")} htmlFor={ids.overallUp}>
          {textField("maxOverallUploadLimit", ids.overallUp, t("aria2.fields.speedPlaceholder"))}
        </FieldRow>
      </FieldGroup>

      <FieldGroup title={t("aria2.group.bt")}>
        <SwitchGrid
          columns={3}
          disabled={submitting}
          items={SWITCHES.map((key) => ({
            key,
            label: t(`aria2.fields.${key}`),
            checked: form[key],
            onToggle: (v: boolean) => onUpdate({ [key]: v } as Partial<Aria2Form>),
          }))}
        />
        <p className="mt-2 text-xs text-muted-foreground">{t("aria2.tracker.scopeHint")}</p>
        <FieldRow label={t("aria2.tracker.label")} hint={<span data-testid="aria2-tracker-hint">{trackerHint}</span>}>
          <div className="flex items-center gap-2 rounded-md border border-border px-3 py-1.5">
            <Stack size={16} className="text-muted-foreground" />
            <span className="flex-1 truncate text-sm">{t("aria2.tracker.sourceTovmir")}</span>
            <IconButton
              label={t("aria2.tracker.refresh")}
              icon={<ArrowClockwise size={16} />}
              loading={loadingTrackers}
              disabled={submitting || loadingTrackers}
              onClick={onRefreshTrackers}
            />
          </div>
        </FieldRow>
        <FieldRow label={t("aria2.fields.btMaxPeers")} htmlFor={ids.peers}>
          <NumberField id={ids.peers} value={form.btMaxPeers} min={0} disabled={submitting} onChange={numberOrDefault("btMaxPeers")} />
        </FieldRow>
        <FieldRow label={t("aria2.fields.seedRatio")} hint={t("aria2.fields.seedRatioHint")} htmlFor={ids.ratio}>
          <NumberField
            id={ids.ratio}
            value={form.seedRatio}
            min={0}
            max={10000}
            disabled={submitting || !form.seedAfterDownload}
            onChange={numberOrDefault("seedRatio")}
          />
        </FieldRow>
        <FieldRow label={t("aria2.fields.seedTimeMinutes")} hint={t("aria2.fields.seedTimeHint")} htmlFor={ids.seedTime}>
          <NumberField
            id={ids.seedTime}
            value={form.seedTimeMinutes}
            min={0}
            disabled={submitting || !form.seedAfterDownload}
            onChange={numberOrDefault("seedTimeMinutes")}
          />
        </FieldRow>
        <p className="mt-2 text-xs text-muted-foreground">{t("aria2.utpNote")}</p>
      </FieldGroup>

      <FieldGroup title={t("aria2.group.http")}>
        <FieldRow label={t("aria2.fields.userAgent")} htmlFor={ids.userAgent}>
          {textField("userAgent", ids.userAgent, t("aria2.fields.userAgentPlaceholder"))}
        </FieldRow>
        <FieldRow label={t("aria2.fields.referer")} htmlFor={ids.referer}>
          {textField("referer", ids.referer, "https://…")}
        </FieldRow>
        <FieldRow label={t("aria2.fields.header")} hint={t("aria2.fields.headerHint")} htmlFor={ids.header}>
          {textField("header", ids.header, "Cookie: k=v")}
        </FieldRow>
      </FieldGroup>
    </div>
  );
});

export default function Aria2Page(props: ToolPageProps) {
  const { active, seed, onRetain, onSubmitted, globalProxy, cookieFiles, onAddCookieFile, outputFolder } = props;
  useLanguage();
  const { initial, form, formRef, update, preview, submitting, submit: submitForm } = useToolForm({
    active,
    onRetain,
    onSubmitted,
    initial: () => initialAria2State(seed),
    save: saveAria2Form,
    normalize: normalizeWholeNumbers,
    preview: {
      buildPreviewIntent: aria2Intent,
      runPreview: (intent) => commands.aria2Preview(intent),
    },
  });
  const [advancedOpen, setAdvancedOpen] = useState(initial.advancedOpen);
  const [trackers, setTrackers] = useState<TrackerInfo | null>(null);
  const [loadingTrackers, setLoadingTrackers] = useState(false);

  const loadTrackers = useCallback(
    async (refresh: boolean) => {
      const r = preview.draftRevisionRef.current;
      setLoadingTrackers(true);
      try {
        const info: TrackerInfo = await commands.aria2TrackerList(refresh);
        if (preview.draftRevisionRef.current === r) setTrackers(info);
      } catch (e) {
        if (preview.draftRevisionRef.current === r) notify({ color: "red", message: errorText(e) });
      } finally {
        setLoadingTrackers(false);
      }
    },
    [preview.draftRevisionRef],
  );

  // Each time the page becomes the active one, the list as the core has it.
  useEffect(() => {
    if (active) void loadTrackers(false);
  }, [active, loadTrackers]);

  const submit = () => {
    const intent = aria2Intent(formRef.current);
    return submitForm(() => commands.aria2Submit(intent), "aria2.submitted");
  };

  const ids = {
    uri: useStableId("aria2-uri"),
    torrent: useStableId("aria2-torrent"),
  };

  const browseTorrent = () => browseFile((p) => update({ torrentFile: p }), [{ name: "Torrent", extensions: ["torrent"] }]);

  // The source row above the link or torrent field renders again only when
  // something it shows changed, not at each key typed into the field.
  const sourceRow = useFormSection(form, ALL_BUT_SOURCE, [submitting, update], () => (
    <FieldRow label={t("aria2.fields.source")} hint={t("aria2.fields.sourceHint")}>
      <SegmentedControl
        label={t("aria2.fields.source")}
        options={ARIA2_SOURCES.map((s) => ({ value: s, label: t(`aria2.source.${s}`) }))}
        value={form.source}
        disabled={submitting}
        onChange={(source) => update({ source })}
      />
    </FieldRow>
  ));
  // The rows below the link and the advanced card render again only when
  // something they show changed, not at each key typed into the link.
  const belowSource = useLatestHandlers({
    fields: useFormFields(form, BELOW_SOURCE_FIELDS),
    submitting,
    cookieFiles,
    globalProxy,
    outputFolder,
    onUpdate: update,
    onAddCookieFile,
  });
  const advanced = useLatestHandlers({
    fields: useFormFields(form, ADVANCED_FIELDS),
    display: preview.preview?.display ?? null,
    error: preview.previewError,
    submitting,
    trackers,
    loadingTrackers,
    onUpdate: update,
    onRefreshTrackers: () => void loadTrackers(true),
  });

  return (
    <ToolPageFrame
      page={props}
      testId="aria2-page"
      actions={
        <SubmitButton label={t("aria2.submit")} busy={submitting} onClick={() => void submit()} />
      }
    >
      <SectionCard>
        {sourceRow}
        {form.source === "uri" ? (
          <FieldRow label={t("aria2.fields.uri")} htmlFor={ids.uri}>
            <TextArea
              id={ids.uri}
              rows={2}
              autosize
              value={form.uri}
              placeholder={t("aria2.fields.uriPlaceholder")}
              disabled={submitting}
              onChange={(e) => update({ uri: e.target.value })}
            />
          </FieldRow>
        ) : (
          <FieldRow label={t("aria2.fields.torrentFile")} hint={t("aria2.fields.torrentFileHint")} htmlFor={ids.torrent}>
            <div className="flex items-center gap-2">
              <FlexTextBox>
                <TextInput
                  id={ids.torrent}
                  value={form.torrentFile}
                  placeholder={t("aria2.fields.torrentFilePlaceholder")}
                  disabled={submitting}
                  onChange={(e) => update({ torrentFile: e.target.value })}
                />
              </FlexTextBox>
              <Button variant="outline" disabled={submitting} onClick={browseTorrent}>
                <FileArrowUp size={16} />
                {t("aria2.fields.torrentBrowse")}
              </Button>
              {form.torrentFile ? (
                <Button
                  variant="ghost"
                  aria-label={t("aria2.fields.torrentClear")}
                  disabled={submitting}
                  onClick={() => update({ torrentFile: "" })}
                >
                  <X size={16} />
                  {t("common.clear")}
                </Button>
              ) : null}
            </div>
          </FieldRow>
        )}
        <BelowSource {...belowSource} />
      </SectionCard>

      <AdvancedCard title={t("aria2.advanced")} opened={advancedOpen} onOpenedChange={setAdvancedOpen}>
        <Advanced {...advanced} />
      </AdvancedCard>
    </ToolPageFrame>
  );
}
