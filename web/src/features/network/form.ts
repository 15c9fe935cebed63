// The web-video form as the page holds it, and the rules for building,
// saving and sending it.
import { asRecord, expertTextOfIntent, loadFormWithoutSecrets, saveFormWithoutSecrets } from "@/framework/forms";
import type { TaskIntent } from "@/services/types";
import type { WorkspaceSeed } from "@/stores/workspaceSessions";
import { NETWORK_FORM_CHOICES, NETWORK_FORM_DEFAULTS, NETWORK_SENSITIVE_FIELDS, type NetworkFormFields } from "./form.generated";

/** The form as the core reads it, generated from the core's form. */
export type NetworkForm = NetworkFormFields;
export type NetworkMode = NetworkForm["mode"];
export const NETWORK_MODES: readonly NetworkMode[] = NETWORK_FORM_CHOICES.mode;

/** Local-storage entry of the saved form. */
export const NETWORK_FORM_KEY = "network.form";

/** The form a new page starts with, as the core gives it. */
export const NETWORK_DEFAULTS: Readonly<NetworkForm> = NETWORK_FORM_DEFAULTS;

/** Credential-bearing fields: never saved, emptied when a saved form is loaded. */
const SENSITIVE = NETWORK_SENSITIVE_FIELDS;

export interface InitialState {
  form: NetworkForm;
  expertText: string | null;
}

/** The form a new page instance starts with, from its seed or its saved form. */
export function initialNetworkState(seed: WorkspaceSeed | null): InitialState {
  const intent = seed?.task.intent;
  if (intent?.type === "form") {
    const data = asRecord(intent.data);
    const form = { ...NETWORK_DEFAULTS, ...data } as NetworkForm;
    if (seed?.purpose === "reuse") form.url = "";
    return { form, expertText: null };
  }
  const form = loadFormWithoutSecrets(NETWORK_FORM_KEY, { ...NETWORK_DEFAULTS }, SENSITIVE);
  const expertText = expertTextOfIntent(intent);
  return { form, expertText };
}

/** Saves the form without its address and with the proxy emptied. */
export function saveNetworkForm(form: NetworkForm): void {
  saveFormWithoutSecrets(NETWORK_FORM_KEY, form as unknown as Record<string, unknown>, { omit: ["url"], blank: SENSITIVE });
}

/** The form intent of the page: a copy of the whole form. */
export function formIntent(form: NetworkForm): TaskIntent {
  return { type: "form", data: { ...form } };
}

/** The last non-blank line of an error text, trimmed; null when there is none. */
export function lastNonBlankLine(text: string): string | null {
  const lines = text
    .split(/\r?\n|\r/)
    .map((l) => l.trim())
    .filter((l) => l.length > 0);
  return lines.length > 0 ? lines[lines.length - 1] : null;
}
