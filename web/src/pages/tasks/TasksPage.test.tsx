import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { TasksPage } from "./TasksPage";
import { taskStore } from "@/stores/taskStore";
import { i18n } from "@/i18n";
import type { TaskEnvelope, TaskStatus } from "@/services/types";
import { TooltipProvider } from "@/components/ui/controls";
import { installFakeHost } from "@/test/fakeHost";
import type { TaskTraits } from "@/framework/manifest";
import { taskTraitsOf } from "@/app/features";

function task(id: string, status: TaskStatus, extra: Partial<TaskEnvelope> = {}): TaskEnvelope {
  return {
    id,
    feature: "network",
    pool: "download",
    title: `Task ${id}`,
    status,
    createdAt: new Date().toISOString(),
    startedAt: null,
    tool: "yt-dlp",
    argvRedacted: ["--newline", "https://example.invalid/v"],
    workingDir: null,
    outputPaths: [],
    logPath: null,
    intent: { type: "form", data: {} },
    ...extra,
  };
}

type Handler = (args: Record<string, unknown>) => unknown;

function installHost(answers: Record<string, Handler>) {
  const invoke = vi.fn(async (cmd: string, args: Record<string, unknown> = {}) => {
    const h = answers[cmd];
    if (!h) throw `unknown command ${cmd}`;
    return h(args);
  });
  return installFakeHost(invoke);
}

function renderPage(traitsOf?: (feature: string) => TaskTraits) {
  return render(
    <TooltipProvider>
      <TasksPage onRerun={() => {}} onReuse={() => {}} traitsOf={traitsOf} />
    </TooltipProvider>,
  );
}

beforeEach(async () => {
  await i18n.changeLanguage("en");
  taskStore.setState({ tasks: {}, logs: {} });
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete window.__KELVARO_HOST__;
});

