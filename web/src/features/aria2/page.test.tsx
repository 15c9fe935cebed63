import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import Aria2Page from "./page";
import { ARIA2_DEFAULTS, ARIA2_FORM_KEY, aria2Intent, formatFetchedAt, initialAria2State, normalizeWholeNumbers } from "./form";
import { i18n } from "@/i18n";
import * as notifyModule from "@/lib/notify";
import type { TaskIntent } from "@/services/types";
import type { ToolPageProps } from "@/framework/pageContract";
import { deferred } from "@/test/deferred";
import { captureNotices } from "@/test/notices";
import { renderToolPage } from "@/test/toolPage";
import { seedTask } from "@/test/tasks";
import { watchLookups } from "@/test/lookups";

type Handler = (args: Record<string, unknown>) => unknown;

const LIST = { trackers: ["udp://a:1/announce", "udp://b:1/announce"], fetchedAt: "2026-03-04T05:06:00+00:00", cached: true };

// A host that answers like the core: the preview refuses an empty source.
function installHost(extra: Record<string, Handler> = {}) {
  const invoke = vi.fn(async (cmd: string, args: Record<string, unknown> = {}) => {
    if (extra[cmd]) return extra[cmd](args);
    if (cmd === "aria2_preview") {
      const intent = args.intent as TaskIntent;
      const data = intent.type === "form" ? intent.data : {};
      const source = String(data.torrentFile ?? "").trim() || String(data.uri ?? "").trim();
      if (source === "") throw "Please enter a download URL or select a torrent file";
      const argv = ["--split", String(data.split), "--", source];
      return { display: `aria2c ${argv.join(" ")}`, argvRedacted: argv, argv };
    }
    if (cmd === "aria2_submit") return { taskId: "task-1" };
    if (cmd === "aria2_tracker_list") return LIST;
    throw `unknown command ${cmd}`;
  });
  window.__KELVARO_HOST__ = { invoke, listen: async () => () => {} };
  return invoke;
}

function calls(invoke: ReturnType<typeof installHost>, cmd: string) {
  return invoke.mock.calls.filter(([c]) => c === cmd).map(([, args]) => args as Record<string, unknown>);
}

function renderPage(props: Partial<ToolPageProps> = {}) {
  return renderToolPage(Aria2Page, props);
}

const task = (intent: TaskIntent) => seedTask(intent, { feature: "aria2", pool: "download", tool: "aria2c" });

const submitButton = () => screen.getByRole("button", { name: "Add to task queue" }) as HTMLButtonElement;
const openAdvanced = () => fireEvent.click(screen.getByRole("button", { name: /Advanced/ }));
const lastPreviewData = (invoke: ReturnType<typeof installHost>) =>
  (calls(invoke, "aria2_preview").at(-1)!.intent as { data: Record<string, unknown> }).data;

let notices: notifyModule.NotifyOptions[];

beforeEach(async () => {
  await i18n.changeLanguage("en");
  localStorage.clear();
  notices = captureNotices();
});

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

