import { describe, expect, it } from "vitest";
import { createUpdateStore } from "./updateStore";

describe("updateStore", () => {
  it.each([
    [512, 1024, 50],
    [1023, 1024, 99],
    [1024, 1024, 100],
    [10, null, null],
    [10, 0, null],
    [10, undefined, null],
  ])("setDownloadProgress(%s, %s) gives %s", (received, total, expected) => {
    const store = createUpdateStore();
    store.getState().setDownloadProgress(received, total);
    expect(store.getState().progress).toBe(expected);
  });

  it("start and finish reset the progress", () => {
    const store = createUpdateStore();
    store.getState().setDownloadProgress(1, 2);
    store.getState().startDownload();
    expect(store.getState()).toMatchObject({ downloading: true, progress: null });
    store.getState().setDownloadProgress(3, 4);
    store.getState().finishDownload();
    expect(store.getState()).toMatchObject({ downloading: false, progress: null });
  });
});
