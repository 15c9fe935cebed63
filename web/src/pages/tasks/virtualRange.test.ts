import { describe, expect, it } from "vitest";
import { rowOffsets, visibleRows } from "./virtualRange";

describe("visibleRows", () => {
  // Ten rows of 100 px, the fourth measured at 300 px: the list is 1,200 px.
  const ids = Array.from({ length: 10 }, (_, i) => `r${i}`);
  const offsets = rowOffsets(ids, new Map([["r3", 300]]), 100);

  it("adds up measured and estimated heights", () => {
    expect(Array.from(offsets.slice(0, 6))).toEqual([0, 100, 200, 300, 600, 700]);
    expect(offsets[10]).toBe(1200);
  });

  it.each([
    ["the top of the list", 0, 250, 0, { start: 0, end: 3 }],
    ["a span inside the tall row", 350, 550, 0, { start: 3, end: 4 }],
    ["a span cut at a row's edge", 600, 700, 0, { start: 4, end: 5 }],
    ["overscan on both sides", 650, 750, 100, { start: 3, end: 7 }],
    ["the list far below the viewport", -5000, -4000, 800, { start: 0, end: 0 }],
    ["the list far above the viewport", 3000, 3500, 800, { start: 0, end: 0 }],
    ["a viewport taller than the list", -100, 5000, 0, { start: 0, end: 10 }],
  ])("%s", (_name, top, bottom, overscan, expected) => {
    expect(visibleRows(offsets, top, bottom, overscan)).toEqual(expected);
  });

  it("gives nothing for an empty list", () => {
    expect(visibleRows(rowOffsets([], new Map()), 0, 1000)).toEqual({ start: 0, end: 0 });
  });
});
