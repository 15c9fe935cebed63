import { useSyncExternalStore } from "react";
import i18next from "i18next";
import { initReactI18next } from "react-i18next";
import { en } from "./en";
import { zh } from "./zh";
import { readStorage, writeStorage } from "@/lib/storage";
import type { LanguageChoice } from "@/services/types";

export type PageLanguage = "zh" | "en";
export const LANGUAGE_KEY = "kelvaro:language";

/**
 * The page's two tables: the shell's own texts, and each feature's added by
 * addTexts when the features are gathered at start.
 */
export const tables = { en: { ...en }, zh: { ...zh } } as const;

/** The browser's preferred language; its first listed one when that is empty. */
export function browserLanguage(): string {
  if (typeof navigator === "undefined") return "";
  if (navigator.language) return navigator.language;
  return navigator.languages?.[0] ?? "";
}

/** The page language for a language choice. */
export function resolveLanguage(choice: LanguageChoice, browser: string = browserLanguage()): PageLanguage {
  if (choice === "zh") return "zh";
  if (choice === "en") return "en";
  return (browser || "en").toLowerCase().startsWith("zh") ? "zh" : "en";
}

export function storedLanguageChoice(): LanguageChoice {
  const v = readStorage(LANGUAGE_KEY);
  return v === "zh" || v === "en" ? v : "auto";
}

export const i18n = i18next.createInstance();

void i18n.use(initReactI18next).init({
  resources: { en: { translation: tables.en }, zh: { translation: tables.zh } },
  lng: resolveLanguage(storedLanguageChoice()),
  fallbackLng: "en",
  keySeparator: false,
  nsSeparator: false,
  interpolation: { escapeValue: false },
  returnNull: false,
  initAsync: false,
  react: { useSuspense: false },
});

/** Merges a feature's two text tables into the page's; a key already held is a fault. */
export function addTexts(texts: { en: Record<string, string>; zh: Record<string, string> }): void {
  for (const [language, table] of [["en", texts.en], ["zh", texts.zh]] as const) {
    for (const key of Object.keys(table)) {
      if (key in tables[language] && tables[language][key] !== table[key]) throw new Error(`the text ${key} is defined twice`);
    }
    Object.assign(tables[language], table);
    i18n.addResources(language, "translation", table);
  }
  plainTexts.clear();
}

function setDocumentLang() {
  if (typeof document !== "undefined") document.documentElement.lang = currentLanguage();
}
setDocumentLang();

export function currentLanguage(): PageLanguage {
  return (i18n.language ?? "en").startsWith("zh") ? "zh" : "en";
}

export function joinList(items: readonly unknown[]): string {
  return items.map(String).join(currentLanguage() === "zh" ? "、" : ", ");
}

export type TranslateValues = Record<string, string | number | readonly unknown[] | null | undefined>;

// Texts without placeholders, per key, for the current language: a list of
// cards asks for the same few labels on every render.
const plainTexts = new Map<string, string>();
i18n.on("languageChanged", () => plainTexts.clear());

/** The text of `key` in the page language, with its placeholders filled. */
export function translate(key: string, values?: TranslateValues): string {
  if (!values) {
    let text = plainTexts.get(key);
    if (text === undefined) {
      text = i18n.t(key);
      plainTexts.set(key, text);
    }
    return text;
  }
  const prepared: Record<string, unknown> = {};
  for (const [name, value] of Object.entries(values)) {
    prepared[name] = Array.isArray(value) ? joinList(value) : value;
  }
  return i18n.t(key, prepared);
}

export const t = translate;

export async function applyLanguageChoice(choice: LanguageChoice): Promise<void> {
  writeStorage(LANGUAGE_KEY, choice);
  await i18n.changeLanguage(resolveLanguage(choice));
  setDocumentLang();
}

export function onLanguageChanged(listener: () => void): () => void {
  const handler = () => listener();
  i18n.on("languageChanged", handler);
  return () => i18n.off("languageChanged", handler);
}

/** The page language; a component that calls it renders again on every switch. */
export function useLanguage(): PageLanguage {
  return useSyncExternalStore(onLanguageChanged, currentLanguage, currentLanguage);
}