describe("TasksPage", () => {
  it("loads the store again when its first load failed", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    let fail = true;
    installHost({
      tasks_snapshot: () => {
        if (fail) throw "database locked";
        return [task("a1", "success")];
      },
      pool_definitions: () => [],
    });
    await taskStore.getState().init();
    expect(Object.keys(taskStore.getState().tasks)).toEqual([]);
    fail = false;
    renderPage();
    expect(await screen.findByText("Task a1")).toBeTruthy();
    warn.mockRestore();
  });

  it("shows outside texts as text, never as markup", async () => {
    installHost({ tasks_snapshot: () => [], pool_definitions: () => [] });
    const evil = '<img src="x" onerror="window.__pwned=1"><b>bold</b>';
    taskStore.setState({
      tasks: { f: task("f", "failed", { title: evil }) },
      logs: { f: [{ stream: "stderr", line: "<script>alert(1)</script>", seq: 1 }] },
    });
    const { container } = renderPage();
    expect(screen.getByText(evil)).toBeTruthy();
    expect(container.querySelector("img, b, script")).toBeNull();
    fireEvent.click(container.querySelector("#task-title-f")!);
    expect(screen.getByText("<script>alert(1)</script>")).toBeTruthy();
    expect(container.querySelector("script")).toBeNull();
  });

  it.each([
    ["queued", ["Reuse Settings", "Cancel"]],
    ["running", ["Reuse Settings", "Cancel"]],
    ["canceling", ["Reuse Settings"]],
    ["success", ["Reuse Settings", "Export diagnostics (redacted)", "Delete task"]],
    ["interrupted", ["Reuse Settings", "Run Again", "Export diagnostics (redacted)", "Delete task"]],
  ] as const)("offers the actions of a %s task", (status, expected) => {
    installHost({ tasks_snapshot: () => [], pool_definitions: () => [] });
    taskStore.setState({ tasks: { x: task("x", status) }, logs: {} });
    const { container } = renderPage();
    const card = container.querySelector('[data-task-id="x"]') as HTMLElement;
    const names = within(card)
      .getAllByRole("button")
      .map((b) => b.getAttribute("aria-label"))
      .filter(Boolean);
    expect(names).toEqual(expected);
  });

  it("sends one delete for a double click, after the exit animation, and reports the count", async () => {
    vi.useFakeTimers();
    const { invoke } = installHost({
      tasks_snapshot: () => [],
      pool_definitions: () => [],
      task_delete: (args) => args.taskIds,
    });
    taskStore.setState({ tasks: { a: task("a", "success"), b: task("b", "failed") }, logs: {} });
    const { container } = renderPage();
    const del = within(container.querySelector('[data-task-id="a"]') as HTMLElement).getByRole("button", { name: "Delete task" });
    fireEvent.click(del);
    fireEvent.click(del);
    expect(container.querySelector(".task-card-slot-exiting")).not.toBeNull();
    await act(async () => {
      vi.advanceTimersByTime(279);
    });
    expect(invoke.mock.calls.filter(([c]) => c === "task_delete")).toHaveLength(0);
    await act(async () => {
      vi.advanceTimersByTime(1);
    });
    await act(async () => {
      await Promise.resolve();
    });
    expect(invoke.mock.calls.filter(([c]) => c === "task_delete")).toEqual([["task_delete", { taskIds: ["a"] }]]);
    expect(Object.keys(taskStore.getState().tasks)).toEqual(["b"]);
  });

  it("relabels the cards when the page language changes", async () => {
    installHost({ tasks_snapshot: () => [], pool_definitions: () => [] });
    taskStore.setState({ tasks: { a: task("a", "success") }, logs: {} });
    renderPage();
    expect(screen.getByRole("button", { name: "Delete task" })).toBeTruthy();
    await act(async () => {
      await i18n.changeLanguage("zh");
    });
    expect(screen.getByRole("button", { name: "删除任务" })).toBeTruthy();
    expect(screen.getByRole("img", { name: "成功" })).toBeTruthy();
  });

  it("shows the pool use and marks a full pool", async () => {
    installHost({ tasks_snapshot: () => [], pool_definitions: () => [{ pool: "download", capacity: 1 }] });
    taskStore.setState({ tasks: { a: task("a", "queued"), b: task("b", "running") }, logs: {} });
    renderPage();
    const count = await screen.findByText("2/1");
    expect(count.className).toContain("text-destructive");
    expect(screen.getByRole("progressbar", { name: "Download pool" }).getAttribute("aria-valuenow")).toBe("100");
  });

  it("mounts only the cards near the viewport, newest first, and nothing of a closed section", async () => {
    installHost({ tasks_snapshot: () => [], pool_definitions: () => [] });
    const tasks: Record<string, TaskEnvelope> = {};
    // Noon: 2000 tasks a second apart all stand within today at any hour
    // the test runs (counted from now, they crossed midnight before 00:34).
    const today = new Date().setHours(12, 0, 0, 0);
    for (let i = 0; i < 2000; i++) {
      const id = `t${String(i).padStart(4, "0")}`;
      tasks[id] = task(id, "success", { createdAt: new Date(today - i * 1000).toISOString() });
    }
    for (let i = 0; i < 500; i++) {
      const id = `h${String(i).padStart(3, "0")}`;
      tasks[id] = task(id, "success", { createdAt: new Date(today - (3 + i) * 86_400_000).toISOString() });
    }
    taskStore.setState({ tasks, logs: {} });
    const { container } = renderPage();
    const mounted = () => Array.from(container.querySelectorAll("[data-task-id]")).map((e) => e.getAttribute("data-task-id"));
    // The counts cover every task; the cards only the first screens.
    expect(screen.getAllByText("2000").length).toBe(2); // the Finished count and the Today badge
    expect(screen.getByText("500")).toBeTruthy();
    const first = mounted();
    expect(first.length).toBeGreaterThan(5);
    expect(first.length).toBeLessThan(60);
    expect(first.slice(0, 3)).toEqual(["t0000", "t0001", "t0002"]);
    expect(first.some((id) => id?.startsWith("h"))).toBe(false);

    // Folding Today unmounts its cards once it has folded.
    vi.useFakeTimers();
    fireEvent.click(screen.getByRole("button", { name: /^Today/ }));
    await act(async () => {
      vi.advanceTimersByTime(250);
    });
    expect(mounted()).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: /^History/ }));
    expect(mounted()[0]).toBe("h000");
    expect(mounted().every((id) => id?.startsWith("h"))).toBe(true);
  });

  it("treats each feature's tasks as its manifest says", async () => {
    const { invoke } = installHost({ tasks_snapshot: () => [], pool_definitions: () => [], "opener.openPath": () => null, "opener.revealItemInDir": () => null });
    const cases: { feature: string; rerun: boolean; detail: boolean; opens: [string, string] }[] = [
      { feature: "network", rerun: true, detail: false, opens: ["opener.openPath", "/out/a.mp4/"] },
      { feature: "music", rerun: false, detail: false, opens: ["opener.openPath", "/out/a.mp4/"] },
      { feature: "aria2", rerun: true, detail: true, opens: ["opener.openPath", "/out/a.mp4/"] },
      { feature: "media", rerun: true, detail: false, opens: ["opener.revealItemInDir", "/out/a.mp4"] },
    ];
    const tasks: Record<string, TaskEnvelope> = {};
    for (const c of cases) {
      tasks[`i-${c.feature}`] = task(`i-${c.feature}`, "interrupted", { feature: c.feature, outputPaths: ["/out/a.mp4"] });
      tasks[`r-${c.feature}`] = task(`r-${c.feature}`, "running", { feature: c.feature, progress: { percent: 5, detail: `detail of ${c.feature}` } });
    }
    taskStore.setState({ tasks, logs: {}, progress: {} });
    const { container } = renderPage(taskTraitsOf);
    const card = (id: string) => within(container.querySelector(`[data-task-id="${id}"]`) as HTMLElement);
    for (const c of cases) {
      expect(card(`i-${c.feature}`).queryByRole("button", { name: "Run Again" }) !== null, c.feature).toBe(c.rerun);
      fireEvent.click(container.querySelector(`#task-title-r-${c.feature}`)!);
      expect(card(`r-${c.feature}`).queryByText(`detail of ${c.feature}`) !== null, c.feature).toBe(c.detail);
      invoke.mockClear();
      fireEvent.click(card(`i-${c.feature}`).getByRole("button", { name: "Open output location" }));
      await act(async () => {});
      expect(invoke.mock.calls.map(([cmd, args]) => [cmd, (args as { path?: string })?.path]), c.feature).toEqual([c.opens]);
    }
  });

  it("keeps a card's details open across changes of its record and shows its latest progress", () => {
    installHost({ tasks_snapshot: () => [], pool_definitions: () => [] });
    taskStore.setState({ tasks: { r: task("r", "running", { progress: { percent: 5, detail: null } }) }, logs: {}, progress: {} });
    const { container } = renderPage();
    const bar = () => within(container.querySelector('[data-task-id="r"]') as HTMLElement).getByRole("progressbar");
    expect(bar().getAttribute("aria-valuenow")).toBe("5");
    fireEvent.click(container.querySelector("#task-title-r")!);
    const before = taskStore.getState().tasks;
    act(() => taskStore.setState({ progress: { r: { percent: 64, detail: null } } }));
    expect(bar().getAttribute("aria-valuenow")).toBe("64");
    expect(taskStore.getState().tasks).toBe(before);
    act(() => taskStore.setState({ tasks: { r: task("r", "failed") }, logs: { r: [{ stream: "stderr", line: "boom", seq: 1 }] } }));
    expect(container.querySelector("#task-title-r")!.getAttribute("aria-expanded")).toBe("true");
    expect(screen.getByText("boom")).toBeTruthy();
    // A failed task keeps the progress it last had.
    expect(bar().getAttribute("aria-valuenow")).toBe("64");
  });
});
