import { describe, expect, it, beforeEach } from "vitest";
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { en } from "./en";
import { zh } from "./zh";
import { applyLanguageChoice, i18n, joinList, resolveLanguage, storedLanguageChoice, translate, LANGUAGE_KEY } from "./index";

const placeholders = (s: string) => [...s.matchAll(/\{\{(\w+)\}\}/g)].map((m) => m[1]).sort();

/** A key as the tables would hold it without its counted-form suffix. */
const bare = (k: string) => k.replace(/_(one|other)$/, "");

describe("translation tables", () => {
  it("hold the same keys in both languages, counting forms per language", () => {
    const enKeys = new Set(Object.keys(en).map(bare));
    const zhKeys = new Set(Object.keys(zh).map(bare));
    expect([...enKeys].filter((k) => !zhKeys.has(k))).toEqual([]);
    expect([...zhKeys].filter((k) => !enKeys.has(k))).toEqual([]);
    expect(enKeys.size).toBe(576);
    expect(Object.keys(en).length).toBe(583);
    expect(Object.keys(zh).length).toBe(583);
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
    const pattern = /["'`]((?:app|bilibili|aria2|common|deps|media|music|nav|network|settings|shell|startup|tasks)\.[A-Za-z0-9_.]+)["'`]/g;
    for (const f of files) {
      const text = readFileSync(f, "utf8");
      for (const m of text.matchAll(pattern)) used.set(m[1], relative(root, f));
    }
    expect(used.size).toBeGreaterThan(100);
    const missing = [...used].filter(([k]) => !known.has(k)).map(([k, f]) => `${k} (${f})`);
    expect(missing).toEqual([]);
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
