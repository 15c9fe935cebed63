import { describe, expect, it, vi } from "vitest";
import { createAppData, type AppDataDeps } from "./appData";
import type { AppSettings, DependencyStatus, MirrorDependencyStatus, ToolName } from "@/services/types";
import { deferred } from "@/test/deferred";

const settings = (extra: Partial<AppSettings> = {}): AppSettings => ({
  defaultOutputDirectory: null,
  dependencyPreference: "managed",
  proxy: null,
  language: "auto",
  cookieFiles: [],
  ...extra,
});

const dep = (tool: ToolName, available: boolean, required = true): DependencyStatus =>
  ({ tool, label: tool.toUpperCase(), available, required }) as DependencyStatus;

function setup() {
  const handlers = new Map<string, (p: unknown) => void>();
  const calls: string[] = [];
  const commands = {
    appSettings: vi.fn(async () => settings()),
    dependencyStatus: vi.fn(async (): Promise<DependencyStatus[]> => []),
    dependencyMirrorStatus: vi.fn(async (): Promise<MirrorDependencyStatus[]> => []),
    saveAppSettings: vi.fn(),
    setLanguage: vi.fn(),
    setDependencyPreference: vi.fn(),
    dependencyInstallMirror: vi.fn(),
  };
  // Work waiting for the first paint; paint() runs what was not cancelled.
  const waiting = new Set<() => void>();
  const paint = () => {
    const work = [...waiting];
    waiting.clear();
    work.forEach((w) => w());
  };
  const deps = {
    commands,
    listen: vi.fn(async (event: string, h: (p: unknown) => void) => {
      handlers.set(event, h);
      return () => handlers.delete(event);
    }),
    notify: vi.fn(),
    applyLanguageChoice: vi.fn(),
    afterNextPaint: vi.fn((work: () => void) => {
      waiting.add(work);
      return () => waiting.delete(work);
    }),
  };
  const app = createAppData(deps as unknown as AppDataDeps);
  return { app, deps, commands, handlers, calls, paint };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe("application data", () => {
  it("loads the settings at start, the tool probes and the mirror check only after the first paint", async () => {
    const { app, commands, paint } = setup();
    const stop = app.start();
    await flush();
    expect(commands.appSettings).toHaveBeenCalledTimes(1);
    expect(commands.dependencyStatus).not.toHaveBeenCalled();
    expect(commands.dependencyMirrorStatus).not.toHaveBeenCalled();
    expect(app.store.getState()).toMatchObject({ loadingDependencies: true, loadingMirror: true });
    paint();
    await flush();
    expect(commands.dependencyStatus).toHaveBeenCalledTimes(1);
    expect(commands.dependencyMirrorStatus).toHaveBeenCalledTimes(1);
    expect(app.store.getState()).toMatchObject({ loadingDependencies: false, loadingMirror: false });
    stop();

    // Ended before its first paint (a page that goes at once): no probe runs.
    const early = setup();
    early.app.start()();
    early.paint();
    await flush();
    expect(early.commands.dependencyStatus).not.toHaveBeenCalled();
    expect(early.commands.dependencyMirrorStatus).not.toHaveBeenCalled();
  });

  it("runs saves one at a time in call order, and goes on after a failure", async () => {
    const { app, commands } = setup();
    const first = deferred<AppSettings>();
    const order: string[] = [];
    commands.saveAppSettings.mockImplementation(() => {
      order.push("save_app_settings");
      return first.promise;
    });
    commands.setLanguage.mockImplementation(async () => {
      order.push("set_language");
      return settings({ language: "zh" });
    });
    const a = app.saveSettings({ defaultOutputDirectory: null, proxy: null, cookieFiles: [] });
    const b = app.saveLanguage("zh");
    await flush();
    expect(order).toEqual(["save_app_settings"]);
    first.reject("disk full");
    await expect(a).rejects.toBe("disk full");
    await expect(b).resolves.toMatchObject({ language: "zh" });
    expect(order).toEqual(["save_app_settings", "set_language"]);
    expect(app.store.getState().settings?.language).toBe("zh");
  });

  it("applies the language of the loaded settings and reports a failed load", async () => {
    const { app, deps, commands } = setup();
    commands.appSettings.mockResolvedValueOnce(settings({ language: "en" }));
    await app.refreshSettings();
    expect(deps.applyLanguageChoice).toHaveBeenCalledWith("en");
    commands.appSettings.mockRejectedValueOnce("unreadable");
    await app.refreshSettings();
    expect(deps.notify).toHaveBeenLastCalledWith({ color: "red", message: "unreadable" });
  });

  it("warns about missing required tools once, at the first non-empty answer", async () => {
    const { app, deps, commands } = setup();
    commands.dependencyStatus
      .mockResolvedValueOnce([])
      .mockResolvedValueOnce([dep("bbdown", false), dep("aria2", false, false), dep("deno", false)])
      .mockResolvedValueOnce([dep("bbdown", false)]);
    await app.refreshDependencies();
    expect(deps.notify).not.toHaveBeenCalled();
    await app.refreshDependencies();
    expect(deps.notify).toHaveBeenCalledTimes(1);
    expect(deps.notify.mock.calls[0][0]).toMatchObject({ color: "yellow", message: expect.stringContaining("BBDOWN, DENO") });
    await app.refreshDependencies();
    expect(deps.notify).toHaveBeenCalledTimes(1);
    expect(app.store.getState().loadingDependencies).toBe(false);
  });

  it("shares one pending mirror-status request and keeps the list on failure", async () => {
    const { app, commands } = setup();
    const pending = deferred<MirrorDependencyStatus[]>();
    commands.dependencyMirrorStatus.mockReturnValueOnce(pending.promise);
    const a = app.refreshMirrorDependencies();
    const b = app.refreshMirrorDependencies();
    expect(commands.dependencyMirrorStatus).toHaveBeenCalledTimes(1);
    pending.resolve([{ tool: "ffmpeg", updateAvailable: false } as MirrorDependencyStatus]);
    await Promise.all([a, b]);
    commands.dependencyMirrorStatus.mockRejectedValueOnce("offline");
    await app.refreshMirrorDependencies();
    expect(app.store.getState()).toMatchObject({ mirrorError: "offline", loadingMirror: false });
    expect(app.store.getState().mirrorDependencies).toHaveLength(1);
  });

  it("runs one mirror batch at a time, follows only its tools and refreshes once at its end", async () => {
    const { app, commands, handlers, deps } = setup();
    const stop = app.start();
    await flush();
    commands.dependencyStatus.mockClear();
    const answer = deferred<unknown>();
    commands.dependencyInstallMirror.mockReturnValue(answer.promise);
    const batch = app.installMirror(["ffmpeg", "deno"]);
    expect(app.store.getState().mirrorInstallation).toEqual({ tool: "ffmpeg", received: 0, total: null });
    await app.installMirror(["bbdown"]);
    await app.installMirror([]);
    await flush();
    expect(commands.dependencyInstallMirror).toHaveBeenCalledTimes(1);

    handlers.get("dependency-download-progress")!({ tool: "bbdown", received: 9, total: 10 });
    expect(app.store.getState().mirrorInstallation?.tool).toBe("ffmpeg");
    handlers.get("dependency-download-progress")!({ tool: "deno", received: 5, total: 10 });
    expect(app.store.getState().mirrorInstallation).toEqual({ tool: "deno", received: 5, total: 10 });
    handlers.get("dependency-install-finished")!("deno");
    expect(commands.dependencyStatus).not.toHaveBeenCalled();

    answer.resolve([
      { tool: "ffmpeg", status: "installed" },
      { tool: "deno", status: "failed", reason: "checksum mismatch" },
    ]);
    await batch;
    expect(commands.dependencyStatus).toHaveBeenCalledTimes(1);
    expect(deps.notify).toHaveBeenLastCalledWith(
      expect.objectContaining({ color: "yellow", message: "deno: checksum mismatch", style: { whiteSpace: "pre-line" } }),
    );
    expect(app.store.getState()).toMatchObject({ mirrorQueue: [], mirrorInstallation: null });

    handlers.get("dependency-install-finished")!("bbdown");
    expect(commands.dependencyStatus).toHaveBeenCalledTimes(2);
    stop();
  });
});
