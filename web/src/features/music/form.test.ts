import { beforeEach, describe, expect, it } from "vitest";
import {
  DEFAULT_SOURCES,
  MUSIC_DEFAULTS,
  SOURCE_GROUPS,
  buildRequests,
  formFromSeed,
  formatChips,
  formatOf,
  loadMusicForm,
  refinedSizeMb,
  saveMusicForm,
  sourceName,
  type MusicForm,
  type MusicHit,
} from "./form";
import { i18n } from "@/i18n";
import type { TaskEnvelope, TaskIntent } from "@/services/types";
import type { WorkspaceSeed } from "@/stores/workspaceSessions";

function requests(patch: Partial<MusicForm>) {
  const built = buildRequests({ ...MUSIC_DEFAULTS, ...patch });
  if ("error" in built) throw new Error(built.error);
  return built.requests;
}

function hit(patch: Partial<MusicHit>): MusicHit {
  return {
    index: 0, songName: "s", singers: "a", album: "", extension: "mp3", fileSize: "", fileSizeBytes: null,
    duration: "", bitrate: null, codec: "", sampleRate: null, channels: null, source: "QQMusicClient",
    rootSource: "QQMusicClient", coverUrl: null, lossless: false, ...patch,
  };
}

function seed(intent: TaskIntent): WorkspaceSeed {
  return { task: { id: "t", intent } as unknown as TaskEnvelope, purpose: "rerun" };
}

beforeEach(async () => {
  await i18n.changeLanguage("en");
  localStorage.clear();
});

describe("music source catalogue", () => {
  it("offers 54 sources in five groups, the first five mainland ones by default", () => {
    expect(SOURCE_GROUPS.map((g) => g.sources.length)).toEqual([12, 13, 5, 6, 18]);
    expect(new Set(SOURCE_GROUPS.flatMap((g) => g.sources.map(([id]) => id))).size).toBe(54);
    expect(DEFAULT_SOURCES).toEqual(["MiguMusicClient", "NeteaseMusicClient", "QQMusicClient", "KuwoMusicClient", "QianqianMusicClient"]);
    expect(sourceName("NeteaseMusicClient")).toBe("NetEase Cloud Music");
    expect(sourceName("FiveSingMusicClient")).toBe("5SING");
    expect(sourceName("SomethingNewMusicClient")).toBe("SomethingNew");
  });
});

