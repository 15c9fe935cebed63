import type { TaskEnvelope } from "@/services/types";

export type MediaPage = "pr-compatible" | "transcode" | "remux" | "extract" | "gif" | "image-export";
export type SettingsPage = "general" | "dependencies" | "about";
export type Section = "tasks" | "bilibili" | "network" | "aria2" | "media" | "music" | "settings";

export type Route =
  | { section: "tasks" | "bilibili" | "network" | "aria2" | "music" }
  | { section: "media"; page: MediaPage }
  | { section: "settings"; page: SettingsPage };

export const MEDIA_PAGES: readonly MediaPage[] = ["pr-compatible", "transcode", "remux", "extract", "gif", "image-export"];

const MEDIA_OPERATION_PAGES: Record<string, MediaPage> = {
  remux: "remux",
  transcode: "transcode",
  "video-extract": "extract",
  audio: "extract",
  "subtitle-extract": "extract",
  thumbnail: "image-export",
  frames: "image-export",
  gif: "gif",
};

export function mediaPageForTask(task: TaskEnvelope): MediaPage {
  if (task.intent.type === "manual") return "transcode";
  const data = task.intent.data ?? {};
  if (data.prCompatible === true) return "pr-compatible";
  const op = typeof data.operation === "string" ? data.operation : "";
  return MEDIA_OPERATION_PAGES[op] ?? "transcode";
}

export function routeForTask(task: TaskEnvelope): Route {
  if (task.feature === "media") return { section: "media", page: mediaPageForTask(task) };
  return { section: task.feature };
}
