import type { listen as hostListen, Unlisten } from "@/lib/host";
import type { JobState, ToolName } from "@/services/types";

// The background jobs of the page's stores (the Bilibili sign-in, the music
// search) report through two events: one of their own (the QR code, a search
// result) and the shared "job-state". A store follows only its own tool's jobs
// and only their final states; events for a job whose id the start command has
// not answered yet are kept until it has.

export interface JobEvents<E> {
  /** The store's own event, subscribed first. */
  event: string;
  onEvent: (payload: E) => void;
  /** Only "job-state" payloads of this tool that are no longer running reach `onFinal`. */
  tool: ToolName;
  onFinal: (state: JobState) => void;
}

/**
 * Subscribes the store's own event and then "job-state", once for the page:
 * later calls share the first one. When a subscription fails, the one already
 * made is undone and the next call tries again.
 */
export function jobEventsInit<E>(listen: typeof hostListen, spec: JobEvents<E>): () => Promise<void> {
  let initPromise: Promise<void> | null = null;
  const onJobState = (payload: JobState) => {
    if (!payload || payload.tool !== spec.tool || payload.state === "running") return;
    spec.onFinal(payload);
  };
  return function init(): Promise<void> {
    if (initPromise) return initPromise;
    initPromise = (async () => {
      let first: Unlisten | null = null;
      try {
        first = await listen<E>(spec.event, spec.onEvent);
        await listen<JobState>("job-state", onJobState);
      } catch (error) {
        first?.();
        initPromise = null;
        throw error;
      }
    })();
    return initPromise;
  };
}

/** Events of jobs the store is about to learn the id of, merged per job id. */
export class EarlyJobEvents<T extends object> extends Map<string, T> {
  note(jobId: string, part: T): void {
    this.set(jobId, { ...this.get(jobId), ...part });
  }
}