describe("music requests", () => {
  it("refuses option texts that are not JSON objects, naming the first one", () => {
    const cases: [Partial<MusicForm>, string | RegExp][] = [
      [{ rawInit: "[]" }, "Client settings must be a JSON object"],
      [{ rawRequests: "null" }, "Request settings must be a JSON object"],
      [{ rawThreadings: " 5 " }, "Threading settings must be a JSON object"],
      [{ rawSearchRules: '"x"' }, "Search rules must be a JSON object"],
      [{ rawInit: "[]", rawRequests: "[]" }, "Client settings must be a JSON object"],
      [{ rawSearchRules: "{" }, /JSON/],
    ];
    for (const [patch, expected] of cases) {
      const built = buildRequests({ ...MUSIC_DEFAULTS, ...patch });
      expect("error" in built, JSON.stringify(patch)).toBe(true);
      if ("error" in built) expect(built.error).toMatch(expected);
    }
    // Blank texts mean empty objects.
    expect("requests" in buildRequests({ ...MUSIC_DEFAULTS, rawInit: "  ", rawRequests: "", rawThreadings: "\n" })).toBe(true);
  });

  it("merges size, folder, proxy and threads into the selected sources only", () => {
    const r = requests({
      sources: ["QQMusicClient", "KugouMusicClient"],
      searchSize: 0,
      threadCount: 12,
      outputDirectory: "  /music  ",
      proxy: "  http://127.0.0.1:8080 ",
      rawInit: JSON.stringify({ QQMusicClient: { default_search_cookies: "uin=1" }, KugouMusicClient: [1], Other: { x: 1 } }),
      rawRequests: JSON.stringify({ QQMusicClient: { timeout: 9 }, Other: { verify: false } }),
      rawThreadings: JSON.stringify({ QQMusicClient: 99, Other: 3 }),
      rawSearchRules: JSON.stringify({ QQMusicClient: { a: 1 } }),
    });
    const search = r.search;
    expect(search.initMusicClientsCfg).toEqual({
      QQMusicClient: { default_search_cookies: "uin=1", search_size_per_source: 1, work_dir: "/music" },
      KugouMusicClient: { search_size_per_source: 1, work_dir: "/music" },
      Other: { x: 1 },
    });
    const proxies = { http: "http://127.0.0.1:8080", https: "http://127.0.0.1:8080" };
    expect(search.requestsOverrides).toEqual({
      QQMusicClient: { timeout: 9, proxies },
      KugouMusicClient: { proxies },
      Other: { verify: false },
    });
    expect(search.clientsThreadings).toEqual({ QQMusicClient: 12, Other: 3, KugouMusicClient: 12 });
    expect(search.searchRules).toEqual({ QQMusicClient: { a: 1 } });
    expect(search.searchSizePerSource).toBe(1);
    expect(search.musicSources).toEqual(["QQMusicClient", "KugouMusicClient"]);
  });

  it("leaves the option objects alone without proxy or folder, and threads default to 5", () => {
    const r = requests({ sources: ["QQMusicClient"], searchSize: null, threadCount: null, rawRequests: '{"QQMusicClient":{"timeout":3}}' });
    const search = r.search;
    expect(search.initMusicClientsCfg).toEqual({ QQMusicClient: { search_size_per_source: 5 } });
    expect(search.requestsOverrides).toEqual({ QQMusicClient: { timeout: 3 } });
    expect(search.clientsThreadings).toEqual({ QQMusicClient: 5 });
    expect(search.searchSizePerSource).toBe(1);
  });

  it("builds the preview, search and playlist requests of the current mode", () => {
    const form = { keyword: " love ", playlistUrl: "http://x/p", cookiesFile: "  /c.txt ", searchSize: 7 };
    const search = requests({ ...form, mode: "search" });
    expect(search.preview).toMatchObject({ keyword: " love ", playlistUrl: "" });
    expect(Object.keys(search.preview)).toEqual([
      "keyword", "playlistUrl", "musicSources", "initMusicClientsCfg", "requestsOverrides", "clientsThreadings", "searchRules",
    ]);
    expect(search.search).toMatchObject({ keyword: " love ", outputDirectory: null, cookiesFile: "/c.txt", searchSizePerSource: 7 });
    expect(Object.keys(search.search)).toEqual([
      "keyword", "musicSources", "initMusicClientsCfg", "requestsOverrides", "clientsThreadings", "searchRules",
      "outputDirectory", "cookiesFile", "searchSizePerSource",
    ]);

    const playlist = requests({ ...form, mode: "playlist", outputDirectory: "/out", cookiesFile: "" });
    expect(playlist.preview).toMatchObject({ keyword: "", playlistUrl: "http://x/p" });
    expect(playlist.playlist(true)).toMatchObject({ playlistUrl: "http://x/p", outputDirectory: "/out", cookiesFile: null, downsample: true });
    expect(playlist.playlist(false).downsample).toBe(false);
    expect("keyword" in playlist.playlist(false)).toBe(false);
  });
});

