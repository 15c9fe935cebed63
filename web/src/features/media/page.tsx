// The media page: files and folders collected by dialog or drop, six
// workflow tabs with their FFmpeg operations, the command preview of the
// first file, expert mode, inspection of the first file, and one task per
// file (or the editing-compatible batch).
import { memo, useCallback, useEffect, useMemo, useRef, useState, type RefObject } from "react";
import { FileMagnifyingGlass, UploadSimple, X } from "@phosphor-icons/react";
import { t, useLanguage } from "@/i18n";
import { dialogService, errorText, listen } from "@/lib/host";
import { notify } from "@/lib/notify";
import { cn } from "@/lib/cn";
import { commands as coreCommands } from "@/services/commands";
import { commands } from "./commands";
import type { MediaPage } from "./routes";
import type { FeaturePageProps } from "@/framework/pageContract";
import type { MediaPageProps } from "./manifest";
import { useToolForm } from "@/framework/useToolForm";
import { manualIntent } from "@/framework/forms";
import { WorkflowTabs } from "@/framework/WorkflowTabs";
import { AdvancedCard, SubmitButton, ToolPageFrame } from "@/framework/pageFrame";
import { FieldGroup, FieldRow, NumberField, OutputDirectoryRow, SwitchGrid } from "@/framework/fields";
import { CopyButton, PreviewCommandPanel } from "@/framework/commandPanel";
import { IconButton } from "@/components/ui/button";
import { Badge, Card, SelectField, TextInput, Tooltip, useStableId } from "@/components/ui/controls";
import { DialogFrame } from "@/components/ui/dialog";
import { useLatestHandlers } from "@/components/ui/latestHandlers";
import { MEDIA_PAGES, isMediaPage } from "./routes";
import {
  AUDIO_CODECS,
  CONTAINERS,
  MEDIA_DEFAULTS,
  OPERATION_LABEL_KEYS,
  PAGE_LABEL_KEYS,
  PAGE_OPERATIONS,
  VIDEO_CODECS,
  appendUnique,
  asMediaInput,
  droppedPaths,
  formForNewPage,
  formIntent,
  initialMediaState,
  inputKey,
  inputText,
  normalizeContainer,
  offeredCodecs,
  saveMediaForm,
  scanIncludesSubtitles,
  splitPath,
  type MediaForm,
  type MediaOperation,
} from "./form";
import type { MediaInput } from "./types";

/** The window host's event for files and folders dropped on the window. */
export const DROP_EVENT = "window:drag-drop";

/** The page's actions: inspect the first file, submit. */
const Toolbar = memo(function Toolbar({
  noInput,
  submitting,
  submitDisabled,
  onInspect,
  onSubmit,
}: {
  noInput: boolean;
  submitting: boolean;
  submitDisabled: boolean;
  onInspect: () => void;
  onSubmit: () => void;
}) {
  useLanguage();
  return (
    <>
      <Tooltip content={t("media.inspectFirst")}>
        <span tabIndex={noInput ? 0 : -1}>
          <IconButton
            label={t("media.inspectFirst")}
            icon={<FileMagnifyingGlass size={18} />}
            variant="outline"
            disabled={noInput}
            onClick={onInspect}
          />
        </span>
      </Tooltip>
      <SubmitButton
        label={t("media.submit")}
        busy={submitting}
        disabled={submitDisabled}
        disabledReason={t("media.submit.needFiles")}
        onClick={onSubmit}
      />
    </>
  );
});

