import { createStore, useStore } from "zustand";
import type { TaskEnvelope } from "@/services/types";

/** A tool page's workspace: the id of the feature that declares it. */
export type WorkspaceId = string;

export type WorkspaceStatus = "unmounted" | "retained" | "releasable";

export interface WorkspaceSeed {
  task: TaskEnvelope;
  purpose: "rerun" | "reuse";
}

export interface WorkspaceSession {
  status: WorkspaceStatus;
  generation: number;
  seed: WorkspaceSeed | null;
}

type Sessions = Record<WorkspaceId, WorkspaceSession>;

/** A workspace the store has not met yet: never built. */
export const UNMOUNTED: WorkspaceSession = { status: "unmounted", generation: 0, seed: null };

export interface WorkspaceSessionsState {
  sessions: Sessions;
  visit(id: WorkspaceId): void;
  deliver(id: WorkspaceId, seed: WorkspaceSeed): void;
  markRetained(id: WorkspaceId, generation: number): void;
  markReleasable(id: WorkspaceId, generation: number): void;
  evictIfReleasable(id: WorkspaceId): void;
}

export function createWorkspaceSessions() {
  return createStore<WorkspaceSessionsState>()((set, get) => {
    const update = (id: WorkspaceId, next: WorkspaceSession | null) => {
      if (!next) return;
      set({ sessions: { ...get().sessions, [id]: next } });
    };
    return {
      sessions: {},
      visit(id) {
        const s = get().sessions[id] ?? UNMOUNTED;
        if (s.status !== "retained") update(id, { ...s, status: "retained" });
      },
      deliver(id, seed) {
        const s = get().sessions[id] ?? UNMOUNTED;
        update(id, { status: s.status === "unmounted" ? "unmounted" : "retained", generation: s.generation + 1, seed });
      },
      markRetained(id, generation) {
        const s = get().sessions[id] ?? UNMOUNTED;
        if (s.status === "releasable" && s.generation === generation) update(id, { ...s, status: "retained" });
      },
      markReleasable(id, generation) {
        const s = get().sessions[id] ?? UNMOUNTED;
        if (s.status === "retained" && s.generation === generation) update(id, { ...s, status: "releasable" });
      },
      evictIfReleasable(id) {
        const s = get().sessions[id] ?? UNMOUNTED;
        if (s.status === "releasable") update(id, { status: "unmounted", generation: s.generation + 1, seed: null });
      },
    };
  });
}

export const workspaceSessions = createWorkspaceSessions();

export function useWorkspaceSessions<T>(selector: (s: WorkspaceSessionsState) => T): T {
  return useStore(workspaceSessions, selector);
}
