// The web video page: a yt-dlp download form with its live command preview,
// expert mode, format / metadata probes and the cookie check.
import { memo, useCallback, useState } from "react";
import { CheckCircle, Info, ListBullets, ShieldCheck, XCircle } from "@phosphor-icons/react";
import { t, useLanguage } from "@/i18n";
import { errorText } from "@/lib/host";
import { notify } from "@/lib/notify";
import { commands } from "./commands";
import type { ToolPageProps } from "@/framework/pageContract";
import { useToolForm } from "@/framework/useToolForm";
import { fieldsBut, useFormFields, useFormSection } from "@/framework/formSection";
import { browseFile, downloadsOutputDirectory, expertOrFormIntent, outputFolderHint } from "@/framework/forms";
import { AdvancedCard, SectionCard, SubmitButton, ToolPageFrame } from "@/framework/pageFrame";
import { CookieFileField, FieldGroup, FieldRow, NumberField, OutputDirectoryRow, SwitchGrid, TextRow } from "@/framework/fields";
import { CopyButton, PreviewCommandPanel } from "@/framework/commandPanel";
import { IconButton } from "@/components/ui/button";
import { Card, SegmentedControl, Tooltip, useStableId } from "@/components/ui/controls";
import { useLatestHandlers } from "@/components/ui/latestHandlers";
import { DialogFrame } from "@/components/ui/dialog";
import {
  NETWORK_DEFAULTS,
  NETWORK_MODES,
  formIntent,
  initialNetworkState,
  lastNonBlankLine,
  saveNetworkForm,
  type NetworkForm,
} from "./form";

/** The fields of the advanced card: all but those on top. */
const ADVANCED_FIELDS = fieldsBut(NETWORK_DEFAULTS, ["url", "cookiesFile", "outputDirectory", "proxy", "playlistItems"]);
/** The fields the top card shows below the address. */
const BELOW_ADDRESS_FIELDS = ["cookiesFile", "outputDirectory", "proxy", "playlistItems"] as const;

type ProbeRunKind = "formats" | "metadata";
type CookieStatus = "idle" | "valid" | "invalid";

/** The rest of the top card, below the address: the cookie file and its check, the folder, the proxy, the items. */
const BelowAddress = memo(function BelowAddress({
  fields,
  expert,
  cookieFiles,
  globalProxy,
  outputFolder,
  cookieStatus,
  verifying,
  onUpdate,
  onVerify,
  onAddCookieFile,
}: {
  fields: Pick<NetworkForm, (typeof BELOW_ADDRESS_FIELDS)[number]>;
  expert: boolean;
  cookieFiles: ToolPageProps["cookieFiles"];
  globalProxy: ToolPageProps["globalProxy"];
  outputFolder: ToolPageProps["outputFolder"];
  cookieStatus: CookieStatus;
  verifying: boolean;
  onUpdate: (patch: Partial<NetworkForm>) => void;
  onVerify: () => void;
  onAddCookieFile: ToolPageProps["onAddCookieFile"];
}) {
  useLanguage();
  const ids = {
    output: useStableId("network-output"),
    proxy: useStableId("network-proxy"),
    items: useStableId("network-items"),
  };
  const verifyLabel =
    cookieStatus === "valid"
      ? t("network.cookieVerify.valid")
      : cookieStatus === "invalid"
        ? t("network.cookieVerify.invalid")
        : t("network.cookieVerify.action");
  const verifyIcon =
    cookieStatus === "valid" ? (
      <CheckCircle size={16} className="text-success" />
    ) : cookieStatus === "invalid" ? (
      <XCircle size={16} className="text-destructive" />
    ) : (
      <ShieldCheck size={16} />
    );
  const verifyButton = (
    <Tooltip content={verifyLabel}>
      <IconButton
        label={verifyLabel}
        icon={verifyIcon}
        data-status={cookieStatus}
        loading={verifying}
        disabled={verifying || expert}
        onClick={onVerify}
      />
    </Tooltip>
  );
  return (
    <>
      <FieldRow label={t("network.fields.cookiesFile")} hint={t("network.fields.cookiesFileHint")}>
        <CookieFileField
          value={fields.cookiesFile}
          options={cookieFiles ?? []}
          disabled={expert}
          onChange={(v) => onUpdate({ cookiesFile: v })}
          onBrowse={() => browseFile((p) => onUpdate({ cookiesFile: p }))}
          verify={verifyButton}
          onAddCookieFile={onAddCookieFile}
        />
      </FieldRow>
      <OutputDirectoryRow
        id={ids.output}
        value={fields.outputDirectory}
        hint={outputFolderHint(outputFolder)}
        disabled={expert}
        onChange={(v) => onUpdate({ outputDirectory: v })}
        resolveDefault={downloadsOutputDirectory}
      />
      <TextRow
        label={t("network.fields.proxy")}
        id={ids.proxy}
        value={fields.proxy}
        placeholder={globalProxy ? globalProxy : t("network.fields.proxyPlaceholder")}
        disabled={expert}
        autoComplete="off"
        onChange={(v) => onUpdate({ proxy: v })}
      />
      <TextRow
        label={t("network.fields.playlistItems")}
        id={ids.items}
        value={fields.playlistItems}
        placeholder={t("network.fields.playlistItemsPlaceholder")}
        disabled={expert}
        onChange={(v) => onUpdate({ playlistItems: v })}
      />
    </>
  );
});

