import type { ComponentType } from "react";
import type { IconProps } from "@phosphor-icons/react";
import type { ToolPageProps } from "@/framework/pageContract";
import type { AppSettings, DependencyStatus, ToolName } from "@/services/types";
import type { WorkspaceId } from "@/stores/workspaceSessions";
import type { MediaPage } from "./routes";

/** The sidebar groups a feature can sit in, in display order. */
export const FEATURE_GROUPS = ["download", "tools"] as const;
export type FeatureGroup = (typeof FEATURE_GROUPS)[number];

/** What the root holds that a tool page may need beyond the common page contract. */
export interface ShellInputs {
  settings: AppSettings | null;
  dependencyMap: Map<ToolName, DependencyStatus>;
  /** The route's media page while the media section is shown, else the remembered one. */
  mediaPage: MediaPage;
  onMediaPageChange: (page: MediaPage) => void;
}

/**
 * How a feature plugs into the shell: web/src/features/<id>/manifest.ts
 * default-exports one, beside the page at features/<id>/page.tsx.
 */
export interface FeatureManifest {
  id: WorkspaceId;
  group: FeatureGroup;
  /** Position within its group. */
  order: number;
  /** The sidebar label, also the title of the page's empty frame. */
  labelKey: string;
  icon: ComponentType<IconProps>;
  /** The tools the page needs, in the order of its missing-tool badge. */
  tools: ToolName[];
  /** Page inputs of this feature only, added to the common ones. */
  pageProps?: (shell: ShellInputs) => Partial<ToolPageProps>;
  /** Started once by the root at start-up, after the task store, in sidebar order; not awaited. */
  init?: () => Promise<unknown>;
  /** Run on every navigation to this workspace. */
  onVisit?: () => void;
  /**
   * Shown when a task with a hand-written argument list is loaded into the
   * page: always, or only when the stored list was masked.
   */
  manualTaskNotice?: { messageKey: string; when: "always" | "masked" };
}
