import type { ComponentType } from "react";
import type { ToolPageProps } from "@/framework/pageContract";
import type { ToolName } from "@/services/types";
import { WORKSPACE_IDS, isWorkspaceId, type WorkspaceId } from "@/stores/workspaceSessions";
import { FEATURE_GROUPS, type FeatureManifest } from "./featureManifest";

// Each feature lives in features/<workspace id>/: manifest.ts (required) and
// page.tsx with the page component as its default export. A workspace without
// a page shows the empty tool-page frame.
const manifests = import.meta.glob<{ default: FeatureManifest }>("../features/*/manifest.ts", { eager: true });
const pages = import.meta.glob<{ default: ComponentType<ToolPageProps> }>("../features/*/page.tsx", { eager: true });

function folderOf(path: string): string {
  return path.split("/").at(-2) ?? "";
}

/** Every feature, in sidebar order: by group, then by order within the group. */
export const FEATURES: FeatureManifest[] = Object.entries(manifests)
  .map(([path, mod]) => {
    const manifest = mod.default;
    if (manifest?.id !== folderOf(path)) throw new Error(`${path} must default-export the manifest of "${folderOf(path)}"`);
    return manifest;
  })
  .sort((a, b) => FEATURE_GROUPS.indexOf(a.group) - FEATURE_GROUPS.indexOf(b.group) || a.order - b.order);

export const FEATURE_BY_ID = Object.fromEntries(FEATURES.map((f) => [f.id, f])) as Record<WorkspaceId, FeatureManifest>;
for (const id of WORKSPACE_IDS) if (!FEATURE_BY_ID[id]) throw new Error(`features/${id}/manifest.ts is missing`);

/** The tools each workspace needs, for its missing-tool badge. */
export const WORKSPACE_TOOLS = Object.fromEntries(WORKSPACE_IDS.map((id) => [id, FEATURE_BY_ID[id].tools])) as Record<
  WorkspaceId,
  ToolName[]
>;

export const TOOL_PAGES: Partial<Record<WorkspaceId, ComponentType<ToolPageProps>>> = {};
for (const [path, mod] of Object.entries(pages)) {
  const id = folderOf(path);
  if (isWorkspaceId(id) && typeof mod.default === "function") TOOL_PAGES[id] = mod.default;
}
