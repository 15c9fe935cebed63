import { useSyncExternalStore } from "react";
import { readStorage, writeStorage } from "./storage";
import { windowService } from "./host";

export type ColorScheme = "light" | "dark" | "auto";
export type ResolvedColorScheme = "light" | "dark";

export const COLOR_SCHEME_KEY = "kelvaro:color-scheme";
export const LEGACY_COLOR_SCHEME_KEY = "mantine-color-scheme-value";

function isScheme(v: unknown): v is ColorScheme {
  return v === "light" || v === "dark" || v === "auto";
}

/** The stored scheme; a valid legacy value is copied to the current key. */
export function loadColorScheme(): ColorScheme {
  const current = readStorage(COLOR_SCHEME_KEY);
  if (isScheme(current)) return current;
  const legacy = readStorage(LEGACY_COLOR_SCHEME_KEY);
  if (isScheme(legacy)) {
    writeStorage(COLOR_SCHEME_KEY, legacy);
    return legacy;
  }
  return "light";
}

function systemDark(): boolean {
  try {
    return window.matchMedia("(prefers-color-scheme: dark)").matches;
  } catch {
    return false;
  }
}

export function resolveScheme(scheme: ColorScheme, dark: boolean): ResolvedColorScheme {
  if (scheme === "auto") return dark ? "dark" : "light";
  return scheme;
}

type Listener = () => void;

interface ThemeSnapshot {
  colorScheme: ColorScheme;
  resolvedColorScheme: ResolvedColorScheme;
}

function createThemeStore() {
  let colorScheme: ColorScheme = loadColorScheme();
  let dark = systemDark();
  let snapshot: ThemeSnapshot = { colorScheme, resolvedColorScheme: resolveScheme(colorScheme, dark) };
  const listeners = new Set<Listener>();
  let following = false;

  function apply() {
    snapshot = { colorScheme, resolvedColorScheme: resolveScheme(colorScheme, dark) };
    document.documentElement.classList.toggle("dark", snapshot.resolvedColorScheme === "dark");
  }
  function emit() {
    for (const l of [...listeners]) l();
  }

  return {
    get colorScheme() {
      return snapshot.colorScheme;
    },
    get resolvedColorScheme() {
      return snapshot.resolvedColorScheme;
    },
    getSnapshot: () => snapshot,
    subscribe(l: Listener) {
      listeners.add(l);
      return () => listeners.delete(l);
    },
    setColorScheme(next: ColorScheme) {
      if (next === colorScheme) return;
      colorScheme = next;
      writeStorage(COLOR_SCHEME_KEY, next);
      apply();
      emit();
    },
    /** Applies the scheme and follows the system appearance from now on. */
    follow() {
      apply();
      if (following) return;
      following = true;
      try {
        const mq = window.matchMedia("(prefers-color-scheme: dark)");
        mq.addEventListener("change", (e) => {
          dark = e.matches;
          apply();
          emit();
        });
      } catch {
        /* no media queries: stay with what we have */
      }
    },
  };
}

export const themeStore = createThemeStore();

export function useTheme(): ThemeSnapshot & { setColorScheme: (s: ColorScheme) => void } {
  const snap = useSyncExternalStore(themeStore.subscribe, themeStore.getSnapshot);
  return { ...snap, setColorScheme: themeStore.setColorScheme };
}

/** Tells the window which appearance to use; "auto" follows the system. */
export function applyWindowTheme(scheme: ColorScheme): void {
  windowService.setTheme(scheme === "auto" ? null : scheme).catch(() => {});
}
