import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { DependenciesPage } from "./DependenciesPage";
import { defaultSelection, dependencyRows, mirrorPackageMap, progressPercent, progressPhase, selectionInForce, toggleSelection } from "./dependenciesView";
import { TooltipProvider } from "@/components/ui/controls";
import { i18n } from "@/i18n";
import type { AppData } from "@/stores/appData";
import type { DependencyStatus, MirrorDependencyStatus, ToolName } from "@/services/types";

function dep(tool: ToolName, over: Partial<DependencyStatus> = {}): DependencyStatus {
  return {
    tool,
    label: tool.toUpperCase(),
    available: true,
    managedAvailable: false,
    systemAvailable: true,
    source: "system",
    path: `/usr/bin/${tool}`,
    version: "1.0",
    healthCheckFailed: false,
    healthCheckError: null,
    installCommand: null,
    installShell: "sh",
    required: true,
    installHint: null,
    ...over,
  };
}

function pkg(tool: ToolName, over: Partial<MirrorDependencyStatus> = {}): MirrorDependencyStatus {
  return {
    tool,
    version: "2.0",
    fileName: `${tool}.zip`,
    sha256: "a".repeat(64),
    executables: { [tool]: tool },
    size: 3 * 1048576,
    installedVersion: null,
    updateAvailable: false,
    ...over,
  };
}

function appData(over: Partial<AppData> = {}): AppData {
  return {
    dependencies: [],
    loadingDependencies: false,
    settings: { defaultOutputDirectory: null, dependencyPreference: "managed", proxy: null, language: "en", cookieFiles: [] },
    mirrorDependencies: [],
    loadingMirror: false,
    mirrorError: null,
    mirrorInstallation: null,
    mirrorQueue: [],
    dependencyMap: new Map(),
    saveSettings: vi.fn(),
    saveDependencyPreference: vi.fn(async () => ({}) as never),
    saveLanguage: vi.fn(),
    refreshSettings: vi.fn(async () => {}),
    refreshDependencies: vi.fn(async () => {}),
    refreshMirrorDependencies: vi.fn(async () => {}),
    installMirror: vi.fn(async () => {}),
    ...over,
  } as AppData;
}

describe("dependencies view", () => {
  const statuses = [
    dep("bbdown"),
    dep("yt-dlp", { available: false }),
    dep("ffmpeg"),
    dep("ffprobe", { available: false }),
    dep("deno", { available: false }),
  ];
  const packages = mirrorPackageMap([pkg("yt-dlp"), pkg("ffmpeg", { updateAvailable: true }), pkg("bbdown")]);

  it("leaves out ffprobe and puts missing tools first, each group in the core's order", () => {
    expect(dependencyRows(statuses).map((r) => r.tool)).toEqual(["yt-dlp", "deno", "bbdown", "ffmpeg"]);
  });

  it("selects by default the packaged tools that are missing or out of date, and resets when that set changes", () => {
    const rows = dependencyRows(statuses);
    const defaults = defaultSelection(rows, packages);
    expect(defaults).toEqual(["yt-dlp", "ffmpeg"]);
    const unticked = toggleSelection(null, defaults, "ffmpeg", false);
    expect(selectionInForce(unticked, defaults)).toEqual(["yt-dlp"]);
    const ticked = toggleSelection(unticked, defaults, "bbdown", true);
    expect(selectionInForce(ticked, defaults)).toEqual(["yt-dlp", "bbdown"]);
    const after = defaultSelection(dependencyRows(statuses.map((s) => ({ ...s, available: true }))), packages);
    expect(selectionInForce(ticked, after)).toEqual(["ffmpeg"]);
  });

  it.each([
    [{ tool: "deno" as ToolName, received: 0, total: null }, null, "preparing"],
    [{ tool: "deno" as ToolName, received: 512, total: null }, null, "downloading"],
    [{ tool: "deno" as ToolName, received: 512, total: 1024 }, 50, "downloading"],
    [{ tool: "deno" as ToolName, received: 1024, total: 1024 }, null, "installing"],
    [{ tool: "deno" as ToolName, received: 2048, total: 1024 }, null, "installing"],
  ])("progress %o → %s %s", (record, percent, phase) => {
    expect(progressPercent(record)).toBe(percent);
    expect(progressPhase(record)).toBe(phase);
  });
});

