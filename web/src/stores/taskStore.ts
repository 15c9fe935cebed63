import { createStore, useStore } from "zustand";
import { commands } from "@/services/commands";
import { atNextFrame } from "@/lib/afterPaint";
import { listen, type Unlisten } from "@/lib/host";
import type { LogLine, TaskEnvelope, TaskEvent, TaskProgress, TaskStatus } from "@/services/types";

export const MAX_LOG_LINES = 200;

/** How long buffered events wait at most when no animation frame comes (a hidden window). */
export const FLUSH_FALLBACK_MS = 100;

export interface TaskState {
  tasks: Record<string, TaskEnvelope>;
  logs: Record<string, LogLine[]>;
  /**
   * The latest progress of each task, kept apart from `tasks` so that a
   * progress event leaves the record map (and the sorting and sectioning
   * derived from it) alone. A record's own `progress` is the one it had at
   * its last change; absent here means the record's own is the latest.
   */
  progress?: Record<string, TaskProgress>;
}

export const ACTIVE_STATUSES: readonly TaskStatus[] = ["queued", "running", "canceling"];
export const TERMINAL_STATUSES: readonly TaskStatus[] = ["success", "failed", "canceled", "interrupted"];

export function isActive(status: TaskStatus): boolean {
  return ACTIVE_STATUSES.includes(status);
}

/** The latest known progress of a task. */
export function latestProgress(state: TaskState, taskId: string): TaskProgress | undefined {
  return state.progress?.[taskId] ?? state.tasks[taskId]?.progress;
}

/**
 * Applies task events, in order, to the state; a pure function. The result
 * is what applying them one by one gives: a `changed` record without
 * progress keeps the latest progress of its task; a line or progress of a
 * task the state does not hold (counting records brought by earlier events
 * of the same list) is dropped; lines keep their arrival order and a task
 * keeps its last `MAX_LOG_LINES`. Only what changed is copied: a list of
 * progress events alone leaves `tasks` as it was.
 */
export function applyTaskEvents(state: TaskState, events: readonly TaskEvent[]): TaskState {
  let tasks: Record<string, TaskEnvelope> | null = null;
  let progress: Record<string, TaskProgress> | null = null;
  let appended: Map<string, LogLine[]> | null = null;
  const holds = (id: string) => (tasks ?? state.tasks)[id] !== undefined;
  const progressOf = (id: string) => (progress ?? state.progress)?.[id];
  const setProgress = (id: string, value: TaskProgress) => {
    progress ??= { ...state.progress };
    progress[id] = value;
  };

  for (const event of events) {
    switch (event.type) {
      case "changed": {
        const record = event.data;
        tasks ??= { ...state.tasks };
        if (record.progress !== undefined) {
          tasks[record.id] = record;
          if (progressOf(record.id) !== undefined) setProgress(record.id, record.progress);
        } else {
          const latest = progressOf(record.id) ?? tasks[record.id]?.progress;
          tasks[record.id] = latest !== undefined ? { ...record, progress: latest } : record;
        }
        break;
      }
      case "log": {
        const { taskId, stream, line, seq } = event.data;
        if (!holds(taskId)) break;
        appended ??= new Map();
        let list = appended.get(taskId);
        if (!list) appended.set(taskId, (list = []));
        list.push({ stream, line, seq });
        break;
      }
      case "progress": {
        const { taskId, progress: value } = event.data;
        if (holds(taskId)) setProgress(taskId, value);
        break;
      }
      default:
        break;
    }
  }

  if (!tasks && !progress && !appended) return state;
  let logs = state.logs;
  if (appended) {
    logs = { ...state.logs };
    for (const [id, added] of appended) {
      const before = logs[id] ?? [];
      if (added.length >= MAX_LOG_LINES) {
        logs[id] = added.slice(added.length - MAX_LOG_LINES);
      } else {
        const keep = Math.min(before.length, MAX_LOG_LINES - added.length);
        logs[id] = before.slice(before.length - keep).concat(added);
      }
    }
  }
  return { ...state, tasks: tasks ?? state.tasks, logs, ...(progress ? { progress } : {}) };
}

/** Applies one task event to the state; a pure function. */
export function applyTaskEvent(state: TaskState, event: TaskEvent): TaskState {
  return applyTaskEvents(state, [event]);
}

