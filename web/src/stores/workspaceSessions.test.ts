import { describe, expect, it } from "vitest";
import { createWorkspaceSessions } from "./workspaceSessions";
import type { TaskEnvelope } from "@/services/types";

const seed = { task: { id: "t" } as TaskEnvelope, purpose: "rerun" as const };

describe("workspace sessions", () => {
  it("follows the life of a page: visit, submit, leave, come back fresh", () => {
    const s = createWorkspaceSessions();
    const get = () => s.getState().sessions.network;
    s.getState().visit("network");
    expect(get()).toEqual({ status: "retained", generation: 0, seed: null });
    s.getState().markReleasable("network", 1); // a stale generation changes nothing
    expect(get().status).toBe("retained");
    s.getState().markReleasable("network", 0);
    expect(get().status).toBe("releasable");
    s.getState().markRetained("network", 0);
    expect(get().status).toBe("retained");
    s.getState().evictIfReleasable("network"); // retained pages stay
    expect(get().status).toBe("retained");
    s.getState().markReleasable("network", 0);
    s.getState().evictIfReleasable("network");
    expect(get()).toEqual({ status: "unmounted", generation: 1, seed: null });
  });

  it("a delivery rebuilds the page, and waits for the visit when it was never built", () => {
    const s = createWorkspaceSessions();
    s.getState().deliver("aria2", seed);
    expect(s.getState().sessions.aria2).toEqual({ status: "unmounted", generation: 1, seed });
    s.getState().visit("media");
    s.getState().deliver("media", seed);
    expect(s.getState().sessions.media).toEqual({ status: "retained", generation: 1, seed });
  });
});
