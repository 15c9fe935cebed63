// The music page's form and everything derived from it without the view:
// the source catalogue, the saved form, the requests sent to the core, the
// format chips and the Auto Refine estimate.
import { t } from "@/i18n";
import type { WorkspaceSeed } from "@/stores/workspaceSessions";
import type { JsonObject, MusicdlPlaylistRequest, MusicdlPreviewRequest, MusicdlSearchRequest } from "./types";

export type MusicMode = "search" | "playlist";

export interface MusicForm {
  mode: MusicMode;
  keyword: string;
  playlistUrl: string;
  sources: string[];
  outputDirectory: string;
  searchSize: number | null;
  threadCount: number | null;
  proxy: string;
  cookiesFile: string;
  rawInit: string;
  rawRequests: string;
  rawThreadings: string;
  rawSearchRules: string;
}

export interface MusicHit {
  index: number;
  songName: string;
  singers: string;
  album: string;
  extension: string;
  fileSize: string;
  fileSizeBytes: number | null;
  duration: string;
  bitrate: number | null;
  codec: string;
  sampleRate: number | null;
  channels: number | null;
  source: string;
  rootSource: string;
  coverUrl: string | null;
  lossless: boolean;
}

type Source = [id: string, short: string];
const group = (key: string, ids: string[]) => ({
  key,
  sources: ids.map((s): Source => {
    const [id, short] = s.split(":");
    return [id, short];
  }),
});

export const SOURCE_GROUPS = [
  group("music.sourceGroup.mainland", [
    "MiguMusicClient:migu", "NeteaseMusicClient:netease", "QQMusicClient:qq", "KuwoMusicClient:kuwo",
    "QianqianMusicClient:qianqian", "KugouMusicClient:kugou", "BilibiliMusicClient:bilibili",
    "BodianMusicClient:bodian", "FiveSingMusicClient:fivesing", "SodaMusicClient:soda",
    "StreetVoiceMusicClient:streetvoice", "MOOVMusicClient:moov",
  ]),
  group("music.sourceGroup.overseas", [
    "AppleMusicClient:apple", "DeezerMusicClient:deezer", "FMAMusicClient:fma", "JamendoMusicClient:jamendo",
    "JooxMusicClient:joox", "JioSaavnMusicClient:jiosaavn", "OpenGameArtMusicClient:opengameart",
    "QobuzMusicClient:qobuz", "SoundCloudMusicClient:soundcloud", "SpotifyMusicClient:spotify",
    "SunoMusicClient:suno", "TIDALMusicClient:tidal", "YouTubeMusicClient:ytmusic",
  ]),
  group("music.sourceGroup.podcast", [
    "ITunesMusicClient:applePodcasts", "LizhiMusicClient:lizhi", "LRTSMusicClient:lrts",
    "QingtingMusicClient:qingting", "XimalayaMusicClient:ximalaya",
  ]),
  group("music.sourceGroup.aggregator", [
    "GDStudioMusicClient:gdstudio", "JBSouMusicClient:jbsou", "MP3JuiceMusicClient:mp3juice",
    "MyFreeMP3MusicClient:myfreemp3", "TuneHubMusicClient:tunehub", "XiaoBaiMusicClient:xiaobai",
  ]),
  group("music.sourceGroup.thirdParty", [
    "BuguyyMusicClient:buguyy", "FangpiMusicClient:fangpi", "FiveSongMusicClient:fivesong", "FLMP3MusicClient:flmp3",
    "GequbaoMusicClient:gequbao", "GequhaiMusicClient:gequhai", "HTQYYMusicClient:htqyy",
    "ITingWaMusicClient:itingwa", "KKWSMusicClient:kkws", "LivePOOMusicClient:livepoo", "LiziYYMusicClient:liziyy",
    "MituMusicClient:mitu", "MGMP3MusicClient:mgmp3", "SgogoMusicClient:sgogo", "TwoT58MusicClient:twot58",
    "XiagebaMusicClient:xiageba", "YinyuedaoMusicClient:yinyuedao", "ZhuolinMusicClient:zhuolin",
  ]),
];

const SHORT_NAMES = new Map(SOURCE_GROUPS.flatMap((g) => g.sources));
export const DEFAULT_SOURCES = SOURCE_GROUPS[0].sources.slice(0, 5).map(([id]) => id);

export function sourceName(id: string): string {
  const short = SHORT_NAMES.get(id);
  return short ? t(`music.source.${short}`) : id.replace(/MusicClient$/, "");
}

export const MUSIC_DEFAULTS: MusicForm = {
  mode: "search",
  keyword: "",
  playlistUrl: "",
  sources: DEFAULT_SOURCES,
  outputDirectory: "",
  searchSize: 5,
  threadCount: 5,
  proxy: "",
  cookiesFile: "",
  rawInit: "{}",
  rawRequests: "{}",
  rawThreadings: "{}",
  rawSearchRules: "{}",
};

const FORM_KEY = "music.form";
const SOURCES_KEY = "music.selectedSources";
export const AUTO_DENOISE_KEY = "music.autoDenoise";

function storage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

/** The saved form over the defaults (keyword and address never saved). */
export function loadMusicForm(): MusicForm {
  const store = storage();
  const form: MusicForm = { ...MUSIC_DEFAULTS };
  const text = store?.getItem(FORM_KEY);
  if (text) {
    try {
      const saved = JSON.parse(text) as Record<string, unknown>;
      delete saved.cookies;
      Object.assign(form, saved, { keyword: "", playlistUrl: "" });
      for (const key of ["rawInit", "rawRequests"] as const) if (!form[key]) form[key] = "{}";
    } catch {
      /* unreadable: defaults */
    }
  } else {
    try {
      const ids = JSON.parse(store?.getItem(SOURCES_KEY) ?? "null");
      if (Array.isArray(ids)) {
        const known = ids.filter((id): id is string => typeof id === "string" && SHORT_NAMES.has(id));
        if (known.length) form.sources = known;
      }
    } catch {
      /* ignored */
    }
  }
  return form;
}