describe("DependenciesPage", () => {
  beforeEach(async () => {
    await i18n.changeLanguage("en");
  });
  afterEach(() => {
    cleanup();
    vi.restoreAllMocks();
  });

  const show = (data: AppData, installInTerminal = vi.fn(async () => null)) =>
    render(
      <TooltipProvider>
        <DependenciesPage tabs={null} appData={data} installInTerminal={installInTerminal} />
      </TooltipProvider>,
    );

  it("shows a broken musicdl with its repair button and never the ffprobe row", () => {
    show(
      appData({
        dependencies: [
          dep("musicdl", { available: false, healthCheckFailed: true, healthCheckError: "No module named musicdl", installCommand: "pipx install musicdl" }),
          dep("ffprobe", { available: false }),
          dep("python", { available: false, installHint: "apt install python3", installCommand: null }),
        ],
      }),
    );
    expect(screen.queryByTestId("dep-row-ffprobe")).toBeNull();
    const row = within(screen.getByTestId("dep-row-musicdl"));
    expect(row.getByRole("button", { name: "Reinstall the pipx environment for MUSICDL" })).toBeTruthy();
    expect(row.getByText("Environment broken")).toBeTruthy();
    expect(row.getByText("musicdl cannot be imported. See the error details.")).toBeTruthy();
    expect(row.getByText("No module named musicdl")).toBeTruthy();
    const python = within(screen.getByTestId("dep-row-python"));
    expect(python.queryAllByRole("button")).toHaveLength(0);
    expect(python.getByText("apt install python3")).toBeTruthy();
    expect(screen.getByText("2 tools not ready")).toBeTruthy();
  });

  it("follows a batch of three: position before the status, the next one queued, every button disabled", () => {
    show(
      appData({
        dependencies: [dep("bbdown", { available: false }), dep("yt-dlp", { available: false }), dep("deno", { available: false })],
        mirrorDependencies: [pkg("bbdown"), pkg("yt-dlp"), pkg("deno")],
        mirrorQueue: ["bbdown", "yt-dlp", "deno"],
        mirrorInstallation: { tool: "yt-dlp", received: 1048576, total: null },
      }),
    );
    expect(screen.getByTestId("dep-progress-yt-dlp").textContent).toBe("2/3 · Downloaded 1.0 / ? MB");
    const bar = screen.getByRole("progressbar", { name: "YT-DLP · Downloading…" });
    expect(bar.getAttribute("aria-valuenow")).toBeNull();
    expect(within(screen.getByTestId("dep-row-deno")).getByText("Queued")).toBeTruthy();
    expect(within(screen.getByTestId("dep-row-bbdown")).queryByText("Queued")).toBeNull();
    for (const b of screen.getAllByRole("button", { name: /mirror|CDN/i })) expect((b as HTMLButtonElement).disabled).toBe(true);
  });

  it("installs the selected tools in row order and labels each mirror button by its state", () => {
    const data = appData({
      dependencies: [dep("bbdown", { managedAvailable: true, source: "managed" }), dep("yt-dlp", { available: false }), dep("deno")],
      mirrorDependencies: [pkg("bbdown"), pkg("yt-dlp"), pkg("deno", { updateAvailable: true })],
    });
    show(data);
    expect(within(screen.getByTestId("dep-row-bbdown")).getByRole("button", { name: "Reinstall mirror version" })).toBeTruthy();
    expect(within(screen.getByTestId("dep-row-yt-dlp")).getByRole("button", { name: "Install from CDN mirror" })).toBeTruthy();
    expect(within(screen.getByTestId("dep-row-deno")).getByRole("button", { name: "Update app-managed version" })).toBeTruthy();
    fireEvent.click(screen.getByRole("checkbox", { name: "Select BBDOWN for batch installation" }));
    fireEvent.click(screen.getByRole("button", { name: "Install selected from CDN (3)" }));
    expect(data.installMirror).toHaveBeenCalledWith(["yt-dlp", "bbdown", "deno"]);
  });

  it("switches the tool source, refreshing both lists once the core confirms, and reverts on failure", async () => {
    const data = appData({ dependencies: [dep("bbdown")] });
    show(data);
    fireEvent.click(screen.getByRole("radio", { name: "System first (PATH)" }));
    await waitFor(() => expect(data.refreshMirrorDependencies).toHaveBeenCalled());
    expect(data.saveDependencyPreference).toHaveBeenCalledWith("system");
    expect(data.refreshDependencies).toHaveBeenCalled();
    cleanup();
    const failing = appData({ dependencies: [dep("bbdown")], saveDependencyPreference: vi.fn(async () => Promise.reject("disk full")) });
    show(failing);
    fireEvent.click(screen.getByRole("radio", { name: "System first (PATH)" }));
    await waitFor(() => expect(screen.getByRole("radio", { name: "App-managed first" }).getAttribute("aria-checked")).toBe("true"));
    expect(failing.refreshDependencies).not.toHaveBeenCalled();
  });

  it("shows the mirror check failure", () => {
    show(appData({ dependencies: [dep("bbdown")], mirrorError: "Failed to fetch the dependency manifest: 404" }));
    const alert = screen.getByRole("alert");
    expect(alert.textContent).toContain("Mirror check failed");
    expect(alert.textContent).toContain("404");
  });
});
