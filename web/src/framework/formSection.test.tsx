import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act, cleanup, renderHook } from "@testing-library/react";
import { i18n } from "@/i18n";
import { fieldsBut, useFormFields, useFormSection } from "./formSection";

interface Form {
  url: string;
  mode: string;
  verbose: boolean;
}

const FORM: Form = { url: "a", mode: "video", verbose: false };
const SECTION = fieldsBut(FORM, ["url"]);

beforeEach(async () => {
  await i18n.changeLanguage("en");
});
afterEach(() => cleanup());

function mount() {
  let renders = 0;
  const hook = renderHook(({ form, dep }: { form: Form; dep: unknown }) =>
    useFormSection(form, SECTION, [dep], () => {
      renders += 1;
      return `${form.mode} ${form.verbose} ${String(dep)}`;
    }),
  { initialProps: { form: FORM, dep: 1 as unknown } });
  return { hook, renders: () => renders };
}

describe("useFormSection", () => {
  it("takes the form's fields but the others, in the form's order", () => {
    expect(fieldsBut(FORM, ["url"])).toEqual(["mode", "verbose"]);
    expect(fieldsBut(FORM, [])).toEqual(["url", "mode", "verbose"]);
  });

  it.each([
    { change: "a field outside it", form: { ...FORM, url: "ab" }, dep: 1, again: false, shown: "video false 1" },
    { change: "a new form of the same values", form: { ...FORM }, dep: 1, again: false, shown: "video false 1" },
    { change: "one of its fields", form: { ...FORM, verbose: true }, dep: 1, again: true, shown: "video true 1" },
    { change: "one of its inputs", form: FORM, dep: 2, again: true, shown: "video false 2" },
  ])("after $change it is made again: $again", ({ form, dep, again, shown }) => {
    const { hook, renders } = mount();
    expect(renders()).toBe(1);
    hook.rerender({ form, dep });
    expect(renders()).toBe(again ? 2 : 1);
    expect(hook.result.current).toBe(again ? shown : "video false 1");
  });

  it("is made again in the language the page changed to", async () => {
    const { renders } = mount();
    await act(() => i18n.changeLanguage("zh"));
    expect(renders()).toBe(2);
  });
});

describe("useFormFields", () => {
  const KEYS = ["mode", "verbose"] as const;
  it.each([
    { change: "nothing", form: FORM, same: true },
    { change: "a new form of the same values", form: { ...FORM }, same: true },
    { change: "a field outside them", form: { ...FORM, url: "ab" }, same: true },
    { change: "one of them", form: { ...FORM, verbose: true }, same: false },
  ])("after $change it gives the same object: $same", ({ form, same }) => {
    const hook = renderHook(({ form }: { form: Form }) => useFormFields(form, KEYS), { initialProps: { form: FORM } });
    const first = hook.result.current;
    expect(first).toEqual({ mode: "video", verbose: false });
    hook.rerender({ form });
    expect(hook.result.current === first).toBe(same);
    expect(hook.result.current).toEqual({ mode: form.mode, verbose: form.verbose });
  });
});

