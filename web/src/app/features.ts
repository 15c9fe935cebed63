import type { ComponentType } from "react";
import { FEATURE_GROUPS, type FeatureManifest, type TaskTraits } from "@/framework/manifest";
import type { ToolPageProps } from "@/framework/pageContract";
import { addTexts } from "@/i18n";
import type { ToolName } from "@/services/types";
import type { WorkspaceId } from "@/stores/workspaceSessions";

// Each feature lives in features/<id>/: manifest.ts (required) and page.tsx
// with the page component as its default export. A workspace without a page
// shows the empty tool-page frame.
const manifests = import.meta.glob<{ default: FeatureManifest }>("../features/*/manifest.ts", { eager: true });
const pages = import.meta.glob<{ default: ComponentType<ToolPageProps> }>("../features/*/page.tsx", { eager: true });

function folderOf(path: string): string {
  return path.split("/").at(-2) ?? "";
}

export interface FeatureSet {
  /** Every feature, in sidebar order: by group, then by order within the group. */
  features: FeatureManifest[];
  byId: Record<WorkspaceId, FeatureManifest>;
  /** The tools each workspace needs, for its missing-tool badge. */
  tools: Record<WorkspaceId, ToolName[]>;
  pages: Partial<Record<WorkspaceId, ComponentType<ToolPageProps>>>;
}

/**
 * The shell's view of a list of features: sorted, indexed by id, their texts
 * merged into the page's tables. Modules are keyed by their path, so each
 * must sit in the folder named by its id.
 */
export function gatherFeatures(
  manifestModules: Record<string, { default: FeatureManifest }>,
  pageModules: Record<string, { default: ComponentType<ToolPageProps> }>,
): FeatureSet {
  const features = Object.entries(manifestModules)
    .map(([path, mod]) => {
      const manifest = mod.default;
      if (manifest?.id !== folderOf(path)) throw new Error(`${path} must default-export the manifest of "${folderOf(path)}"`);
      return manifest;
    })
    .sort((a, b) => FEATURE_GROUPS.indexOf(a.group) - FEATURE_GROUPS.indexOf(b.group) || a.order - b.order);
  const byId: Record<WorkspaceId, FeatureManifest> = Object.fromEntries(features.map((f) => [f.id, f]));
  for (const feature of features) addTexts(feature.texts);
  const tools = Object.fromEntries(features.map((f) => [f.id, f.tools]));
  const pages: Partial<Record<WorkspaceId, ComponentType<ToolPageProps>>> = {};
  for (const [path, mod] of Object.entries(pageModules)) {
    const id = folderOf(path);
    if (byId[id] && typeof mod.default === "function") pages[id] = mod.default;
  }
  return { features, byId, tools, pages };
}

const gathered = gatherFeatures(manifests, pages);

export const FEATURES: FeatureManifest[] = gathered.features;
export const FEATURE_BY_ID = gathered.byId;
/** The workspaces, in sidebar order. */
export const WORKSPACE_IDS: WorkspaceId[] = FEATURES.map((f) => f.id);
export const WORKSPACE_TOOLS = gathered.tools;
export const TOOL_PAGES = gathered.pages;

const NO_TASK_TRAITS: TaskTraits = Object.freeze({});

/** How the task list shows a feature's tasks: its manifest's traits (none for an unknown feature). */
export function taskTraitsOf(feature: string): TaskTraits {
  return FEATURE_BY_ID[feature]?.tasks ?? NO_TASK_TRAITS;
}

export function isWorkspaceId(v: string): boolean {
  return v in FEATURE_BY_ID;
}
