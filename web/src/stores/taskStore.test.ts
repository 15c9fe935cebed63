import { describe, expect, it, vi } from "vitest";
import { applyTaskEvent, createTaskStore, mergeSnapshot, MAX_LOG_LINES, type TaskState } from "./taskStore";
import type { TaskEnvelope, TaskEvent } from "@/services/types";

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

describe("taskStore", () => {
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
