import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import MusicPage from "./page";
import { i18n } from "@/i18n";
import * as notifyModule from "@/lib/notify";
import type { DependencyStatus } from "@/services/types";
import type { FeaturePageProps } from "@/framework/pageContract";
import type { MusicPageProps } from "./manifest";
import { musicSearchStore } from "@/features/music/searchStore";
import { installFakeHost } from "@/test/fakeHost";
import { deferred } from "@/test/deferred";
import { captureNotices } from "@/test/notices";
import { renderToolPage } from "@/test/toolPage";
import type { MusicHit } from "./form";

type Args = Record<string, unknown>;
type Handler = (args: Args) => unknown;

// One host for the whole file: the search store registers its listeners
// once per page, on the first search.
let handlers: Record<string, Handler> = {};
const { invoke, listeners } = installFakeHost(
  vi.fn(async (cmd: string, args: Args = {}) => {
    const handler = handlers[cmd];
    if (!handler) throw `unknown command ${cmd}`;
    return handler(args);
  }),
);
const host = window.__KELVARO_HOST__;

function calls(cmd: string): Args[] {
  return invoke.mock.calls.filter(([c]) => c === cmd).map(([, args]) => args as Args);
}

function emit(event: string, payload: unknown) {
  act(() => listeners.get(event)!(payload));
}

const available = { available: true } as DependencyStatus;

function renderPage(props: Partial<FeaturePageProps<MusicPageProps>> = {}) {
  return renderToolPage(MusicPage, { musicdlStatus: available, pythonStatus: available, defaultOutputDirectory: null, ...props });
}

function hit(index: number, patch: Partial<MusicHit> = {}): MusicHit {
  return {
    index, songName: `song ${index}`, singers: "Singer", album: "", extension: "mp3", fileSize: "3.50 MB",
    fileSizeBytes: null, duration: "00:03:30", bitrate: 320000, codec: "mp3", sampleRate: 44100, channels: 2,
    source: "QQMusicClient", rootSource: "QQMusicClient", coverUrl: null, lossless: false, ...patch,
  };
}

const HITS = [
  hit(0),
  hit(1, { extension: "flac", lossless: true, sampleRate: 96000, fileSize: "40.0 MB", bitrate: 900000 }),
  hit(2, { album: "Album", source: "NeteaseMusicClient" }),
];

const final = (jobId: string, state: string, message = "") => ({ jobId, tool: "musicdl", state, exitCode: null, message });

const keyword = () => screen.getByRole("textbox", { name: "Keyword" });
const runButton = () => screen.getByRole("button", { name: "Start Search" }) as HTMLButtonElement;
const rowBox = (name: string) => screen.getByRole("checkbox", { name });
const alertText = () => screen.queryByRole("alert")?.textContent ?? null;

// The text area of an option field; its label names the row.
function optionField(label: string): HTMLTextAreaElement {
  const row = screen.getByText(label).closest("label")!.parentElement!.parentElement!;
  return row.querySelector("textarea")!;
}

// Starts a search that the core answers with `jobId`.
async function startSearch(word: string, jobId: string) {
  handlers.musicdl_search = () => ({ jobId });
  fireEvent.change(keyword(), { target: { value: word } });
  fireEvent.click(runButton());
  await screen.findByRole("button", { name: "Stop Search" });
}

async function searchWithResults(jobId = "s1") {
  await startSearch("love", jobId);
  emit("musicdl-search-result", { sessionId: jobId, results: HITS });
  emit("job-state", final(jobId, "completed", "musicdl search completed, 3 results in total"));
  await screen.findByRole("checkbox", { name: "song 0 · Singer · QQ Music" });
}

let notices: notifyModule.NotifyOptions[];
// The texts of the blocks the page scrolled into view, in order.
let revealed: string[];

beforeEach(async () => {
  await i18n.changeLanguage("en");
  localStorage.clear();
  window.__KELVARO_HOST__ = host;
  invoke.mockClear();
  handlers = {
    musicdl_preview: (args) => {
      const r = args.request as Args;
      return `preview ${JSON.stringify([r.keyword, r.playlistUrl])}`;
    },
    musicdl_session_release: () => null,
    musicdl_search_cancel: () => null,
  };
  musicSearchStore.early.clear();
  musicSearchStore.store.setState({ phase: "idle", jobId: null, response: null, queuedIndices: [], error: null });
  notices = captureNotices();
  revealed = [];
  Object.defineProperty(Element.prototype, "scrollIntoView", {
    configurable: true,
    value(this: Element) {
      revealed.push(this.textContent ?? "");
    },
  });
});

