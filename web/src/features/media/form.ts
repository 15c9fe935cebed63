// The media form as the page holds it, its workflow pages and operations,
// and the rules for building, saving and sending it.
import { asRecord, expertTextOfIntent, loadSavedForm, saveForm } from "@/framework/forms";
import type { MediaPage } from "./routes";
import type { TaskIntent } from "@/services/types";
import type { WorkspaceSeed } from "@/stores/workspaceSessions";
import { MEDIA_FORM_DEFAULTS, type MediaFormFields } from "./form.generated";
import type { MediaInput } from "./types";

export type MediaOperation =
  | "pr-compatible"
  | "transcode"
  | "remux"
  | "audio"
  | "video-extract"
  | "subtitle-extract"
  | "thumbnail"
  | "gif"
  | "frames";

/**
 * The form as the page holds it, generated from the core's form; the page
 * also keeps operations of its own ("pr-compatible") in `operation`.
 */
export interface MediaForm extends Omit<MediaFormFields, "operation"> {
  operation: string;
}

export const MEDIA_FORM_KEY = "media.form";

export const MEDIA_DEFAULTS: Readonly<MediaForm> = MEDIA_FORM_DEFAULTS;

/** The operations each workflow page offers; the first is its default. */
export const PAGE_OPERATIONS: Record<MediaPage, readonly MediaOperation[]> = {
  "pr-compatible": ["pr-compatible"],
  transcode: ["transcode"],
  remux: ["remux"],
  extract: ["audio", "video-extract", "subtitle-extract"],
  gif: ["gif"],
  "image-export": ["thumbnail", "frames"],
};

export const PAGE_LABEL_KEYS: Record<MediaPage, string> = {
  "pr-compatible": "media.nav.prCompatible",
  transcode: "media.nav.transcode",
  remux: "media.nav.remux",
  extract: "media.nav.extract",
  gif: "media.nav.gif",
  "image-export": "media.nav.imageExport",
};

export const OPERATION_LABEL_KEYS: Record<MediaOperation, string> = {
  "pr-compatible": "media.op.prCompatible",
  transcode: "media.nav.transcode",
  remux: "media.nav.remux",
  audio: "media.op.audio",
  "video-extract": "media.op.videoExtract",
  "subtitle-extract": "media.op.subtitleExtract",
  thumbnail: "media.op.thumbnail",
  gif: "media.op.gif",
  frames: "media.op.frames",
};

export const CONTAINERS: Partial<Record<MediaOperation, readonly string[]>> = {
  transcode: ["mov", "mp4", "mkv", "webm"],
  remux: ["mov", "mp4", "mkv", "webm"],
  audio: ["wav", "m4a", "mp3", "flac", "aiff", "ogg"],
  "video-extract": ["mp4", "mkv", "mov"],
  "subtitle-extract": ["srt", "ass"],
};

export const VIDEO_CODECS = [
  "copy", "libx264", "libx265", "libopenh264", "h264_amf", "hevc_amf", "h264_nvenc", "hevc_nvenc",
  "h264_qsv", "hevc_qsv", "prores_ks", "mpeg4", "libvpx-vp9", "libsvtav1",
] as const;
export const AUDIO_CODECS = ["copy", "aac", "libmp3lame", "flac", "libopus", "pcm_s16le", "pcm_s24le"] as const;

/** The container kept when the operation offers it, else the operation's first. */
export function normalizeContainer(operation: string, container: string): string {
  const list = CONTAINERS[operation as MediaOperation];
  if (!list || list.includes(container)) return container;
  return list[0];
}

/** "copy" always; the rest only when the encoder list is empty or names them. */
export function offeredCodecs(catalogue: readonly string[], encoders: readonly string[]): string[] {
  return catalogue.filter((c) => c === "copy" || encoders.length === 0 || encoders.includes(c));
}

/** Text subtitle files join a scan only where they can be used. */
export function scanIncludesSubtitles(operation: string): boolean {
  return operation === "pr-compatible" || operation === "subtitle-extract";
}

/** The operation given when the page offers it, else the page's first. */
export function operationForPage(page: MediaPage, operation: unknown): MediaOperation {
  const ops = PAGE_OPERATIONS[page];
  return typeof operation === "string" && (ops as readonly string[]).includes(operation)
    ? (operation as MediaOperation)
    : ops[0];
}

