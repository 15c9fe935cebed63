import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { COLOR_SCHEME_KEY, LEGACY_COLOR_SCHEME_KEY, loadColorScheme, resolveScheme } from "./theme";
import { NOTICE_DURATIONS, noticeKind } from "./notify";

describe("colour scheme", () => {
  beforeEach(() => localStorage.clear());

  it.each([
    ["nothing stored", null, null, "light", null],
    ["a valid current value", "dark", "light", "dark", "dark"],
    ["a legacy value only", null, "dark", "dark", "dark"],
    ["an invalid current value and a valid legacy one", "sepia", "auto", "auto", "auto"],
    ["invalid values everywhere", "sepia", "blue", "light", "sepia"],
  ])("loads %s", (_name, current, legacy, expected, storedAfter) => {
    if (current !== null) localStorage.setItem(COLOR_SCHEME_KEY, current);
    if (legacy !== null) localStorage.setItem(LEGACY_COLOR_SCHEME_KEY, legacy);
    expect(loadColorScheme()).toBe(expected);
    expect(localStorage.getItem(COLOR_SCHEME_KEY)).toBe(storedAfter);
  });

  it("falls back to light when storage cannot be read", () => {
    const spy = vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    expect(loadColorScheme()).toBe("light");
    spy.mockRestore();
  });

  it.each([
    ["auto", true, "dark"],
    ["auto", false, "light"],
    ["light", true, "light"],
    ["dark", false, "dark"],
  ] as const)("resolves %s with a dark system=%s to %s", (scheme, dark, expected) => {
    expect(resolveScheme(scheme, dark)).toBe(expected);
  });
});

describe("notice kinds", () => {
  it.each([
    ["green", "success", 3000],
    ["teal", "success", 3000],
    ["yellow", "warning", 5000],
    ["red", "error", 10000],
    ["blue", "info", 4000],
    [undefined, "info", 4000],
    ["purple", "info", 4000],
  ] as const)("%s is a %s notice for %d ms", (color, kind, ms) => {
    expect(noticeKind(color)).toBe(kind);
    expect(NOTICE_DURATIONS[noticeKind(color)]).toBe(ms);
  });
});

describe("theme store", () => {
  /** A stand-in for the system appearance query whose answer the test flips. */
  function systemAppearance(dark: boolean) {
    const listeners = new Set<(e: { matches: boolean }) => void>();
    const query = {
      matches: dark,
      addEventListener: (_: string, l: (e: { matches: boolean }) => void) => listeners.add(l),
      removeEventListener: (_: string, l: (e: { matches: boolean }) => void) => listeners.delete(l),
    };
    vi.stubGlobal("matchMedia", () => query);
    return (next: boolean) => {
      query.matches = next;
      for (const l of listeners) l({ matches: next });
    };
  }

  async function freshStore() {
    vi.resetModules();
    return (await import("./theme")).themeStore;
  }

  beforeEach(() => {
    localStorage.clear();
    document.documentElement.classList.remove("dark");
  });
  afterEach(() => vi.unstubAllGlobals());

  it("follows the system appearance under auto and tells its subscribers", async () => {
    localStorage.setItem(COLOR_SCHEME_KEY, "auto");
    const flip = systemAppearance(false);
    const store = await freshStore();
    const seen = vi.fn();
    store.subscribe(seen);
    store.follow();
    expect(document.documentElement.classList.contains("dark")).toBe(false);
    flip(true);
    expect(store.resolvedColorScheme).toBe("dark");
    expect(document.documentElement.classList.contains("dark")).toBe(true);
    expect(seen).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["light to dark", "light", "dark", true, true],
    ["light to auto under a dark system", "light", "auto", true, true],
    ["dark to auto under a light system", "dark", "auto", false, false],
  ] as const)("switches %s, stores it and applies it", async (_name, from, to, systemDark, dark) => {
    localStorage.setItem(COLOR_SCHEME_KEY, from);
    systemAppearance(systemDark);
    const store = await freshStore();
    store.follow();
    const seen = vi.fn();
    store.subscribe(seen);
    store.setColorScheme(to);
    expect(localStorage.getItem(COLOR_SCHEME_KEY)).toBe(to);
    expect(store.colorScheme).toBe(to);
    expect(document.documentElement.classList.contains("dark")).toBe(dark);
    expect(seen).toHaveBeenCalledTimes(1);
    store.setColorScheme(to);
    expect(seen).toHaveBeenCalledTimes(1);
  });
});
