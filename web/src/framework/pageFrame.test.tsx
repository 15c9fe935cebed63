import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { AdvancedCard, ToolPageFrame } from "./pageFrame";
import { PreviewCommandPanel } from "./commandPanel";
import type { CommandPreview } from "./commandPreview";
import { TooltipProvider } from "@/components/ui/controls";
import { addTexts, i18n } from "@/i18n";

// A feature's command texts, as its own table holds them.
addTexts({
  en: {
    "frametest.command.previewTitle": "Frame preview",
    "frametest.command.expertTitle": "Frame argument list",
    "frametest.command.restoreForm": "Frame form",
    "frametest.command.editCommand": "Frame edit",
    "frametest.command.expertWarning": "Frame warning",
  },
  zh: {
    "frametest.command.previewTitle": "框架预览",
    "frametest.command.expertTitle": "框架参数",
    "frametest.command.restoreForm": "框架表单",
    "frametest.command.editCommand": "框架编辑",
    "frametest.command.expertWarning": "框架警告",
  },
});

beforeEach(async () => {
  await i18n.changeLanguage("en");
});

afterEach(() => {
  cleanup();
});

function preview(expertText: string | null): CommandPreview {
  return {
    expertText,
    preview: { display: "tool --flag", argv: ["tool", "--flag"], argvRedacted: ["tool", "--flag"] },
    previewError: null,
    enterExpert: vi.fn(),
    setExpertText: vi.fn(),
  } as unknown as CommandPreview;
}

const page = (active: boolean, dependencyLabels: string[] = []) => ({ active, dependencyLabels, onOpenDependencies: vi.fn() });

describe("ToolPageFrame", () => {
  it.each([
    ["the preview", null, ["Frame preview"], "Frame edit"],
    ["the expert editor", "tool\n--flag", ["Frame argument list", "Frame warning"], "Frame form"],
  ])("labels %s of its command panel with the feature's command texts", (_name, expertText, shown, button) => {
    render(
      <TooltipProvider>
        <ToolPageFrame page={page(true)} feature="frametest" testId="frame">
          <PreviewCommandPanel preview={preview(expertText)} />
        </ToolPageFrame>
      </TooltipProvider>,
    );
    for (const text of shown) expect(screen.getByText(text)).toBeTruthy();
    expect(screen.getByRole("button", { name: button })).toBeTruthy();
    expect(screen.getByTestId("frame")).toBeTruthy();
  });

  it("shows its toolbar, badge first, only while the page is active", () => {
    const shown = page(true, ["FFmpeg"]);
    const { rerender } = render(
      <TooltipProvider>
        <ToolPageFrame page={shown} actions={<button type="button">Run</button>}>
          <p>body</p>
        </ToolPageFrame>
      </TooltipProvider>,
    );
    const buttons = screen.getAllByRole("button").map((b) => b.textContent);
    expect(buttons).toEqual([expect.stringContaining("FFmpeg"), "Run"]);
    fireEvent.click(screen.getAllByRole("button")[0]);
    expect(shown.onOpenDependencies).toHaveBeenCalledTimes(1);

    rerender(
      <TooltipProvider>
        <ToolPageFrame page={page(false, ["FFmpeg"])} actions={<button type="button">Run</button>}>
          <p>body</p>
        </ToolPageFrame>
      </TooltipProvider>,
    );
    expect(screen.queryAllByRole("button")).toEqual([]);
    expect(screen.getByText("body")).toBeTruthy();
  });

  it("refuses a command panel outside a feature's frame", () => {
    const quiet = vi.spyOn(console, "error").mockImplementation(() => {});
    try {
      expect(() => render(<PreviewCommandPanel preview={preview(null)} />)).toThrow(/tool page frame/);
    } finally {
      quiet.mockRestore();
    }
  });
});

describe("AdvancedCard", () => {
  it.each([
    { opened: false, badge: null, shownBadge: false },
    { opened: true, badge: "Expert", shownBadge: true },
  ])("opened $opened, badge $badge: its title asks for the other state", ({ opened, badge, shownBadge }) => {
    const onOpenedChange = vi.fn();
    render(
      <AdvancedCard title="More" expertBadge={badge} opened={opened} onOpenedChange={onOpenedChange}>
        <p>body</p>
      </AdvancedCard>,
    );
    const toggle = screen.getByRole("button", { name: "More" });
    expect(toggle.getAttribute("aria-expanded")).toBe(String(opened));
    expect(screen.queryByText("Expert") !== null).toBe(shownBadge);
    fireEvent.click(toggle);
    expect(onOpenedChange).toHaveBeenCalledWith(!opened);
  });
});

