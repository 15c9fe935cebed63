import { afterEach, describe, expect, it, vi } from "vitest";
import {
  applyTaskEvent,
  applyTaskEvents,
  createTaskStore,
  FLUSH_FALLBACK_MS,
  latestProgress,
  mergeSnapshot,
  MAX_LOG_LINES,
  scheduleOnFrame,
  type TaskState,
} from "./taskStore";
import type { LogLine, TaskEnvelope, TaskEvent, TaskProgress } from "@/services/types";

function task(id: string, extra: Partial<TaskEnvelope> = {}): TaskEnvelope {
  return {
    id,
    feature: "network",
    pool: "download",
    title: `task ${id}`,
    status: "running",
    createdAt: "2026-12-15T10:00:00Z",
    startedAt: null,
    tool: "yt-dlp",
    argvRedacted: [],
    workingDir: null,
    outputPaths: [],
    logPath: null,
    intent: { type: "form", data: {} },
    ...extra,
  };
}

const empty: TaskState = { tasks: {}, logs: {} };
const apply = (state: TaskState, ...events: TaskEvent[]) => events.reduce(applyTaskEvent, state);
const log = (taskId: string, seq: number): TaskEvent => ({ type: "log", data: { taskId, stream: "stdout", line: `line ${seq}`, seq } });

describe("applyTaskEvent", () => {
  it("drops lines and progress of a task the store does not hold", () => {
    const s = apply(empty, log("a", 1), { type: "progress", data: { taskId: "a", progress: { percent: 5, detail: null } } });
    expect(s).toEqual(empty);
  });

  it("keeps the last 200 lines of a task in arrival order", () => {
    let s = apply(empty, { type: "changed", data: task("a") });
    for (let i = 1; i <= MAX_LOG_LINES + 1; i++) s = applyTaskEvent(s, log("a", i));
    expect(s.logs.a).toHaveLength(200);
    expect(s.logs.a[0].seq).toBe(2);
    expect(s.logs.a[199]).toEqual({ stream: "stdout", line: "line 201", seq: 201 });
    // Order is arrival order, not seq order.
    s = applyTaskEvent(s, log("a", 1));
    expect(s.logs.a.at(-1)?.seq).toBe(1);
  });

  it.each([
    ["a changed event without progress keeps the earlier progress", undefined, { percent: 40, detail: "x" }],
    ["a changed event with progress replaces it", { percent: 90, detail: null }, { percent: 90, detail: null }],
  ])("%s", (_name, incoming, expected) => {
    const s = apply(
      empty,
      { type: "changed", data: task("a") },
      { type: "progress", data: { taskId: "a", progress: { percent: 40, detail: "x" } } },
      { type: "changed", data: task("a", { status: "success", ...(incoming ? { progress: incoming } : {}) }) },
    );
    expect(s.tasks.a.status).toBe("success");
    expect(s.tasks.a.progress).toEqual(expected);
  });
});

// The rules applied one event at a time, with progress inside the records:
// what the batched, split-apart store must be equivalent to.
function reference(events: TaskEvent[]) {
  const tasks: Record<string, TaskEnvelope> = {};
  const logs: Record<string, LogLine[]> = {};
  for (const e of events) {
    if (e.type === "changed") {
      const prev = tasks[e.data.id];
      tasks[e.data.id] = e.data.progress === undefined && prev?.progress !== undefined ? { ...e.data, progress: prev.progress } : e.data;
    } else if (e.type === "log") {
      if (!tasks[e.data.taskId]) continue;
      logs[e.data.taskId] = [...(logs[e.data.taskId] ?? []), { stream: e.data.stream, line: e.data.line, seq: e.data.seq }].slice(-MAX_LOG_LINES);
    } else if (tasks[e.data.taskId]) {
      tasks[e.data.taskId] = { ...tasks[e.data.taskId], progress: e.data.progress };
    }
  }
  return { tasks, logs };
}

// A state as the page sees it: each record with its latest progress.
const view = (s: TaskState) => ({
  tasks: Object.fromEntries(
    Object.keys(s.tasks).map((id) => {
      const p = latestProgress(s, id);
      return [id, p === undefined ? s.tasks[id] : { ...s.tasks[id], progress: p }];
    }),
  ),
  logs: s.logs,
});

// A deterministic mix of every kind of event over three tasks, lines and
// progress of a task arriving before its record among them.
function chattyEvents(count: number, seed: number): TaskEvent[] {
  let x = seed;
  const next = () => ((x = (x * 1103515245 + 12345) % 2147483648) / 2147483648);
  const events: TaskEvent[] = [];
  for (let i = 0; i < count; i++) {
    const id = ["a", "b", "c"][Math.floor(next() * 3)];
    const r = next();
    const progress: TaskProgress = { percent: Math.floor(next() * 100), detail: null };
    if (r < 0.05) events.push({ type: "changed", data: task(id, next() < 0.5 ? { progress } : {}) });
    else if (r < 0.55) events.push(log(id, i));
    else events.push({ type: "progress", data: { taskId: id, progress } });
  }
  return events;
}

