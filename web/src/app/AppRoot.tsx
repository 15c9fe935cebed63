import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { applyLanguageChoice, onLanguageChanged, t } from "@/i18n";
import { afterNextPaint } from "@/lib/afterPaint";
import { listen, pageWasReloaded, windowService } from "@/lib/host";
import { notify } from "@/lib/notify";
import { applyWindowTheme, useTheme } from "@/lib/theme";
import { commands } from "@/services/commands";
import type { DependencyStatus, TaskEnvelope, ToolName, UpdateDownloadProgress } from "@/services/types";
import { useAppData } from "@/stores/appData";
import { countActive, taskStore, useTaskStore } from "@/stores/taskStore";
import { listenStoreNotices } from "@/stores/storeNotices";
import { updateStore } from "@/stores/updateStore";
import { workspaceSessions, type WorkspaceId } from "@/stores/workspaceSessions";
import { WorkspaceHost, type WorkspaceEntry } from "@/framework/WorkspaceHost";
import type { ToolPageProps } from "@/framework/pageContract";
import { settingsOutputFolder } from "@/framework/forms";
import { PendingToolPage } from "@/pages/placeholder/PendingToolPage";
import { TasksPage } from "@/pages/tasks/TasksPage";
import { SettingsShell } from "@/pages/settings/SettingsShell";
import { Sidebar, type NavigationStatus } from "./Sidebar";
import type { ShellInputs } from "@/framework/manifest";
import { FEATURES, FEATURE_BY_ID, TOOL_PAGES, WORKSPACE_IDS, WORKSPACE_TOOLS, isWorkspaceId, taskTraitsOf } from "./features";
import { CloseGuardDialog, StartupTipsDialog, tipsDismissed } from "./dialogs";
import { isSettingsRoute, routeForTask, type Route, type Section, type SettingsPage } from "./routes";

/** Labels of the tools a workspace needs that are missing or not available. */
export function dependencyLabelsFor(
  id: WorkspaceId,
  dependencies: DependencyStatus[],
  map: Map<ToolName, DependencyStatus>,
): string[] {
  if (dependencies.length === 0) return [];
  const labels: string[] = [];
  for (const tool of WORKSPACE_TOOLS[id] ?? []) {
    const status = map.get(tool);
    if (!status || !status.available) labels.push(status?.label ?? tool);
  }
  return labels;
}

export function missingRequiredCount(dependencies: DependencyStatus[]): number {
  return dependencies.filter((d) => d.required && !d.available).length;
}

export function LoadingView() {
  return (
    <div className="flex h-full w-full items-center justify-center bg-background" role="status" aria-busy="true">
      <div className="dots-loader" aria-hidden>
        <span />
        <span />
        <span />
        <span />
        <span />
      </div>
    </div>
  );
}

