import { readStorage, writeStorage } from "@/lib/storage";
import { pathService, pickDirectory, pickFile, type DialogFilter } from "@/lib/host";
import { t } from "@/i18n";
import type { AppSettings, TaskIntent } from "@/services/types";

/** The defaults overlaid with the saved form's keys; any failure gives the defaults. */
export function loadSavedForm<T extends object>(key: string, defaults: T): T {
  const copy = { ...defaults } as Record<string, unknown>;
  try {
    const raw = readStorage(key);
    const parsed: unknown = JSON.parse(raw ?? "null");
    if (parsed && typeof parsed === "object" && !Array.isArray(parsed)) {
      for (const [k, v] of Object.entries(parsed as Record<string, unknown>)) copy[k] = v;
    }
  } catch {
    /* defaults */
  }
  return copy as T;
}

export function saveForm(key: string, value: unknown): void {
  try {
    writeStorage(key, JSON.stringify(value));
  } catch {
    /* ignored */
  }
}

/**
 * Saves a form with its credential-bearing fields left out: `omit` keys are
 * dropped, `blank` keys are written as empty texts.
 */
export function saveFormWithoutSecrets(
  key: string,
  form: Record<string, unknown>,
  sensitive: { omit?: readonly string[]; blank?: readonly string[] },
): void {
  const copy: Record<string, unknown> = { ...form };
  for (const k of sensitive.omit ?? []) delete copy[k];
  for (const k of sensitive.blank ?? []) copy[k] = "";
  saveForm(key, copy);
}

/** Loads a saved form and empties its credential-bearing fields again. */
export function loadFormWithoutSecrets<T extends object>(key: string, defaults: T, sensitive: readonly string[]): T {
  const form = loadSavedForm(key, defaults) as Record<string, unknown>;
  for (const k of sensitive) form[k] = "";
  return form as T;
}

/** Splits expert text into arguments: one per non-blank line, trimmed. */
export function argvFromExpertText(text: string): string[] {
  return text
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter((l) => l.length > 0);
}

/** A plain object as a record; anything else (null, arrays, scalars) gives an empty one. */
export function asRecord(v: unknown): Record<string, unknown> {
  return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
}

/** The expert text of a manual intent (one argument a line), or null for any other intent. */
export function expertTextOfIntent(intent: TaskIntent | undefined): string | null {
  return intent?.type === "manual" && Array.isArray(intent.data?.argv) ? intent.data.argv.join("\n") : null;
}

/** The manual intent of an expert text. */
export function manualIntent(expertText: string): TaskIntent {
  return { type: "manual", data: { argv: argvFromExpertText(expertText) } };
}

/** What a page sends: the expert text as a manual intent while there is one, else the form. */
export function expertOrFormIntent(expertText: string | null, formIntent: () => TaskIntent): TaskIntent {
  return expertText !== null ? manualIntent(expertText) : formIntent();
}

/** Asks for a folder (starting at `current` when set) and hands a picked one to `apply`. */
export function browseDirectory(current: string, apply: (path: string) => void): void {
  void pickDirectory(current || undefined).then((p) => {
    if (p) apply(p);
  }, () => {});
}

/** Asks for a file and hands a picked one to `apply`. */
export function browseFile(apply: (path: string) => void, filters?: DialogFilter[]): void {
  void pickFile(filters).then((p) => {
    if (p) apply(p);
  }, () => {});
}

function joinPath(dir: string, name: string): string {
  const sep = dir.includes("\\") && !dir.includes("/") ? "\\" : "/";
  return dir.endsWith("/") || dir.endsWith("\\") ? `${dir}${name}` : `${dir}${sep}${name}`;
}

let downloads: Promise<string | null> | null = null;

/** The Downloads folder joined with "Kelvaro"; asked once per session. */
export function downloadsOutputDirectory(): Promise<string | null> {
  downloads ??= pathService
    .downloadDir()
    .then((dir) => (typeof dir === "string" && dir ? joinPath(dir, "Kelvaro") : null))
    .catch(() => null);
  return downloads;
}

/**
 * The settings' default folder while the core still finds it, else null (a
 * blank output folder then goes to Downloads/Kelvaro, as the core decides).
 */
export function settingsOutputFolder(
  settings: Pick<AppSettings, "defaultOutputDirectory" | "effectiveOutputDirectory"> | null,
): string | null {
  const saved = settings?.defaultOutputDirectory?.trim();
  const inForce = settings?.effectiveOutputDirectory;
  return saved && inForce === saved ? inForce : null;
}

/** The hint of an output folder: where files go when it is left blank. */
export function outputFolderHint(settingsFolder: string | null | undefined): string {
  return settingsFolder ? t("common.outputDirectoryHintAt", { path: settingsFolder }) : t("common.outputDirectoryHint");
}

/** The placeholder that names the settings' default folder; undefined while Downloads/Kelvaro is in force. */
export function outputFolderPlaceholder(settingsFolder: string | null | undefined): string | undefined {
  return settingsFolder ? t("common.outputDirectoryPlaceholderAt", { path: settingsFolder }) : undefined;
}
