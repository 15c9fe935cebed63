import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { COPIED_FEEDBACK_MS, CopyButton } from "./commandPanel";
import { TooltipProvider } from "@/components/ui/controls";
import { i18n } from "@/i18n";

beforeEach(async () => {
  await i18n.changeLanguage("en");
});

afterEach(() => {
  cleanup();
});

describe("CopyButton", () => {
  let writeText: ReturnType<typeof vi.fn<(text: string) => Promise<void>>>;
  beforeEach(() => {
    vi.useFakeTimers();
    writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
  });
  afterEach(() => {
    vi.useRealTimers();
    Reflect.deleteProperty(navigator, "clipboard");
  });

  const renderButton = () => {
    render(
      <TooltipProvider>
        <CopyButton value="the text" label="Copy" />
      </TooltipProvider>,
    );
    return screen.getByRole("button", { name: "Copy" });
  };
  const tooltips = () => screen.queryAllByRole("tooltip").map((tip) => tip.textContent);
  const checked = (button: HTMLElement) => button.querySelector("svg.text-success") !== null;
  const advance = (ms: number) => act(() => vi.advanceTimersByTime(ms));
  // A click as the pointer makes it: a press closes the tooltip of the trigger.
  const click = async (button: HTMLElement) => {
    await act(async () => {
      fireEvent.pointerDown(button);
      fireEvent.pointerUp(button);
      fireEvent.click(button);
    });
  };

  // A press from the keyboard: Enter or Space on a focused button is its click.
  const keyPress = async (button: HTMLElement) => {
    await act(async () => {
      fireEvent.click(button);
    });
  };

  it.each<[string, (button: HTMLElement) => void, (button: HTMLElement) => Promise<void>]>([
    ["clicked as the pointer arrives, before the hover delay", (button) => fireEvent.pointerMove(button), click],
    ["clicked after the pointer rested and the tooltip opened", (button) => {
      fireEvent.pointerMove(button);
      advance(1000);
      expect(tooltips()).toEqual(["Copy"]);
    }, click],
    ["pressed from the keyboard", (button) => {
      act(() => button.focus());
      expect(tooltips()).toEqual(["Copy"]);
    }, keyPress],
  ])("shows the check mark and \"Copied\" for exactly 2000 ms when %s, and a new copy restarts them", async (_name, approach, press) => {
    const button = renderButton();
    approach(button);
    await press(button);
    expect(writeText).toHaveBeenCalledWith("the text");
    expect(tooltips()).toEqual(["Copied"]);
    expect(checked(button)).toBe(true);

    advance(COPIED_FEEDBACK_MS - 1);
    expect(tooltips()).toEqual(["Copied"]);
    advance(1);
    expect(tooltips()).toEqual([]);
    expect(checked(button)).toBe(false);

    // A second copy while the first one still shows counts from its own press.
    await press(button);
    advance(1500);
    await press(button);
    expect(writeText).toHaveBeenCalledTimes(3);
    advance(COPIED_FEEDBACK_MS - 1);
    expect(tooltips()).toEqual(["Copied"]);
    expect(checked(button)).toBe(true);
    advance(1);
    expect(tooltips()).toEqual([]);
    expect(checked(button)).toBe(false);
  });

  it("shows nothing of a copy that failed, and Escape closes \"Copied\" as it closes any tooltip", async () => {
    const button = renderButton();
    writeText.mockImplementationOnce(() => Promise.reject(new Error("denied")));
    await click(button);
    expect(tooltips()).toEqual([]);
    expect(checked(button)).toBe(false);

    await click(button);
    expect(tooltips()).toEqual(["Copied"]);
    fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape" });
    expect(tooltips()).toEqual([]);
    advance(COPIED_FEEDBACK_MS);
    expect(tooltips()).toEqual([]);
  });
});
