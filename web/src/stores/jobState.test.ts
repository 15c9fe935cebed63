import { describe, expect, it, vi } from "vitest";
import { EarlyJobEvents, jobEventsInit } from "./jobState";

function setup(failing: string | null = null) {
  const handlers = new Map<string, (p: unknown) => void>();
  let fail = failing;
  const listen = vi.fn(async (event: string, h: (p: unknown) => void) => {
    if (event === fail) throw `cannot listen to ${event}`;
    handlers.set(event, h);
    return () => handlers.delete(event);
  });
  const onEvent = vi.fn();
  const onFinal = vi.fn();
  const init = jobEventsInit(listen as never, { event: "own-event", onEvent, tool: "musicdl", onFinal });
  return { init, listen, handlers, onEvent, onFinal, heal: () => (fail = null) };
}

describe("job-state subscription of a store", () => {
  it("subscribes its own event before job-state, once for all callers", async () => {
    const { init, listen } = setup();
    await Promise.all([init(), init()]);
    await init();
    expect(listen.mock.calls.map((c) => c[0])).toEqual(["own-event", "job-state"]);
  });

  it("passes on only final states of its own tool", async () => {
    const { init, handlers, onFinal, onEvent } = setup();
    await init();
    const job = handlers.get("job-state")!;
    job({ jobId: "a", tool: "musicdl", state: "running", exitCode: null, message: "" });
    job({ jobId: "b", tool: "bbdown", state: "completed", exitCode: 0, message: "" });
    job(null);
    job({ jobId: "c", tool: "musicdl", state: "canceled", exitCode: null, message: "" });
    expect(onFinal.mock.calls.map((c) => c[0].jobId)).toEqual(["c"]);
    handlers.get("own-event")!({ x: 1 });
    expect(onEvent).toHaveBeenCalledWith({ x: 1 });
  });

  it("undoes its own subscription when job-state fails, and tries again on the next call", async () => {
    const { init, handlers, heal, listen } = setup("job-state");
    await expect(init()).rejects.toBe("cannot listen to job-state");
    expect(handlers.size).toBe(0);
    heal();
    await init();
    expect(listen).toHaveBeenCalledTimes(4);
    expect([...handlers.keys()]).toEqual(["own-event", "job-state"]);
  });
});

describe("early job events", () => {
  it("merges what arrives for one job and keeps jobs apart", () => {
    const early = new EarlyJobEvents<{ qr?: string; final?: string }>();
    early.note("j1", { qr: "first" });
    early.note("j2", { final: "other" });
    early.note("j1", { final: "done" });
    early.note("j1", { qr: "second" });
    expect(early.get("j1")).toEqual({ qr: "second", final: "done" });
    expect(early.get("j2")).toEqual({ final: "other" });
  });
});
