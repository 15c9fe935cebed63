// The media feature's sub-pages under its one sidebar entry, and the page a
// stored media task opens in.
import type { SubRoutes } from "@/framework/manifest";
import type { TaskEnvelope } from "@/services/types";

export type MediaPage = "pr-compatible" | "transcode" | "remux" | "extract" | "gif" | "image-export";

export const MEDIA_PAGES: readonly MediaPage[] = ["pr-compatible", "transcode", "remux", "extract", "gif", "image-export"];

export function isMediaPage(page: unknown): page is MediaPage {
  return typeof page === "string" && (MEDIA_PAGES as readonly string[]).includes(page);
}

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

export const mediaSubRoutes: SubRoutes = { pages: MEDIA_PAGES, initial: "pr-compatible", forTask: mediaPageForTask };
