import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { StartupTipsDialog, TIPS_DISMISSED_KEY, tipsDismissed } from "./dialogs";
import { i18n } from "@/i18n";

beforeEach(async () => {
  localStorage.clear();
  await i18n.changeLanguage("en");
});
afterEach(cleanup);

describe("start-up tips", () => {
  it.each([
    [null, false],
    ["1", true],
    ["", true],
    ["no", true],
  ])("a stored dismissal of %j hides them: %s", (value, hidden) => {
    if (value !== null) localStorage.setItem(TIPS_DISMISSED_KEY, value);
    expect(tipsDismissed()).toBe(hidden);
  });

  it("pages without wrapping and stores the dismissal only from the last slide", () => {
    const onClose = vi.fn();
    render(<StartupTipsDialog opened onClose={onClose} />);
    const prev = screen.getByRole("button", { name: "Previous tip" });
    const next = screen.getByRole("button", { name: "Next tip" });
    expect(prev).toHaveProperty("disabled", true);
    expect(screen.queryByRole("button", { name: "Don't show again" })).toBeNull();
    fireEvent.click(next);
    fireEvent.click(next);
    expect(next).toHaveProperty("disabled", true);
    fireEvent.click(screen.getByRole("button", { name: "Don't show again" }));
    expect(localStorage.getItem(TIPS_DISMISSED_KEY)).toBe("1");
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("closing with Escape stores nothing", () => {
    const onClose = vi.fn();
    render(<StartupTipsDialog opened onClose={onClose} />);
    fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });
    expect(onClose).toHaveBeenCalled();
    expect(localStorage.getItem(TIPS_DISMISSED_KEY)).toBeNull();
  });
});
