import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import MediaPage, { DROP_EVENT } from "./page";
import {
  MEDIA_DEFAULTS,
  MEDIA_FORM_KEY,
  initialMediaState,
  normalizeContainer,
  offeredCodecs,
  splitPath,
  VIDEO_CODECS,
} from "./form";
import * as notifyModule from "@/lib/notify";
import type { TaskIntent } from "@/services/types";
import type { FeaturePageProps } from "@/framework/pageContract";
import type { MediaPageProps } from "./manifest";
import { captureNotices } from "@/test/notices";
import { renderToolPage } from "@/test/toolPage";
import { seedTask } from "@/test/tasks";
import { watchLookups } from "@/test/lookups";
import type { MediaPage as MediaPageId } from "./routes";
import { installFakeHost } from "@/test/fakeHost";
import { i18n } from "@/i18n";

type Handler = (args: Record<string, unknown>) => unknown;

function installHost(extra: Record<string, Handler> = {}) {
  const invoke = vi.fn(async (cmd: string, args: Record<string, unknown> = {}) => {
    if (extra[cmd]) return extra[cmd](args);
    if (cmd === "ffmpeg_encoders") return ["aac", "libx264"];
    if (cmd === "media_preview") {
      const intent = args.intent as TaskIntent;
      const argv = intent.type === "form" ? ["-i", String(intent.data.input)] : intent.data.argv;
      return { display: `ffmpeg ${argv.join(" ")}`, argvRedacted: argv, argv };
    }
    if (cmd === "media_scan_inputs") return (args.inputs as string[]).map((p) => `${p}/clip.mp4`);
    if (cmd === "media_submit" || cmd === "media_pr_submit") return { taskIds: ["t1"] };
    if (cmd === "inspect_media") return { path: args.path, summary: "File Info" };
    if (cmd === "dialog.open") return ["/v/a.mp4", "/v/b.mp4"];
    throw `unknown command ${cmd}`;
  });
  return installFakeHost(invoke);
}

function calls(invoke: ReturnType<typeof installHost>["invoke"], cmd: string) {
  return invoke.mock.calls.filter(([c]) => c === cmd).map(([, args]) => args as Record<string, unknown>);
}

function renderPage(page: MediaPageId, props: Partial<FeaturePageProps<MediaPageProps>> = {}) {
  return renderToolPage(MediaPage, { page, onPageChange: vi.fn(), ...props });
}

const task = (intent: TaskIntent) => seedTask(intent, { feature: "media", pool: "local", tool: "ffmpeg", title: "x" });

let notices: notifyModule.NotifyOptions[];
beforeEach(async () => {
  await i18n.changeLanguage("en");
  localStorage.clear();
  notices = captureNotices();
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  delete window.__KELVARO_HOST__;
});

describe("media form rules", () => {
  it("normalises the container per operation", () => {
    expect(normalizeContainer("video-extract", "m4a")).toBe("mp4");
    expect(normalizeContainer("audio", "mp4")).toBe("wav");
    expect(normalizeContainer("audio", "flac")).toBe("flac");
    expect(normalizeContainer("gif", "anything")).toBe("anything");
  });

  it("filters codecs by the encoder list, all of them when it is empty", () => {
    expect(offeredCodecs(VIDEO_CODECS, ["libx264", "mpeg4"])).toEqual(["copy", "libx264", "mpeg4"]);
    expect(offeredCodecs(VIDEO_CODECS, [])).toEqual([...VIDEO_CODECS]);
  });

  it("splits names and folders", () => {
    expect(splitPath("/v/in/a.mp4")).toEqual({ name: "a.mp4", dir: "in" });
    expect(splitPath("C:\\m\\b.mov")).toEqual({ name: "b.mov", dir: "m" });
    expect(splitPath("bare.mp4")).toEqual({ name: "bare.mp4", dir: null });
  });

  it("starts from seeds: rerun restores the input, reuse does not, pr seeds keep the stored form", () => {
    localStorage.setItem(MEDIA_FORM_KEY, JSON.stringify({ crf: "18", operation: "audio", container: "m4a" }));
    const form = { ...MEDIA_DEFAULTS, input: "/v/a.mp4", operation: "video-extract", container: "m4a" };
    const rerun = initialMediaState("extract", { purpose: "rerun", task: task({ type: "form", data: form }) } as never);
    expect(rerun.inputs).toEqual(["/v/a.mp4"]);
    expect(rerun.operation).toBe("video-extract");
    expect(rerun.form.container).toBe("mp4");
    const reuse = initialMediaState("extract", { purpose: "reuse", task: task({ type: "form", data: form }) } as never);
    expect(reuse.inputs).toEqual([]);
    const pr = initialMediaState("pr-compatible", {
      purpose: "rerun",
      task: task({ type: "form", data: { prCompatible: true, input: "/v/x.mkv", outputDirectory: null } }),
    } as never);
    expect(pr.inputs).toEqual(["/v/x.mkv"]);
    expect(pr.operation).toBe("pr-compatible");
    expect(pr.form.outputDirectory).toBe("");
    const manual = initialMediaState("transcode", { purpose: "rerun", task: task({ type: "manual", data: { argv: ["-i", "x"] } }) } as never);
    expect(manual.expertText).toBe("-i\nx");
    expect(manual.inputs).toEqual([]);
  });
});

