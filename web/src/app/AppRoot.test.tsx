import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { AppRoot } from "./AppRoot";
import { TooltipProvider } from "@/components/ui/controls";
import { i18n } from "@/i18n";
import { taskStore } from "@/stores/taskStore";
import type { TaskEnvelope } from "@/services/types";
import { installFakeHost } from "@/test/fakeHost";
import { NoticeArea } from "@/lib/notify";

const running = {
  id: "r1",
  feature: "network",
  pool: "download",
  title: "Slow download",
  status: "running",
  createdAt: new Date().toISOString(),
  startedAt: null,
  tool: "yt-dlp",
  argvRedacted: [],
  workingDir: null,
  outputPaths: [],
  logPath: null,
  intent: { type: "form", data: {} },
} satisfies TaskEnvelope;

function installHost(answers: Record<string, unknown>) {
  const invoke = vi.fn(async (cmd: string) => {
    if (cmd in answers) return answers[cmd];
    throw `unknown command ${cmd}`;
  });
  return installFakeHost(invoke);
}

const renderRoot = () =>
  render(
    <TooltipProvider>
      <AppRoot />
    </TooltipProvider>,
  );

beforeEach(async () => {
  localStorage.clear();
  localStorage.setItem("kelvaro:startup-tips-dismissed", "1");
  await i18n.changeLanguage("en");
  taskStore.setState({ tasks: {}, logs: {} });
});

afterEach(() => {
  cleanup();
  delete window.__KELVARO_HOST__;
});

describe("AppRoot", () => {
  it("renders without a host and raises no unhandled rejection", async () => {
    const rejections: unknown[] = [];
    const onRejection = (e: PromiseRejectionEvent) => rejections.push(e.reason);
    window.addEventListener("unhandledrejection", onRejection);
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    renderRoot();
    expect(screen.getByRole("navigation", { name: "Primary features" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Web Video" }));
    fireEvent.click(screen.getByRole("button", { name: /^Tasks/ }));
    await new Promise((r) => setTimeout(r, 20));
    window.removeEventListener("unhandledrejection", onRejection);
    warn.mockRestore();
    expect(rejections).toEqual([]);
  });

  it("holds a close back while a task is active and closes at once otherwise", async () => {
    const { invoke, listeners } = installHost({ tasks_snapshot: [], app_settings: null, pool_definitions: [], check_for_update: null });
    renderRoot();
    await waitFor(() => expect(listeners.has("window:close-requested")).toBe(true));

    act(() => listeners.get("window:close-requested")!(null));
    expect(invoke).toHaveBeenCalledWith("window.destroy", {});
    invoke.mockClear();

    act(() => taskStore.setState({ tasks: { r1: running }, logs: {} }));
    act(() => listeners.get("window:close-requested")!(null));
    expect(await screen.findByRole("dialog", { name: "Tasks still running" })).toBeTruthy();
    expect(screen.getByText(/^1 task\(s\) are not finished yet/)).toBeTruthy();
    expect(invoke).not.toHaveBeenCalledWith("window.destroy", {});

    fireEvent.click(screen.getByRole("button", { name: "Minimize" }));
    expect(invoke).toHaveBeenCalledWith("window.minimize", {});
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
  });

  it("destroys the window when the shutdown command fails", async () => {
    const { invoke, listeners } = installHost({ tasks_snapshot: [running], pool_definitions: [], check_for_update: null });
    renderRoot();
    await waitFor(() => expect(listeners.has("window:close-requested")).toBe(true));
    act(() => taskStore.setState({ tasks: { r1: running }, logs: {} }));
    act(() => listeners.get("window:close-requested")!(null));
    fireEvent.click(await screen.findByRole("button", { name: "Exit anyway" }));
    expect(screen.getByRole("button", { name: "Cancel" })).toHaveProperty("disabled", true);
    expect(screen.getByRole("button", { name: "Minimize" })).toHaveProperty("disabled", true);
    await waitFor(() => expect(invoke).toHaveBeenCalledWith("window.destroy", {}));
    expect(invoke).toHaveBeenCalledWith("shutdown_app", {});
  });

  it("counts active tasks in the sidebar, 99+ above 99", async () => {
    installHost({ tasks_snapshot: [], pool_definitions: [], check_for_update: null });
    const many: Record<string, TaskEnvelope> = {};
    for (let i = 0; i < 150; i++) many[`t${i}`] = { ...running, id: `t${i}` };
    renderRoot();
    act(() => taskStore.setState({ tasks: many, logs: {} }));
    const entry = await screen.findByRole("button", { name: "Tasks · 150 active tasks" });
    expect(entry.textContent).toContain("99+");
  });

  it("tells the user once the host loaded the page again after its process stopped", async () => {
    const cases = [
      { reloaded: false, language: "en", text: null },
      { reloaded: true, language: "en", text: "The page stopped unexpectedly and was loaded again. Running tasks were not affected." },
      { reloaded: true, language: "zh", text: "页面意外停止，已重新加载。正在运行的任务不受影响。" },
    ];
    const reloadTexts = cases.flatMap((c) => (c.text ? [c.text] : []));
    for (const c of cases) {
      const { listeners } = installHost({ tasks_snapshot: [], pool_definitions: [], check_for_update: null });
      await i18n.changeLanguage(c.language);
      if (c.reloaded) Object.defineProperty(window, "__KELVARO_PAGE_RELOADED__", { value: true, configurable: true });
      render(
        <TooltipProvider>
          <AppRoot />
          <NoticeArea />
        </TooltipProvider>,
      );
      if (c.text) {
        expect(await screen.findByText(c.text)).toBeTruthy();
      } else {
        // The notice would have been given before the listeners were set.
        await waitFor(() => expect(listeners.has("window:close-requested")).toBe(true));
        await act(async () => {});
        for (const text of reloadTexts) expect(screen.queryByText(text)).toBeNull();
      }
      cleanup();
      delete window.__KELVARO_PAGE_RELOADED__;
      delete window.__KELVARO_HOST__;
    }
  });
});