describe("torrent and link form", () => {
  it("a plain visit starts with seeding off and no credentials, whatever was saved", () => {
    localStorage.setItem(
      ARIA2_FORM_KEY,
      JSON.stringify({ uri: "http://u:p@h/x", allProxy: "u:p@h:1", header: "Cookie: a", referer: "r", torrentFile: "/t",
        seedAfterDownload: true, split: 4 }),
    );
    const { form, advancedOpen } = initialAria2State(null);
    expect(form).toMatchObject({ uri: "", allProxy: "", header: "", referer: "", torrentFile: "", seedAfterDownload: false, split: 4 });
    expect(advancedOpen).toBe(false);
  });

  it("a seed opens on its stored source with the advanced card open; a manual one uses the saved form", () => {
    const torrent = initialAria2State({ task: task({ type: "form", data: { torrentFile: "/dl/a.torrent", uri: "x" } }), purpose: "reuse" });
    expect(torrent.form.source).toBe("torrent");
    expect(torrent.form.uri).toBe("x");
    expect(torrent.advancedOpen).toBe(true);
    const stored = initialAria2State({ task: task({ type: "form", data: { source: "uri", torrentFile: "/t", uri: "http://***@h/" } }), purpose: "rerun" });
    expect(stored.form).toMatchObject({ source: "uri", uri: "http://***@h/" });
    const manual = initialAria2State({ task: task({ type: "manual", data: { argv: ["-x"] } }), purpose: "rerun" });
    expect(manual.form).toEqual({ ...ARIA2_DEFAULTS });
    expect(manual.advancedOpen).toBe(true);
  });

  it("the intent sends only the active source; whole numbers are cut, the ratio is not", () => {
    const form = { ...ARIA2_DEFAULTS, uri: "http://h/x", torrentFile: "/t.torrent" };
    expect(aria2Intent({ ...form, source: "uri" }).data).toMatchObject({ uri: "http://h/x", torrentFile: "" });
    expect(aria2Intent({ ...form, source: "torrent" }).data).toMatchObject({ uri: "", torrentFile: "/t.torrent" });
    expect(normalizeWholeNumbers({ ...form, split: 2.7, btMaxPeers: -3.7, seedTimeMinutes: 5, seedRatio: 0.25 })).toMatchObject({
      split: 2, btMaxPeers: 0, seedTimeMinutes: 5, seedRatio: 0.25,
    });
  });

  it("fetchedAt is shown as month, day and time, or as received", () => {
    expect(formatFetchedAt("not a date")).toBe("not a date");
    expect(formatFetchedAt("2026-03-04T05:06:00Z", "en")).toMatch(/03.*0?4.*\d\d:06/);
  });
});

