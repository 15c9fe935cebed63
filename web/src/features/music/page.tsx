// The music page: searches across musicdl sources (a job of the core held
// by musicSearchStore), a results table to pick and download from, and the
// playlist download; with the equivalent musicdl command line.
import { memo, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { MagnifyingGlass, MusicNotes, SlidersHorizontal, Stop } from "@phosphor-icons/react";
import { t, useLanguage } from "@/i18n";
import { errorText, pickDirectory, pickFile } from "@/lib/host";
import { notify } from "@/lib/notify";
import { commands } from "./commands";
import type { FeaturePageProps, ToolPageProps } from "@/framework/pageContract";
import type { MusicPageProps } from "./manifest";
import { downloadsOutputDirectory, outputFolderHint, outputFolderPlaceholder } from "@/framework/forms";
import { fieldsBut, useFormFields, useFormSection } from "@/framework/formSection";
import { ErrorBlock, SectionCard, SubmitButton, ToolPageFrame } from "@/framework/pageFrame";
import { CookieFileField, FieldRow, NumberField, OutputDirectoryField, TextRow } from "@/framework/fields";
import { PreviewPanel } from "@/framework/commandPanel";
import { WorkflowTabs } from "@/framework/WorkflowTabs";
import { Button } from "@/components/ui/button";
import { Badge, Checkbox, Chip, Switch, TextArea, useStableId } from "@/components/ui/controls";
import { useLatestHandlers } from "@/components/ui/latestHandlers";
import { isRunning, musicSearchStore, useMusicSearchStore } from "@/features/music/searchStore";
import {
  AUTO_DENOISE_KEY,
  DEFAULT_SOURCES,
  MUSIC_DEFAULTS,
  SOURCE_GROUPS,
  buildRequests,
  formFromSeed,
  formatChips,
  formatOf,
  loadMusicForm,
  refinedSizeMb,
  saveMusicForm,
  sourceName,
  type MusicForm,
  type MusicHit,
} from "./form";

const PREVIEW_DELAY_MS = 180;

/** The fields of the cards below the top one: all but those on top. */
const BELOW_TOP_FIELDS = fieldsBut(MUSIC_DEFAULTS, ["keyword", "playlistUrl", "outputDirectory", "searchSize", "proxy", "cookiesFile"]);
const CLEAR_ARM_MS = 3000;

/** The fields of the top card's rows below the keyword or the playlist's address. */
const BELOW_KEYWORD_FIELDS = ["outputDirectory", "searchSize", "proxy", "cookiesFile"] as const;

/** The top card's rows below the keyword or the playlist's address: the folder, the count, the proxy, the cookie file. */
const BelowKeyword = memo(function BelowKeyword({
  fields,
  outputFolder,
  defaultOutputDirectory,
  globalProxy,
  cookieFiles,
  onUpdate,
  onAddCookieFile,
}: {
  fields: Pick<MusicForm, (typeof BELOW_KEYWORD_FIELDS)[number]>;
  outputFolder: ToolPageProps["outputFolder"];
  defaultOutputDirectory: string | null;
  globalProxy: ToolPageProps["globalProxy"];
  cookieFiles: ToolPageProps["cookieFiles"];
  onUpdate: (patch: Partial<MusicForm>) => void;
  onAddCookieFile: ToolPageProps["onAddCookieFile"];
}) {
  useLanguage();
  const ids = {
    output: useStableId("music-out"),
    searchSize: useStableId("music-size"),
    proxy: useStableId("music-proxy"),
    cookies: useStableId("music-cookies"),
  };
  return (
    <>
      <FieldRow label={t("music.outputDirectory")} hint={outputFolderHint(outputFolder)} htmlFor={ids.output}>
        <OutputDirectoryField
          id={ids.output}
          value={fields.outputDirectory}
          placeholder={outputFolderPlaceholder(outputFolder) ?? t("music.outputDirectory.placeholder")}
          onChange={(outputDirectory) => onUpdate({ outputDirectory })}
          onBrowse={() => void pickDirectory(fields.outputDirectory || undefined).then((p) => p && onUpdate({ outputDirectory: p }))}
          resolveDefault={() => (defaultOutputDirectory ? Promise.resolve(defaultOutputDirectory) : downloadsOutputDirectory())}
        />
      </FieldRow>
      <FieldRow label={t("music.searchSize.label")} hint={t("music.searchSize.description")} htmlFor={ids.searchSize}>
        <NumberField id={ids.searchSize} value={fields.searchSize} min={1} max={100} placeholder="5" onChange={(searchSize) => onUpdate({ searchSize })} />
      </FieldRow>
      <TextRow
        label={t("music.proxy.label")}
        id={ids.proxy}
        value={fields.proxy}
        placeholder={globalProxy || "http://127.0.0.1:7890"}
        onChange={(v) => onUpdate({ proxy: v })}
      />
      <FieldRow label={t("music.cookies.label")} hint={t("music.cookies.hint")} htmlFor={ids.cookies}>
        <CookieFileField
          id={ids.cookies}
          value={fields.cookiesFile}
          options={cookieFiles ?? []}
          onChange={(cookiesFile) => onUpdate({ cookiesFile })}
          onBrowse={() => void pickFile().then((p) => p && onUpdate({ cookiesFile: p }))}
          onAddCookieFile={onAddCookieFile}
        />
      </FieldRow>
    </>
  );
});

export default function MusicPage(props: FeaturePageProps<MusicPageProps>) {
  const {
    active,
    seed,
    onRetain,
    onSubmitted,
    globalProxy,
    cookieFiles,
    onAddCookieFile,
    musicdlStatus,
    pythonStatus,
    defaultOutputDirectory,
    outputFolder,
  } = props;
  useLanguage();
  // Read once, when this page instance is built.
  const [initial] = useState(() => {
    const seeded = formFromSeed(seed);
    let denoise = false;
    try {
      denoise = localStorage.getItem(AUTO_DENOISE_KEY) === "1";
    } catch {
      /* no storage */
    }
    return { form: seeded?.form ?? loadMusicForm(), denoise: seeded?.denoise ?? denoise };
  });
  const [form, setForm] = useState<MusicForm>(initial.form);
  const [denoise, setDenoise] = useState(initial.denoise);
  const [advancedOpen, setAdvancedOpen] = useState(false);
  const [sourcesOpen, setSourcesOpen] = useState(true);
  const [resultsOpen, setResultsOpen] = useState(false);
  const [localError, setLocalError] = useState<string | null>(null);
  const [submitting, setSubmitting] = useState(false);
  const [selected, setSelected] = useState<number[]>([]);
  const [preview, setPreview] = useState<{ display?: string; error?: string }>({});
  const revision = useRef(0);
  const ids = {
    keyword: useStableId("music-keyword"),
    url: useStableId("music-url"),
    threads: useStableId("music-threads"),
    denoise: useStableId("music-denoise"),
    json: useStableId("music-json"),
  };

  const phase = useMusicSearchStore((s) => s.phase);
  const response = useMusicSearchStore((s) => s.response);
  const storeError = useMusicSearchStore((s) => s.error);
  const queued = useMusicSearchStore((s) => s.queuedIndices);
  const hits = useMemo(() => ((response?.results as MusicHit[] | undefined) ?? []), [response]);
  const sessionId = (response?.sessionId as string | undefined) ?? null;

  const built = useMemo(() => buildRequests(form), [form]);
  const formError = "error" in built ? built.error : null;

  useEffect(() => saveMusicForm(form), [form]);
  useEffect(() => {
    try {
      localStorage.setItem(AUTO_DENOISE_KEY, denoise ? "1" : "0");
    } catch {
      /* no storage */
    }
  }, [denoise]);

  const update = useCallback(
    (patch: Partial<MusicForm>) => {
      revision.current += 1;
      setForm((f) => ({ ...f, ...patch }));
      onRetain();
    },
    [onRetain],
  );

  // The preview: 180 ms after the last change, while both tools are there.
  const toolsReady = Boolean(musicdlStatus?.available && pythonStatus?.available);
  useEffect(() => {
    if (!active || !toolsReady || !("requests" in built)) return;
    let live = true;
    const timer = setTimeout(() => {
      commands
        .musicdlPreview(built.requests.preview)
        .then((display) => live && setPreview({ display }))
        .catch((e) => live && setPreview({ error: errorText(e) }));
    }, PREVIEW_DELAY_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [active, toolsReady, built]);

  const searchMode = form.mode === "search";
  const inputBlank = searchMode ? !form.keyword.trim() : !form.playlistUrl.trim();
  const running = isRunning(phase);
  const runDisabled = submitting || (phase !== "idle" && phase !== "ready") || form.sources.length === 0 || !!formError || inputBlank;
  const runReason = form.sources.length === 0 ? t("music.run.needSource") : formError ?? (inputBlank ? t("music.run.needInput") : null);

  async function run() {
    if (formError || !("requests" in built)) {
      setLocalError(formError);
      return;
    }
    setLocalError(null);
    const at = revision.current;
    onRetain();
    if (!searchMode) {
      setSubmitting(true);
      try {
        await commands.musicdlPlaylist(built.requests.playlist(denoise), form);
        notify({ color: "green", message: t("music.playlistQueued") });
        if (revision.current === at && musicSearchStore.store.getState().phase === "idle") onSubmitted();
      } catch (e) {
        setLocalError(errorText(e));
      } finally {
        setSubmitting(false);
      }
      return;
    }
    setResultsOpen(true);
    try {
      await musicSearchStore.start(built.requests.search);
      setSelected([]);
    } catch {
      /* the store shows it */
    }
  }

  async function stop() {
    const at = revision.current;
    try {
      await musicSearchStore.cancel();
      if (revision.current === at) onSubmitted();
    } catch (e) {
      notify({ color: "red", message: errorText(e) });
    }
  }

  async function downloadSelected() {
    if (!sessionId || selected.length === 0) return;
    const session = sessionId;
    const chosen = [...selected];
    onRetain();
    setSubmitting(true);
    setLocalError(null);
    try {
      await commands.musicdlDownload(session, chosen, denoise, form);
      musicSearchStore.markQueued(session, chosen);
      if ((musicSearchStore.store.getState().response?.sessionId ?? null) === session) {
        setSelected((s) => s.filter((i) => !chosen.includes(i)));
        notify({ color: "green", message: t("music.downloadQueued") });
      }
    } catch (e) {
      setLocalError(errorText(e));
    } finally {
      setSubmitting(false);
    }
  }

  async function clearResults() {
    const at = revision.current;
    try {
      await musicSearchStore.release();
      setSelected([]);
      if (revision.current === at) onSubmitted();
    } catch (e) {
      notify({ color: "red", message: errorText(e) });
    }
  }

  // A search, download or playlist that failed is the answer to a press and
  // comes into view; a form error shows while the user types.
  const actionError = localError ?? storeError;
  const shownError = actionError ?? formError;

  // The parts of the page around the keyword render again only when
  // something they show changed, not at each key typed into it.
  const sourceChips = useFormSection(form, BELOW_TOP_FIELDS, [update], () => (
    <div className="flex flex-col gap-4">
      <p className="text-xs text-muted-foreground">{t("music.sources.hint")}</p>
      {SOURCE_GROUPS.map((g) => (
        <div key={g.key} className="flex flex-col gap-2">
          <h4 className="text-xs font-semibold text-muted-foreground">{t(g.key)}</h4>
          <div className="flex flex-wrap gap-2">
            {g.sources.map(([id]) => {
              const on = form.sources.includes(id);
              return (
                <Chip
                  key={id}
                  selected={on}
                  onToggle={() => update({ sources: on ? form.sources.filter((s) => s !== id) : [...form.sources, id] })}
                >
                  {sourceName(id)}
                </Chip>
              );
            })}
          </div>
        </div>
      ))}
    </div>
  ));
  const belowKeyword = useLatestHandlers({
    fields: useFormFields(form, BELOW_KEYWORD_FIELDS),
    outputFolder,
    defaultOutputDirectory: defaultOutputDirectory ?? null,
    globalProxy,
    cookieFiles,
    onUpdate: update,
    onAddCookieFile,
  });
  const advanced = useFormSection(form, BELOW_TOP_FIELDS, [preview, phase, update], () => (
    <>
      <FieldRow label={t("music.preview.title")} hint={t("music.preview.hint")}>
        <PreviewPanel display={preview.display} error={preview.error} />
        {running ? (
          <p className="text-xs text-muted-foreground">
            {phase === "starting"
              ? t("music.preview.starting")
              : phase === "canceling"
                ? t("music.preview.canceling")
                : t("music.preview.searching", { count: form.sources.length })}
          </p>
        ) : null}
      </FieldRow>
      <FieldRow label={t("music.threadCount.label")} hint={t("music.threadCount.description")} htmlFor={ids.threads}>
        <NumberField id={ids.threads} value={form.threadCount} min={1} max={50} placeholder="5" onChange={(threadCount) => update({ threadCount })} />
      </FieldRow>
      <p className="text-xs text-muted-foreground">{t("music.advanced.hint")}</p>
      <div className="grid grid-cols-2 gap-3">
        {(
          [
            ["rawInit", "music.advanced.initLabel"],
            ["rawRequests", "music.advanced.requestsLabel"],
            ["rawThreadings", "music.advanced.threadingsLabel"],
            ["rawSearchRules", "music.advanced.searchRulesLabel"],
          ] as const
        ).map(([key, label]) => (
          <FieldRow key={key} label={t(label)} htmlFor={`${ids.json}-${key}`}>
            <TextArea id={`${ids.json}-${key}`} className="font-mono" rows={3} value={form[key]} onChange={(e) => update({ [key]: e.target.value })} />
          </FieldRow>
        ))}
      </div>
    </>
  ));

  return (
    <ToolPageFrame
      page={props}
      actions={
        <>
          <div className="flex items-center gap-2">
            <Switch id={ids.denoise} checked={denoise} onCheckedChange={setDenoise} label={t("music.denoise.label")} />
            <label htmlFor={ids.denoise} className="cursor-pointer select-none whitespace-nowrap text-sm font-medium">
              {t("music.denoise.label")}
            </label>
          </div>
          {phase === "searching" || phase === "canceling" ? (
            <Button
              variant="outline"
              className="text-destructive"
              autoFocus
              loading={phase === "canceling"}
              leftIcon={<Stop size={16} />}
              onClick={() => void stop()}
            >
              {t("music.stopSearch")}
            </Button>
          ) : (
            <SubmitButton
              label={searchMode ? t("music.run.search") : t("music.mode.playlist")}
              busy={searchMode ? phase === "starting" : submitting}
              disabled={runDisabled}
              disabledReason={runReason}
              onClick={() => void run()}
            />
          )}
        </>
      }
    >
      <WorkflowTabs
        items={[
          { id: "search", label: t("music.mode.search") },
          { id: "playlist", label: t("music.mode.playlist") },
        ]}
        value={form.mode}
        onChange={(mode) => update({ mode })}
        label={t("music.mode.aria")}
      />

      <SectionCard>
        {searchMode ? (
          <TextRow
            label={t("music.keyword.label")}
            id={ids.keyword}
            value={form.keyword}
            placeholder={t("music.keyword.placeholder")}
            onChange={(v) => update({ keyword: v })}
          />
        ) : (
          <TextRow
            label={t("music.playlistUrl.label")}
            hint={t("music.playlistUrl.description")}
            id={ids.url}
            value={form.playlistUrl}
            placeholder="https://music.163.com/#/playlist?id=3778678"
            onChange={(v) => update({ playlistUrl: v })}
          />
        )}
        <BelowKeyword {...belowKeyword} />
      </SectionCard>

      <SectionCard
        icon={<MusicNotes size={16} />}
        title={t("music.sources.title")}
        description={t("music.sources.selected", { count: form.sources.length })}
        opened={sourcesOpen}
        onToggle={() => setSourcesOpen((o) => !o)}
        action={
          sourcesOpen ? (
            <Button size="sm" variant="ghost" onClick={() => update({ sources: DEFAULT_SOURCES })}>
              {t("music.sources.reset")}
            </Button>
          ) : undefined
        }
      >
        {sourceChips}
      </SectionCard>

      <SectionCard
        icon={<SlidersHorizontal size={16} />}
        title={t("music.advanced.title")}
        opened={advancedOpen || !!formError}
        onToggle={() => setAdvancedOpen((o) => !o)}
      >
        {advanced}
      </SectionCard>

      {shownError ? <ErrorBlock title={t("music.errorTitle")} message={shownError} reveal={actionError !== null} /> : null}

      <SectionCard
        icon={<MagnifyingGlass size={16} />}
        title={t("music.results.title")}
        description={response ? t("music.results.count", { count: hits.length }) : undefined}
        opened={resultsOpen || !!response}
        onToggle={() => setResultsOpen((o) => !o)}
      >
        {response ? (
          <ResultsTable
            key={sessionId ?? ""}
            hits={hits}
            selected={selected}
            setSelected={setSelected}
            queued={queued}
            denoise={denoise}
            canClear={phase === "ready" && !submitting}
            canDownload={phase === "ready" && !submitting && selected.length > 0}
            onClear={() => void clearResults()}
            onDownload={() => void downloadSelected()}
          />
        ) : running ? (
          <p className="text-sm text-muted-foreground">{t("music.searchingHint")}</p>
        ) : (
          <p className="text-sm text-muted-foreground">{t("music.emptyResultsHint")}</p>
        )}
      </SectionCard>
    </ToolPageFrame>
  );
}

function ResultsTable({
  hits,
  selected,
  setSelected,
  queued,
  denoise,
  canClear,
  canDownload,
  onClear,
  onDownload,
}: {
  hits: MusicHit[];
  selected: number[];
  setSelected: (f: (s: number[]) => number[]) => void;
  queued: number[];
  denoise: boolean;
  canClear: boolean;
  canDownload: boolean;
  onClear: () => void;
  onDownload: () => void;
}) {
  const [filter, setFilter] = useState<string[]>([]);
  const [armed, setArmed] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  const chips = formatChips(hits);
  const visible = filter.length ? hits.filter((h) => filter.includes(formatOf(h))) : hits;
  const allVisibleSelected = visible.length > 0 && visible.every((h) => selected.includes(h.index));
  const toggle = (index: number) => setSelected((s) => (s.includes(index) ? s.filter((i) => i !== index) : [...s, index]));

  function clear() {
    if (!armed) {
      setArmed(true);
      timer.current = setTimeout(() => setArmed(false), CLEAR_ARM_MS);
      return;
    }
    if (timer.current) clearTimeout(timer.current);
    setArmed(false);
    onClear();
  }

  const summary =
    (filter.length ? t("music.results.range", { visible: visible.length, total: hits.length }) : t("music.results.count", { count: hits.length })) +
    (selected.length || queued.length ? " " + t("music.results.stats", { selected: selected.length, queued: queued.length }) : "");

  return (
    <div className="flex flex-col gap-3">
      {chips.length >= 2 ? (
        <div className="flex flex-wrap gap-2">
          {chips.map((c) => (
            <Chip
              key={c.format}
              selected={filter.includes(c.format)}
              onToggle={() => setFilter((f) => (f.includes(c.format) ? f.filter((x) => x !== c.format) : [...f, c.format]))}
            >
              {`${c.format} · ${c.count}`}
            </Chip>
          ))}
        </div>
      ) : null}
      <div className="flex flex-wrap items-center gap-2">
        <span className="mr-auto text-sm text-muted-foreground">{summary}</span>
        <Button size="sm" variant="outline" disabled={!canClear} onClick={clear}>
          {armed ? t("music.results.clearConfirm", { count: hits.length }) : t("music.results.clear")}
        </Button>
        <Button
          size="sm"
          variant="outline"
          onClick={() =>
            setSelected((s) =>
              allVisibleSelected
                ? s.filter((i) => !visible.some((h) => h.index === i))
                : [...new Set([...s, ...visible.map((h) => h.index)])].sort((a, b) => a - b),
            )
          }
        >
          {allVisibleSelected ? t("music.results.deselectAll") : t("music.results.selectAll")}
        </Button>
        <Button size="sm" variant="outline" onClick={() => setSelected(() => visible.filter((h) => h.lossless).map((h) => h.index))}>
          {t("music.results.losslessOnly")}
        </Button>
        <Button size="sm" disabled={!canDownload} onClick={onDownload}>
          {t("music.download.selected")}
        </Button>
      </div>
      {hits.length === 0 ? (
        <p className="text-sm text-muted-foreground">{t("music.results.noneFound")}</p>
      ) : visible.length === 0 ? (
        <p className="text-sm text-muted-foreground">{t("music.results.formatFilteredEmpty")}</p>
      ) : (
        <table className="w-full text-sm">
          <tbody>
            {visible.map((h) => {
              const size = denoise ? refinedSizeMb(h) : null;
              const format = h.extension || h.codec || t("music.format.unknown");
              return (
                <tr key={`${h.source}-${h.index}`} className="cursor-pointer border-t border-border" onClick={() => toggle(h.index)}>
                  <td className="py-2 pr-2">
                    <div className="flex items-start gap-2">
                      <span onClick={(e) => e.stopPropagation()}>
                        <Checkbox
                          checked={selected.includes(h.index)}
                          onCheckedChange={() => toggle(h.index)}
                          label={[h.songName, h.singers, sourceName(h.source)].join(" · ")}
                        />
                      </span>
                      <div className="min-w-0">
                        <div className="flex items-center gap-2 font-medium">
                          {h.songName}
                          {queued.includes(h.index) ? <Badge variant="primary">{t("music.results.queued")}</Badge> : null}
                        </div>
                        <div className="text-xs text-muted-foreground">{h.album ? `${h.singers} · ${h.album}` : h.singers}</div>
                      </div>
                    </div>
                  </td>
                  <td className="w-[230px] py-2 pr-2">
                    {size ? <div className="text-xs text-muted-foreground">{t("music.denoise.estimate", { size })}</div> : null}
                    <Badge variant={h.lossless ? "success" : "default"}>
                      {h.bitrate ? `${format} · ${Math.round(h.bitrate / 1000)}k` : format}
                    </Badge>
                  </td>
                  <td className="w-[160px] py-2 text-xs text-muted-foreground">
                    <div>{sourceName(h.source)}</div>
                    <div>{[h.fileSize, h.duration].filter(Boolean).join(" · ")}</div>
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
    </div>
  );
}
