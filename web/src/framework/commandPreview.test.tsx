import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, renderHook } from "@testing-library/react";
import { useCommandPreview, type CommandPreviewOptions } from "./commandPreview";
import type { PreviewResult, TaskIntent } from "@/services/types";
import { deferred } from "@/test/deferred";

const result = (tag: string): PreviewResult => ({ display: `tool ${tag}`, argvRedacted: [tag], argv: [tag] });

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

function setup(extra: Partial<CommandPreviewOptions> = {}) {
  const runPreview = vi.fn<(i: TaskIntent) => Promise<PreviewResult>>();
  let draft = { url: "a" };
  const build = () => ({ type: "form" as const, data: { ...draft } });
  const hook = renderHook((props: { draft: unknown; active: boolean }) =>
    useCommandPreview({ active: props.active, draft: props.draft, buildPreviewIntent: build, runPreview, ...extra }),
    { initialProps: { draft, active: true } },
  );
  const edit = (url: string) => {
    draft = { url };
    act(() => hook.result.current.reviseDraft());
    hook.rerender({ draft, active: true });
  };
  return { hook, runPreview, edit };
}

describe("command preview", () => {
  it("asks once, 150 ms after the last of two quick edits", async () => {
    const { runPreview, edit } = setup();
    runPreview.mockResolvedValue(result("x"));
    await act(async () => vi.advanceTimersByTime(100));
    edit("b");
    await act(async () => vi.advanceTimersByTime(100));
    edit("c");
    await act(async () => vi.advanceTimersByTime(149));
    expect(runPreview).not.toHaveBeenCalled();
    await act(async () => vi.advanceTimersByTime(1));
    expect(runPreview).toHaveBeenCalledTimes(1);
    expect(runPreview.mock.calls[0][0]).toEqual({ type: "form", data: { url: "c" } });
  });

  it("never shows an answer that belongs to an older draft", async () => {
    const { hook, runPreview, edit } = setup();
    const old = deferred<PreviewResult>();
    const fresh = deferred<PreviewResult>();
    runPreview.mockReturnValueOnce(old.promise).mockReturnValueOnce(fresh.promise);
    await act(async () => vi.advanceTimersByTime(150));
    edit("b");
    await act(async () => vi.advanceTimersByTime(150));
    await act(async () => fresh.resolve(result("new")));
    await act(async () => old.resolve(result("old")));
    expect(hook.result.current.preview?.display).toBe("tool new");
  });

  it("enters expert mode only with a preview of the current draft, with the real arguments", async () => {
    const { hook, runPreview, edit } = setup();
    runPreview.mockResolvedValue({ display: "tool ***", argvRedacted: ["--cookie", "***"], argv: ["--cookie", "SESSDATA=1"] });
    await act(async () => vi.advanceTimersByTime(150));
    edit("b"); // the shown preview now belongs to the earlier revision
    act(() => hook.result.current.enterExpert());
    expect(hook.result.current.expertText).toBeNull();
    await act(async () => vi.advanceTimersByTime(150));
    act(() => hook.result.current.enterExpert());
    expect(hook.result.current.expertText).toBe("--cookie\nSESSDATA=1");
  });

  it("makes no request while the page is hidden, and a fresh one when it is shown again", async () => {
    const { hook, runPreview } = setup();
    runPreview.mockResolvedValue(result("x"));
    hook.rerender({ draft: { url: "a" }, active: false });
    await act(async () => vi.advanceTimersByTime(500));
    expect(runPreview).not.toHaveBeenCalled();
    hook.rerender({ draft: { url: "a" }, active: true });
    await act(async () => vi.advanceTimersByTime(150));
    expect(runPreview).toHaveBeenCalledTimes(1);
  });
});