describe("applyTaskEvents", () => {
  it.each([
    [1, 300],
    [7, 1500],
    [42, 5000],
  ])("applied in batches gives what one at a time gives (seed %i, %i events)", (seed, count) => {
    const events = chattyEvents(count, seed);
    const expected = reference(events);
    for (const size of [1, 3, 64, count]) {
      let s: TaskState = empty;
      for (let i = 0; i < events.length; i += size) s = applyTaskEvents(s, events.slice(i, i + size));
      expect(view(s)).toEqual(expected);
    }
  });

  it("keeps the record map as it was for progress and lines, so nothing derived from it runs again", () => {
    const s = apply(empty, { type: "changed", data: task("a") });
    const next = applyTaskEvents(s, [
      { type: "progress", data: { taskId: "a", progress: { percent: 10, detail: null } } },
      log("a", 1),
      { type: "progress", data: { taskId: "a", progress: { percent: 11, detail: "fast" } } },
    ]);
    expect(next.tasks).toBe(s.tasks);
    expect(latestProgress(next, "a")).toEqual({ percent: 11, detail: "fast" });
    expect(next.logs.a).toHaveLength(1);
    // Nothing known: the very same state.
    expect(applyTaskEvents(next, [log("zz", 1)])).toBe(next);
  });

  it("appends a burst of more than 200 lines keeping the last 200 in order", () => {
    let s = apply(empty, { type: "changed", data: task("a") }, log("a", 0));
    s = applyTaskEvents(s, Array.from({ length: 450 }, (_, i) => log("a", i + 1)));
    expect(s.logs.a.map((l) => l.seq)).toEqual(Array.from({ length: 200 }, (_, i) => 251 + i));
    s = applyTaskEvents(s, [log("a", 451), log("a", 452)]);
    expect(s.logs.a[0].seq).toBe(253);
    expect(s.logs.a.at(-1)?.seq).toBe(452);
  });
});

describe("mergeSnapshot", () => {
  it("never rolls back a record an event already delivered", () => {
    const s = apply(empty, { type: "changed", data: task("a", { status: "success" }) });
    const merged = mergeSnapshot(s, [task("a", { status: "running" }), task("b")]);
    expect(merged.tasks.a.status).toBe("success");
    expect(Object.keys(merged.tasks).sort()).toEqual(["a", "b"]);
  });
});

function fakeHost() {
  const handlers: ((p: unknown) => void)[] = [];
  const unlisten = vi.fn();
  const listen = vi.fn(async (_event: string, h: (p: unknown) => void) => {
    handlers.push(h);
    return unlisten;
  });
  const commands = {
    tasksSnapshot: vi.fn(async (): Promise<TaskEnvelope[]> => []),
    taskCancel: vi.fn(async () => null),
    taskPromote: vi.fn(async () => null),
    taskDelete: vi.fn(async (ids: string[]) => ids),
  };
  return { handlers, unlisten, listen, commands, emit: (e: TaskEvent) => handlers.forEach((h) => h(e)) };
}

type Deps = Parameters<typeof createTaskStore>[0];

describe("scheduleOnFrame", () => {
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it("runs once at the next frame, or on the timer when no frame comes", () => {
    vi.useFakeTimers();
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal("requestAnimationFrame", (cb: FrameRequestCallback) => frames.push(cb));
    vi.stubGlobal("cancelAnimationFrame", () => {});
    const atFrame = vi.fn();
    scheduleOnFrame(atFrame);
    frames.shift()?.(0);
    vi.advanceTimersByTime(FLUSH_FALLBACK_MS * 2);
    expect(atFrame).toHaveBeenCalledTimes(1);

    // A hidden window: frames never run.
    const hidden = vi.fn();
    scheduleOnFrame(hidden);
    vi.advanceTimersByTime(FLUSH_FALLBACK_MS - 1);
    expect(hidden).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(hidden).toHaveBeenCalledTimes(1);
    frames.forEach((f) => f(0));
    expect(hidden).toHaveBeenCalledTimes(1);
  });
});

