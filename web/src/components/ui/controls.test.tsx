import { afterEach, describe, expect, it } from "vitest";
import { useState } from "react";
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { Switch, TextArea, TextInput } from "./controls";

afterEach(() => {
  cleanup();
});

// A text area laid out as a browser would: its text takes 20 px a line, the
// box 10 px of padding and 1 px of border on each side (its height counts
// all of them). Reading a size lays the field out; each layout taken from
// "auto" (the one that lays out the page around the field) is counted.
function laidOut(area: HTMLTextAreaElement) {
  const layouts = { fromAuto: 0 };
  const content = () => 20 * Math.max(1, area.value.split("\n").length) + 20;
  const height = () => {
    const set = area.style.height;
    return set === "" || set === "auto" ? Math.max(80, content() + 2) : parseFloat(set);
  };
  const measure = () => {
    if (area.style.height === "auto") layouts.fromAuto += 1;
  };
  Object.defineProperty(area, "scrollHeight", {
    get: () => (measure(), Math.max(content(), height() - 2)),
  });
  Object.defineProperty(area, "offsetHeight", { get: () => (measure(), height()) });
  Object.defineProperty(area, "clientHeight", { get: () => (measure(), height() - 2) });
  return layouts;
}

function Field({ start }: { start: string }) {
  const [value, setValue] = useState(start);
  return (
    <>
      <TextArea aria-label="links" autosize value={value} onChange={(e) => setValue(e.target.value)} />
      <button type="button" onClick={() => setValue("")}>
        clear
      </button>
    </>
  );
}

describe("an autosized text area", () => {
  it("grows with its text and shrinks when it is cut, and typing at its end lays out only the field", () => {
    render(<Field start="" />);
    const area = screen.getByRole("textbox", { name: "links" }) as HTMLTextAreaElement;
    const layouts = laidOut(area);
    const type = (text: string) => fireEvent.change(area, { target: { value: text } });
    const lines = (n: number) => Array.from({ length: n }, (_, i) => `https://example.org/${i}`).join("\n");

    // Keys at the end of a text that still fits: the height stays, and is
    // never taken from "auto".
    for (const text of ["h", "ht", "https://example.org/0", lines(2)]) type(text);
    expect(area.style.height).toBe("80px");
    expect(layouts.fromAuto).toBe(0);

    // Outgrown: the field takes the height of its text, as measured from
    // "auto" (four lines and the padding: 100 px, the border kept out as
    // the field always had it).
    type(lines(4));
    expect(area.style.height).toBe("100px");
    type(lines(6));
    expect(area.style.height).toBe("140px");
    expect(layouts.fromAuto).toBe(0);

    // Cut or changed elsewhere than at its end: measured again from "auto".
    type(lines(3));
    expect(area.style.height).toBe("80px");
    type(lines(6));
    fireEvent.click(screen.getByRole("button", { name: "clear" }));
    expect(area.style.height).toBe("80px");
    expect(layouts.fromAuto).toBe(2);
  });
});

// A form as the pages write it: every field renders with new handler
// closures at every key typed into any of them.
function TwoFields() {
  const [form, setForm] = useState({ url: "", folder: "", typed: 0 });
  return (
    <>
      <TextInput aria-label="url" value={form.url} onChange={(e) => setForm({ ...form, url: e.target.value, typed: form.typed + 1 })} />
      <TextInput
        aria-label="folder"
        value={form.folder}
        onChange={(e) => setForm({ ...form, folder: e.target.value, typed: form.typed + 1 })}
      />
      <output aria-label="typed">{form.typed}</output>
    </>
  );
}

describe("a text field", () => {
  it("is left alone while another field is typed into, and calls the handler of the latest render", () => {
    render(<TwoFields />);
    const url = screen.getByLabelText("url") as HTMLInputElement;
    const folder = screen.getByLabelText("folder") as HTMLInputElement;
    const writes: string[] = [];
    const watch = new MutationObserver((list) => {
      for (const m of list) writes.push(`${(m.target as HTMLElement).getAttribute("aria-label")} ${m.attributeName}`);
    });
    watch.observe(folder, { attributes: true });
    for (const text of ["h", "ht", "htt"]) fireEvent.change(url, { target: { value: text } });
    watch.takeRecords().forEach((m) => writes.push(`${(m.target as HTMLElement).getAttribute("aria-label")} ${m.attributeName}`));
    watch.disconnect();
    expect(writes).toEqual([]);
    // Its handler closes over the form of the last render, not the first.
    fireEvent.change(folder, { target: { value: "/tmp" } });
    expect(url.value).toBe("htt");
    expect(folder.value).toBe("/tmp");
    expect(screen.getByLabelText("typed").textContent).toBe("4");
  });
});

// A switch whose handler closes over the count of the render it came from.
function CountedSwitch() {
  const [state, setState] = useState({ on: false, flips: 0 });
  return (
    <>
      <Switch label="loop" checked={state.on} onCheckedChange={(on) => setState({ on, flips: state.flips + 1 })} />
      <button type="button" onClick={() => setState({ ...state })}>
        again
      </button>
      <output aria-label="flips">{state.flips}</output>
    </>
  );
}

describe("a switch", () => {
  it("calls the handler of the latest render after renders that changed nothing it shows", () => {
    render(<CountedSwitch />);
    const toggle = screen.getByRole("switch", { name: "loop" });
    fireEvent.click(toggle);
    fireEvent.click(screen.getByRole("button", { name: "again" }));
    fireEvent.click(toggle);
    fireEvent.click(toggle);
    expect(screen.getByLabelText("flips").textContent).toBe("3");
    expect(toggle.getAttribute("aria-checked")).toBe("true");
  });
});