afterEach(() => {
  Reflect.deleteProperty(Element.prototype, "scrollIntoView");
  cleanup();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe("MusicPage", () => {
  it("says why it cannot run, and a settings text that is no object opens the advanced card", async () => {
    renderPage({ musicdlStatus: null });
    const reason = async () => {
      fireEvent.focus(runButton().parentElement!);
      const tip = await screen.findByRole("tooltip");
      const text = tip.textContent;
      fireEvent.blur(runButton().parentElement!);
      await waitFor(() => expect(screen.queryByRole("tooltip")).toBeNull());
      return text;
    };
    expect(runButton().disabled).toBe(true);
    expect(await reason()).toBe("Enter a keyword or playlist URL first");

    fireEvent.change(keyword(), { target: { value: "love" } });
    expect(runButton().disabled).toBe(false);
    for (const chip of ["Migu Music", "NetEase Cloud Music", "QQ Music", "Kuwo Music", "Qianqian Music"])
      fireEvent.click(screen.getByRole("button", { name: chip, pressed: true }));
    expect(screen.getByText("0 selected")).toBeTruthy();
    expect(runButton().disabled).toBe(true);
    expect(await reason()).toBe("Select at least one music source");
    fireEvent.click(screen.getByRole("button", { name: "Restore defaults" }));
    expect(screen.getByText("5 selected")).toBeTruthy();

    const advanced = screen.getByRole("button", { name: /Advanced options/ });
    expect(advanced.getAttribute("aria-expanded")).toBe("false");
    fireEvent.click(advanced);
    fireEvent.change(optionField("Client settings (-i)"), { target: { value: "[1]" } });
    fireEvent.click(advanced);
    expect(advanced.getAttribute("aria-expanded")).toBe("true");
    expect(alertText()).toContain("Client settings must be a JSON object");
    expect(runButton().disabled).toBe(true);
    expect(await reason()).toBe("Client settings must be a JSON object");
    // An error that comes while the user types leaves the view where it is.
    expect(revealed).toEqual([]);

    // Without musicdl the preview is never asked for.
    expect(calls("musicdl_preview")).toEqual([]);
  });

  it("names every field by its visible label, which focuses the field; Auto Refine has a visible label", async () => {
    renderPage();
    fireEvent.click(screen.getByRole("button", { name: /Advanced options/ }));
    const fields: [string, string][] = [
      ["Results per source", "INPUT"],
      ["Proxy", "INPUT"],
      ["Threads", "INPUT"],
      ["Cookie file", "BUTTON"],
      ["Client settings (-i)", "TEXTAREA"],
      ["Request settings (-r)", "TEXTAREA"],
      ["Threading settings (-c)", "TEXTAREA"],
      ["Search rules (-s)", "TEXTAREA"],
    ];
    for (const [label, tag] of fields) {
      const field = screen.getByLabelText(label, { selector: "input, textarea, button" });
      expect(field.tagName, label).toBe(tag);
      const text = screen.getByText(label, { selector: "label" });
      fireEvent.click(text);
      if (tag === "BUTTON") expect(document.activeElement, label).toBe(field);
    }

    const refine = screen.getByRole("switch", { name: "Auto Refine" });
    const visible = screen.getByText("Auto Refine", { selector: "label" });
    expect(visible.getAttribute("for")).toBe(refine.id);
    expect(refine.getAttribute("aria-checked")).toBe("false");
    fireEvent.click(visible);
    expect(refine.getAttribute("aria-checked")).toBe("true");
  });

  it("previews, searches, shows the hits and downloads two of them as one task", async () => {
    const { props } = renderPage({ globalProxy: "http://127.0.0.1:3128" });
    fireEvent.change(keyword(), { target: { value: "lo" } });
    fireEvent.change(keyword(), { target: { value: "love" } });
    await screen.findByText('preview ["love",""]');
    expect(calls("musicdl_preview").at(-1)!.request).toMatchObject({ keyword: "love", playlistUrl: "" });
    expect(screen.getByText("Search results will appear here.")).toBeTruthy();

    await startSearch("love", "s1");
    expect(calls("musicdl_search")).toHaveLength(1);
    expect(calls("musicdl_search")[0].request).toMatchObject({
      keyword: "love",
      musicSources: ["MiguMusicClient", "NeteaseMusicClient", "QQMusicClient", "KuwoMusicClient", "QianqianMusicClient"],
      outputDirectory: null,
      searchSizePerSource: 5,
    });
    expect(screen.getByText("Searching… results will appear as they arrive.")).toBeTruthy();
    emit("musicdl-search-result", { sessionId: "s1", results: HITS });
    emit("job-state", final("s1", "completed"));
    await screen.findByRole("button", { name: "Start Search" });
    expect(screen.getAllByText("3 items").length).toBeGreaterThan(0);

    // The rows: names, album, format badges with bitrate, source and sizes.
    expect(rowBox("song 2 · Singer · NetEase Cloud Music")).toBeTruthy();
    expect(screen.getByText("Singer · Album")).toBeTruthy();
    expect(screen.getByText("flac · 900k")).toBeTruthy();
    expect(screen.getAllByText("3.50 MB · 00:03:30")).toHaveLength(2);
    expect(screen.queryByText(/after Auto Refine/)).toBeNull();
    fireEvent.click(screen.getByRole("switch", { name: "Auto Refine" }));
    expect(screen.getByText("About 20.0 MB after Auto Refine")).toBeTruthy();
    expect(localStorage.getItem("music.autoDenoise")).toBe("1");

    // Chosen in this order: the row of song 2, then the box of song 0.
    const download = screen.getByRole("button", { name: "Download selected" }) as HTMLButtonElement;
    expect(download.disabled).toBe(true);
    fireEvent.click(screen.getByText("song 2"));
    fireEvent.click(rowBox("song 0 · Singer · QQ Music"));
    expect(screen.getByText("3 items · 2 selected · 0 queued")).toBeTruthy();
    handlers.musicdl_download = () => ({ taskId: "task-1" });
    fireEvent.click(download);
    await waitFor(() => expect(screen.getAllByText("Queued")).toHaveLength(2));
    expect(calls("musicdl_download")).toEqual([
      { sessionId: "s1", indices: [2, 0], downsample: true, form: expect.objectContaining({ keyword: "love", mode: "search" }) },
    ]);
    expect(notices.map((n) => n.message)).toContain("Selected music added to the task queue");
    expect(screen.getByText("3 items · 0 selected · 2 queued")).toBeTruthy();
    expect(rowBox("song 0 · Singer · QQ Music").getAttribute("aria-checked")).toBe("false");
    expect(props.onRetain).toHaveBeenCalled();

    // Queued ones may be chosen and sent again.
    fireEvent.click(rowBox("song 0 · Singer · QQ Music"));
    fireEvent.click(download);
    await waitFor(() => expect(calls("musicdl_download")).toHaveLength(2));
    expect(calls("musicdl_download")[1].indices).toEqual([0]);
  });

  it("filters by format, selects lossless ones and all visible ones", async () => {
    renderPage();
    await searchWithResults();
    fireEvent.click(screen.getByRole("button", { name: "mp3 · 2" }));
    expect(screen.getByText("Showing 2 of 3")).toBeTruthy();
    expect(screen.queryByText("song 1")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Select all" }));
    expect(screen.getByText("Showing 2 of 3 · 2 selected · 0 queued")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Deselect all" }));
    fireEvent.click(screen.getByRole("button", { name: "mp3 · 2" }));
    fireEvent.click(screen.getByRole("button", { name: "Select lossless only" }));
    expect(rowBox("song 1 · Singer · QQ Music").getAttribute("aria-checked")).toBe("true");
    expect(screen.getByText("3 items · 1 selected · 0 queued")).toBeTruthy();
  });

  it("applies events that come before the core answers, and waits for the hits of a completed search", async () => {
    renderPage();
    const answer = deferred<{ jobId: string }>();
    handlers.musicdl_search = () => answer.promise;
    fireEvent.change(keyword(), { target: { value: "early" } });
    fireEvent.click(runButton());
    await waitFor(() => expect(calls("musicdl_search")).toHaveLength(1));
    emit("musicdl-search-result", { sessionId: "s2", results: HITS.slice(0, 1) });
    emit("job-state", final("s2", "completed"));
    await act(async () => answer.resolve({ jobId: "s2" }));
    await screen.findByRole("checkbox", { name: "song 0 · Singer · QQ Music" });
    expect(screen.getByRole("button", { name: "Start Search" })).toBeTruthy();

    // A new search: its end comes first, its hits later; the old session
    // goes once the new one is confirmed.
    await startSearch("later", "s3");
    expect(calls("musicdl_session_release")).toEqual([{ sessionId: "s2" }]);
    emit("job-state", final("s3", "completed"));
    expect(screen.getByRole("button", { name: "Stop Search" })).toBeTruthy();
    emit("musicdl-search-result", { sessionId: "s3", results: HITS });
    await screen.findByRole("button", { name: "Start Search" });
    expect(rowBox("song 2 · Singer · NetEase Cloud Music")).toBeTruthy();
  });

  it("a stopped search ends with nothing; a failed one shows the core's message", async () => {
    const { props } = renderPage();
    await startSearch("stop me", "s4");
    fireEvent.click(screen.getByRole("button", { name: "Stop Search" }));
    await waitFor(() => expect(calls("musicdl_search_cancel")).toEqual([{ jobId: "s4" }]));
    await waitFor(() => expect(props.onSubmitted).toHaveBeenCalled());
    emit("job-state", final("s4", "canceled", "musicdl search canceled"));
    await screen.findByRole("button", { name: "Start Search" });
    expect(alertText()).toBeNull();
    expect(screen.getByText("Search results will appear here.")).toBeTruthy();

    await startSearch("fail", "s5");
    // Another tool's job and this search's running state change nothing.
    emit("job-state", { ...final("s5", "failed", "other"), tool: "bbdown" });
    emit("job-state", { ...final("s5", "running") });
    expect(screen.getByRole("button", { name: "Stop Search" })).toBeTruthy();
    emit("job-state", final("s5", "failed", "musicdl search failed\nRuntimeError: boom"));
    await screen.findByRole("button", { name: "Start Search" });
    expect(alertText()).toContain("musicdl search failed\nRuntimeError: boom");
    expect(screen.getByText("Search results will appear here.")).toBeTruthy();

    // A search the core refuses shows its text too. Each error that answers
    // a press is brought into view.
    handlers.musicdl_search = () => Promise.reject("Select at least one music source");
    fireEvent.click(runButton());
    await waitFor(() => expect(alertText()).toContain("Select at least one music source"));
    expect(revealed).toEqual([
      "Configuration or execution errormusicdl search failed\nRuntimeError: boom",
      "Configuration or execution errorSelect at least one music source",
    ]);
  });

  it("shows a refused download and clears the results only on a second click within 3 s", async () => {
    renderPage();
    await searchWithResults("s6");
    handlers.musicdl_download = () => Promise.reject("musicdl search is still running. Please wait for it to finish");
    fireEvent.click(rowBox("song 0 · Singer · QQ Music"));
    fireEvent.click(screen.getByRole("button", { name: "Download selected" }));
    await waitFor(() => expect(alertText()).toContain("musicdl search is still running. Please wait for it to finish"));
    expect(revealed).toEqual([alertText()]);
    expect(screen.queryByText("Queued")).toBeNull();

    vi.useFakeTimers();
    fireEvent.click(screen.getByRole("button", { name: "Clear search results" }));
    expect(screen.getByRole("button", { name: "Confirm (3)" })).toBeTruthy();
    act(() => vi.advanceTimersByTime(3000));
    expect(screen.getByRole("button", { name: "Clear search results" })).toBeTruthy();
    expect(calls("musicdl_session_release")).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: "Clear search results" }));
    act(() => vi.advanceTimersByTime(2999));
    fireEvent.click(screen.getByRole("button", { name: "Confirm (3)" }));
    vi.useRealTimers();
    await waitFor(() => expect(screen.queryByRole("checkbox", { name: "song 0 · Singer · QQ Music" })).toBeNull());
    expect(calls("musicdl_session_release")).toEqual([{ sessionId: "s6" }]);
    expect(screen.getByText("Search results will appear here.")).toBeTruthy();
  });

  it("queues a playlist with the Auto Refine flag and the whole form", async () => {
    localStorage.setItem("music.autoDenoise", "1");
    const { props } = renderPage();
    fireEvent.mouseDown(screen.getByRole("tab", { name: "Download playlist" }));
    fireEvent.click(screen.getByRole("tab", { name: "Download playlist" }));
    const url = await screen.findByRole("textbox", { name: "Playlist URL" });
    const run = () => screen.getByRole("button", { name: "Download playlist" }) as HTMLButtonElement;
    expect(run().disabled).toBe(true);
    fireEvent.change(url, { target: { value: " http://music.example/list/1 " } });
    await screen.findByText('preview [""," http://music.example/list/1 "]');
    expect(calls("musicdl_preview").at(-1)!.request).toMatchObject({ keyword: "", playlistUrl: " http://music.example/list/1 " });
    handlers.musicdl_playlist = () => ({ taskId: "task-9" });
    fireEvent.click(run());
    await waitFor(() => expect(notices.map((n) => n.message)).toContain("Playlist download task queued"));
    expect(calls("musicdl_playlist")).toEqual([
      {
        request: expect.objectContaining({ playlistUrl: " http://music.example/list/1 ", downsample: true, outputDirectory: null }),
        form: expect.objectContaining({ mode: "playlist", playlistUrl: " http://music.example/list/1 " }),
      },
    ]);
    expect(props.onSubmitted).toHaveBeenCalled();

    handlers.musicdl_playlist = () => Promise.reject("Select 1–60 music sources");
    fireEvent.click(run());
    await waitFor(() => expect(alertText()).toContain("Select 1–60 music sources"));
  });
});
