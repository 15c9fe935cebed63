import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import NetworkPage from "./page";
import { NETWORK_DEFAULTS, NETWORK_FORM_KEY, initialNetworkState, lastNonBlankLine } from "./form";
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

// A host that answers like the core: the preview refuses a blank address.
function installHost(extra: Record<string, Handler> = {}) {
  const invoke = vi.fn(async (cmd: string, args: Record<string, unknown> = {}) => {
    if (extra[cmd]) return extra[cmd](args);
    if (cmd === "network_preview") {
      const intent = args.intent as TaskIntent;
      if (intent.type === "form" && String(intent.data.url ?? "").trim() === "") throw "Please enter a video URL";
      const url = intent.type === "form" ? String(intent.data.url).trim() : "";
      const argv = intent.type === "form" ? ["-o", String(intent.data.outputTemplate), url] : intent.data.argv;
      return { display: `yt-dlp ${argv.join(" ")}`, argvRedacted: argv, argv };
    }
    if (cmd === "network_submit") return { taskId: "task-1" };
    throw `unknown command ${cmd}`;
  });
  window.__KELVARO_HOST__ = { invoke, listen: async () => () => {} };
  return invoke;
}

function calls(invoke: ReturnType<typeof installHost>, cmd: string) {
  return invoke.mock.calls.filter(([c]) => c === cmd).map(([, args]) => args as Record<string, unknown>);
}

function renderPage(props: Partial<ToolPageProps> = {}) {
  return renderToolPage(NetworkPage, props);
}

const urlInput = () => screen.getByLabelText("Video URL") as HTMLInputElement;
const submitButton = () => screen.getByRole("button", { name: "Add to task queue" });
const openAdvanced = () => fireEvent.click(screen.getByRole("button", { name: /Advanced options/ }));

const task = (intent: TaskIntent) => seedTask(intent, { feature: "network", pool: "download", tool: "yt-dlp" });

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

describe("web video form", () => {
  it.each([
    ["trailing blank lines", "ERROR: one\nERROR: cookies rejected\n\n  \n", "ERROR: cookies rejected"],
    ["a single line", "  boom  ", "boom"],
    ["nothing", "\n \n", null],
  ])("last line of an error: %s", (_n, text, line) => {
    expect(lastNonBlankLine(text)).toBe(line);
  });

  it("a saved form comes back without its proxy; a reused task loses its address and proxy", () => {
    localStorage.setItem(NETWORK_FORM_KEY, JSON.stringify({ proxy: "http://u:p@h", mode: "audio", extra: 1 }));
    const saved = initialNetworkState(null).form as unknown as Record<string, unknown>;
    expect(saved.proxy).toBe("");
    expect(saved.mode).toBe("audio");
    expect(saved.extra).toBe(1);

    const stored = { ...NETWORK_DEFAULTS, url: "http://a/v", cookiesFile: "/c.txt", proxy: "", retries: 3 };
    const reuse = initialNetworkState({ task: task({ type: "form", data: stored }), purpose: "reuse" });
    expect(reuse.form).toMatchObject({ url: "", proxy: "", cookiesFile: "/c.txt", retries: 3 });
    const rerun = initialNetworkState({ task: task({ type: "form", data: stored }), purpose: "rerun" });
    expect(rerun.form.url).toBe("http://a/v");
    const manual = initialNetworkState({ task: task({ type: "manual", data: { argv: ["-F", "http://a"] } }), purpose: "rerun" });
    expect(manual.expertText).toBe("-F\nhttp://a");
  });
});

