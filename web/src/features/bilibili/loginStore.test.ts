import { describe, expect, it, vi } from "vitest";
import { createBilibiliLogin } from "./loginStore";

function setup() {
  const handlers = new Map<string, (p: unknown) => void>();
  let failJobState = false;
  const listen = vi.fn(async (event: string, h: (p: unknown) => void) => {
    if (event === "job-state" && failJobState) throw "no events";
    handlers.set(event, h);
    return () => handlers.delete(event);
  });
  const commands = {
    bilibiliLoginStart: vi.fn(),
    bilibiliLoginStatus: vi.fn(async () => false),
    bilibiliLogout: vi.fn(async () => null),
  };
  const notify = vi.fn();
  const login = createBilibiliLogin({ commands, listen, notify } as never);
  return { login, handlers, listen, commands, notify, failJobStateOnce: () => (failJobState = true), heal: () => (failJobState = false) };
}

describe("Bilibili sign-in", () => {
  it("keeps events that arrive before the start command answers", async () => {
    const { login, handlers, commands, notify } = setup();
    await login.init();
    commands.bilibiliLoginStart.mockImplementation(async () => {
      handlers.get("bbdown-login-qr")!({ jobId: "j1", dataUrl: "data:image/png;base64,AA" });
      handlers.get("bbdown-login-qr")!({ jobId: "other", dataUrl: "data:image/png;base64,BB" });
      return { jobId: "j1" };
    });
    await login.start();
    expect(login.store.getState()).toMatchObject({ phase: "running", jobId: "j1", qrDataUrl: "data:image/png;base64,AA" });
    handlers.get("job-state")!({ jobId: "j1", tool: "bbdown", state: "completed", exitCode: 0, message: "Signed in" });
    expect(login.store.getState()).toMatchObject({ phase: "idle", loggedIn: true, qrDataUrl: null });
    expect(notify).toHaveBeenCalledWith({ color: "green", message: "Signed in" });
  });

  it("finishes at once with a final state that came early, and refreshes after a failure", async () => {
    const { login, handlers, commands } = setup();
    commands.bilibiliLoginStart.mockImplementation(async () => {
      handlers.get("job-state")!({ jobId: "j2", tool: "bbdown", state: "failed", exitCode: 1, message: "expired" });
      return { jobId: "j2" };
    });
    await login.start();
    expect(login.store.getState().phase).toBe("idle");
    expect(commands.bilibiliLoginStatus).toHaveBeenCalled();
  });

  it("tells a failure as an error notice whether or not a code was shown", async () => {
    const failed = (jobId: string) => ({ jobId, tool: "bbdown", state: "failed", exitCode: null, message: `no login ${jobId}` });
    const cases = [
      { name: "early, no code", early: true, qr: false },
      { name: "early, after a code", early: true, qr: true },
      { name: "late, no code", early: false, qr: false },
      { name: "late, after a code", early: false, qr: true },
    ];
    for (const [i, c] of cases.entries()) {
      const { login, handlers, commands, notify } = setup();
      const jobId = `j${i}`;
      commands.bilibiliLoginStart.mockImplementation(async () => {
        if (c.qr) handlers.get("bbdown-login-qr")!({ jobId, dataUrl: "data:image/png;base64,AA" });
        if (c.early) handlers.get("job-state")!(failed(jobId));
        return { jobId };
      });
      await login.start();
      if (!c.early) handlers.get("job-state")!(failed(jobId));
      expect(notify, c.name).toHaveBeenCalledWith({ color: "red", message: `no login ${jobId}` });
      expect(login.store.getState().phase, c.name).toBe("idle");
    }
  });

  it("forgets a failed init so the next call subscribes again", async () => {
    const { login, listen, handlers, failJobStateOnce, heal } = setup();
    failJobStateOnce();
    await expect(login.init()).rejects.toBe("no events");
    expect(handlers.has("bbdown-login-qr")).toBe(false);
    heal();
    await login.init();
    expect(listen).toHaveBeenCalledTimes(4);
    expect(handlers.has("job-state")).toBe(true);
  });

  it("goes back to idle and passes the error on when the start fails", async () => {
    const { login, commands } = setup();
    commands.bilibiliLoginStart.mockRejectedValue("BBDown not found");
    await expect(login.start()).rejects.toBe("BBDown not found");
    expect(login.store.getState()).toMatchObject({ phase: "idle", jobId: null });
  });
});
