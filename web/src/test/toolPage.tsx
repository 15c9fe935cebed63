import type { ComponentType } from "react";
import { render } from "@testing-library/react";
import { vi } from "vitest";
import { TooltipProvider } from "@/components/ui/controls";
import type { FeaturePageProps, ToolPageProps } from "@/framework/pageContract";

/**
 * Renders a tool page as the shell does: active, without a seed, inside the
 * tooltip provider, every callback a spy. `props` are the test's own.
 */
export function renderToolPage<Own extends object = object>(
  Page: ComponentType<FeaturePageProps<Own>>,
  props: Partial<FeaturePageProps<Own>> = {},
) {
  const common: ToolPageProps = {
    active: true,
    seed: null,
    onRetain: vi.fn(),
    onSubmitted: vi.fn(),
    dependencyLabels: [],
    onOpenDependencies: vi.fn(),
    globalProxy: null,
    cookieFiles: [],
    onAddCookieFile: vi.fn(),
  };
  // The feature's own inputs are all optional, so the common ones and the
  // test's are a whole set.
  const all = { ...common, ...props } as FeaturePageProps<Own>;
  const view = render(
    <TooltipProvider>
      <Page {...all} />
    </TooltipProvider>,
  );
  return { ...view, props: all };
}
