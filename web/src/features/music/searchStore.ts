import { createStore, useStore } from "zustand";
import { listen as defaultListen } from "@/lib/host";
import { t } from "@/i18n";
import { errorText } from "@/lib/host";
import { notify } from "@/lib/notify";
import { commands } from "./commands";
import type { JobState, RunResult } from "@/services/types";
import type { MusicdlSearchRequest } from "./types";
import { EarlyJobEvents, jobEventsInit } from "@/stores/jobState";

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

export function createMusicSearchStore(
  deps: {
    listen: typeof defaultListen;
    search?: (request: MusicdlSearchRequest) => Promise<RunResult>;
    cancel?: (jobId: string) => Promise<unknown>;
    release?: (sessionId: string) => Promise<unknown>;
    onCleanupFailed?: (message: string) => void;
  } = { listen: defaultListen },
) {
  const run = {
    search: deps.search ?? ((r: MusicdlSearchRequest) => commands.musicdlSearch(r)),
    cancel: deps.cancel ?? ((id: string) => commands.musicdlSearchCancel(id)),
    release: deps.release ?? ((id: string) => commands.musicdlSessionRelease(id)),
    cleanupFailed: deps.onCleanupFailed ?? ((message: string) => notify({ color: "red", message: t("music.sessionCleanupFailed", { message }) })),
  };
  const store = createStore<MusicSearchState>()(() => ({
    phase: "idle",
    jobId: null,
    response: null,
    queuedIndices: [],
    error: null,
  }));
  const early = new EarlyJobEvents<EarlyEntry>();
  let starting: Promise<void> | null = null;
  let canceling: Promise<void> | null = null;
  let releasing: Promise<void> | null = null;

  function shownSession(): string | null {
    const r = store.getState().response;
    return r ? sessionOf(r) : null;
  }

  // A search's end: a completed one with its result shows it; anything else
  // ends without results (and with the message of a failure).
  function settle(final: JobState, result: MusicSearchResult | null) {
    if (final.state === "completed" && result) {
      store.setState({ phase: "ready", jobId: null, response: result, error: null });
    } else {
      store.setState({
        phase: "idle",
        jobId: null,
        response: null,
        queuedIndices: [],
        error: final.state === "failed" ? final.message : null,
      });
    }
  }

  function onResult(result: MusicSearchResult) {
    const id = result ? sessionOf(result) : null;
    if (!id) return;
    const s = store.getState();
    if (id === s.jobId && isRunning(s.phase)) {
      const entry = early.get(id);
      early.delete(id);
      if (entry?.final) settle(entry.final, result);
      else store.setState({ response: result, queuedIndices: [], error: null });
    } else if (s.phase === "starting") {
      early.note(id, { result });
    }
  }

  function onFinal(state: JobState) {
    const s = store.getState();
    if (state.jobId === s.jobId && isRunning(s.phase)) {
      const shown = s.response && sessionOf(s.response) === state.jobId ? s.response : null;
      if (state.state === "completed" && !shown) {
        early.note(state.jobId, { final: state });
        return;
      }
      early.delete(state.jobId);
      settle(state, shown);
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

  function start(request: MusicdlSearchRequest): Promise<void> {
    if (starting) return starting;
    const phase = store.getState().phase;
    if (phase !== "idle" && phase !== "ready") return Promise.reject(new Error(t("music.sessionBusy")));
    const previous = shownSession();
    store.setState({ phase: "starting", error: null });
    early.clear();
    starting = (async () => {
      try {
        await init();
        const answer = await run.search(request);
        const id = answer.jobId;
        const entry = early.get(id);
        early.clear();
        if (previous && previous !== id) {
          try {
            await run.release(previous);
          } catch (error) {
            run.cleanupFailed(errorText(error));
          }
        }
        if (entry?.final && entry.final.state !== "completed") return settle(entry.final, null);
        if (entry?.final && entry.result) return settle(entry.final, entry.result);
        if (entry?.final) early.note(id, { final: entry.final });
        store.setState({ phase: "searching", jobId: id, response: entry?.result ?? null, queuedIndices: [], error: null });
      } catch (error) {
        early.clear();
        const shown = store.getState().response;
        store.setState({ phase: shown ? "ready" : "idle", jobId: null, error: errorText(error) });
        throw error;
      } finally {
        starting = null;
      }
    })();
    return starting;
  }

  function cancel(): Promise<void> {
    if (canceling) return canceling;
    const { jobId, phase } = store.getState();
    if (!jobId || (phase !== "searching" && phase !== "canceling")) return Promise.resolve();
    store.setState({ phase: "canceling", error: null });
    canceling = (async () => {
      try {
        await run.cancel(jobId);
      } catch (error) {
        if (store.getState().jobId === jobId) store.setState({ phase: "searching", error: errorText(error) });
        throw error;
      } finally {
        canceling = null;
      }
    })();
    return canceling;
  }

  function release(): Promise<void> {
    if (releasing) return releasing;
    const session = shownSession();
    if (store.getState().phase !== "ready" || !session) return Promise.resolve();
    store.setState({ phase: "releasing" });
    releasing = (async () => {
      try {
        await run.release(session);
        if (shownSession() === session) store.setState({ phase: "idle", response: null, queuedIndices: [], error: null });
      } catch (error) {
        if (shownSession() === session) store.setState({ phase: "ready", error: errorText(error) });
        throw error;
      } finally {
        releasing = null;
      }
    })();
    return releasing;
  }

  function markQueued(sessionId: string, indices: number[]): boolean {
    if (shownSession() !== sessionId) return false;
    const merged = new Set([...store.getState().queuedIndices, ...indices]);
    store.setState({ queuedIndices: [...merged].sort((a, b) => a - b) });
    return true;
  }

  return { store, init, early, start, cancel, release, markQueued };
}

/** Phases in which a search counts as running. */
export function isRunning(phase: MusicSearchPhase): boolean {
  return phase === "starting" || phase === "searching" || phase === "canceling";
}

export const musicSearchStore = createMusicSearchStore();

export function useMusicSearchStore<T>(selector: (s: MusicSearchState) => T): T {
  return useStore(musicSearchStore.store, selector);
}
