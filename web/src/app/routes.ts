import type { TaskEnvelope } from "@/services/types";
import { FEATURE_BY_ID } from "./features";

import type { SettingsPage } from "@/pages/settings/SettingsShell";

export type { SettingsPage };
/** "tasks", "settings", or the id of a feature's workspace. */
export type Section = string;

/**
 * Where the window is: the task list, a settings page, or a feature's
 * workspace with its sub-page when the feature has sub-routes.
 */
export type Route = { section: "tasks" } | { section: "settings"; page: SettingsPage } | { section: Section; page?: string };

export function isSettingsRoute(route: Route): route is { section: "settings"; page: SettingsPage } {
  return route.section === "settings";
}

/** The workspace (and sub-page) a stored task opens in. */
export function routeForTask(task: TaskEnvelope): Route {
  const subRoutes = FEATURE_BY_ID[task.feature]?.subRoutes;
  return subRoutes ? { section: task.feature, page: subRoutes.forTask(task) } : { section: task.feature };
}