export interface InitialMediaState {
  inputs: MediaInput[];
  form: MediaForm;
  operation: MediaOperation;
  expertText: string | null;
}

/** The state a new page instance starts with, from its seed or its saved form. */
export function initialMediaState(page: MediaPage, seed: WorkspaceSeed | null): InitialMediaState {
  const intent = seed?.task.intent;
  const stored = (): MediaForm => {
    const form = loadSavedForm(MEDIA_FORM_KEY, { ...MEDIA_DEFAULTS });
    const op = operationForPage(page, form.operation);
    return { ...form, operation: op, container: normalizeContainer(op, form.container) };
  };
  if (intent?.type === "form") {
    const data = asRecord(intent.data);
    if (data.prCompatible === true) {
      const form = stored();
      form.outputDirectory = typeof data.outputDirectory === "string" ? data.outputDirectory : "";
      const inputs = seed?.purpose === "rerun" && typeof data.input === "string" ? [data.input] : [];
      return { inputs, form, operation: operationForPage(page, "pr-compatible"), expertText: null };
    }
    const laid = { ...MEDIA_DEFAULTS, ...data } as MediaForm;
    const op = operationForPage(page, laid.operation);
    const form = { ...laid, operation: op, container: normalizeContainer(op, laid.container) };
    const input = typeof laid.input === "string" ? laid.input : "";
    const inputs = seed?.purpose === "rerun" && input !== "" ? [input] : [];
    return { inputs, form, operation: op, expertText: null };
  }
  const form = stored();
  const expertText = expertTextOfIntent(intent);
  return { inputs: [], form, operation: operationForPage(page, form.operation), expertText };
}

/** Saved without `input`, with the page's operation. */
export function saveMediaForm(form: MediaForm, operation: MediaOperation): void {
  const { input: _input, ...rest } = form;
  void _input;
  saveForm(MEDIA_FORM_KEY, { ...rest, operation });
}

/** The form intent for one input (empty for a submission: the core sets it per file). */
export function formIntent(form: MediaForm, operation: MediaOperation, input: string): TaskIntent {
  return { type: "form", data: { ...form, operation, input } };
}

/** The form after switching pages: defaults, keeping the output directory. */
export function formForNewPage(form: MediaForm, operation: MediaOperation): MediaForm {
  return {
    ...MEDIA_DEFAULTS,
    outputDirectory: form.outputDirectory,
    operation,
    container: normalizeContainer(operation, MEDIA_DEFAULTS.container),
  };
}

/** The text a media path is shown as. */
export function inputText(input: MediaInput): string {
  return typeof input === "string" ? input : input.path;
}

/** One key per real path: two names that read alike stay two. */
export function inputKey(input: MediaInput): string {
  return typeof input === "string" ? `t:${input}` : `b:${input.bytes}`;
}

/** An entry of the core's answer that is a media path, or null. */
export function asMediaInput(value: unknown): MediaInput | null {
  if (typeof value === "string") return value;
  if (typeof value === "object" && value !== null) {
    const { path, bytes } = value as Record<string, unknown>;
    if (typeof path === "string" && typeof bytes === "string") return { path, bytes };
  }
  return null;
}

/** Appends paths not yet listed (the same real path once), keeping the order. */
export function appendUnique(list: readonly MediaInput[], added: readonly MediaInput[]): MediaInput[] {
  const out = [...list];
  const seen = new Set(list.map(inputKey));
  for (const p of added) {
    const key = inputKey(p);
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(p);
  }
  return out;
}

/** The file name (after the last "/" or "\") and its folder's name. */
export function splitPath(path: string): { name: string; dir: string | null } {
  const i = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  if (i < 0) return { name: path, dir: null };
  const name = path.slice(i + 1);
  const parent = path.slice(0, i);
  const j = Math.max(parent.lastIndexOf("/"), parent.lastIndexOf("\\"));
  const dir = parent.slice(j + 1);
  return { name, dir: dir === "" ? null : dir };
}

/** The paths of the window host's drop event, or none. */
export function droppedPaths(payload: unknown): string[] {
  const paths = asRecord(payload).paths;
  return Array.isArray(paths) ? paths.filter((p): p is string => typeof p === "string") : [];
}
