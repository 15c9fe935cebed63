import { createStore, useStore } from "zustand";
import { commands as defaultCommands } from "./commands";
import { listen as defaultListen, errorText } from "@/lib/host";
import { notify as defaultNotify, type NotifyOptions } from "@/lib/notify";
import type { JobState } from "@/services/types";
import type { BbdownLoginQr } from "./types";
import { EarlyJobEvents, jobEventsInit } from "@/stores/jobState";

export type LoginPhase = "idle" | "starting" | "running";

export interface BilibiliLoginState {
  phase: LoginPhase;
  loggedIn: boolean;
  jobId: string | null;
  qrDataUrl: string | null;
}

interface EarlyEntry {
  qr?: string;
  final?: JobState;
}

export function createBilibiliLogin(
  deps: { commands: typeof defaultCommands; listen: typeof defaultListen; notify: (o: NotifyOptions) => unknown } = {
    commands: defaultCommands,
    listen: defaultListen,
    notify: defaultNotify,
  },
) {
  const store = createStore<BilibiliLoginState>()(() => ({
    phase: "idle",
    loggedIn: false,
    jobId: null,
    qrDataUrl: null,
  }));
  let startPromise: Promise<void> | null = null;
  const early = new EarlyJobEvents<EarlyEntry>();

  function finish(state: JobState) {
    store.setState({ phase: "idle", jobId: null, qrDataUrl: null });
    if (state.state === "completed") store.setState({ loggedIn: true });
    else void refresh();
  }

  // A failure is always told, also before any code was shown (offline, a
  // silent service); a success only follows a shown code.
  function noticeFor(state: JobState, qrShown: boolean) {
    if (!qrShown && state.state !== "failed") return;
    deps.notify({ color: state.state === "completed" ? "green" : "red", message: state.message });
  }

  function onQr(payload: BbdownLoginQr) {
    const s = store.getState();
    if (!payload) return;
    if (s.jobId !== null && payload.jobId === s.jobId) store.setState({ qrDataUrl: payload.dataUrl });
    else if (s.phase === "starting") early.note(payload.jobId, { qr: payload.dataUrl });
  }

  function onFinal(payload: JobState) {
    const s = store.getState();
    if (s.jobId !== null && payload.jobId === s.jobId) {
      noticeFor(payload, s.qrDataUrl !== null);
      finish(payload);
    } else if (s.phase === "starting") {
      early.note(payload.jobId, { final: payload });
    }
  }

  const init = jobEventsInit<BbdownLoginQr>(deps.listen, { event: "bbdown-login-qr", onEvent: onQr, tool: "bbdown", onFinal });

  async function refresh(): Promise<void> {
    try {
      const loggedIn = await deps.commands.bilibiliLoginStatus();
      store.setState({ loggedIn: loggedIn === true });
    } catch {
      store.setState({ loggedIn: false });
    }
  }

  function start(): Promise<void> {
    if (startPromise) return startPromise;
    if (store.getState().phase !== "idle") return Promise.resolve();
    store.setState({ phase: "starting", jobId: null, qrDataUrl: null });
    early.clear();
    startPromise = (async () => {
      try {
        await init();
        const { jobId } = await deps.commands.bilibiliLoginStart();
        const entry = early.get(jobId);
        early.clear();
        if (entry?.final) {
          noticeFor(entry.final, entry.qr !== undefined);
          finish(entry.final);
          return;
        }
        store.setState({ phase: "running", jobId, qrDataUrl: entry?.qr ?? null });
      } catch (error) {
        early.clear();
        store.setState({ phase: "idle", jobId: null, qrDataUrl: null });
        throw errorText(error);
      } finally {
        startPromise = null;
      }
    })();
    return startPromise;
  }

  async function logout(): Promise<void> {
    await deps.commands.bilibiliLogout();
    store.setState({ loggedIn: false });
  }

  function dismissQr() {
    store.setState({ phase: "idle", jobId: null, qrDataUrl: null });
  }

  return { store, init, start, refresh, logout, dismissQr };
}

export const bilibiliLogin = createBilibiliLogin();

export function useBilibiliLogin<T>(selector: (s: BilibiliLoginState) => T): T {
  return useStore(bilibiliLogin.store, selector);
}