describe("Aria2Page", () => {
  it("previews, loads the tracker list, keeps the hidden URL and submits", async () => {
    const invoke = installHost();
    const { props } = renderPage();
    await waitFor(() => expect(screen.getByTestId("aria2-tracker-hint").textContent).toMatch(/^2 trackers loaded \(cached, /));
    expect(calls(invoke, "aria2_tracker_list")[0]).toEqual({ refresh: false });
    openAdvanced();
    await waitFor(() => expect(screen.getByText("Please enter a download URL or select a torrent file")).toBeTruthy());
    expect(submitButton().disabled).toBe(false);

    fireEvent.change(screen.getByLabelText("Download URL"), { target: { value: "http://127.0.0.1:9/f.bin" } });
    await waitFor(() => expect(screen.getByText("aria2c --split 16 -- http://127.0.0.1:9/f.bin")).toBeTruthy());

    // Switching to the torrent source hides the URL and sends it empty.
    fireEvent.click(screen.getByRole("radio", { name: "Torrent file" }));
    expect(screen.queryByLabelText("Download URL")).toBeNull();
    await waitFor(() => expect(lastPreviewData(invoke)).toMatchObject({ uri: "", torrentFile: "" }));
    fireEvent.click(screen.getByRole("radio", { name: "URL" }));
    expect((screen.getByLabelText("Download URL") as HTMLTextAreaElement).value).toBe("http://127.0.0.1:9/f.bin");

    // A fraction in a whole-number field is sent cut at once.
    fireEvent.change(screen.getByLabelText("Max peers per torrent"), { target: { value: "2.5" } });
    await waitFor(() => expect(lastPreviewData(invoke).btMaxPeers).toBe(2));
    // The seeding fields wait for the switch, and are still sent.
    expect((screen.getByLabelText("Seed ratio") as HTMLInputElement).disabled).toBe(true);
    expect(lastPreviewData(invoke).seedRatio).toBe(1);

    await waitFor(() => expect(submitButton().disabled).toBe(false));
    fireEvent.click(submitButton());
    await waitFor(() => expect(props.onSubmitted).toHaveBeenCalled());
    expect(calls(invoke, "aria2_submit")[0].intent).toEqual({
      type: "form",
      data: expect.objectContaining({ source: "uri", uri: "http://127.0.0.1:9/f.bin", torrentFile: "", btMaxPeers: 2 }),
    });
    expect(notices.at(-1)).toMatchObject({ color: "green", message: "Task added to queue" });
    const saved = JSON.parse(localStorage.getItem(ARIA2_FORM_KEY)!);
    expect(saved).toMatchObject({ uri: "", torrentFile: "", btMaxPeers: 2 });
  });

  it("the cookie file's label names its drop-down and focuses it", () => {
    installHost();
    renderPage();
    const trigger = screen.getByLabelText("Cookie file", { selector: "button" });
    fireEvent.click(screen.getByText("Cookie file", { selector: "label" }));
    expect(document.activeElement).toBe(trigger);
  });

  it("the torrent file comes from the file picker with the Torrent filter and can be cleared", async () => {
    const invoke = installHost({ "dialog.open": () => "/dl/show.torrent" });
    renderPage();
    fireEvent.click(screen.getByRole("radio", { name: "Torrent file" }));
    fireEvent.click(screen.getByRole("button", { name: "Browse" }));
    await waitFor(() => expect((screen.getByLabelText("Torrent file") as HTMLInputElement).value).toBe("/dl/show.torrent"));
    expect(calls(invoke, "dialog.open")[0]).toMatchObject({ multiple: false, filters: [{ name: "Torrent", extensions: ["torrent"] }] });
    fireEvent.click(screen.getByRole("button", { name: "Clear" }));
    expect((screen.getByLabelText("Torrent file") as HTMLInputElement).value).toBe("");
  });

  it("a refresh answer for an older draft is dropped; a failure is a notice and the hint stays", async () => {
    const pending: ReturnType<typeof deferred<unknown>>[] = [];
    const invoke = installHost({
      aria2_tracker_list: (args) => {
        if (args.refresh === false) return LIST;
        const d = deferred<unknown>();
        pending.push(d);
        return d.promise;
      },
    });
    renderPage();
    openAdvanced();
    await waitFor(() => expect(screen.getByTestId("aria2-tracker-hint").textContent).toMatch(/^2 trackers/));
    fireEvent.click(screen.getByRole("button", { name: "Refresh" }));
    fireEvent.change(screen.getByLabelText("Download URL"), { target: { value: "http://h/x" } });
    await act(async () => pending[0].resolve({ trackers: ["udp://c:1"], fetchedAt: "2026-03-04T05:07:00Z", cached: false }));
    expect(screen.getByTestId("aria2-tracker-hint").textContent).toMatch(/^2 trackers loaded \(cached/);

    fireEvent.click(screen.getByRole("button", { name: "Refresh" }));
    await act(async () => pending[1].reject("Failed to fetch the tracker list: empty list"));
    expect(notices.at(-1)).toMatchObject({ color: "red", message: "Failed to fetch the tracker list: empty list" });
    expect(screen.getByTestId("aria2-tracker-hint").textContent).toMatch(/^2 trackers loaded \(cached/);
    expect(calls(invoke, "aria2_tracker_list").map((a) => a.refresh)).toEqual([false, true, true]);
  });
});

// The rows below the link and the advanced card render again only with what
// they show: the proxy's hint is looked up by the rows alone, the uTP note by
// the card alone.
describe("the parts around the link", () => {
  it.each([
    { typed: "Download URL", below: false, advanced: false },
    { typed: "Proxy", below: true, advanced: false },
    { typed: "User-Agent", below: false, advanced: true },
  ])("after a key typed into $typed: the rows render again $below, the card $advanced", async ({ typed, below, advanced }) => {
    installHost();
    renderPage();
    // What the page asks for as it opens has come in: the tracker list and the preview.
    await waitFor(() => expect(screen.getByTestId("aria2-tracker-hint").textContent).not.toBe(i18n.t("aria2.tracker.notLoaded")));
    await screen.findByText("Please enter a download URL or select a torrent file");
    const lookups = watchLookups();
    fireEvent.change(screen.getByLabelText(typed), { target: { value: "h" } });
    expect([lookups("aria2.fields.proxyHint") > 0, lookups("aria2.utpNote") > 0]).toEqual([below, advanced]);
  });
});
