import { createStore, useStore } from "zustand";
import type { TaskEnvelope } from "@/services/types";

export const WORKSPACE_IDS = ["bilibili", "network", "aria2", "music", "media"] as const;
export type WorkspaceId = (typeof WORKSPACE_IDS)[number];

export function isWorkspaceId(v: string): v is WorkspaceId {
  return (WORKSPACE_IDS as readonly string[]).includes(v);
}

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

export interface WorkspaceSessionsState {
  sessions: Sessions;
  visit(id: WorkspaceId): void;
  deliver(id: WorkspaceId, seed: WorkspaceSeed): void;
  markRetained(id: WorkspaceId, generation: number): void;
  markReleasable(id: WorkspaceId, generation: number): void;
  evictIfReleasable(id: WorkspaceId): void;
}

const initial = (): Sessions =>
  Object.fromEntries(WORKSPACE_IDS.map((id) => [id, { status: "unmounted", generation: 0, seed: null }])) as Sessions;

export function createWorkspaceSessions() {
  return createStore<WorkspaceSessionsState>()((set, get) => {
    const update = (id: WorkspaceId, next: WorkspaceSession | null) => {
      if (!next) return;
      set({ sessions: { ...get().sessions, [id]: next } });
    };
    return {
      sessions: initial(),
      visit(id) {
        const s = get().sessions[id];
        if (s.status !== "retained") update(id, { ...s, status: "retained" });
      },
      deliver(id, seed) {
        const s = get().sessions[id];
        update(id, { status: s.status === "unmounted" ? "unmounted" : "retained", generation: s.generation + 1, seed });
      },
      markRetained(id, generation) {
        const s = get().sessions[id];
        if (s.status === "releasable" && s.generation === generation) update(id, { ...s, status: "retained" });
      },
      markReleasable(id, generation) {
        const s = get().sessions[id];
        if (s.status === "retained" && s.generation === generation) update(id, { ...s, status: "releasable" });
      },
      evictIfReleasable(id) {
        const s = get().sessions[id];
        if (s.status === "releasable") update(id, { status: "unmounted", generation: s.generation + 1, seed: null });
      },
    };
  });
}

export const workspaceSessions = createWorkspaceSessions();

export function useWorkspaceSessions<T>(selector: (s: WorkspaceSessionsState) => T): T {
  return useStore(workspaceSessions, selector);
}
