import { createStore, useStore } from "zustand";
import { commands } from "@/services/commands";
import { listen, type Unlisten } from "@/lib/host";
import type { LogLine, TaskEnvelope, TaskEvent, TaskStatus } from "@/services/types";

export const MAX_LOG_LINES = 200;

export interface TaskState {
  tasks: Record<string, TaskEnvelope>;
  logs: Record<string, LogLine[]>;
}

export const ACTIVE_STATUSES: readonly TaskStatus[] = ["queued", "running", "canceling"];
export const TERMINAL_STATUSES: readonly TaskStatus[] = ["success", "failed", "canceled", "interrupted"];

export function isActive(status: TaskStatus): boolean {
  return ACTIVE_STATUSES.includes(status);
}

/** Applies one task event to the state; a pure function. */
export function applyTaskEvent(state: TaskState, event: TaskEvent): TaskState {
  switch (event.type) {
    case "changed": {
      const record = event.data;
      const prev = state.tasks[record.id];
      const next: TaskEnvelope =
        record.progress === undefined && prev?.progress !== undefined ? { ...record, progress: prev.progress } : record;
      return { ...state, tasks: { ...state.tasks, [record.id]: next } };
    }
    case "log": {
      const { taskId, stream, line, seq } = event.data;
      if (!state.tasks[taskId]) return state;
      const lines = [...(state.logs[taskId] ?? []), { stream, line, seq }];
      const kept = lines.length > MAX_LOG_LINES ? lines.slice(lines.length - MAX_LOG_LINES) : lines;
      return { ...state, logs: { ...state.logs, [taskId]: kept } };
    }
    case "progress": {
      const { taskId, progress } = event.data;
      const prev = state.tasks[taskId];
      if (!prev) return state;
      return { ...state, tasks: { ...state.tasks, [taskId]: { ...prev, progress } } };
    }
    default:
      return state;
  }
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

/** Removes the ids the core deleted from both maps. */
export function dropTasks(state: TaskState, ids: readonly string[]): TaskState {
  if (ids.length === 0) return state;
  const tasks = { ...state.tasks };
  const logs = { ...state.logs };
  for (const id of ids) {
    delete tasks[id];
    delete logs[id];
  }
  return { tasks, logs };
}

interface TaskActions {
  init(): Promise<void>;
  cancel(taskId: string): void;
  promote(taskId: string): void;
  remove(taskIds: string[]): Promise<string[]>;
}

export type TaskStore = TaskState & TaskActions;

export function createTaskStore(deps: { commands: typeof commands; listen: typeof listen } = { commands, listen }) {
  let initialised = false;
  const store = createStore<TaskStore>()((set) => ({
    tasks: {},
    logs: {},
    async init() {
      if (initialised) return;
      initialised = true;
      let unlisten: Unlisten | null = null;
      try {
        unlisten = await deps.listen<TaskEvent>("task-event", (event) => {
          set((s) => applyTaskEvent(s, event));
        });
        const snapshot = await deps.commands.tasksSnapshot();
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
      set((s) => dropTasks(s, ids));
      return ids;
    },
  }));
  return store;
}

export const taskStore = createTaskStore();

export function useTaskStore<T>(selector: (s: TaskStore) => T): T {
  return useStore(taskStore, selector);
}

export function countActive(tasks: Record<string, TaskEnvelope>): number {
  let n = 0;
  for (const t of Object.values(tasks)) if (isActive(t.status)) n++;
  return n;
}
