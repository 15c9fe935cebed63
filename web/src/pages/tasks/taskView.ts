import type { PoolDefinition, TaskEnvelope, TaskStatus } from "@/services/types";
import type { ProgressColor } from "@/components/ui/controls";
import { ACTIVE_STATUSES } from "@/stores/taskStore";

export const DELETE_ANIMATION_MS = 280;
export const CLEAR_CONFIRM_MS = 3000;
export const FAILED_TAIL_LINES = 10;

export function sortTasksNewestFirst(tasks: Record<string, TaskEnvelope>): TaskEnvelope[] {
  return Object.values(tasks).sort((a, b) => (a.createdAt < b.createdAt ? 1 : a.createdAt > b.createdAt ? -1 : 0));
}

/**
 * Splits by the local calendar day of `now`: the day's bounds are taken once
 * (a local date conversion per task costs more than the rest of the split).
 */
export function splitTodayHistory(list: TaskEnvelope[], now: Date = new Date()) {
  const today: TaskEnvelope[] = [];
  const history: TaskEnvelope[] = [];
  const dayStart = new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
  const dayEnd = new Date(now.getFullYear(), now.getMonth(), now.getDate() + 1).getTime();
  for (const task of list) {
    const created = Date.parse(task.createdAt);
    (created >= dayStart && created < dayEnd ? today : history).push(task);
  }
  return { today, history };
}

export function todayStats(today: TaskEnvelope[]) {
  let active = 0;
  let interrupted = 0;
  let finished = 0;
  let failed = 0;
  for (const t of today) {
    if (ACTIVE_STATUSES.includes(t.status)) active++;
    else if (t.status === "interrupted") interrupted++;
    if (t.status === "success" || t.status === "failed" || t.status === "canceled") finished++;
    if (t.status === "failed") failed++;
  }
  return { active, interrupted, finished, failed };
}

export function poolOccupancy(tasks: TaskEnvelope[], pool: PoolDefinition["pool"]): number {
  return tasks.filter((t) => t.pool === pool && ACTIVE_STATUSES.includes(t.status)).length;
}

export interface ProgressBarLook {
  value: number;
  color: ProgressColor;
  indeterminate?: boolean;
}

export function taskProgressBar(status: TaskStatus, percent: number | null | undefined): ProgressBarLook | null {
  const has = typeof percent === "number" && Number.isFinite(percent);
  switch (status) {
    case "queued":
      return null;
    case "running":
    case "canceling":
      return has ? { value: percent as number, color: "warning" } : { value: 0, color: "warning", indeterminate: true };
    case "success":
      return { value: 100, color: "success" };
    case "failed":
      return { value: has ? (percent as number) : 100, color: "destructive" };
    case "interrupted":
      return has ? { value: percent as number, color: "warning" } : null;
    case "canceled":
      return has ? { value: percent as number, color: "muted" } : null;
    default:
      return null;
  }
}

/** Who gets the focus after cards were deleted: later tasks first, then earlier ones, nearest first. */
export function neighbourTaskId(
  requested: readonly string[],
  list: readonly TaskEnvelope[],
  stillPresent: (id: string) => boolean,
): string | null {
  const asked = new Set(requested);
  const start = list.findIndex((t) => asked.has(t.id));
  if (start < 0) return null;
  const after = list.slice(start + 1);
  const before = list.slice(0, start).reverse();
  for (const t of [...after, ...before]) {
    if (!asked.has(t.id) && stillPresent(t.id)) return t.id;
  }
  return null;
}