/** The workflow tabs, the drop zone and the list of the files collected. */
const Sources = memo(function Sources({
  page,
  dragging,
  inputs,
  dropZone,
  removeButtons,
  onSwitchPage,
  onBrowse,
  onRemove,
}: {
  page: MediaPage;
  dragging: boolean;
  inputs: readonly MediaInput[];
  dropZone: RefObject<HTMLButtonElement | null>;
  /** The remove button of each file, by its place in the list. */
  removeButtons: RefObject<(HTMLButtonElement | null)[]>;
  onSwitchPage: (next: MediaPage) => void;
  onBrowse: () => void;
  onRemove: (index: number) => void;
}) {
  useLanguage();
  return (
    <>
      <WorkflowTabs
        items={MEDIA_PAGES.map((p) => ({ id: p, label: t(PAGE_LABEL_KEYS[p]) }))}
        value={page}
        onChange={onSwitchPage}
        label={t("media.workflowAria")}
      />

      <button
        ref={dropZone}
        type="button"
        data-testid="media-dropzone"
        data-dragging={dragging || undefined}
        onClick={onBrowse}
        className={cn(
          "flex min-h-[108px] w-full flex-col items-center justify-center gap-1 rounded-xl border-[3px] border-dashed px-4 py-6 text-center outline-none transition-colors focus-visible:ring-2 focus-visible:ring-ring",
          dragging ? "border-primary bg-primary/10" : "border-border hover:bg-secondary",
        )}
      >
        <UploadSimple size={24} className="text-muted-foreground" />
        <span className="text-sm font-medium">{t("media.dropzone.hint")}</span>
        <span className="text-xs text-muted-foreground">{t("media.dropzone.clickHint")}</span>
      </button>

      {inputs.length > 0 ? (
        <Card padding="md">
          <div className="mb-2">
            <Badge variant="primary">{t("media.fileCount", { count: inputs.length })}</Badge>
          </div>
          <ul className="flex max-h-[280px] flex-col gap-1 overflow-auto" aria-label={t("media.fileCount", { count: inputs.length })}>
            {inputs.map((input, i) => {
              const path = inputText(input);
              const { name, dir } = splitPath(path);
              const label = dir ? t("media.removeFileAria", { name, dir }) : t("media.removeFileAriaNoDir", { name });
              return (
                <li key={inputKey(input)} className="flex items-center gap-2 rounded-md px-2 py-1 hover:bg-secondary" title={path}>
                  <div className="min-w-0 flex-1">
                    <div className="truncate text-sm">{name}</div>
                    {dir ? <div className="truncate text-xs text-muted-foreground">{dir}</div> : null}
                  </div>
                  <IconButton
                    ref={(el) => {
                      removeButtons.current[i] = el;
                    }}
                    size="sm"
                    variant="ghost"
                    label={label}
                    icon={<X size={14} />}
                    onClick={() => onRemove(i)}
                  />
                </li>
              );
            })}
          </ul>
        </Card>
      ) : null}
    </>
  );
});