describe("media page", () => {
  it("expands dropped paths through the core, with subtitles only where they are used", async () => {
    const { invoke, listeners } = installHost();
    renderPage("extract");
    await waitFor(() => expect(listeners.has(DROP_EVENT)).toBe(true));

    act(() => listeners.get(DROP_EVENT)!({ paths: ["/drop/one", "/drop/two"] }));
    await screen.findByText("2 files");
    expect(calls(invoke, "media_scan_inputs")).toEqual([{ inputs: ["/drop/one", "/drop/two"], includeSubtitles: false }]);
    expect(screen.getByRole("button", { name: "Remove clip.mp4 (in one)" })).toBeTruthy();

    // The same drop again adds nothing new.
    act(() => listeners.get(DROP_EVENT)!({ paths: ["/drop/one"] }));
    await waitFor(() => expect(calls(invoke, "media_scan_inputs")).toHaveLength(2));
    expect(screen.getByText("2 files")).toBeTruthy();
  });

  it("keeps names that read alike but are other bytes apart, shows their text and sends back their bytes", async () => {
    const twins = [
      { path: "/drop/caf\uFFFD.mp4", bytes: "L2Ryb3AvY2Fm6S5tcDQ=" },
      { path: "/drop/caf\uFFFD.mp4", bytes: "L2Ryb3AvY2Fm6i5tcDQ=" },
      "/drop/good.mp4",
    ];
    const { invoke, listeners } = installHost({ media_scan_inputs: () => twins });
    renderPage("transcode");
    await waitFor(() => expect(listeners.has(DROP_EVENT)).toBe(true));
    act(() => listeners.get(DROP_EVENT)!({ paths: ["/drop"] }));
    await screen.findByText("3 files");
    expect(screen.getAllByRole("button", { name: "Remove caf\uFFFD.mp4 (in drop)" })).toHaveLength(2);
    // The same drop again adds nothing new.
    act(() => listeners.get(DROP_EVENT)!({ paths: ["/drop"] }));
    await waitFor(() => expect(calls(invoke, "media_scan_inputs")).toHaveLength(2));
    expect(screen.getByText("3 files")).toBeTruthy();
    // The preview shows the first file's text; inspection and submission get the real form.
    await waitFor(() => expect(calls(invoke, "media_preview").at(-1)).toBeTruthy());
    const intent = calls(invoke, "media_preview").at(-1)!.intent as TaskIntent;
    expect(intent.type === "form" && intent.data.input).toBe("/drop/caf\uFFFD.mp4");
    fireEvent.click(screen.getByRole("button", { name: "Add to task queue" }));
    await waitFor(() => expect(calls(invoke, "media_submit")).toHaveLength(1));
    expect(calls(invoke, "media_submit")[0].inputs).toEqual(twins);
  });

  it("includes subtitles on the PR page and warns when nothing was found", async () => {
    const { invoke, listeners } = installHost({ media_scan_inputs: () => [] });
    renderPage("pr-compatible");
    await waitFor(() => expect(listeners.has(DROP_EVENT)).toBe(true));
    act(() => listeners.get(DROP_EVENT)!({ paths: ["/drop/notes.txt"] }));
    await waitFor(() => expect(notices).toContainEqual({ color: "yellow", message: "No processable media files found" }));
    expect(calls(invoke, "media_scan_inputs")[0].includeSubtitles).toBe(true);
    expect(screen.queryByText(/^\d+ files?$/)).toBeNull();
  });

  it("shows a scan failure as an error notice", async () => {
    const { listeners } = installHost({
      media_scan_inputs: () => {
        throw "Input does not exist: /gone";
      },
    });
    renderPage("transcode");
    await waitFor(() => expect(listeners.has(DROP_EVENT)).toBe(true));
    act(() => listeners.get(DROP_EVENT)!({ paths: ["/gone"] }));
    await waitFor(() => expect(notices).toContainEqual({ color: "red", message: "Input does not exist: /gone" }));
  });

  it("a disabled submit gives one reason only: that files are missing", async () => {
    installHost();
    renderPage("transcode");
    const submit = screen.getByRole("button", { name: "Add to task queue" }) as HTMLButtonElement;
    expect(submit.disabled).toBe(true);
    fireEvent.focus(submit.parentElement!);
    await screen.findByRole("tooltip");
    const tips = screen.getAllByRole("tooltip").map((tip) => tip.textContent);
    expect(tips).toEqual(["Add media files first"]);
  });

  it("adds dialog picks unscanned, previews the first file and submits one form for all", async () => {
    const { invoke } = installHost();
    const { props } = renderPage("transcode");
    fireEvent.click(screen.getByTestId("media-dropzone"));
    await screen.findByText("2 files");
    expect(calls(invoke, "media_scan_inputs")).toHaveLength(0);
    await screen.findByText(/ffmpeg -i \/v\/a\.mp4/, {}, { timeout: 3000 }).catch(() => null);
    await waitFor(() => expect(calls(invoke, "media_preview").at(-1)).toBeTruthy());
    const intent = calls(invoke, "media_preview").at(-1)!.intent as TaskIntent;
    expect(intent.type === "form" && intent.data.input).toBe("/v/a.mp4");

    fireEvent.click(screen.getByRole("button", { name: "Add to task queue" }));
    await waitFor(() => expect(calls(invoke, "media_submit")).toHaveLength(1));
    const sent = calls(invoke, "media_submit")[0];
    expect(sent.inputs).toEqual(["/v/a.mp4", "/v/b.mp4"]);
    const form = sent.intent as TaskIntent;
    expect(form.type === "form" && form.data.input).toBe("");
    expect(form.type === "form" && form.data.operation).toBe("transcode");
    await waitFor(() => expect(props.onSubmitted).toHaveBeenCalled());
  });

  it("sends the PR batch with a null output directory when it is blank", async () => {
    const { invoke } = installHost();
    renderPage("pr-compatible");
    fireEvent.click(screen.getByTestId("media-dropzone"));
    await screen.findByText("2 files");
    fireEvent.change(screen.getByLabelText("Output directory"), { target: { value: "   " } });
    fireEvent.click(screen.getByRole("button", { name: "Add to task queue" }));
    await waitFor(() => expect(calls(invoke, "media_pr_submit")).toEqual([{ inputs: ["/v/a.mp4", "/v/b.mp4"], outputDirectory: null }]));
    expect(calls(invoke, "media_preview")).toHaveLength(0);
    expect(JSON.parse(localStorage.getItem(MEDIA_FORM_KEY) ?? "{}").operation).toBe("pr-compatible");
  });

  it.each([
    ["en", "Advanced", "Edit command", "Back to form"],
    ["zh", "高级", "编辑命令", "返回表单"],
  ])("in %s the button that leaves expert mode reads as it should and restores the form", async (language, advanced, edit, back) => {
    await i18n.changeLanguage(language);
    installHost();
    renderPage("transcode");
    fireEvent.click(screen.getByTestId("media-dropzone"));
    fireEvent.click(await screen.findByRole("button", { name: new RegExp(advanced) }));
    const editButton = await screen.findByRole("button", { name: edit });
    await waitFor(() => expect((editButton as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(editButton);
    const backButton = await screen.findByRole("button", { name: back });
    expect(screen.queryByRole("button", { name: edit })).toBeNull();
    fireEvent.click(backButton);
    await screen.findByRole("button", { name: edit });
    expect(screen.queryByRole("button", { name: back })).toBeNull();
  });

  it("switching pages keeps only the output directory and empties the list", async () => {
    installHost();
    const { props } = renderPage("transcode");
    fireEvent.click(screen.getByTestId("media-dropzone"));
    await screen.findByText("2 files");
    fireEvent.change(screen.getByLabelText("Output directory"), { target: { value: "/out" } });
    fireEvent.mouseDown(screen.getByRole("tab", { name: "GIF" }));
    fireEvent.click(screen.getByRole("tab", { name: "GIF" }));
    await waitFor(() => expect(props.onPageChange).toHaveBeenCalledWith("gif"));
    expect(screen.queryByText("2 files")).toBeNull();
    expect((screen.getByLabelText("Output directory") as HTMLInputElement).value).toBe("/out");
  });
});

// The toolbar and the file list render again only with what they show: the
// inspect button's label is looked up by the toolbar alone, the drop zone's
// hint by the list alone.
describe("the toolbar and the file list", () => {
  type Listeners = ReturnType<typeof installHost>["listeners"];
  it.each([
    {
      change: "a key typed into the output folder",
      run: async () => {
        fireEvent.change(screen.getByLabelText(i18n.t("common.outputDirectory"), { selector: "input" }), { target: { value: "/o" } });
      },
      again: [false, false],
    },
    {
      change: "a file dropped",
      run: async (listeners: Listeners) => {
        act(() => listeners.get(DROP_EVENT)!({ paths: ["/drop/one"] }));
        await screen.findByRole("button", { name: "Remove clip.mp4 (in one)" });
      },
      again: [true, true],
    },
  ])("after $change they render again: $again", async ({ run, again }) => {
    const { listeners } = installHost();
    renderPage("extract");
    await waitFor(() => expect(listeners.has(DROP_EVENT)).toBe(true));
    const lookups = watchLookups();
    await run(listeners);
    expect([lookups("media.inspectFirst") > 0, lookups("media.dropzone.hint") > 0]).toEqual(again);
  });
});