describe("taskStore", () => {
  it("applies the events of one frame in one update, each event received on its own", async () => {
    const host = fakeHost();
    host.commands.tasksSnapshot.mockResolvedValue([task("a")]);
    const flushes: (() => void)[] = [];
    const store = createTaskStore({ ...host, schedule: (f: () => void) => flushes.push(f) } as unknown as Deps);
    await store.getState().init();
    const updates = vi.fn();
    store.subscribe(updates);
    for (let i = 1; i <= 500; i++) {
      host.emit(log("a", i));
      host.emit({ type: "progress", data: { taskId: "a", progress: { percent: i / 5, detail: null } } });
    }
    expect(flushes).toHaveLength(1);
    expect(store.getState().logs.a).toBeUndefined();
    flushes.shift()!();
    expect(updates).toHaveBeenCalledTimes(1);
    expect(store.getState().logs.a.map((l) => l.seq)).toEqual(Array.from({ length: 200 }, (_, i) => 301 + i));
    expect(latestProgress(store.getState(), "a")?.percent).toBe(100);
    // The next event asks for the next frame.
    host.emit(log("a", 501));
    expect(flushes).toHaveLength(1);
  });

  it("applies what is buffered before the snapshot is merged and before deleted tasks are dropped", async () => {
    const host = fakeHost();
    const flushes: (() => void)[] = [];
    host.commands.tasksSnapshot.mockImplementation(async () => {
      host.emit({ type: "changed", data: task("a", { status: "success" }) });
      host.emit(log("a", 1));
      return [task("a", { status: "running" }), task("b", { status: "failed" })];
    });
    const store = createTaskStore({ ...host, schedule: (f: () => void) => flushes.push(f) } as unknown as Deps);
    await store.getState().init();
    expect(store.getState().tasks.a.status).toBe("success");
    expect(store.getState().logs.a).toHaveLength(1);

    host.emit(log("b", 1));
    host.emit({ type: "progress", data: { taskId: "b", progress: { percent: 3, detail: null } } });
    host.commands.taskDelete.mockResolvedValueOnce(["b"]);
    await store.getState().remove(["b"]);
    expect(store.getState().logs.b).toBeUndefined();
    expect(latestProgress(store.getState(), "b")).toBeUndefined();
    // The frame that comes later finds nothing left to apply.
    const before = store.getState();
    flushes.forEach((f) => f());
    expect(store.getState()).toBe(before);
  });

  it("subscribes before the snapshot and keeps an event that arrives in between", async () => {
    const host = fakeHost();
    host.commands.tasksSnapshot.mockImplementation(async () => {
      host.emit({ type: "changed", data: task("a", { status: "canceled" }) });
      return [task("a", { status: "running" })];
    });
    const store = createTaskStore(host as unknown as Deps);
    await store.getState().init();
    expect(host.listen).toHaveBeenCalledWith("task-event", expect.any(Function));
    expect(store.getState().tasks.a.status).toBe("canceled");
  });

  it("runs once, and again after a failed run", async () => {
    const host = fakeHost();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    host.commands.tasksSnapshot.mockRejectedValueOnce("store unavailable");
    const store = createTaskStore(host as unknown as Deps);
    await store.getState().init();
    expect(host.unlisten).toHaveBeenCalledTimes(1);
    expect(warn).toHaveBeenCalledWith("tasks store init failed:", "store unavailable");
    await store.getState().init();
    await store.getState().init();
    expect(host.listen).toHaveBeenCalledTimes(2);
    expect(host.commands.tasksSnapshot).toHaveBeenCalledTimes(2);
    warn.mockRestore();
  });

  it("removes only the ids the core deleted, and leaves the state alone on failure", async () => {
    const host = fakeHost();
    host.commands.tasksSnapshot.mockResolvedValue([task("a", { status: "success" }), task("b", { status: "running" })]);
    const store = createTaskStore(host as unknown as Deps);
    await store.getState().init();
    host.emit(log("a", 1));
    host.commands.taskDelete.mockResolvedValueOnce(["a"]);
    await expect(store.getState().remove(["a", "b"])).resolves.toEqual(["a"]);
    expect(Object.keys(store.getState().tasks)).toEqual(["b"]);
    expect(store.getState().logs.a).toBeUndefined();

    host.commands.taskDelete.mockRejectedValueOnce("hub stopped");
    const before = store.getState().tasks;
    await expect(store.getState().remove(["b"])).rejects.toBe("hub stopped");
    expect(store.getState().tasks).toBe(before);
  });

  it("cancel and promote swallow failures", async () => {
    const host = fakeHost();
    host.commands.taskCancel.mockRejectedValue("nope");
    host.commands.taskPromote.mockRejectedValue("nope");
    const store = createTaskStore(host as unknown as Deps);
    store.getState().cancel("a");
    store.getState().promote("a");
    await Promise.resolve();
    expect(host.commands.taskCancel).toHaveBeenCalledWith("a");
    expect(host.commands.taskPromote).toHaveBeenCalledWith("a");
  });
});
