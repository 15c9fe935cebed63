import { beforeEach, describe, expect, it, vi } from "vitest";
import type { TaskIntent } from "@/services/types";
import {
  argvFromExpertText,
  asRecord,
  expertOrFormIntent,
  expertTextOfIntent,
  loadFormWithoutSecrets,
  loadSavedForm,
  saveFormWithoutSecrets,
} from "./forms";

const defaults = { url: "", proxy: "", retries: 3, cookie: "" };

describe("form persistence", () => {
  beforeEach(() => localStorage.clear());

  it.each([
    ["absent", null, defaults],
    ["malformed JSON", "{oops", defaults],
    ["an array", "[1,2]", defaults],
    ["a scalar", "42", defaults],
    ["an object", '{"retries":7,"legacy":true}', { ...defaults, retries: 7, legacy: true }],
  ])("loads %s as the defaults overlaid with its keys", (_name, raw, expected) => {
    if (raw !== null) localStorage.setItem("network.form", raw);
    expect(loadSavedForm("network.form", defaults)).toEqual(expected);
  });

  it("never writes credential fields, and empties them again on load", () => {
    const form = { url: "https://example.invalid/v", proxy: "http://user:secret@127.0.0.1:1", retries: 5, cookie: "SESSDATA=abc" };
    saveFormWithoutSecrets("network.form", form, { omit: ["url"], blank: ["proxy", "cookie"] });
    const raw = localStorage.getItem("network.form")!;
    expect(raw).not.toContain("secret");
    expect(raw).not.toContain("SESSDATA");
    expect(JSON.parse(raw)).toEqual({ proxy: "", retries: 5, cookie: "" });

    // An entry written by someone else still loses its secrets on load.
    localStorage.setItem("network.form", JSON.stringify(form));
    expect(loadFormWithoutSecrets("network.form", defaults, ["url", "proxy", "cookie"])).toEqual({ ...defaults, retries: 5 });
  });

  it("falls back to the defaults and stays quiet when storage throws", () => {
    const spy = vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    const set = vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("denied");
    });
    expect(loadSavedForm("x", defaults)).toEqual(defaults);
    expect(() => saveFormWithoutSecrets("x", { a: 1 }, {})).not.toThrow();
    spy.mockRestore();
    set.mockRestore();
  });
});

describe("argvFromExpertText", () => {
  it.each([
    ["  -f\r\n\n   best \n\t\n--newline  ", ["-f", "best", "--newline"]],
    ["", []],
    ["one arg with spaces", ["one arg with spaces"]],
  ])("splits %j", (text, argv) => {
    expect(argvFromExpertText(text)).toEqual(argv);
  });
});

describe("seeded and submitted intents", () => {
  it.each([
    ["null", null, {}],
    ["an array", [1, 2], {}],
    ["a scalar", "text", {}],
    ["an object", { url: "u" }, { url: "u" }],
  ])("reads %s as a record", (_name, value, expected) => {
    expect(asRecord(value)).toEqual(expected);
  });

  it.each<[string, TaskIntent | undefined, string | null]>([
    ["no intent", undefined, null],
    ["a form intent", { type: "form", data: { argv: ["-x"] } }, null],
    ["a manual intent", { type: "manual", data: { argv: ["-f", "best"] } }, "-f\nbest"],
    ["a manual intent without argv", { type: "manual", data: {} } as unknown as TaskIntent, null],
  ])("gives the expert text of %s", (_name, intent, expected) => {
    expect(expertTextOfIntent(intent)).toBe(expected);
  });

  it("sends the expert text while there is one and builds the form only otherwise", () => {
    const form = vi.fn((): TaskIntent => ({ type: "form", data: { url: "u" } }));
    expect(expertOrFormIntent(" -f \n\nbest", form)).toEqual({ type: "manual", data: { argv: ["-f", "best"] } });
    expect(form).not.toHaveBeenCalled();
    expect(expertOrFormIntent(null, form)).toEqual({ type: "form", data: { url: "u" } });
    // An emptied expert text is still expert mode: an empty argv, not the form.
    expect(expertOrFormIntent("", form)).toEqual({ type: "manual", data: { argv: [] } });
  });
});