describe("NetworkPage", () => {
  it("previews the typed form, saves it without secrets and submits it", async () => {
    const invoke = installHost();
    const { props } = renderPage();
    await waitFor(() => expect(screen.getByText("Please enter a video URL")).toBeTruthy());
    expect((submitButton() as HTMLButtonElement).disabled).toBe(false);

    fireEvent.change(urlInput(), { target: { value: "http://127.0.0.1:8/v.mp4" } });
    fireEvent.change(screen.getByLabelText("Proxy"), { target: { value: "http://u:secret@127.0.0.1:3128" } });
    await waitFor(() => expect(screen.getByText(/^yt-dlp -o .* http:\/\/127\.0\.0\.1:8\/v\.mp4$/)).toBeTruthy());
    const last = calls(invoke, "network_preview").at(-1)!.intent as TaskIntent;
    expect(last.type).toBe("form");
    expect(Object.keys(last.data).sort()).toEqual(Object.keys(NETWORK_DEFAULTS).sort());

    const saved = JSON.parse(localStorage.getItem(NETWORK_FORM_KEY)!);
    expect(saved.url).toBeUndefined();
    expect(saved.proxy).toBe("");

    fireEvent.click(submitButton());
    await waitFor(() => expect(props.onSubmitted).toHaveBeenCalled());
    const sent = calls(invoke, "network_submit")[0].intent as TaskIntent;
    expect(sent).toEqual({ type: "form", data: expect.objectContaining({ url: "http://127.0.0.1:8/v.mp4", proxy: "http://u:secret@127.0.0.1:3128" }) });
    expect(notices.at(-1)).toMatchObject({ color: "green", message: "Task added to queue" });
  });

  it("a click before any preview has come submits the draft shown, or shows why the core refused it", async () => {
    const previews = deferred<never>(); // never answered
    const invoke = installHost({
      network_preview: () => previews.promise,
      network_submit: (args) => {
        const intent = args.intent as TaskIntent;
        if (intent.type === "form" && String(intent.data.url).trim() === "") return Promise.reject("Please enter a video URL");
        return { taskId: "task-1" };
      },
    });
    const { props } = renderPage();
    fireEvent.click(submitButton());
    await waitFor(() => expect(notices.at(-1)).toMatchObject({ color: "red", message: "Please enter a video URL" }));
    fireEvent.change(urlInput(), { target: { value: "http://127.0.0.1:8/v.mp4" } });
    fireEvent.click(submitButton());
    await waitFor(() => expect(props.onSubmitted).toHaveBeenCalled());
    expect(calls(invoke, "network_submit").at(-1)!.intent).toMatchObject({ type: "form", data: { url: "http://127.0.0.1:8/v.mp4" } });
    expect(notices.at(-1)).toMatchObject({ color: "green", message: "Task added to queue" });
  });

  it("a failed submit shows the core's text and keeps the page retained", async () => {
    installHost({ network_submit: () => Promise.reject("yt-dlp not found, please install it on the dependencies page first") });
    const { props } = renderPage();
    fireEvent.change(urlInput(), { target: { value: "http://a/v" } });
    fireEvent.click(submitButton());
    await waitFor(() => expect(notices.at(-1)?.color).toBe("red"));
    expect(notices.at(-1)?.message).toBe("yt-dlp not found, please install it on the dependencies page first");
    expect(props.onSubmitted).not.toHaveBeenCalled();
    expect(urlInput().value).toBe("http://a/v");
  });

  it("probe buttons need an address; a probe answer shows in a dialog, one for an older draft is dropped", async () => {
    const pending: ReturnType<typeof deferred<string>>[] = [];
    const invoke = installHost({
      network_probe: () => {
        const d = deferred<string>();
        pending.push(d);
        return d.promise;
      },
    });
    renderPage();
    const formats = () => screen.getByRole("button", { name: "View formats" }) as HTMLButtonElement;
    const metadata = () => screen.getByRole("button", { name: "View metadata" }) as HTMLButtonElement;
    fireEvent.change(urlInput(), { target: { value: "   " } });
    expect(formats().disabled && metadata().disabled).toBe(true);

    fireEvent.change(urlInput(), { target: { value: "http://a/v" } });
    expect(formats().disabled).toBe(false);
    fireEvent.click(formats());
    expect(metadata().disabled).toBe(true); // one probe at a time
    expect(calls(invoke, "network_probe")[0]).toMatchObject({ kind: "formats", intent: { type: "form" } });
    await act(async () => pending[0].resolve("ID  EXT\nv   mp4\n"));
    expect(await screen.findByRole("dialog", { name: "Available formats" })).toBeTruthy();
    expect(screen.getByTestId("network-probe-output").textContent).toBe("ID  EXT\nv   mp4\n");
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());

    fireEvent.click(metadata());
    fireEvent.change(urlInput(), { target: { value: "http://a/other" } });
    await act(async () => pending[1].resolve("{}"));
    await act(async () => pending.length); // let the answer settle
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(notices).toEqual([]);
    expect(metadata().disabled).toBe(false);
  });

  it("checks the cookie file and reports the last line of a failure", async () => {
    let answer: () => Promise<string> = () => Promise.resolve("");
    const invoke = installHost({ network_probe: () => answer() });
    const verify = () => screen.getByRole("button", { name: /^(Verify cookie|The cookie can access|The current cookie cannot)/ }) as HTMLButtonElement;

    // Without an address or a cookie file nothing is asked.
    const first = renderPage();
    fireEvent.click(verify());
    expect(notices.at(-1)).toMatchObject({ color: "yellow", message: "Enter a video URL first" });
    fireEvent.change(urlInput(), { target: { value: "http://a/v" } });
    fireEvent.click(verify());
    expect(notices.at(-1)).toMatchObject({ color: "yellow", message: "Select a cookie file first" });
    expect(calls(invoke, "network_probe")).toHaveLength(0);
    first.unmount();

    // The cookie file comes from the saved form.
    localStorage.setItem(NETWORK_FORM_KEY, JSON.stringify({ cookiesFile: "/c/main.txt" }));
    renderPage({ cookieFiles: [{ alias: "main", path: "/c/main.txt" }] });
    fireEvent.change(urlInput(), { target: { value: "http://a/v" } });
    answer = () => Promise.reject("ERROR: first\nERROR: [generic] cookies rejected\n\n  \n");
    fireEvent.click(verify());
    await waitFor(() => expect(verify().getAttribute("data-status")).toBe("invalid"));
    expect(notices.at(-1)).toMatchObject({
      color: "red",
      message: "The current cookie cannot access this URL: ERROR: [generic] cookies rejected",
    });
    expect(calls(invoke, "network_probe").at(-1)).toMatchObject({
      kind: "cookie",
      intent: { type: "form", data: expect.objectContaining({ cookiesFile: "/c/main.txt", url: "http://a/v" }) },
    });

    answer = () => Promise.resolve("");
    fireEvent.click(verify());
    await waitFor(() => expect(verify().getAttribute("data-status")).toBe("valid"));
    expect(notices.at(-1)).toMatchObject({ color: "green", message: "The cookie can access this URL" });

    // Editing the address makes the check stale.
    fireEvent.change(urlInput(), { target: { value: "http://a/other" } });
    expect(verify().getAttribute("data-status")).toBe("idle");
  });

  it("changing the cookie file after a successful check shows the idle verify button again", async () => {
    installHost({ network_probe: () => Promise.resolve("") });
    localStorage.setItem(NETWORK_FORM_KEY, JSON.stringify({ cookiesFile: "/c/main.txt" }));
    renderPage({ cookieFiles: [{ alias: "main", path: "/c/main.txt" }] });
    fireEvent.change(urlInput(), { target: { value: "http://a/v" } });
    fireEvent.click(screen.getByRole("button", { name: "Verify cookie" }));
    const valid = await screen.findByRole("button", { name: "The cookie can access this URL" });
    expect(valid.getAttribute("data-status")).toBe("valid");

    fireEvent.click(screen.getByRole("button", { name: "Clear" }));
    expect(screen.getByRole("button", { name: "Verify cookie" }).getAttribute("data-status")).toBe("idle");
    expect(JSON.parse(localStorage.getItem(NETWORK_FORM_KEY)!).cookiesFile).toBe("");
  });

  it.each([
    ["retries", "Retries", "10"],
    ["concurrentFragments", "Concurrent fragments", "4"],
  ])("emptying %s puts its default back", async (_key, label, back) => {
    installHost();
    renderPage();
    openAdvanced();
    const field = screen.getByLabelText(label) as HTMLInputElement;
    fireEvent.focus(field);
    fireEvent.change(field, { target: { value: "" } });
    fireEvent.blur(field);
    await waitFor(() => expect((screen.getByLabelText(label) as HTMLInputElement).value).toBe(back));
    expect(JSON.parse(localStorage.getItem(NETWORK_FORM_KEY)!)[_key]).toBe(Number(back));
  });

  it("concurrent fragments below 1 is clamped on leaving the field; hidden fields keep their text", async () => {
    installHost();
    renderPage();
    openAdvanced();
    const field = screen.getByLabelText("Concurrent fragments") as HTMLInputElement;
    fireEvent.focus(field);
    fireEvent.change(field, { target: { value: "0" } });
    fireEvent.blur(field);
    await waitFor(() => expect(field.value).toBe("1"));

    fireEvent.click(screen.getByRole("radio", { name: "Audio only" }));
    fireEvent.change(screen.getByLabelText("Audio format"), { target: { value: "flac" } });
    fireEvent.click(screen.getByRole("radio", { name: "Video" }));
    expect(screen.queryByLabelText("Audio format")).toBeNull();
    const saved = JSON.parse(localStorage.getItem(NETWORK_FORM_KEY)!);
    expect(saved).toMatchObject({ audioFormat: "flac", mode: "video", concurrentFragments: 1 });
  });

  it("expert mode takes over the previewed argv, locks the form and submits the edited list", async () => {
    const invoke = installHost();
    renderPage();
    fireEvent.change(urlInput(), { target: { value: "http://a/v" } });
    openAdvanced();
    await waitFor(() => expect(screen.getByRole("button", { name: "Edit command" })).toHaveProperty("disabled", false));
    fireEvent.click(screen.getByRole("button", { name: "Edit command" }));
    const area = (await screen.findByRole("textbox", { name: "" })) as HTMLTextAreaElement;
    expect(area.value).toBe("-o\n%(title)s [%(id)s].%(ext)s\nhttp://a/v");
    expect(urlInput().disabled).toBe(true);
    expect(screen.getByText("Expert mode")).toBeTruthy();

    fireEvent.change(area, { target: { value: "  -F \n\n http://a/v \n" } });
    fireEvent.click(submitButton());
    await waitFor(() => expect(calls(invoke, "network_submit")).toHaveLength(1));
    expect(calls(invoke, "network_submit")[0].intent).toEqual({ type: "manual", data: { argv: ["-F", "http://a/v"] } });

    fireEvent.click(screen.getByRole("button", { name: "Restore form" }));
    expect(urlInput().disabled).toBe(false);
  });

  it("expert mode disables every form control, the cookie file's buttons included", async () => {
    installHost();
    renderPage({ cookieFiles: [{ alias: "main", path: "/c/main.txt" }] });
    fireEvent.change(urlInput(), { target: { value: "http://a/v" } });
    openAdvanced();
    await waitFor(() => expect(screen.getByRole("button", { name: "Edit command" })).toHaveProperty("disabled", false));
    fireEvent.click(screen.getByRole("button", { name: "Edit command" }));
    await screen.findByText("Expert mode");
    const page = screen.getByTestId("network-page");
    const cookieRow = screen.getByRole("button", { name: "How to get a cookie file" }).parentElement!;
    const cookieButtons = [...cookieRow.querySelectorAll("button")];
    expect(cookieButtons.length).toBeGreaterThanOrEqual(4);
    for (const b of cookieButtons) expect(b.disabled, b.getAttribute("aria-label") ?? "").toBe(true);
    const inputs = [...page.querySelectorAll("input")].filter((i) => i.type !== "hidden" && !i.closest('[aria-hidden="true"]'));
    expect(inputs.length).toBeGreaterThan(5);
    for (const i of inputs) expect(i.disabled, i.id).toBe(true);
  });

  it.each([
    ["en", ["Download Content", "Format & Output", "Network & Retries", "Diagnostics"]],
    ["zh", ["下载内容", "格式与输出", "网络与重试", "诊断"]],
  ])("the advanced card holds its four groups in order (%s)", async (lang, titles) => {
    await i18n.changeLanguage(lang);
    installHost();
    renderPage();
    fireEvent.click(screen.getByRole("button", { name: lang === "en" ? /Advanced options/ : /高级选项/ }));
    expect(screen.getAllByRole("group").map((g) => g.getAttribute("aria-labelledby") && document.getElementById(g.getAttribute("aria-labelledby")!)?.textContent).filter(Boolean)).toEqual(titles);
  });

  it("the proxy placeholder shows the general proxy", () => {
    installHost();
    renderPage({ globalProxy: "http://127.0.0.1:7890" });
    expect(screen.getByLabelText("Proxy").getAttribute("placeholder")).toBe("http://127.0.0.1:7890");
  });
});

// The rows below the address render again only with what they show: the
// playlist items' placeholder is looked up by them alone.
describe("the rows below the address", () => {
  it.each([
    { typed: "Video URL", again: false },
    { typed: "Proxy", again: true },
    { typed: "Playlist items", again: true },
  ])("render again after a key typed into $typed: $again", ({ typed, again }) => {
    installHost();
    renderPage();
    const lookups = watchLookups();
    fireEvent.change(screen.getByLabelText(typed), { target: { value: "1" } });
    expect(lookups("network.fields.playlistItemsPlaceholder") > 0).toBe(again);
  });
});
