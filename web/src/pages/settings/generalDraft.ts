import type { AppSettings, CookieFileSetting, GeneralSettingsDraft } from "@/services/types";

export interface GeneralFields {
  outputDirectory: string;
  proxy: string;
  cookieFiles: CookieFileSetting[];
}

function orNull(v: string): string | null {
  const trimmed = v.trim();
  return trimmed === "" ? null : trimmed;
}

export function buildDraft(fields: GeneralFields): GeneralSettingsDraft {
  return {
    defaultOutputDirectory: orNull(fields.outputDirectory),
    proxy: orNull(fields.proxy),
    cookieFiles: fields.cookieFiles.map((c) => ({ alias: c.alias.trim(), path: c.path.trim() })),
  };
}

export function isDirty(draft: GeneralSettingsDraft, settings: AppSettings): boolean {
  if ((draft.defaultOutputDirectory ?? null) !== (settings.defaultOutputDirectory ?? null)) return true;
  if ((draft.proxy ?? null) !== (settings.proxy ?? null)) return true;
  const stored = settings.cookieFiles ?? [];
  if (draft.cookieFiles.length !== stored.length) return true;
  return draft.cookieFiles.some((c, i) => c.alias !== stored[i].alias || c.path !== stored[i].path);
}

export function hasIncompleteCookie(draft: GeneralSettingsDraft): boolean {
  return draft.cookieFiles.some((c) => c.alias === "" || c.path === "");
}
