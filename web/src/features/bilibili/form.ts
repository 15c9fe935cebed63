// The Bilibili form as the page holds it, and the rules for building, saving
// and sending it.
import { asRecord, expertTextOfIntent, loadFormWithoutSecrets, saveFormWithoutSecrets } from "@/framework/forms";
import type { TaskIntent } from "@/services/types";
import type { WorkspaceSeed } from "@/stores/workspaceSessions";

export type BilibiliApi = "web" | "tv" | "app" | "intl";
export type BilibiliMode = "video" | "video-only" | "audio" | "cover" | "subtitle" | "danmaku" | "info";

export const BILIBILI_APIS: readonly BilibiliApi[] = ["web", "tv", "app", "intl"];
export const BILIBILI_MODES: readonly BilibiliMode[] = ["video", "video-only", "audio", "cover", "subtitle", "danmaku", "info"];

/** Translation key of a mode's label. */
export function modeLabelKey(mode: BilibiliMode): string {
  return mode === "video-only" ? "bilibili.mode.videoOnly" : `bilibili.mode.${mode}`;
}

export interface BilibiliForm {
  url: string;
  api: BilibiliApi;
  mode: BilibiliMode;
  pages: string;
  encodingPriority: string;
  qualityPriority: string;
  filePattern: string;
  multiFilePattern: string;
  outputDirectory: string;
  useMp4box: boolean;
  useAria2c: boolean;
  showAll: boolean;
  hideStreams: boolean;
  skipMux: boolean;
  skipSubtitle: boolean;
  skipCover: boolean;
  skipAi: boolean;
  multiThread: boolean;
  forceHttp: boolean;
  downloadDanmaku: boolean;
  videoAscending: boolean;
  audioAscending: boolean;
  allowPcdn: boolean;
  forceReplaceHost: boolean;
  saveArchive: boolean;
  debug: boolean;
  language: string;
  userAgent: string;
  cookie: string;
  accessToken: string;
  aria2cArgs: string;
  mp4boxPath: string;
  aria2cPath: string;
  uposHost: string;
  delayPerPage: string;
  host: string;
  epHost: string;
  area: string;
  configFile: string;
}

export type SwitchKey = {
  [K in keyof BilibiliForm]: BilibiliForm[K] extends boolean ? K : never;
}[keyof BilibiliForm];
export type TextKey = {
  [K in keyof BilibiliForm]: BilibiliForm[K] extends string ? K : never;
}[keyof BilibiliForm];

/** Local-storage entry of the saved form. */
export const BILIBILI_FORM_KEY = "bilibili.form";

export const BILIBILI_DEFAULTS: Readonly<BilibiliForm> = Object.freeze({
  url: "",
  api: "web",
  mode: "video",
  pages: "",
  encodingPriority: "",
  qualityPriority: "",
  filePattern: "",
  multiFilePattern: "",
  outputDirectory: "",
  useMp4box: false,
  useAria2c: false,
  showAll: false,
  hideStreams: false,
  skipMux: false,
  skipSubtitle: false,
  skipCover: false,
  skipAi: false,
  multiThread: false,
  forceHttp: false,
  downloadDanmaku: false,
  videoAscending: false,
  audioAscending: false,
  allowPcdn: false,
  forceReplaceHost: false,
  saveArchive: false,
  debug: false,
  language: "",
  userAgent: "",
  cookie: "",
  accessToken: "",
  aria2cArgs: "",
  mp4boxPath: "",
  aria2cPath: "",
  uposHost: "",
  delayPerPage: "",
  host: "",
  epHost: "",
  area: "",
  configFile: "",
});

/** Credential-bearing fields: never saved, emptied when a saved form is loaded. */
const SENSITIVE = ["cookie", "accessToken"] as const;

/** The groups of the advanced card: their switches, then their other fields, in order. */
export const GROUPS: readonly { id: string; titleKey: string; switches: readonly SwitchKey[]; texts: readonly TextKey[] }[] = [
  { id: "content", titleKey: "bilibili.group.content", switches: ["downloadDanmaku", "skipSubtitle", "skipCover", "skipAi"], texts: [] },
  { id: "credential", titleKey: "bilibili.group.credential", switches: [], texts: [] },
  {
    id: "engine",
    titleKey: "bilibili.group.engine",
    switches: ["useMp4box", "useAria2c", "skipMux", "multiThread", "debug"],
    texts: ["mp4boxPath", "aria2cPath", "aria2cArgs"],
  },
  {
    id: "network",
    titleKey: "bilibili.group.network",
    switches: ["forceHttp", "allowPcdn", "forceReplaceHost"],
    texts: ["userAgent", "uposHost", "host", "epHost", "area", "delayPerPage"],
  },
  {
    id: "output",
    titleKey: "bilibili.group.output",
    switches: ["videoAscending", "audioAscending", "showAll", "hideStreams", "saveArchive"],
    texts: ["language", "filePattern", "multiFilePattern", "configFile"],
  },
];

/** Translation key of a field's label in the advanced groups. */
export function fieldLabelKey(key: SwitchKey | TextKey): string {
  if (key === "downloadDanmaku" || key === "skipSubtitle" || key === "skipCover" || key === "skipAi") return `bilibili.switch.${key}`;
  return `bilibili.advanced.${key}`;
}

const FORM_KEYS = Object.keys(BILIBILI_DEFAULTS) as (keyof BilibiliForm)[];

/** Only the page's own keys, so a stored intent's extra members are not sent again. */
function pick(data: Record<string, unknown>): Partial<BilibiliForm> {
  const out: Record<string, unknown> = {};
  for (const key of FORM_KEYS) if (key in data) out[key] = data[key];
  return out as Partial<BilibiliForm>;
}

export interface InitialState {
  form: BilibiliForm;
  expertText: string | null;
}

/** The form a new page instance starts with, from its seed or its saved form. */
export function initialBilibiliState(seed: WorkspaceSeed | null): InitialState {
  const intent = seed?.task.intent;
  if (intent?.type === "form") {
    const data = asRecord(intent.data);
    const form = { ...BILIBILI_DEFAULTS, ...pick(data as Record<string, unknown>) } as BilibiliForm;
    if (seed?.purpose === "reuse") form.url = "";
    return { form, expertText: null };
  }
  const form = { ...BILIBILI_DEFAULTS, ...pick(loadFormWithoutSecrets(BILIBILI_FORM_KEY, { ...BILIBILI_DEFAULTS }, SENSITIVE)) };
  const expertText = expertTextOfIntent(intent);
  return { form, expertText };
}

/** Saves the form without its address and with the credentials emptied. */
export function saveBilibiliForm(form: BilibiliForm): void {
  saveFormWithoutSecrets(BILIBILI_FORM_KEY, form as unknown as Record<string, unknown>, { omit: ["url"], blank: SENSITIVE });
}

/** The form intent of the page: a copy of the whole form. */
export function formIntent(form: BilibiliForm): TaskIntent {
  return { type: "form", data: { ...form } };
}
