import type { ComponentType } from "react";
import type { ToolPageProps } from "@/framework/pageContract";
import { isWorkspaceId, type WorkspaceId } from "@/stores/workspaceSessions";

// A tool page plugs itself in by living at features/<workspace id>/page.tsx
// with the page component as its default export. Workspaces without one show
// the empty tool-page frame.
const modules = import.meta.glob<{ default: ComponentType<ToolPageProps> }>("../features/*/page.tsx", { eager: true });

export const TOOL_PAGES: Partial<Record<WorkspaceId, ComponentType<ToolPageProps>>> = {};
for (const [path, mod] of Object.entries(modules)) {
  const id = path.split("/").at(-2) ?? "";
  if (isWorkspaceId(id) && typeof mod.default === "function") TOOL_PAGES[id] = mod.default;
}
