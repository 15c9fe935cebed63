import { afterEach, describe, expect, it } from "vitest";
import { dialogService, errorText, invoke, listen, NO_HOST_ERROR, windowService } from "./host";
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