describe("saved music form", () => {
  it("never keeps the keyword, the address or what may carry credentials", () => {
    saveMusicForm({
      ...MUSIC_DEFAULTS, keyword: "k", playlistUrl: "u", proxy: "http://u:p@h:1", rawInit: '{"a":{"cookies":"x"}}',
      rawRequests: '{"a":{"headers":{}}}', rawThreadings: '{"a":2}', sources: ["QQMusicClient"], searchSize: 9,
    });
    const saved = JSON.parse(localStorage.getItem("music.form") ?? "{}");
    expect(saved).not.toHaveProperty("keyword");
    expect(saved).not.toHaveProperty("playlistUrl");
    expect(saved).toMatchObject({ proxy: "", rawInit: "", rawRequests: "", rawThreadings: '{"a":2}', searchSize: 9 });
    expect(loadMusicForm()).toEqual({
      ...MUSIC_DEFAULTS, sources: ["QQMusicClient"], searchSize: 9, rawThreadings: '{"a":2}', rawInit: "{}", rawRequests: "{}",
    });
  });

  it("drops a leftover cookies key and reads the old source list only without a saved form", () => {
    localStorage.setItem("music.selectedSources", JSON.stringify(["KuwoMusicClient", "NoSuchClient", 3, "QQMusicClient"]));
    expect(loadMusicForm().sources).toEqual(["KuwoMusicClient", "QQMusicClient"]);
    localStorage.setItem("music.selectedSources", "not json");
    expect(loadMusicForm().sources).toEqual(DEFAULT_SOURCES);

    localStorage.setItem("music.selectedSources", JSON.stringify(["KuwoMusicClient"]));
    localStorage.setItem("music.form", JSON.stringify({ cookies: "SESSDATA=x", sources: ["SodaMusicClient"] }));
    const form = loadMusicForm() as MusicForm & { cookies?: string };
    expect(form.sources).toEqual(["SodaMusicClient"]);
    expect("cookies" in form).toBe(false);
    localStorage.setItem("music.form", "{broken");
    expect(loadMusicForm()).toEqual(MUSIC_DEFAULTS);
  });

  it("starts a seeded form from the task's stored form and Auto Refine flag", () => {
    const cases: [TaskIntent, Partial<MusicForm> | null, boolean | null][] = [
      [{ type: "form", data: { musicdl: "playlist", playlistUrl: "u", form: { keyword: "k", proxy: "", rawInit: "" }, denoise: true } },
        { mode: "playlist", keyword: "", playlistUrl: "", rawInit: "{}" }, true],
      [{ type: "form", data: { musicdl: "playlist", form: { mode: "search", sources: ["QQMusicClient"] }, denoise: false } },
        { mode: "search", sources: ["QQMusicClient"] }, false],
      [{ type: "form", data: { musicdl: "download", form: [1, 2] } }, { ...MUSIC_DEFAULTS }, null],
      [{ type: "form", data: { musicdl: "download", denoise: "yes" } }, { mode: "search" }, null],
      [{ type: "manual", data: { argv: ["-k", "x"] } }, null, null],
    ];
    for (const [intent, form, denoise] of cases) {
      const out = formFromSeed(seed(intent));
      if (form === null) {
        expect(out).toBeNull();
        continue;
      }
      expect(out?.form, JSON.stringify(intent)).toMatchObject(form);
      expect(out?.denoise, JSON.stringify(intent)).toBe(denoise);
    }
    expect(formFromSeed(null)).toBeNull();
  });
});

describe("music results", () => {
  it("names a format by extension, then codec, then unknown, in lower case, and counts them", () => {
    expect(formatOf(hit({ extension: "FLAC" }))).toBe("flac");
    expect(formatOf(hit({ extension: "", codec: "AAC" }))).toBe("aac");
    expect(formatOf(hit({ extension: "", codec: "" }))).toBe("unknown format");
    const hits = [
      hit({ extension: "mp3" }), hit({ extension: "", codec: "" }), hit({ extension: "FLAC" }),
      hit({ extension: "flac" }), hit({ extension: "" }), hit({ extension: "mp3" }), hit({ extension: "ogg" }),
    ];
    expect(formatChips(hits)).toEqual([
      { format: "mp3", count: 2 },
      { format: "unknown format", count: 2 },
      { format: "flac", count: 2 },
      { format: "ogg", count: 1 },
    ]);
  });

  it("estimates the size after Auto Refine only above 48 kHz", () => {
    const cases: [Partial<MusicHit>, string | null][] = [
      [{ sampleRate: 96000, fileSize: "40.0 MB" }, "20.0"],
      [{ sampleRate: 96000, fileSize: "40.0 mb" }, "20.0"],
      [{ sampleRate: 96000, fileSize: "40.0 MB", fileSizeBytes: 10 * 1048576 }, "5.0"],
      [{ sampleRate: 192000, fileSize: "3.52MB" }, "0.9"],
      [{ sampleRate: 48000, fileSize: "40.0 MB" }, null],
      [{ sampleRate: null, fileSize: "40.0 MB" }, null],
      [{ sampleRate: 96000, fileSize: "large" }, null],
    ];
    for (const [patch, expected] of cases) expect(refinedSizeMb(hit(patch)), JSON.stringify(patch)).toBe(expected);
  });
});
