import { beforeEach, describe, expect, it, vi } from "vitest";
import { argvFromExpertText, loadFormWithoutSecrets, loadSavedForm, saveFormWithoutSecrets } from "./forms";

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
