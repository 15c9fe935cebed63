import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useState } from "react";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { CookieFileField, FieldRow, NumberField, OutputDirectoryRow } from "./fields";
import { dialogService } from "@/lib/host";
import { TooltipProvider } from "@/components/ui/controls";
import { i18n } from "@/i18n";

beforeEach(async () => {
  await i18n.changeLanguage("en");
});

afterEach(() => {
  cleanup();
});

/** A page that puts its default back when the field is left empty, as the tool pages do. */
function NumberPage({ start, fallback, min, max, seen }: { start: number; fallback: number; min?: number; max?: number; seen: (number | null)[] }) {
  const [value, setValue] = useState(start);
  return (
    <>
      <NumberField
        id="n"
        value={value}
        min={min}
        max={max}
        onChange={(v) => {
          seen.push(v);
          setValue(v === null ? fallback : v);
        }}
      />
      <output data-testid="held">{value}</output>
    </>
  );
}

describe("NumberField", () => {
  it.each([
    // name, start value, typed text, min, max, shown after leaving, held after leaving, passed while typing
    ["emptied while holding the default", 10, "", 0, undefined, "10", 10, []],
    ["emptied while holding another value", 3, "", 0, undefined, "10", 10, []],
    ["left with text that is no number", 3, "abc", 0, undefined, "10", 10, []],
    ["below its minimum", 3, "-1", 0, undefined, "0", 0, [-1]],
    ["above its maximum", 3, "250", 0, 100, "100", 100, [250]],
    ["with a fraction", 3, "2.5", 0, undefined, "2.5", 2.5, [2.5]],
    ["with the value it held", 10, " 10 ", 0, undefined, "10", 10, [10]],
  ])("%s", (_name, start, typed, min, max, shown, held, whileTyping) => {
    const seen: (number | null)[] = [];
    render(<NumberPage start={start} fallback={10} min={min} max={max} seen={seen} />);
    const box = document.getElementById("n") as HTMLInputElement;
    fireEvent.focus(box);
    fireEvent.change(box, { target: { value: typed } });
    expect(seen).toEqual(whileTyping);
    expect(box.value).toBe(typed);
    fireEvent.blur(box);
    expect(box.value).toBe(shown);
    expect(screen.getByTestId("held").textContent).toBe(String(held));
  });

  it("takes a value the page sets while the box is not focused", () => {
    function Outer() {
      const [v, setV] = useState(4);
      return (
        <>
          <NumberField id="n" value={v} onChange={() => {}} />
          <button type="button" onClick={() => setV(7)}>
            set
          </button>
        </>
      );
    }
    render(<Outer />);
    fireEvent.click(screen.getByRole("button", { name: "set" }));
    expect((document.getElementById("n") as HTMLInputElement).value).toBe("7");
  });
});

describe("CookieFileField", () => {
  const options = [{ alias: "main", path: "/c/main.txt" }];
  const renderField = (disabled: boolean) =>
    render(
      <TooltipProvider>
        <CookieFileField
          value="/c/main.txt"
          options={options}
          disabled={disabled}
          onChange={vi.fn()}
          onBrowse={vi.fn()}
          onAddCookieFile={vi.fn()}
        />
      </TooltipProvider>,
    );

  it.each([
    [true, true],
    [false, false],
  ])("disabled=%s leaves every control disabled=%s", (disabled, expected) => {
    renderField(disabled);
    const controls = [
      screen.getByRole("combobox"),
      screen.getByRole("button", { name: "How to get a cookie file" }),
      screen.getByRole("button", { name: "Choose cookie file" }),
      screen.getByRole("button", { name: "Clear" }),
    ];
    for (const c of controls) expect((c as HTMLButtonElement).disabled, c.getAttribute("aria-label") ?? c.tagName).toBe(expected);
  });
});

describe("CookieFileField list", () => {
  beforeEach(() => {
    // What the drop-down asks of the DOM and jsdom lacks.
    Element.prototype.scrollIntoView ??= () => {};
    Element.prototype.hasPointerCapture ??= () => false;
    Element.prototype.releasePointerCapture ??= () => {};
  });

  const openList = (value: string, onChange = vi.fn(), onAddCookieFile = vi.fn()) => {
    render(
      <TooltipProvider>
        <CookieFileField
          value={value}
          options={[
            { alias: "main", path: "/c/main.txt" },
            { alias: "work", path: "/c/work.txt" },
          ]}
          onChange={onChange}
          onBrowse={vi.fn()}
          onAddCookieFile={onAddCookieFile}
        />
      </TooltipProvider>,
    );
    fireEvent.keyDown(screen.getByRole("combobox"), { key: "Enter" });
    return { onChange, onAddCookieFile };
  };

  it.each([
    // value, entries in order, the entry carrying the check mark
    ["/c/work.txt", ["main", "work", "Add a cookie file in Settings"], "work"],
    ["/tmp/other.txt", ["main", "work", "/tmp/other.txt", "Add a cookie file in Settings"], "/tmp/other.txt"],
  ])("with %s lists the saved files, an unsaved value and the add entry, and checks the chosen one", (value, entries, checked) => {
    openList(value);
    const options = screen.getAllByRole("option");
    expect(options.map((o) => o.textContent)).toEqual(entries);
    const listed = options.slice(0, -1); // the add entry carries its own plus icon
    expect(listed.filter((o) => o.querySelector("svg")).map((o) => o.textContent)).toEqual([checked]);
    expect(listed.filter((o) => o.dataset.state === "checked").map((o) => o.textContent)).toEqual([checked]);
  });

  it("never selects the add entry: choosing it opens the settings", () => {
    const { onChange, onAddCookieFile } = openList("/c/main.txt");
    fireEvent.click(screen.getByRole("option", { name: "Add a cookie file in Settings" }));
    expect(onAddCookieFile).toHaveBeenCalledTimes(1);
    expect(onChange).not.toHaveBeenCalled();
  });
});

