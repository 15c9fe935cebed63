import type { ComponentType } from "react";
import { render } from "@testing-library/react";
import { vi } from "vitest";
import { TooltipProvider } from "@/components/ui/controls";
import type { ToolPageProps } from "@/framework/pageContract";

/**
 * Renders a tool page as the shell does: active, without a seed, inside the
 * tooltip provider, every callback a spy. `props` are the test's own.
 */
export function renderToolPage(Page: ComponentType<ToolPageProps>, props: Partial<ToolPageProps> = {}) {
  const all: ToolPageProps = {
    active: true,
    seed: null,
    onRetain: vi.fn(),
    onSubmitted: vi.fn(),
    dependencyLabels: [],
    onOpenDependencies: vi.fn(),
    globalProxy: null,
    cookieFiles: [],
    onAddCookieFile: vi.fn(),
    ...props,
  };
  const view = render(
    <TooltipProvider>
      <Page {...all} />
    </TooltipProvider>,
  );
  return { ...view, props: all };
}
