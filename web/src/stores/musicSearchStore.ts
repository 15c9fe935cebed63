import { createStore, useStore } from "zustand";
import { listen as defaultListen } from "@/lib/host";
import type { JobState } from "@/services/types";
import { EarlyJobEvents, jobEventsInit } from "./jobState";

// The music search session of the whole page. The root registers its event
// listeners at start-up; the music page drives the searches.

export type MusicSearchPhase = "idle" | "starting" | "searching" | "canceling" | "ready" | "releasing";

export interface MusicSearchResult {
  sessionId?: string;
  jobId?: string;
  [key: string]: unknown;
}

export interface MusicSearchState {
  phase: MusicSearchPhase;
  jobId: string | null;
  response: MusicSearchResult | null;
  queuedIndices: number[];
  error: string | null;
}

interface EarlyEntry {
  result?: MusicSearchResult;
  final?: JobState;
}

function sessionOf(result: MusicSearchResult): string | null {
  const id = result.sessionId ?? result.jobId;
  return typeof id === "string" ? id : null;
}

export function createMusicSearchStore(deps: { listen: typeof defaultListen } = { listen: defaultListen }) {
  const store = createStore<MusicSearchState>()(() => ({
    phase: "idle",
    jobId: null,
    response: null,
    queuedIndices: [],
    error: null,
  }));
  const early = new EarlyJobEvents<EarlyEntry>();

  function onResult(result: MusicSearchResult) {
    const id = result ? sessionOf(result) : null;
    if (!id) return;
    const s = store.getState();
    if (id === s.jobId) store.setState({ response: result });
    else if (s.phase === "starting") early.note(id, { result });
  }

  function onFinal(state: JobState) {
    const s = store.getState();
    if (state.jobId === s.jobId) {
      store.setState({
        phase: state.state === "completed" ? "ready" : s.response ? "ready" : "idle",
        error: state.state === "failed" ? state.message : null,
      });
    } else if (s.phase === "starting") {
      early.note(state.jobId, { final: state });
    }
  }

  const init = jobEventsInit<MusicSearchResult>(deps.listen, {
    event: "musicdl-search-result",
    onEvent: onResult,
    tool: "musicdl",
    onFinal,
  });

  return { store, init, early };
}

export const musicSearchStore = createMusicSearchStore();

export function useMusicSearchStore<T>(selector: (s: MusicSearchState) => T): T {
  return useStore(musicSearchStore.store, selector);
}
