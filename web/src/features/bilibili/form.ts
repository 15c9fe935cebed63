// The Bilibili form as the page holds it, and the rules for building, saving
// and sending it.
import { asRecord, expertTextOfIntent, loadFormWithoutSecrets, saveFormWithoutSecrets } from "@/framework/forms";
import type { TaskIntent } from "@/services/types";
import type { WorkspaceSeed } from "@/stores/workspaceSessions";
import { BILIBILI_FORM_CHOICES, BILIBILI_FORM_DEFAULTS, BILIBILI_SENSITIVE_FIELDS, type BilibiliFormFields } from "./form.generated";

/** The form as the page holds it, generated from the core's form (which also reads `extraArgs`). */
export type BilibiliForm = BilibiliFormFields;
export type BilibiliApi = BilibiliForm["api"];
export type BilibiliMode = BilibiliForm["mode"];

export const BILIBILI_APIS: readonly BilibiliApi[] = BILIBILI_FORM_CHOICES.api;
export const BILIBILI_MODES: readonly BilibiliMode[] = BILIBILI_FORM_CHOICES.mode;

/** Translation key of a mode's label. */
export function modeLabelKey(mode: BilibiliMode): string {
  return mode === "video-only" ? "bilibili.mode.videoOnly" : `bilibili.mode.${mode}`;
}

export type SwitchKey = {
  [K in keyof BilibiliForm]: BilibiliForm[K] extends boolean ? K : never;
}[keyof BilibiliForm];
export type TextKey = {
  [K in keyof BilibiliForm]: BilibiliForm[K] extends string ? K : never;
}[keyof BilibiliForm];

/** Local-storage entry of the saved form. */
export const BILIBILI_FORM_KEY = "bilibili.form";

export const BILIBILI_DEFAULTS: Readonly<BilibiliForm> = BILIBILI_FORM_DEFAULTS;

/** Credential-bearing fields: never saved, emptied when a saved form is loaded. */
const SENSITIVE = BILIBILI_SENSITIVE_FIELDS;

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
