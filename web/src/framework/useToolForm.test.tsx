import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, renderHook } from "@testing-library/react";
import { i18n } from "@/i18n";
import type { NotifyOptions } from "@/lib/notify";
import type { PreviewResult, TaskIntent } from "@/services/types";
import { deferred } from "@/test/deferred";
import { captureNotices } from "@/test/notices";
import { useToolForm } from "./useToolForm";

interface Form {
  url: string;
  count: number;
}

// Any key of the page's tables stands for the page's own "queued" text.
const QUEUED_KEY = "tasks.action.rerun";
const QUEUED = "Run Again";

let notices: NotifyOptions[];
beforeEach(async () => {
  await i18n.changeLanguage("en");
  notices = captureNotices();
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

function setup() {
  const onRetain = vi.fn();
  const onSubmitted = vi.fn();
  const save = vi.fn<(form: Form) => void>();
  const initial = vi.fn(() => ({ form: { url: "a", count: 1 } as Form, expertText: null }));
  const hook = renderHook(() =>
    useToolForm({
      // Inactive: no preview is scheduled, so nothing here waits on a timer.
      active: false,
      onRetain,
      onSubmitted,
      initial,
      save,
      normalize: (f) => ({ ...f, count: Math.max(0, Math.trunc(f.count)) }),
      preview: {
        buildPreviewIntent: (form): TaskIntent => ({ type: "form", data: { ...form } }),
        runPreview: () => Promise.resolve({ display: "", argv: [], argvRedacted: [] } as PreviewResult),
      },
    }),
  );
  return { hook, onRetain, onSubmitted, save, initial };
}

describe("useToolForm", () => {
  it("starts from the initial form read once, and saves and normalises every new form", () => {
    const { hook, save, initial } = setup();
    expect(hook.result.current.form).toEqual({ url: "a", count: 1 });
    expect(save).toHaveBeenLastCalledWith({ url: "a", count: 1 });
    act(() => hook.result.current.update({ count: -2.5 }));
    act(() => hook.result.current.update({ url: "b" }));
    expect(hook.result.current.form).toEqual({ url: "b", count: 0 });
    expect(hook.result.current.formRef.current).toBe(hook.result.current.form);
    expect(save).toHaveBeenLastCalledWith({ url: "b", count: 0 });
    expect(initial).toHaveBeenCalledTimes(1);
  });

  it("hands out the same preview while the preview and the expert text stay as they were", () => {
    const { hook } = setup();
    const before = hook.result.current.preview;
    act(() => hook.result.current.update({ url: "b" }));
    expect(hook.result.current.preview).toBe(before);
    act(() => hook.result.current.preview.setExpertText("yt-dlp"));
    expect(hook.result.current.preview).not.toBe(before);
    expect(hook.result.current.preview.expertText).toBe("yt-dlp");
  });

  const cases: { name: string; editMeanwhile: boolean; fails: boolean; left: boolean; notice: NotifyOptions }[] = [
    { name: "leaves the page once the core took the draft", editMeanwhile: false, fails: false, left: true, notice: { color: "green", message: QUEUED } },
    { name: "stays when the draft changed while it was sent", editMeanwhile: true, fails: false, left: false, notice: { color: "green", message: QUEUED } },
    { name: "stays and shows the error when the core refused", editMeanwhile: false, fails: true, left: false, notice: { color: "red", message: "no such tool" } },
  ];
  for (const c of cases) {
    it(`submit ${c.name}, and ignores a second submit meanwhile`, async () => {
      const { hook, onRetain, onSubmitted } = setup();
      const answer = deferred<unknown>();
      const send = vi.fn(() => answer.promise);
      let first!: Promise<void>;
      act(() => {
        first = hook.result.current.submit(send, QUEUED_KEY);
      });
      expect(hook.result.current.submitting).toBe(true);
      expect(onRetain).toHaveBeenCalled();
      await act(() => hook.result.current.submit(send, QUEUED_KEY));
      expect(send).toHaveBeenCalledTimes(1);
      if (c.editMeanwhile) act(() => hook.result.current.update({ url: "c" }));
      await act(async () => {
        if (c.fails) answer.reject("no such tool");
        else answer.resolve(null);
        await first;
      });
      expect(hook.result.current.submitting).toBe(false);
      expect(onSubmitted).toHaveBeenCalledTimes(c.left ? 1 : 0);
      expect(notices).toEqual([c.notice]);
    });
  }
});
