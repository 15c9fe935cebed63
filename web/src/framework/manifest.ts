import type { ComponentType } from "react";
import type { IconProps } from "@phosphor-icons/react";
import type { AppSettings, DependencyStatus, TaskEnvelope, ToolName } from "@/services/types";
import type { WorkspaceId } from "@/stores/workspaceSessions";

/** The sidebar groups a feature can sit in, in display order. */
export const FEATURE_GROUPS = ["download", "tools"] as const;
export type FeatureGroup = (typeof FEATURE_GROUPS)[number];

/** What the root holds that a tool page may need beyond the common page contract. */
export interface ShellInputs {
  settings: AppSettings | null;
  dependencyMap: Map<ToolName, DependencyStatus>;
  /** The feature's sub-page shown (or the remembered one), for a feature with sub-routes. */
  subPage: string | undefined;
  onSubPageChange: (page: string) => void;
}

/** The pages of a feature that has several, under its one sidebar entry. */
export interface SubRoutes {
  pages: readonly string[];
  /** Shown until another is chosen. */
  initial: string;
  /** The page a stored task opens in. */
  forTask: (task: TaskEnvelope) => string;
}

/** A feature's texts in both languages, merged into the page's tables at start. */
export interface FeatureTexts {
  en: Record<string, string>;
  zh: Record<string, string>;
}

/** How the task list treats a feature's tasks; every trait is off unless set. */
export interface TaskTraits {
  /** An interrupted task cannot be run again from its card. */
  noRerun?: boolean;
  /** "Open output" shows the first output in its folder instead of opening it. */
  revealOutput?: boolean;
  /** A running task's card shows the detail line of its progress. */
  progressDetail?: boolean;
}

/**
 * How a feature plugs into the shell: web/src/features/<id>/manifest.ts
 * default-exports one, beside the page at features/<id>/page.tsx. The id is
 * the one the core gives the feature's tasks.
 */
export interface FeatureManifest<Own extends object = object> {
  id: WorkspaceId;
  group: FeatureGroup;
  /** Position within its group. */
  order: number;
  /** The sidebar label, a key of the feature's own texts (`<id>.nav`); also the title of the page's empty frame. */
  labelKey: string;
  icon: ComponentType<IconProps>;
  /** The tools the page needs, in the order of its missing-tool badge. */
  tools: ToolName[];
  texts: FeatureTexts;
  subRoutes?: SubRoutes;
  /** Page inputs of this feature only, added to the common ones (see FeaturePageProps). */
  pageProps?: (shell: ShellInputs) => Own;
  /** Started once by the root at start-up, after the task store, in sidebar order; not awaited. */
  init?: () => Promise<unknown>;
  /** Run on every navigation to this workspace. */
  onVisit?: () => void;
  /**
   * Shown when a task with a hand-written argument list is loaded into the
   * page: always, or only when the stored list was masked.
   */
  manualTaskNotice?: { messageKey: string; when: "always" | "masked" };
  /** How the task list treats its tasks. */
  tasks?: TaskTraits;
}