export function AppRoot() {
  const [route, setRoute] = useState<Route>({ section: "tasks" });
  // The sub-page each feature with sub-routes showed last.
  const [subPages, setSubPages] = useState<Record<WorkspaceId, string>>(() =>
    Object.fromEntries(FEATURES.flatMap((f) => (f.subRoutes ? [[f.id, f.subRoutes.initial]] : []))),
  );
  const [settingsPage, setSettingsPage] = useState<SettingsPage>("general");
  const [mounted, setMounted] = useState(false);
  const [tipsOpen, setTipsOpen] = useState(() => !tipsDismissed());
  const [guardOpen, setGuardOpen] = useState(false);
  const [, setRenderCount] = useState(0);
  const appData = useAppData();
  const activeCount = useTaskStore((s) => countActive(s.tasks));
  const { colorScheme } = useTheme();

  useLayoutEffect(() => {
    setMounted(true);
  }, []);

  useEffect(() => {
    // The page's process stopped and the host loaded the page again: the
    // tasks went on meanwhile, and are read again below.
    if (pageWasReloaded()) notify({ color: "yellow", message: t("app.pageReloaded") });
    // Subscribed before the tasks are first asked for: what the core had to
    // say of the task history while the page loaded comes then.
    const storeNotices = listenStoreNotices();
    void taskStore.getState().init();
    for (const feature of FEATURES) void feature.init?.().catch(() => {});
    // The update check goes to the network: it waits for the first screen.
    const cancelUpdateCheck = afterNextPaint(() => {
      commands
        .checkForUpdate()
        .then((check) => {
          if (check?.updateAvailable) updateStore.getState().setUpdate(check);
        })
        .catch((error) => console.warn("startup update check failed:", error));
    });
    const progress = listen<UpdateDownloadProgress>("update-download-progress", (p) => {
      updateStore.getState().setDownloadProgress(p?.received ?? 0, p?.total ?? null);
    }).catch(() => null);
    const close = listen<null>("window:close-requested", () => {
      const active = countActive(taskStore.getState().tasks);
      if (active > 0) setGuardOpen(true);
      else windowService.destroy().catch(() => {});
    }).catch(() => null);
    const offLanguage = onLanguageChanged(() => setRenderCount((n) => n + 1));
    return () => {
      cancelUpdateCheck();
      void progress.then((un) => un?.());
      void close.then((un) => un?.());
      void storeNotices.then((un) => un?.());
      offLanguage();
    };
  }, []);

  useEffect(() => {
    applyWindowTheme(colorScheme);
  }, [colorScheme]);

  // The page area is one scrolling element shared by every page: a new
  // section, tool page or settings page starts at its top instead of at the
  // offset the previous page was left at. The media page's own tabs keep
  // their place.
  const surface = useRef<HTMLElement>(null);
  const pageKey = route.section === "settings" ? `settings:${route.page}` : route.section;
  useLayoutEffect(() => {
    if (surface.current) surface.current.scrollTop = 0;
  }, [pageKey]);

  const navigate = useCallback((next: Route) => {
    setRoute(next);
    const sessions = workspaceSessions.getState();
    const target = isWorkspaceId(next.section) ? next.section : null;
    if (target) {
      sessions.visit(target);
      FEATURE_BY_ID[target].onVisit?.();
    }
    for (const id of WORKSPACE_IDS) if (id !== target) sessions.evictIfReleasable(id);
  }, []);

  // A page chosen in the sidebar takes the keyboard's focus from the
  // sidebar's button, as a single-page application moves it to the new
  // page: Page Down, Home and the arrows then scroll the page, and Tab goes
  // on into it. A page that scrolls inside itself marks its scrolling area.
  const [focusRequest, setFocusRequest] = useState(0);
  useEffect(() => {
    if (focusRequest === 0 || !surface.current) return;
    const own = surface.current.querySelector<HTMLElement>("[data-page-scroll]");
    (own ?? surface.current).focus({ preventScroll: true });
  }, [focusRequest]);

  const selectSection = useCallback(
    (section: Section) => {
      if (section === "settings") navigate({ section, page: settingsPage });
      else if (subPages[section] !== undefined) navigate({ section, page: subPages[section] });
      else navigate({ section });
      setFocusRequest((n) => n + 1);
    },
    [navigate, subPages, settingsPage],
  );

  const openSettings = useCallback(
    (page: SettingsPage) => {
      setSettingsPage(page);
      navigate({ section: "settings", page });
    },
    [navigate],
  );

  const selectSubPage = useCallback(
    (section: WorkspaceId, page: string) => {
      setSubPages((pages) => ({ ...pages, [section]: page }));
      navigate({ section, page });
    },
    [navigate],
  );

  const openTaskInPage = useCallback(
    (task: TaskEnvelope, purpose: "rerun" | "reuse") => {
      const target = routeForTask(task);
      const id = target.section as WorkspaceId;
      const session = workspaceSessions.getState().sessions[id];
      if (session?.status === "retained" && !window.confirm(t("app.confirmDiscardDraft"))) return;
      workspaceSessions.getState().deliver(id, { task, purpose });
      const notice = FEATURE_BY_ID[id]?.manualTaskNotice;
      if (task.intent.type === "manual" && notice) {
        const masked = task.intent.data.argv?.some((a) => a.includes("***"));
        if (notice.when === "always" || masked) notify({ color: "yellow", message: t(notice.messageKey) });
      }
      const page = "page" in target ? target.page : undefined;
      if (page !== undefined) setSubPages((pages) => ({ ...pages, [id]: page }));
      navigate(target);
    },
    [navigate],
  );

  const onRerun = useCallback((task: TaskEnvelope) => openTaskInPage(task, "rerun"), [openTaskInPage]);
  const onReuse = useCallback((task: TaskEnvelope) => openTaskInPage(task, "reuse"), [openTaskInPage]);

  const languageHandler = useCallback(
    async (choice: "auto" | "zh" | "en") => {
      const previous = appData.settings?.language ?? "auto";
      await applyLanguageChoice(choice);
      try {
        await appData.saveLanguage(choice);
      } catch (error) {
        await applyLanguageChoice(previous);
        throw error;
      }
    },
    [appData],
  );

  const missing = missingRequiredCount(appData.dependencies);
  const statuses: Partial<Record<Section, NavigationStatus | null>> = {
    tasks: activeCount > 0 ? { count: activeCount, label: t("app.activeTasksLabel", { count: activeCount }), color: "blue" } : null,
    settings: missing > 0 ? { count: missing, label: t("app.missingDepsLabel", { count: missing }), color: "yellow" } : null,
  };

  const activeWorkspace = isWorkspaceId(route.section) ? route.section : null;
  // A tool page shown again asks where blank output folders go now: the
  // saved default folder may have gone since.
  const refreshOutputFolder = appData.refreshOutputFolder;
  useEffect(() => {
    if (activeWorkspace) void refreshOutputFolder();
  }, [activeWorkspace, refreshOutputFolder]);

  const shellFor = (id: WorkspaceId): ShellInputs => ({
    settings: appData.settings,
    dependencyMap: appData.dependencyMap,
    subPage: route.section === id && "page" in route && route.page !== undefined ? route.page : subPages[id],
    onSubPageChange: (page) => selectSubPage(id, page),
  });

  const workspaces: WorkspaceEntry[] = WORKSPACE_IDS.map((id) => ({
    id,
    render: (active, generation, seed) => {
      const feature = FEATURE_BY_ID[id];
      const shell = shellFor(id);
      const props: ToolPageProps = {
        active,
        seed,
        onRetain: () => workspaceSessions.getState().markRetained(id, generation),
        onSubmitted: () => workspaceSessions.getState().markReleasable(id, generation),
        dependencyLabels: dependencyLabelsFor(id, appData.dependencies, appData.dependencyMap),
        onOpenDependencies: () => openSettings("dependencies"),
        globalProxy: appData.settings?.proxy ?? null,
        cookieFiles: appData.settings?.cookieFiles ?? [],
        onAddCookieFile: () => openSettings("general"),
        outputFolder: settingsOutputFolder(appData.settings),
        ...feature.pageProps?.(shell),
      };
      const Page = TOOL_PAGES[id];
      return Page ? <Page {...props} /> : <PendingToolPage {...props} icon={feature.icon} titleKey={feature.labelKey} />;
    },
  }));

  if (!mounted) return <LoadingView />;

  return (
    <div className="app-chrome flex h-full w-full overflow-hidden">
      <Sidebar
        section={route.section}
        onSelect={selectSection}
        onOpenAbout={() => {
          openSettings("about");
          setFocusRequest((n) => n + 1);
        }}
        statuses={statuses}
        activeTasks={activeCount}
      />
      <div className="grid min-w-0 flex-1 py-4 pr-4">
        <main
          ref={surface}
          tabIndex={-1}
          className="workspace-surface min-h-0 overflow-y-auto rounded-2xl border border-border outline-none"
        >
          <div className={isSettingsRoute(route) && route.page === "general" ? "h-full" : "min-h-full p-6"}>
            <WorkspaceHost activeWorkspace={activeWorkspace} workspaces={workspaces} fallback={<LoadingView />} />
            {activeWorkspace === null ? (
              <div key={route.section} className={isSettingsRoute(route) && route.page === "general" ? "workspace-enter h-full" : "workspace-enter"}>
                {route.section === "tasks" ? (
                  <TasksPage onRerun={onRerun} onReuse={onReuse} traitsOf={taskTraitsOf} />
                ) : isSettingsRoute(route) && appData.settings ? (
                  <SettingsShell
                    page={route.page}
                    onPageChange={(page) => openSettings(page)}
                    missingCount={missing}
                    appData={appData}
                    onLanguageChange={languageHandler}
                  />
                ) : null}
              </div>
            ) : null}
          </div>
        </main>
      </div>
      <StartupTipsDialog opened={tipsOpen} onClose={() => setTipsOpen(false)} />
      <CloseGuardDialog opened={guardOpen} activeCount={activeCount} onCancel={() => setGuardOpen(false)} />
    </div>
  );
}