describe("FieldRow", () => {
  const describedText = (el: HTMLElement) =>
    (el.getAttribute("aria-describedby") ?? "")
      .split(" ")
      .filter(Boolean)
      .map((id) => document.getElementById(id)?.textContent)
      .join(" ");

  it.each([
    ["a bound text box", true],
    ["an unbound control", false],
  ])("refers %s to its hint as its description", (_name, bound) => {
    render(
      <FieldRow label="Folder" hint="Where files go" htmlFor={bound ? "dir" : undefined}>
        <div>
          <button type="button">pick</button>
          <input id="dir" />
        </div>
      </FieldRow>,
    );
    const box = screen.getByRole("textbox");
    expect(describedText(box)).toBe("Where files go");
    expect(screen.getByRole("button", { name: "pick" }).hasAttribute("aria-describedby")).toBe(false);
  });

  it("describes a cookie-file drop-down by the row's hint", () => {
    render(
      <TooltipProvider>
        <FieldRow label="Cookie file" hint="Needed for members-only videos">
          <CookieFileField value="" options={[]} onChange={vi.fn()} onBrowse={vi.fn()} />
        </FieldRow>
      </TooltipProvider>,
    );
    expect(describedText(screen.getByRole("combobox"))).toBe("Needed for members-only videos");
  });

  it("leaves its control's attributes alone while the user types in it", async () => {
    function Typed() {
      const [text, setText] = useState("");
      return (
        <FieldRow label="Links" hint="One a line" htmlFor="links">
          <input id="links" value={text} onChange={(e) => setText(e.target.value)} />
        </FieldRow>
      );
    }
    render(<Typed />);
    const box = screen.getByRole("textbox");
    expect(describedText(box)).toBe("One a line");
    const changed: string[] = [];
    const observer = new MutationObserver((records) => {
      for (const r of records) if (r.attributeName === "aria-describedby") changed.push(r.attributeName);
    });
    observer.observe(box, { attributes: true });
    for (const text of ["m", "ma", "mag"]) fireEvent.change(box, { target: { value: text } });
    await Promise.resolve();
    observer.disconnect();
    expect(changed).toEqual([]);
    expect(describedText(box)).toBe("One a line");
  });
});

describe("OutputDirectoryRow", () => {
  afterEach(() => vi.restoreAllMocks());

  it.each<[string, string, string | null | Error, string | undefined, string[]]>([
    // name, current value, dialog answer, folder the dialog starts at, values passed on
    ["a picked folder replaces the value", "/data/old", "/data/new", "/data/old", ["/data/new"]],
    ["an empty value opens the dialog without a start folder", "", "/data/new", undefined, ["/data/new"]],
    ["a cancelled dialog keeps the value", "/data/old", null, "/data/old", []],
    ["a failed dialog keeps the value", "/data/old", new Error("no host"), "/data/old", []],
  ])("%s", async (_name, value, answer, startAt, passed) => {
    const open = vi
      .spyOn(dialogService, "open")
      .mockImplementation(() => (answer instanceof Error ? Promise.reject(answer) : Promise.resolve(answer)));
    const seen: string[] = [];
    render(
      <TooltipProvider>
        <OutputDirectoryRow id="out" value={value} hint="hint" onChange={(v) => seen.push(v)} />
      </TooltipProvider>,
    );
    expect((screen.getByLabelText(i18n.t("common.outputDirectory"), { selector: "input" }) as HTMLInputElement).value).toBe(value);
    fireEvent.click(screen.getByRole("button", { name: i18n.t("common.selectOutputDirectory") }));
    await waitFor(() => expect(open).toHaveBeenCalledTimes(1));
    expect(open.mock.calls[0][0]).toMatchObject({ directory: true, defaultPath: startAt });
    // Let the dialog's answer settle before looking at what was passed on.
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(seen).toEqual(passed);
  });
});