export default function MediaPage(props: FeaturePageProps<MediaPageProps>) {
  const { active, seed, onRetain, onSubmitted, page: pageProp, onPageChange } = props;
  useLanguage();
  const page: MediaPage = isMediaPage(pageProp) ? pageProp : "pr-compatible";
  // Read once, when this page instance is built.
  const [initial] = useState(() => initialMediaState(page, seed));
  const [inputs, setInputs] = useState<MediaInput[]>(initial.inputs);
  const [operation, setOperation] = useState<MediaOperation>(initial.operation);
  const [encoders, setEncoders] = useState<string[]>([]);
  const [advancedOpen, setAdvancedOpen] = useState(false);
  const [inspection, setInspection] = useState<string | null>(null);
  const [dragging, setDragging] = useState(false);
  const inspectionCounter = useRef(0);
  const dropZone = useRef<HTMLButtonElement>(null);
  const removeButtons = useRef<(HTMLButtonElement | null)[]>([]);
  const [focusAfterRemove, setFocusAfterRemove] = useState<number | null>(null);

  const pr = operation === "pr-compatible";
  const noInput = inputs.length === 0;
  const firstInput = inputs[0] !== undefined ? inputKey(inputs[0]) : null;
  const state = useRef({ form: initial.form, operation, inputs });
  const draft = useMemo(() => ({ operation, firstInput }), [operation, firstInput]);
  const { form, setForm, update, preview, expert, submitting, submit: submitForm } = useToolForm({
    active,
    onRetain,
    onSubmitted,
    initial: () => initial,
    preview: {
      previewDisabled: pr || noInput,
      clearPreviewWhenDisabled: noInput && !pr,
      buildPreviewIntent: (f) => {
        const first = state.current.inputs[0];
        return formIntent(f, state.current.operation, first !== undefined ? inputText(first) : "");
      },
      runPreview: (intent) => commands.mediaPreview(intent),
      draft,
    },
  });
  state.current = { form, operation, inputs };

  useEffect(() => saveMediaForm(form, operation), [form, operation]);

  // The encoder list, asked for when the page becomes active without one.
  useEffect(() => {
    if (!active || encoders.length > 0) return;
    let current = true;
    coreCommands.ffmpegEncoders().then(
      (list) => {
        if (current && Array.isArray(list)) setEncoders(list);
      },
      () => {},
    );
    return () => {
      current = false;
    };
  }, [active, encoders.length]);

  const { reviseDraft } = preview;

  const changeOperation = (op: MediaOperation) => {
    preview.reviseDraft();
    setOperation(op);
    setForm((f) => ({ ...f, operation: op, container: normalizeContainer(op, f.container) }));
  };

  const addInputs = useCallback(
    (paths: MediaInput[]) => {
      reviseDraft();
      setInputs((list) => appendUnique(list, paths));
    },
    [reviseDraft],
  );

  // Drops on the window: the host sends absolute paths; folders are expanded by the core.
  useEffect(() => {
    let unlisten: (() => void) | null = null;
    let gone = false;
    listen<unknown>(DROP_EVENT, (payload) => {
      setDragging(false);
      const paths = droppedPaths(payload);
      if (paths.length === 0) return;
      commands.mediaScanInputs(paths, scanIncludesSubtitles(state.current.operation)).then(
        (answer) => {
          // A name that is not UTF-8 comes with its real bytes and goes back so.
          const found = Array.isArray(answer) ? answer.map(asMediaInput).filter((p): p is MediaInput => p !== null) : [];
          if (found.length === 0) {
            notify({ color: "yellow", message: t("media.noMediaFilesFound") });
            return;
          }
          addInputs(found);
        },
        (e) => notify({ color: "red", message: errorText(e) }),
      );
    }).then(
      (un) => {
        if (gone) un();
        else unlisten = un;
      },
      () => {},
    );
    return () => {
      gone = true;
      unlisten?.();
    };
  }, [addInputs]);

  // The drop zone is highlighted while something is dragged over the window.
  useEffect(() => {
    let depth = 0;
    const enter = (e: DragEvent) => {
      e.preventDefault();
      depth += 1;
      setDragging(true);
    };
    const over = (e: DragEvent) => e.preventDefault();
    const leave = () => {
      depth = Math.max(0, depth - 1);
      if (depth === 0) setDragging(false);
    };
    const drop = (e: DragEvent) => {
      e.preventDefault();
      depth = 0;
      setDragging(false);
    };
    window.addEventListener("dragenter", enter);
    window.addEventListener("dragover", over);
    window.addEventListener("dragleave", leave);
    window.addEventListener("drop", drop);
    return () => {
      window.removeEventListener("dragenter", enter);
      window.removeEventListener("dragover", over);
      window.removeEventListener("dragleave", leave);
      window.removeEventListener("drop", drop);
    };
  }, []);

  const browseFiles = async () => {
    try {
      const picked = await dialogService.open({ multiple: true });
      const paths = Array.isArray(picked) ? picked : typeof picked === "string" ? [picked] : [];
      if (paths.length > 0) addInputs(paths);
    } catch {
      /* no dialog: nothing changes */
    }
  };

  const removeInput = (index: number) => {
    preview.reviseDraft();
    setInputs((list) => list.filter((_, i) => i !== index));
    setFocusAfterRemove(index);
  };
  useEffect(() => {
    if (focusAfterRemove === null) return;
    const target = removeButtons.current[Math.min(focusAfterRemove, inputs.length - 1)];
    (inputs.length === 0 ? dropZone.current : target)?.focus();
    setFocusAfterRemove(null);
  }, [focusAfterRemove, inputs.length]);

  const switchPage = (next: MediaPage) => {
    if (next === page) return;
    const op = PAGE_OPERATIONS[next][0];
    setOperation(op);
    setInputs([]);
    setForm((f) => formForNewPage(f, op));
    setAdvancedOpen(false);
    setInspection(null);
    preview.restoreExpertText(null);
    preview.resetPreview();
    preview.reviseDraft();
    onPageChange?.(next);
  };

  const inspectFirst = async () => {
    const first = state.current.inputs[0];
    if (!first) return;
    const n = ++inspectionCounter.current;
    const r = preview.draftRevisionRef.current;
    const current = () => inspectionCounter.current === n && preview.draftRevisionRef.current === r;
    try {
      const answer = await commands.inspectMedia(first);
      if (current()) setInspection(answer.summary);
    } catch (e) {
      if (current()) notify({ color: "red", message: errorText(e) });
    }
  };

  const submit = () =>
    submitForm(async () => {
      const { form: f, operation: op, inputs: files } = state.current;
      if (preview.expertText !== null) {
        await commands.mediaSubmit([], manualIntent(preview.expertText));
      } else if (op === "pr-compatible") {
        const dir = f.outputDirectory.trim();
        await commands.mediaPrSubmit(files, dir === "" ? null : dir);
      } else {
        await commands.mediaSubmit(files, formIntent(f, op, ""));
      }
    }, "media.taskQueued");

  // Opens by itself while the preview reports an error.
  useEffect(() => {
    if (preview.previewError) setAdvancedOpen(true);
  }, [preview.previewError]);

  const ids = {
    output: useStableId("media-output"),
    start: useStableId("media-start"),
    duration: useStableId("media-duration"),
    index: useStableId("media-index"),
    gifFps: useStableId("media-gif-fps"),
    gifWidth: useStableId("media-gif-width"),
    width: useStableId("media-width"),
    height: useStableId("media-height"),
    frameRate: useStableId("media-frame-rate"),
    speed: useStableId("media-speed"),
    crop: useStableId("media-crop"),
    videoBitrate: useStableId("media-video-bitrate"),
    crf: useStableId("media-crf"),
    audioBitrate: useStableId("media-audio-bitrate"),
    sampleRate: useStableId("media-sample-rate"),
    volume: useStableId("media-volume"),
  };

  const operations = PAGE_OPERATIONS[page];
  const containers = CONTAINERS[operation];
  const showVideoCodec = operation === "transcode" || operation === "remux";
  const showAudioCodec = showVideoCodec || operation === "audio";
  const streamKey =
    operation === "video-extract"
      ? "videoStreamIndex"
      : operation === "audio"
        ? "audioStreamIndex"
        : operation === "subtitle-extract"
          ? "subtitleStreamIndex"
          : null;
  const numberOrDefault = (key: "speed" | "gifFps" | "gifWidth") => (v: number | null) =>
    update({ [key]: v === null ? MEDIA_DEFAULTS[key] : v } as Partial<MediaForm>);
  const text = (key: keyof MediaForm, id: string, placeholder?: string) => (
    <TextInput
      id={id}
      value={String(form[key] ?? "")}
      placeholder={placeholder}
      disabled={expert}
      onChange={(e) => update({ [key]: e.target.value } as Partial<MediaForm>)}
    />
  );
  const switches = (keys: (keyof MediaForm)[], labels: Partial<Record<keyof MediaForm, string>>) => (
    <SwitchGrid
      columns={3}
      disabled={expert}
      items={keys.map((key) => ({
        key,
        label: labels[key] ?? key,
        checked: Boolean(form[key]),
        onToggle: (v: boolean) => update({ [key]: v } as Partial<MediaForm>),
      }))}
    />
  );

  const commandPanel = pr ? (
    <div className="flex flex-col gap-2">
      <span className="text-sm font-medium">{t("media.op.prCompatible")}</span>
      <p className="text-sm text-muted-foreground">{t("media.command.prDescription")}</p>
    </div>
  ) : (
    <PreviewCommandPanel preview={preview} />
  );

  const submitDisabled = !expert && noInput;
  // The toolbar, the workflow tabs, the drop zone and the file list render
  // again only when something they show changed, not at each key typed into
  // the output folder.
  const toolbar = useLatestHandlers({
    noInput,
    submitting,
    submitDisabled,
    onInspect: () => void inspectFirst(),
    onSubmit: () => void submit(),
  });
  const sources = useLatestHandlers({
    page,
    dragging,
    inputs,
    dropZone,
    removeButtons,
    onSwitchPage: switchPage,
    onBrowse: () => void browseFiles(),
    onRemove: removeInput,
  });

  return (
    <ToolPageFrame
      page={props}
      feature="media"
      testId="media-page"
      actions={<Toolbar {...toolbar} />}
    >
      <Sources {...sources} />

      <Card padding="md">
        <div className="flex flex-col gap-3">
          {operations.length > 1 ? (
            <FieldRow label={t("media.operationLabel")}>
              <SelectField
                label={t("media.operationLabel")}
                value={operation}
                disabled={expert}
                options={operations.map((op) => ({ value: op, label: t(OPERATION_LABEL_KEYS[op]) }))}
                onValueChange={(v) => changeOperation(v as MediaOperation)}
              />
            </FieldRow>
          ) : null}
          <OutputDirectoryRow
            id={ids.output}
            value={form.outputDirectory}
            hint={t("media.outputToSourceHint")}
            disabled={expert}
            onChange={(v) => update({ outputDirectory: v })}
          />
          {!pr ? (
            <>
              {containers ? (
                <FieldRow label={t("media.fields.container")}>
                  <SelectField
                    label={t("media.fields.container")}
                    value={form.container}
                    disabled={expert}
                    options={containers.map((c) => ({ value: c, label: c }))}
                    onValueChange={(v) => update({ container: v })}
                  />
                </FieldRow>
              ) : null}
              {showVideoCodec ? (
                <FieldRow label={t("media.fields.videoCodec")}>
                  <SelectField
                    label={t("media.fields.videoCodec")}
                    value={form.videoCodec}
                    disabled={expert}
                    options={offeredCodecs(VIDEO_CODECS, encoders).map((c) => ({ value: c, label: c }))}
                    onValueChange={(v) => update({ videoCodec: v })}
                  />
                </FieldRow>
              ) : null}
              {showAudioCodec ? (
                <FieldRow label={t("media.fields.audioCodec")}>
                  <SelectField
                    label={t("media.fields.audioCodec")}
                    value={form.audioCodec}
                    disabled={expert}
                    options={offeredCodecs(AUDIO_CODECS, encoders).map((c) => ({ value: c, label: c }))}
                    onValueChange={(v) => update({ audioCodec: v })}
                  />
                </FieldRow>
              ) : null}
              <FieldRow label={t("media.fields.startTime")} htmlFor={ids.start}>
                {text("startTime", ids.start, t("media.fields.startTimeHint"))}
              </FieldRow>
              <FieldRow label={t("media.fields.duration")} htmlFor={ids.duration}>
                {text("duration", ids.duration, t("media.fields.durationHint"))}
              </FieldRow>
              {operation === "gif" ? (
                <>
                  <FieldRow label={t("media.fields.gifFps")} htmlFor={ids.gifFps}>
                    <NumberField id={ids.gifFps} value={form.gifFps} min={1} disabled={expert} onChange={numberOrDefault("gifFps")} />
                  </FieldRow>
                  <FieldRow label={t("media.fields.gifWidth")} htmlFor={ids.gifWidth}>
                    <NumberField id={ids.gifWidth} value={form.gifWidth} min={16} disabled={expert} onChange={numberOrDefault("gifWidth")} />
                  </FieldRow>
                </>
              ) : null}
              {streamKey ? (
                <FieldRow label={t("media.fields.streamIndex")} hint={t("media.fields.streamIndexHint")} htmlFor={ids.index}>
                  {text(streamKey, ids.index)}
                </FieldRow>
              ) : null}
              {switches(["mapAll", "preserveMetadata", "overwrite"], {
                mapAll: t("media.options.mapAll"),
                preserveMetadata: t("media.options.preserveMetadata"),
                overwrite: t("media.options.overwrite"),
              })}
            </>
          ) : null}
        </div>
      </Card>

      {pr ? (
        <Card padding="md">{commandPanel}</Card>
      ) : (
        <AdvancedCard
          title={t("media.advancedTitle")}
          expertBadge={expert ? t("media.expertModeBadge") : null}
          opened={advancedOpen}
          onOpenedChange={setAdvancedOpen}
        >
          <div className="flex flex-col gap-4">
            <Card padding="md">{commandPanel}</Card>
            {!expert ? (
              <>
                <FieldGroup title={t("media.group.video")}>
                  <FieldRow label={t("media.fields.scaleWidth")} htmlFor={ids.width}>
                    {text("width", ids.width, t("media.fields.keepEmpty"))}
                  </FieldRow>
                  <FieldRow label={t("media.fields.scaleHeight")} htmlFor={ids.height}>
                    {text("height", ids.height, t("media.fields.keepEmpty"))}
                  </FieldRow>
                  <FieldRow label={t("media.fields.frameRate")} htmlFor={ids.frameRate}>
                    {text("frameRate", ids.frameRate)}
                  </FieldRow>
                  <FieldRow label={t("media.fields.speed")} htmlFor={ids.speed}>
                    <NumberField id={ids.speed} value={form.speed} min={0.25} onChange={numberOrDefault("speed")} />
                  </FieldRow>
                  <FieldRow label={t("media.fields.rotation")}>
                    <SelectField
                      label={t("media.fields.rotation")}
                      value={form.rotation}
                      options={[
                        { value: "none", label: t("media.rotation.none") },
                        { value: "90cw", label: t("media.rotation.90cw") },
                        { value: "90ccw", label: t("media.rotation.90ccw") },
                        { value: "180", label: "180°" },
                      ]}
                      onValueChange={(v) => update({ rotation: v })}
                    />
                  </FieldRow>
                  <FieldRow label={t("media.fields.crop")} htmlFor={ids.crop}>
                    {text("crop", ids.crop, t("media.fields.cropHint"))}
                  </FieldRow>
                  {switches(["deinterlace", "flipHorizontal", "flipVertical"], {
                    deinterlace: t("media.fields.deinterlace"),
                    flipHorizontal: t("media.fields.flipHorizontal"),
                    flipVertical: t("media.fields.flipVertical"),
                  })}
                </FieldGroup>
                <FieldGroup title={t("media.group.encoding")}>
                  <FieldRow label={t("media.fields.videoBitrate")} htmlFor={ids.videoBitrate}>
                    {text("videoBitrate", ids.videoBitrate, t("media.fields.videoBitrateHint"))}
                  </FieldRow>
                  <FieldRow label="CRF" htmlFor={ids.crf}>
                    {text("crf", ids.crf)}
                  </FieldRow>
                  {switches(["fastStart"], { fastStart: "faststart" })}
                </FieldGroup>
                <FieldGroup title={t("media.group.audio")}>
                  <FieldRow label={t("media.fields.audioBitrate")} htmlFor={ids.audioBitrate}>
                    {text("audioBitrate", ids.audioBitrate)}
                  </FieldRow>
                  <FieldRow label={t("media.fields.sampleRate")} htmlFor={ids.sampleRate}>
                    {text("sampleRate", ids.sampleRate, t("media.fields.sampleRateHint"))}
                  </FieldRow>
                  <FieldRow label={t("media.fields.volume")} htmlFor={ids.volume}>
                    {text("volume", ids.volume, t("media.fields.volumeHint"))}
                  </FieldRow>
                  {switches(["loudnessNormalization"], { loudnessNormalization: t("media.fields.loudnessNormalization") })}
                </FieldGroup>
              </>
            ) : null}
          </div>
        </AdvancedCard>
      )}

      <DialogFrame
        opened={active && inspection !== null}
        onClose={() => setInspection(null)}
        title={t("media.inspection.title")}
        description={t("media.inspection.description")}
        className="max-w-[48rem]"
      >
        {inspection !== null ? (
          <div className="flex flex-col gap-2">
            <pre
              data-testid="media-inspection"
              tabIndex={0}
              className="max-h-[360px] overflow-auto whitespace-pre-wrap break-all rounded-md bg-secondary p-3 font-mono text-[12px] leading-5 outline-none focus-visible:ring-2 focus-visible:ring-ring"
            >
              {inspection}
            </pre>
            <div className="flex justify-end">
              <CopyButton value={inspection} label={t("common.copy")} />
            </div>
          </div>
        ) : null}
      </DialogFrame>
    </ToolPageFrame>
  );
}