export default function NetworkPage(props: ToolPageProps) {
  const { active, seed, onRetain, onSubmitted, globalProxy, cookieFiles, onAddCookieFile, outputFolder } = props;
  useLanguage();
  const { form, formRef, update: updateForm, preview, expert, submitting, submit: submitForm } = useToolForm({
    active,
    onRetain,
    onSubmitted,
    initial: () => initialNetworkState(seed),
    save: saveNetworkForm,
    preview: {
      buildPreviewIntent: formIntent,
      runPreview: (intent) => commands.networkPreview(intent),
    },
  });
  const [advancedOpen, setAdvancedOpen] = useState(false);
  const [probe, setProbe] = useState<ProbeRunKind | null>(null);
  const [probeResult, setProbeResult] = useState<{ title: string; text: string } | null>(null);
  const [cookieStatus, setCookieStatus] = useState<CookieStatus>("idle");
  const [verifying, setVerifying] = useState(false);

  const update = useCallback(
    (patch: Partial<NetworkForm>) => {
      updateForm(patch);
      if ("url" in patch || "cookiesFile" in patch) setCookieStatus("idle");
    },
    [updateForm],
  );

  const urlBlank = form.url.trim() === "";

  const runProbe = async (kind: ProbeRunKind) => {
    const r = preview.draftRevisionRef.current;
    setProbe(kind);
    try {
      const text = await commands.networkProbe(formIntent(formRef.current), kind);
      if (preview.draftRevisionRef.current === r)
        setProbeResult({
          title: t(kind === "formats" ? "network.probe.formatsTitle" : "network.probe.metadataTitle"),
          text: typeof text === "string" ? text : String(text ?? ""),
        });
    } catch (e) {
      if (preview.draftRevisionRef.current === r) notify({ color: "red", message: errorText(e) });
    } finally {
      setProbe(null);
    }
  };

  const verifyCookie = async () => {
    if (formRef.current.url.trim() === "") {
      notify({ color: "yellow", message: t("network.cookieVerify.urlRequired") });
      return;
    }
    if (formRef.current.cookiesFile.trim() === "") {
      notify({ color: "yellow", message: t("network.cookieVerify.fileRequired") });
      return;
    }
    const r = preview.draftRevisionRef.current;
    setCookieStatus("idle");
    setVerifying(true);
    try {
      await commands.networkProbe(formIntent(formRef.current), "cookie");
      if (preview.draftRevisionRef.current === r) {
        setCookieStatus("valid");
        notify({ color: "green", message: t("network.cookieVerify.valid") });
      }
    } catch (e) {
      if (preview.draftRevisionRef.current === r) {
        setCookieStatus("invalid");
        const line = lastNonBlankLine(errorText(e));
        const base = t("network.cookieVerify.invalid");
        notify({ color: "red", message: line ? `${base}: ${line}` : base });
      }
    } finally {
      setVerifying(false);
    }
  };

  const submit = () => {
    const intent = expertOrFormIntent(preview.expertText, () => formIntent(formRef.current));
    return submitForm(() => commands.networkSubmit(intent), "network.submitted");
  };

  const ids = {
    url: useStableId("network-url"),
    audio: useStableId("network-audio"),
    subs: useStableId("network-subs"),
    format: useStableId("network-format"),
    template: useStableId("network-template"),
    retries: useStableId("network-retries"),
    fragments: useStableId("network-fragments"),
  };

  const probeDisabled = urlBlank || expert || probe !== null;
  const probeButton = (kind: ProbeRunKind) => {
    const label = t(kind === "formats" ? "network.probe.formatsButton" : "network.probe.metadataButton");
    const icon = kind === "formats" ? <ListBullets size={18} /> : <Info size={18} />;
    return (
      <Tooltip content={probeDisabled ? t("network.probe.urlRequired") : label}>
        <span tabIndex={probeDisabled ? 0 : -1}>
          <IconButton
            label={label}
            icon={icon}
            variant="outline"
            loading={probe === kind}
            disabled={probeDisabled}
            onClick={() => void runProbe(kind)}
          />
        </span>
      </Tooltip>
    );
  };

  // An emptied number field gets its default back.
  const numberOrDefault = (key: "retries" | "concurrentFragments") => (v: number | null) =>
    update({ [key]: v === null ? NETWORK_DEFAULTS[key] : v } as Partial<NetworkForm>);

  // The rest of the top card renders again only when something it shows
  // changed, not at each key typed into the address.
  const belowAddress = useLatestHandlers({
    fields: useFormFields(form, BELOW_ADDRESS_FIELDS),
    expert,
    cookieFiles,
    globalProxy,
    outputFolder,
    cookieStatus,
    verifying,
    onUpdate: update,
    onVerify: () => void verifyCookie(),
    onAddCookieFile,
  });

  // The advanced card renders again only when something it shows changed,
  // not at each key typed into the fields on top.
  const advanced = useFormSection(form, ADVANCED_FIELDS, [preview, expert, update], () => (
    <div className="flex flex-col gap-4">
      <Card padding="md">
        <PreviewCommandPanel preview={preview} />
      </Card>

      <FieldGroup title={t("network.group.content")}>
        <FieldRow label={t("network.fields.content")}>
          <SegmentedControl
            label={t("network.fields.content")}
            options={NETWORK_MODES.map((m) => ({ value: m, label: t(`network.mode.${m}`) }))}
            value={form.mode}
            disabled={expert}
            onChange={(mode) => update({ mode })}
          />
        </FieldRow>
        {form.mode === "audio" ? (
          <TextRow
            label={t("network.fields.audioFormat")}
            id={ids.audio}
            value={form.audioFormat}
            placeholder="best / mp3 / m4a / flac …"
            disabled={expert}
            onChange={(v) => update({ audioFormat: v })}
          />
        ) : null}
        {form.mode === "subtitles" ? (
          <TextRow
            label={t("network.fields.subtitleLanguages")}
            id={ids.subs}
            value={form.subtitleLanguages}
            placeholder={t("network.fields.subtitleLanguagesPlaceholder")}
            disabled={expert}
            onChange={(v) => update({ subtitleLanguages: v })}
          />
        ) : null}
        <SwitchGrid
          columns={4}
          disabled={expert}
          items={(["noPlaylist", "embedMetadata", "embedThumbnail", "embedSubtitles"] as const).map((key) => ({
            key,
            label: t(`network.fields.${key}`),
            checked: form[key],
            onToggle: (v: boolean) => update({ [key]: v } as Partial<NetworkForm>),
          }))}
        />
      </FieldGroup>

      <FieldGroup title={t("network.group.format")}>
        <TextRow
          label={t("network.fields.format")}
          id={ids.format}
          value={form.format}
          placeholder={t("network.fields.formatPlaceholder")}
          disabled={expert}
          onChange={(v) => update({ format: v })}
        />
        <TextRow
          label={t("network.fields.outputTemplate")}
          id={ids.template}
          value={form.outputTemplate}
          disabled={expert}
          onChange={(v) => update({ outputTemplate: v })}
        />
      </FieldGroup>

      <FieldGroup title={t("network.group.network")}>
        <FieldRow label={t("network.fields.retries")} htmlFor={ids.retries}>
          <NumberField id={ids.retries} value={form.retries} min={0} disabled={expert} onChange={numberOrDefault("retries")} />
        </FieldRow>
        <FieldRow label={t("network.fields.concurrentFragments")} htmlFor={ids.fragments}>
          <NumberField
            id={ids.fragments}
            value={form.concurrentFragments}
            min={1}
            disabled={expert}
            onChange={numberOrDefault("concurrentFragments")}
          />
        </FieldRow>
      </FieldGroup>

      <FieldGroup title={t("network.group.diagnostics")}>
        <SwitchGrid
          disabled={expert}
          items={(["writeInfoJson", "verbose"] as const).map((key) => ({
            key,
            label: t(`network.fields.${key}`),
            checked: form[key],
            onToggle: (v: boolean) => update({ [key]: v } as Partial<NetworkForm>),
          }))}
        />
      </FieldGroup>
    </div>
  ));

  return (
    <ToolPageFrame
      page={props}
      feature="network"
      testId="network-page"
      actions={
        <>
          {probeButton("formats")}
          {probeButton("metadata")}
          <SubmitButton
            label={t("network.submit")}
            busy={submitting}
            onClick={() => void submit()}
          />
        </>
      }
    >
      <SectionCard>
        <TextRow
          label={t("network.fields.url")}
          id={ids.url}
          value={form.url}
          placeholder={t("network.fields.urlPlaceholder")}
          disabled={expert}
          onChange={(v) => update({ url: v })}
        />
        <BelowAddress {...belowAddress} />
      </SectionCard>

      <AdvancedCard
        title={t("network.advanced")}
        expertBadge={expert ? t("network.expertBadge") : null}
        opened={advancedOpen}
        onOpenedChange={setAdvancedOpen}
      >
        {advanced}
      </AdvancedCard>

      <DialogFrame
        opened={active && probeResult !== null}
        onClose={() => setProbeResult(null)}
        title={probeResult?.title ?? ""}
        description={t("network.probe.dialogDescription")}
        className="max-w-[48rem]"
      >
        {probeResult ? (
          <div className="flex flex-col gap-2">
            {/* The output comes first, so that it takes the focus when the dialog opens. */}
            {/* The preformatted block scrolls itself, so that it keeps its scroll bar. */}
            <pre
              data-testid="network-probe-output"
              tabIndex={0}
              className="max-h-[420px] overflow-auto whitespace-pre-wrap break-all rounded-md bg-secondary p-3 font-mono text-[12px] leading-5 outline-none focus-visible:ring-2 focus-visible:ring-ring"
            >
              {probeResult.text}
            </pre>
            {probeResult.text !== "" ? (
              <div className="flex justify-end">
                <CopyButton value={probeResult.text} label={t("common.copy")} />
              </div>
            ) : null}
          </div>
        ) : null}
      </DialogFrame>
    </ToolPageFrame>
  );
}
