import { describe, expect, it, beforeEach, vi } from "vitest";
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { applyLanguageChoice, i18n, joinList, resolveLanguage, storedLanguageChoice, tables, translate, LANGUAGE_KEY } from "./index";

// The page's tables as the shell uses them: its own texts and every feature's.
const { en, zh } = tables;

const placeholders = (s: string) => [...s.matchAll(/\{\{(\w+)\}\}/g)].map((m) => m[1]).sort();

/** A key as the tables would hold it without its counted-form suffix. */
const bare = (k: string) => k.replace(/_(one|other)$/, "");

/**
 * The translation keys a source file looks up: the first argument of t(...),
 * translate(...) and i18n.t(...) (every literal in it, so both arms of a
 * choice count), and the literals held by a property whose name ends in
 * "Key"/"Keys" or by a constant whose name ends in "KEYS"/"Keys". A template
 * literal with substitutions gives the prefix before its first substitution.
 * Any other string that merely looks like a key (a storage entry such as
 * "network.form", an element id) is not one.
 */
function lookedUpKeys(source: string): { keys: Set<string>; prefixes: Set<string> } {
  const keys = new Set<string>();
  const prefixes = new Set<string>();
  const take = (text: string, skipPropertyNames: boolean) => {
    const literal = /(["'])((?:\\.|(?!\1).)*)\1|`((?:\\.|[^`])*)`/g;
    for (const m of text.matchAll(literal)) {
      const before = text.slice(0, m.index ?? 0);
      const after = text.slice((m.index ?? 0) + m[0].length);
      if (skipPropertyNames && /^\s*:/.test(after)) continue;
      // An operand of a comparison is a value, not a key.
      if (/[=!]==?\s*$/.test(before) || /^\s*[=!]==?/.test(after)) continue;
      const value = m[2] ?? m[3];
      const dollar = value.indexOf("${");
      if (dollar < 0) keys.add(value);
      else if (m[3] !== undefined && dollar > 0) prefixes.add(value.slice(0, dollar));
    }
  };
  /** The text from `start` up to the first top-level `stop` character (or the closing bracket). */
  const span = (start: number, stops: string) => {
    let depth = 0;
    for (let i = start; i < source.length; i++) {
      const c = source[i];
      if (c === '"' || c === "'" || c === "`") {
        for (i++; i < source.length && source[i] !== c; i++) if (source[i] === "\\") i++;
      } else if ("([{".includes(c)) depth++;
      else if (")]}".includes(c)) {
        if (depth === 0) return source.slice(start, i);
        depth--;
      } else if (depth === 0 && stops.includes(c)) return source.slice(start, i);
    }
    return source.slice(start);
  };
  for (const m of source.matchAll(/(?<![\w$.])(?:t|translate)\(|\bi18n\.t\(/g)) take(span((m.index ?? 0) + m[0].length, ","), false);
  for (const m of source.matchAll(/\b\w*(?:Key|Keys)\s*:\s*/g)) take(span((m.index ?? 0) + m[0].length, ",;"), false);
  for (const m of source.matchAll(/\bconst\s+\w*(?:KEYS|Keys)\b[^=]*=\s*/g)) take(span((m.index ?? 0) + m[0].length, ";"), true);
  return { keys, prefixes };
}

describe("translation tables", () => {
  it("hold the same keys in both languages, counting forms per language", () => {
    const enKeys = new Set(Object.keys(en).map(bare));
    const zhKeys = new Set(Object.keys(zh).map(bare));
    expect([...enKeys].filter((k) => !zhKeys.has(k))).toEqual([]);
    expect([...zhKeys].filter((k) => !enKeys.has(k))).toEqual([]);
    expect(enKeys.size).toBe(579);
    expect(Object.keys(en).length).toBe(586);
    expect(Object.keys(zh).length).toBe(586);
  });

  it("give every counted key both forms: _one and _other in English, bare and _other in Chinese", () => {
    const counted = Object.keys(en).filter((k) => k.endsWith("_one")).map(bare);
    expect(counted.sort()).toEqual(
      [
        "app.activeTasksLabel",
        "app.dependenciesMissingBody",
        "app.missingDepsLabel",
        "deps.missingCount",
        "media.fileCount",
        "music.results.count",
        "tasks.deletedCount",
      ].sort(),
    );
    for (const k of counted) {
      expect(en[`${k}_other`], k).toBeTruthy();
      expect(en[k], k).toBeUndefined();
      expect(zh[k], k).toBeTruthy();
      expect(zh[`${k}_other`], k).toBe(zh[k]);
    }
  });

  it("use the same placeholders for a key in both languages", () => {
    const mismatches: string[] = [];
    for (const [k, text] of Object.entries(en)) {
      const z = zh[k] ?? zh[bare(k)];
      if (placeholders(text).join() !== placeholders(z).join()) mismatches.push(k);
    }
    expect(mismatches).toEqual([]);
  });

  it("hold plain one-line texts, none empty", () => {
    for (const table of [en, zh]) {
      for (const [k, v] of Object.entries(table)) {
        expect(v.trim(), k).not.toBe("");
        expect(v, k).not.toMatch(/[\n<>]/);
      }
    }
  });

  it("contain every key the page's code looks up", () => {
    const root = join(__dirname, "..");
    const files: string[] = [];
    const walk = (dir: string) => {
      for (const name of readdirSync(dir)) {
        const p = join(dir, name);
        if (statSync(p).isDirectory()) walk(p);
        else if (/\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name) && !p.includes(`${join("src", "i18n")}`)) files.push(p);
      }
    };
    walk(root);
    const known = new Set(Object.keys(en).map(bare));
    const used = new Map<string, string>();
    const prefixes = new Map<string, string>();
    for (const f of files) {
      const found = lookedUpKeys(readFileSync(f, "utf8"));
      for (const k of found.keys) used.set(k, relative(root, f));
      for (const p of found.prefixes) prefixes.set(p, relative(root, f));
    }
    expect(used.size).toBeGreaterThan(100);
    const missing = [...used].filter(([k]) => !known.has(k)).map(([k, f]) => `${k} (${f})`);
    expect(missing).toEqual([]);
    const unmatched = [...prefixes].filter(([p]) => ![...known].some((k) => k.startsWith(p))).map(([p, f]) => `${p}… (${f})`);
    expect(unmatched).toEqual([]);
  });
});

describe("key scanner", () => {
  it.each([
    ["a plain call", `t("tasks.empty")`, ["tasks.empty"], []],
    ["a call with values", `t("tasks.deletedCount", { count: n, label: "x.y" })`, ["tasks.deletedCount"], []],
    ["both arms of a choice", `t(ok ? "network.a" : 'network.b')`, ["network.a", "network.b"], []],
    ["a choice on a compared value", `t(kind === "formats" ? "network.a" : "network.b")`, ["network.a", "network.b"], []],
    ["translate and i18n.t", `translate("app.x"); i18n.t(\`app.y\`)`, ["app.x", "app.y"], []],
    ["a template key", "t(`network.mode.${m}`)", [], ["network.mode."]],
    ["a key property", `{ labelKey: "nav.tasks", headingKey: null, paragraphKeys: ["startup.p1", "startup.p2"] }`, ["nav.tasks", "startup.p1", "startup.p2"], []],
    ["a table of keys", `const POOL_LABEL_KEYS: Record<string, string> = { download: "tasks.pool.download", "local": "tasks.pool.local" };`, ["tasks.pool.download", "tasks.pool.local"], []],
    ["a storage entry", `export const NETWORK_FORM_KEY = "network.form"; save("network.form", f);`, [], []],
    ["other calls and ids", `useStableId("network.url"); set("tasks.x"); format("app.y")`, [], []],
    ["parentheses inside values", `t("common.a", { v: ")" }); x("common.b")`, ["common.a"], []],
  ])("finds the keys of %s", (_name, source, keys, prefixes) => {
    const found = lookedUpKeys(source);
    expect([...found.keys].sort()).toEqual([...keys].sort());
    expect([...found.prefixes]).toEqual(prefixes);
  });
});

describe("translate", () => {
  beforeEach(async () => {
    await i18n.changeLanguage("en");
  });

  it.each([
    ["en", 1, "Deleted 1 task"],
    ["en", 0, "Deleted 0 tasks"],
    ["en", 2, "Deleted 2 tasks"],
    ["zh", 1, "已删除 1 个任务"],
    ["zh", 2, "已删除 2 个任务"],
  ])("chooses the counted form (%s, %d)", async (lang, count, expected) => {
    await i18n.changeLanguage(lang);
    expect(translate("tasks.deletedCount", { count })).toBe(expected);
  });

  it("joins list values by the language's separator", async () => {
    expect(translate("app.dependenciesMissingBody", { count: 2, names: ["BBDown", "Deno"] })).toBe(
      "2 required dependencies are missing: BBDown, Deno. Go to Settings → Dependencies to install them.",
    );
    await i18n.changeLanguage("zh");
    expect(joinList(["BBDown", "Deno"])).toBe("BBDown、Deno");
    expect(translate("app.dependenciesMissingBody", { count: 2, names: ["BBDown", "Deno"] })).toBe(
      "检测到 2 个必要依赖缺失：BBDown、Deno。请前往 设置 → 依赖 安装。",
    );
  });

  it("reads a text without placeholders again after a language switch", async () => {
    expect(translate("tasks.today")).toBe(en["tasks.today"]);
    await i18n.changeLanguage("zh");
    expect(translate("tasks.today")).toBe(zh["tasks.today"]);
    await i18n.changeLanguage("en");
    expect(translate("tasks.today")).toBe(en["tasks.today"]);
  });

  it("shows an unknown key as itself and ignores values the text does not hold", () => {
    expect(translate("tasks.noSuchKey")).toBe("tasks.noSuchKey");
    expect(translate("tasks.empty", { extra: "x" })).toBe(en["tasks.empty"]);
  });

  it("inserts outside texts unchanged, markup included, for the page to render as text", () => {
    expect(translate("tasks.deleteFailed", { error: "<img src=x onerror=alert(1)> & \"q\"" })).toBe(
      "Failed to delete tasks: <img src=x onerror=alert(1)> & \"q\"",
    );
  });
});

describe("language choice", () => {
  it.each([
    ["zh", "en-US", "zh"],
    ["en", "zh-CN", "en"],
    ["auto", "zh-TW", "zh"],
    ["auto", "ZH", "zh"],
    ["auto", "zh-Hans-CN", "zh"],
    ["auto", "en-GB", "en"],
    ["auto", "ja", "en"],
    ["auto", "", "en"],
  ] as const)("resolves %s with browser %s to %s", (choice, browser, expected) => {
    expect(resolveLanguage(choice, browser)).toBe(expected);
  });

  it.each([
    ["the preferred language", "en-US", ["zh-CN", "en-US"], "en"],
    ["the preferred language, Chinese", "zh-CN", ["en-US"], "zh"],
    ["the first listed one when the preferred is empty", "", ["zh-TW", "en"], "zh"],
    ["English when the browser names none", "", [], "en"],
  ] as const)("auto follows %s", (_name, language, languages, expected) => {
    const spies = [
      vi.spyOn(navigator, "language", "get").mockReturnValue(language),
      vi.spyOn(navigator, "languages", "get").mockReturnValue(languages),
    ];
    try {
      expect(resolveLanguage("auto")).toBe(expected);
    } finally {
      for (const spy of spies) spy.mockRestore();
    }
  });

  it.each([
    [null, "auto"],
    ["zh", "zh"],
    ["en", "en"],
    ["auto", "auto"],
    ["fr", "auto"],
  ])("reads the stored value %s as %s", (stored, expected) => {
    if (stored === null) localStorage.removeItem(LANGUAGE_KEY);
    else localStorage.setItem(LANGUAGE_KEY, stored);
    expect(storedLanguageChoice()).toBe(expected);
  });

  it("stores the applied choice and sets the document language", async () => {
    await applyLanguageChoice("zh");
    expect(localStorage.getItem(LANGUAGE_KEY)).toBe("zh");
    expect(document.documentElement.lang).toBe("zh");
    expect(translate("nav.tasks")).toBe("任务");
    await applyLanguageChoice("en");
    expect(localStorage.getItem(LANGUAGE_KEY)).toBe("en");
    expect(document.documentElement.lang).toBe("en");
  });
});