/** Saves the form with the values that may carry credentials emptied. */
export function saveMusicForm(form: MusicForm): void {
  const { keyword: _k, playlistUrl: _p, ...rest } = form;
  void _k;
  void _p;
  storage()?.setItem(FORM_KEY, JSON.stringify({ ...rest, proxy: "", rawInit: "", rawRequests: "" }));
}

/** The form a task's stored intent gives, and its Auto Refine flag. */
export function formFromSeed(seed: WorkspaceSeed | null): { form: MusicForm; denoise: boolean | null } | null {
  const intent = seed?.task?.intent;
  if (!intent || intent.type !== "form") return null;
  const data = (intent.data ?? {}) as Record<string, unknown>;
  const saved = data.form && typeof data.form === "object" && !Array.isArray(data.form) ? (data.form as Record<string, unknown>) : {};
  const mode: MusicMode =
    saved.mode === "search" || saved.mode === "playlist" ? saved.mode : data.musicdl === "playlist" ? "playlist" : "search";
  const form = { ...MUSIC_DEFAULTS, ...saved, mode, keyword: "", playlistUrl: "" } as MusicForm;
  for (const key of ["rawInit", "rawRequests"] as const) if (!form[key]) form[key] = "{}";
  return { form, denoise: typeof data.denoise === "boolean" ? data.denoise : null };
}

export interface MusicRequests {
  preview: MusicdlPreviewRequest;
  search: MusicdlSearchRequest;
  playlist: (downsample: boolean) => MusicdlPlaylistRequest;
}

const RAW_FIELDS = [
  ["rawInit", "music.json.init"],
  ["rawRequests", "music.json.requests"],
  ["rawThreadings", "music.json.threadings"],
  ["rawSearchRules", "music.json.searchRules"],
] as const;

/** The three requests built from the form, or the form's error text. */
export function buildRequests(form: MusicForm): { requests: MusicRequests } | { error: string } {
  const parsed: JsonObject[] = [];
  for (const [key, label] of RAW_FIELDS) {
    let value: unknown;
    try {
      value = JSON.parse(form[key].trim() || "{}");
    } catch (error) {
      return { error: error instanceof Error ? error.message : String(error) };
    }
    if (!value || typeof value !== "object" || Array.isArray(value)) return { error: t("music.json.objectError", { label: t(label) }) };
    parsed.push(value as JsonObject);
  }
  const [init, requests, threadings, searchRules] = parsed;
  const size = Math.max(1, form.searchSize ?? 5);
  const threads = Math.max(1, form.threadCount ?? 5);
  const output = form.outputDirectory.trim();
  const proxy = form.proxy.trim();
  const copy = (v: unknown): JsonObject => (v && typeof v === "object" && !Array.isArray(v) ? { ...(v as JsonObject) } : {});
  for (const source of form.sources) {
    const entry = copy(init[source]);
    entry.search_size_per_source = size;
    if (output) entry.work_dir = output;
    init[source] = entry;
    if (proxy) requests[source] = { ...copy(requests[source]), proxies: { http: proxy, https: proxy } };
    threadings[source] = threads;
  }
  const base = {
    musicSources: form.sources,
    initMusicClientsCfg: init,
    requestsOverrides: requests,
    clientsThreadings: threadings,
    searchRules,
  };
  const outputDirectory = form.outputDirectory || null;
  const cookiesFile = form.cookiesFile.trim() || null;
  return {
    requests: {
      preview: {
        keyword: form.mode === "search" ? form.keyword : "",
        playlistUrl: form.mode === "playlist" ? form.playlistUrl : "",
        ...base,
      },
      search: {
        keyword: form.keyword,
        ...base,
        outputDirectory,
        cookiesFile,
        searchSizePerSource: Math.max(1, form.searchSize ?? 1),
      },
      playlist: (downsample) => ({ playlistUrl: form.playlistUrl, ...base, outputDirectory, cookiesFile, downsample }),
    },
  };
}

export function formatOf(hit: MusicHit): string {
  return (hit.extension || hit.codec || t("music.format.unknown")).toLowerCase();
}

/** Formats with their counts, most frequent first (ties in order of appearance). */
export function formatChips(hits: MusicHit[]): { format: string; count: number }[] {
  const counts = new Map<string, number>();
  for (const hit of hits) counts.set(formatOf(hit), (counts.get(formatOf(hit)) ?? 0) + 1);
  const chips = [...counts].map(([format, count], order) => ({ format, count, order }));
  chips.sort((a, b) => b.count - a.count || a.order - b.order);
  return chips.map(({ format, count }) => ({ format, count }));
}

/** The size in MB after Auto Refine, for results above 48 kHz, with one decimal. */
export function refinedSizeMb(hit: MusicHit): string | null {
  if (!hit.sampleRate || hit.sampleRate <= 48000) return null;
  let bytes = hit.fileSizeBytes;
  if (bytes === null || bytes === undefined) {
    const m = /([\d.]+)\s*MB/i.exec(hit.fileSize);
    if (!m || Number.isNaN(Number(m[1]))) return null;
    bytes = Number(m[1]) * 1024 * 1024;
  }
  return ((bytes * 48000) / hit.sampleRate / 1048576).toFixed(1);
}
