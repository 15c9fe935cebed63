import type { DependencyDownloadProgress, DependencyStatus, MirrorDependencyStatus, ToolName } from "@/services/types";

/** The translation key of each tool's purpose line. */
export const PURPOSE_KEYS: Record<ToolName, string> = {
  bbdown: "deps.purpose.bbdown",
  "yt-dlp": "deps.purpose.ytDlp",
  aria2: "deps.purpose.aria2",
  musicdl: "deps.purpose.musicdl",
  ffmpeg: "deps.purpose.ffmpeg",
  ffprobe: "deps.purpose.ffprobe",
  mediainfo: "deps.purpose.mediainfo",
  deno: "deps.purpose.deno",
  python: "deps.purpose.python",
};

/** Every tool but ffprobe (installed with FFmpeg): the missing ones first, each group in the core's order. */
export function dependencyRows(statuses: readonly DependencyStatus[]): DependencyStatus[] {
  const shown = statuses.filter((s) => s.tool !== "ffprobe");
  return [...shown.filter((s) => !s.available), ...shown.filter((s) => s.available)];
}

export function mirrorPackageMap(mirror: readonly MirrorDependencyStatus[]): Map<ToolName, MirrorDependencyStatus> {
  return new Map(mirror.map((m) => [m.tool, m]));
}

/** The tools, in row order, that have a mirror package and are missing or out of date. */
export function defaultSelection(rows: readonly DependencyStatus[], packages: Map<ToolName, MirrorDependencyStatus>): ToolName[] {
  return rows
    .filter((r) => {
      const pkg = packages.get(r.tool);
      return pkg !== undefined && (!r.available || pkg.updateAvailable);
    })
    .map((r) => r.tool);
}

export const selectionKey = (tools: readonly ToolName[]): string => tools.join(",");

/** The user's selection, made for one default set. */
export interface BatchSelection {
  key: string;
  tools: ToolName[];
}

/** The selection in force: the user's while the default set is the one it was made for. */
export function selectionInForce(user: BatchSelection | null, defaults: readonly ToolName[]): ToolName[] {
  return user && user.key === selectionKey(defaults) ? user.tools : [...defaults];
}

export function toggleSelection(
  user: BatchSelection | null,
  defaults: readonly ToolName[],
  tool: ToolName,
  checked: boolean,
): BatchSelection {
  const current = selectionInForce(user, defaults).filter((t) => t !== tool);
  return { key: selectionKey(defaults), tools: checked ? [...current, tool] : current };
}

/** The selected tools that have a package, in row order: what "Install selected" installs. */
export function batchTools(
  rows: readonly DependencyStatus[],
  selected: readonly ToolName[],
  packages: Map<ToolName, MirrorDependencyStatus>,
): ToolName[] {
  return rows.map((r) => r.tool).filter((t) => selected.includes(t) && packages.has(t));
}

export function mirrorButtonKey(status: DependencyStatus, pkg: MirrorDependencyStatus): string {
  if (pkg.updateAvailable) return "deps.mirrorUpdate";
  if (status.managedAvailable) return "deps.mirrorReinstall";
  return "deps.mirrorInstall";
}

/** Bytes in MiB with one decimal. */
export const mib = (bytes: number): string => (bytes / 1048576).toFixed(1);

/** The percentage of a download, or null while it cannot be told (indeterminate bar). */
export function progressPercent(record: DependencyDownloadProgress): number | null {
  if (record.total === null || record.total === undefined || record.total <= 0) return null;
  const pct = Math.min(100, (record.received / record.total) * 100);
  return pct < 100 ? pct : null;
}

export type ProgressPhase = "preparing" | "installing" | "downloading";

export function progressPhase(record: DependencyDownloadProgress): ProgressPhase {
  if (record.received <= 0) return "preparing";
  if (record.total !== null && record.total !== undefined && record.total > 0 && record.received >= record.total) {
    return "installing";
  }
  return "downloading";
}

/** "2/3 · " before the status line when the batch holds more than one tool. */
export function queuePrefix(queue: readonly ToolName[], tool: ToolName): string {
  if (queue.length <= 1) return "";
  return `${queue.indexOf(tool) + 1}/${queue.length} · `;
}

/** Whether the tool waits in the queue behind the one being installed. */
export function isQueued(queue: readonly ToolName[], current: ToolName | null, tool: ToolName): boolean {
  if (current === null) return false;
  const at = queue.indexOf(current);
  return queue.indexOf(tool) > at && at >= 0;
}
