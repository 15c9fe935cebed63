import { afterEach, describe, expect, it } from "vitest";
import {
  dialogService,
  errorText,
  invoke,
  listen,
  markHost,
  NO_HOST_ERROR,
  platformOf,
  runsInWindow,
  windowService,
} from "./host";
import { downloadsOutputDirectory } from "@/framework/forms";

afterEach(() => {
  delete window.__KELVARO_HOST__;
});

describe("host bridge", () => {
  it("rejects every call when no host is there", async () => {
    await expect(invoke("app_settings")).rejects.toBe(NO_HOST_ERROR);
    await expect(listen("task-event", () => {})).rejects.toBe(NO_HOST_ERROR);
  });

  it.each([
    ["a text", "boom", "boom"],
    ["an Error", new Error("bad"), "bad"],
    ["an object with a message", { message: "nested" }, "nested"],
    ["anything else", { code: 3 }, '{"code":3}'],
  ])("passes a rejection of %s on as its text", async (_name, reason, text) => {
    expect(errorText(reason)).toBe(text);
    window.__KELVARO_HOST__ = { invoke: () => Promise.reject(reason), listen: async () => () => {} };
    await expect(invoke("task_delete", { taskIds: [] })).rejects.toBe(text);
  });

  it("sends the host services' arguments under their names, and asks for Downloads once", async () => {
    const calls: [string, unknown][] = [];
    window.__KELVARO_HOST__ = {
      invoke: async (cmd, args) => {
        calls.push([cmd, args]);
        return cmd === "path.downloadDir" ? "/home/u/Downloads" : null;
      },
      listen: async () => () => {},
    };
    await windowService.setTheme(null);
    await dialogService.open({ directory: true });
    await dialogService.save({ defaultPath: "a.txt", filters: [{ name: "Text", extensions: ["txt"] }] });
    expect(calls).toEqual([
      ["window.setTheme", { theme: null }],
      ["dialog.open", { directory: true, multiple: false, filters: [] }],
      ["dialog.save", { defaultPath: "a.txt", filters: [{ name: "Text", extensions: ["txt"] }] }],
    ]);
    const [a, b] = await Promise.all([downloadsOutputDirectory(), downloadsOutputDirectory()]);
    expect(a).toBe("/home/u/Downloads/Kelvaro");
    expect(b).toBe(a);
    expect(calls.filter(([c]) => c === "path.downloadDir")).toHaveLength(1);
  });
});

describe("desktop platform", () => {
  it.each([
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36 Edg/120.0", "windows"],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/60.5 Safari/605.1.15", "linux"],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) HeadlessChrome/120.0 Safari/537.36", "linux"],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)", "macos"],
    ["Mozilla/5.0 (Linux; Android 14) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Mobile Safari/537.36", "macos"],
    ["", "macos"],
  ])("reads %s as %s", (userAgent, platform) => {
    expect(platformOf(userAgent)).toBe(platform);
  });
});

describe("desktop window", () => {
  const withWebkit = window as { webkit?: unknown };
  afterEach(() => {
    delete withWebkit.webkit;
    delete document.documentElement.dataset.host;
  });

  it.each([
    ["the window's message channel", { messageHandlers: { kelvaro: {} } }, false, "window"],
    ["another web view's channels", { messageHandlers: { other: {} } }, false, undefined],
    ["a browser with the test relay as its host", undefined, true, undefined],
    ["a browser", undefined, false, undefined],
  ])("tells a page shown with %s", (_name, webkit, relay, mark) => {
    if (webkit) withWebkit.webkit = webkit;
    if (relay) window.__KELVARO_HOST__ = { invoke: async () => null, listen: async () => () => {} };
    document.documentElement.dataset.host = "stale";
    markHost(document.documentElement);
    expect(runsInWindow()).toBe(mark === "window");
    expect(document.documentElement.dataset.host).toBe(mark);
  });
});
