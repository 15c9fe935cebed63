// The torrent and link form as the page holds it, and the rules for building,
// saving and sending it.
import { asRecord, loadSavedForm, saveForm } from "@/framework/forms";
import type { TaskIntent } from "@/services/types";
import type { WorkspaceSeed } from "@/stores/workspaceSessions";
import {
  ARIA2_FORM_DEFAULTS,
  ARIA2_SENSITIVE_FIELDS,
  ARIA2_WHOLE_NUMBER_FIELDS,
  type Aria2FormFields,
} from "./form.generated";

export type Aria2Source = "uri" | "torrent";
export const ARIA2_SOURCES: readonly Aria2Source[] = ["uri", "torrent"];

/** The form as the page holds it: the core's form (generated from it) and the source shown. */
export interface Aria2Form extends Aria2FormFields {
  source: Aria2Source;
}

/** The answer of aria2_tracker_list. */
export type { TrackerListResult as TrackerInfo } from "./types";

/** Local-storage entry of the saved form. */
export const ARIA2_FORM_KEY = "aria2.form";

export const ARIA2_DEFAULTS: Readonly<Aria2Form> = Object.freeze({ source: "uri", ...ARIA2_FORM_DEFAULTS });

/** Never kept in the saved form: credentials and the picked torrent. */
const NOT_SAVED = [...ARIA2_SENSITIVE_FIELDS, "torrentFile"] as const;

/** The whole-number fields of the core (unsigned 32-bit), generated from its form. */
export const WHOLE_NUMBER_FIELDS = ARIA2_WHOLE_NUMBER_FIELDS;
export type WholeNumberField = (typeof WHOLE_NUMBER_FIELDS)[number];

export interface InitialAria2State {
  form: Aria2Form;
  advancedOpen: boolean;
}

/** The form a new page instance starts with, from its seed or its saved form. */
export function initialAria2State(seed: WorkspaceSeed | null): InitialAria2State {
  const intent = seed?.task.intent;
  if (intent?.type === "form") {
    const data = asRecord(intent.data);
    const form = { ...ARIA2_DEFAULTS, ...data } as Aria2Form;
    form.source =
      data.source === "uri" || data.source === "torrent"
        ? data.source
        : typeof data.torrentFile === "string" && data.torrentFile !== ""
          ? "torrent"
          : "uri";
    return { form, advancedOpen: true };
  }
  const form = loadSavedForm(ARIA2_FORM_KEY, { ...ARIA2_DEFAULTS }) as Aria2Form;
  form.seedAfterDownload = false;
  for (const k of NOT_SAVED) form[k] = "";
  return { form, advancedOpen: seed !== null };
}

/** Whole-number fields cut to whole, non-negative numbers (2.7 → 2, -3.7 → 0). */
export function normalizeWholeNumbers(form: Aria2Form): Aria2Form {
  let out = form;
  for (const k of WHOLE_NUMBER_FIELDS) {
    const v = form[k];
    if (typeof v === "number" && (!Number.isInteger(v) || v < 0)) {
      if (out === form) out = { ...form };
      out[k] = Math.max(0, Math.trunc(v));
    }
  }
  return out;
}

/** Saves the form with its credentials and the torrent path as empty texts. */
export function saveAria2Form(form: Aria2Form): void {
  const copy: Record<string, unknown> = { ...form };
  for (const k of NOT_SAVED) copy[k] = "";
  saveForm(ARIA2_FORM_KEY, copy);
}

/** The form intent: the whole form, with the inactive source sent empty. */
export function aria2Intent(form: Aria2Form): TaskIntent {
  return {
    type: "form",
    data: {
      ...form,
      uri: form.source === "uri" ? form.uri : "",
      torrentFile: form.source === "torrent" ? form.torrentFile : "",
    },
  };
}

/** fetchedAt as two-digit month, day, hour and minute (24-hour clock), or as received. */
export function formatFetchedAt(text: string, locale?: string): string {
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return text;
  return d.toLocaleString(locale, { month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit", hour12: false });
}