/** Adds snapshot records the store does not hold yet; never replaces one. */
export function mergeSnapshot(state: TaskState, snapshot: readonly TaskEnvelope[]): TaskState {
  let tasks: Record<string, TaskEnvelope> | null = null;
  for (const record of snapshot) {
    if (state.tasks[record.id] || tasks?.[record.id]) continue;
    tasks ??= { ...state.tasks };
    tasks[record.id] = record;
  }
  return tasks ? { ...state, tasks } : state;
}

/** Removes the ids the core deleted from every map. */
export function dropTasks(state: TaskState, ids: readonly string[]): TaskState {
  if (ids.length === 0) return state;
  const tasks = { ...state.tasks };
  const logs = { ...state.logs };
  const progress = state.progress ? { ...state.progress } : undefined;
  for (const id of ids) {
    delete tasks[id];
    delete logs[id];
    if (progress) delete progress[id];
  }
  return progress ? { tasks, logs, progress } : { tasks, logs };
}

/**
 * Runs `flush` once, at the next animation frame or after
 * `FLUSH_FALLBACK_MS`, whichever comes first (no frames run in a hidden
 * window).
 */
export function scheduleOnFrame(flush: () => void): void {
  atNextFrame(() => flush(), FLUSH_FALLBACK_MS);
}

interface TaskActions {
  init(): Promise<void>;
  cancel(taskId: string): void;
  promote(taskId: string): void;
  remove(taskIds: string[]): Promise<string[]>;
  /** Applies the events received so far and not yet applied. */
  flush(): void;
}

export type TaskStore = TaskState & TaskActions;

interface TaskStoreDeps {
  commands: typeof commands;
  listen: typeof listen;
  /** When buffered events are applied; `scheduleOnFrame` unless a test says otherwise. */
  schedule?: (flush: () => void) => void;
}

export function createTaskStore(deps: TaskStoreDeps = { commands, listen }) {
  let initialised = false;
  // Events wait here until the next frame: each reaches the listener on its
  // own and in order, and the page applies all of them in one update.
  let buffer: TaskEvent[] = [];
  let scheduled = false;
  const schedule = deps.schedule ?? scheduleOnFrame;
  const store = createStore<TaskStore>()((set) => {
    const flush = () => {
      scheduled = false;
      if (buffer.length === 0) return;
      const events = buffer;
      buffer = [];
      set((s) => applyTaskEvents(s, events));
    };
    return {
      tasks: {},
      logs: {},
      progress: {},
      async init() {
        if (initialised) return;
        initialised = true;
        let unlisten: Unlisten | null = null;
        try {
          unlisten = await deps.listen<TaskEvent>("task-event", (event) => {
            buffer.push(event);
            if (!scheduled) {
              scheduled = true;
              schedule(flush);
            }
          });
          const snapshot = await deps.commands.tasksSnapshot();
          // Events that came before the snapshot's answer are newer than it.
          flush();
          set((s) => mergeSnapshot(s, Array.isArray(snapshot) ? snapshot : []));
        } catch (error) {
          unlisten?.();
          initialised = false;
          console.warn("tasks store init failed:", error);
        }
      },
      cancel(taskId) {
        deps.commands.taskCancel(taskId).catch(() => {});
      },
      promote(taskId) {
        deps.commands.taskPromote(taskId).catch(() => {});
      },
      async remove(taskIds) {
        const deleted = await deps.commands.taskDelete(taskIds);
        const ids = Array.isArray(deleted) ? deleted : [];
        flush();
        set((s) => dropTasks(s, ids));
        return ids;
      },
      flush,
    };
  });
  return store;
}

export const taskStore = createTaskStore();

export function useTaskStore<T>(selector: (s: TaskStore) => T): T {
  return useStore(taskStore, selector);
}

const activeCounts = new WeakMap<Record<string, TaskEnvelope>, number>();

/** The number of active tasks; remembered per record map, which changes only with records. */
export function countActive(tasks: Record<string, TaskEnvelope>): number {
  const known = activeCounts.get(tasks);
  if (known !== undefined) return known;
  let n = 0;
  for (const t of Object.values(tasks)) if (isActive(t.status)) n++;
  activeCounts.set(tasks, n);
  return n;
}
