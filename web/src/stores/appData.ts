import { useEffect, useMemo, useState } from "react";
import { createStore, useStore } from "zustand";
import { commands as defaultCommands } from "@/services/commands";
import { listen as defaultListen, errorText, type Unlisten } from "@/lib/host";
import { notify as defaultNotify, type NotifyOptions } from "@/lib/notify";
import { applyLanguageChoice as defaultApplyLanguage, translate } from "@/i18n";
import { afterNextPaint as defaultAfterNextPaint } from "@/lib/afterPaint";
import type {
  AppSettings,
  DependencyDownloadProgress,
  DependencyPreference,
  DependencyStatus,
  GeneralSettingsDraft,
  LanguageChoice,
  MirrorDependencyStatus,
  ToolName,
} from "@/services/types";

export interface AppDataState {
  dependencies: DependencyStatus[];
  loadingDependencies: boolean;
  settings: AppSettings | null;
  mirrorDependencies: MirrorDependencyStatus[];
  loadingMirror: boolean;
  mirrorError: string | null;
  mirrorInstallation: DependencyDownloadProgress | null;
  mirrorQueue: ToolName[];
}

export interface AppDataDeps {
  commands: typeof defaultCommands;
  listen: typeof defaultListen;
  notify: (o: NotifyOptions) => unknown;
  applyLanguageChoice: (c: LanguageChoice) => Promise<void> | void;
  /** Defers start-up work the first screen does not need; answers its cancel. */
  afterNextPaint: (work: () => void) => () => void;
}

const defaultDeps: AppDataDeps = {
  commands: defaultCommands,
  listen: defaultListen,
  notify: defaultNotify,
  applyLanguageChoice: defaultApplyLanguage,
  afterNextPaint: defaultAfterNextPaint,
};

/** The application data of the page root: settings, tool states, mirror batch. */
export function createAppData(deps: AppDataDeps = defaultDeps) {
  const store = createStore<AppDataState>()(() => ({
    dependencies: [],
    loadingDependencies: true,
    settings: null,
    mirrorDependencies: [],
    loadingMirror: true,
    mirrorError: null,
    mirrorInstallation: null,
    mirrorQueue: [],
  }));

  let mounted = false;
  let pendingMirror: Promise<void> | null = null;
  let batch: ToolName[] | null = null;
  let progressSubscription: Promise<Unlisten | null> | null = null;
  let saveChain: Promise<unknown> = Promise.resolve();
  let missingNoticeChecked = false;
  let updateNoticeShown = false;

  async function refreshSettings(): Promise<void> {
    try {
      const settings = await deps.commands.appSettings();
      store.setState({ settings });
      try {
        await deps.applyLanguageChoice(settings?.language ?? "auto");
      } catch {
        /* the language stays as it is */
      }
    } catch (error) {
      deps.notify({ color: "red", message: errorText(error) });
    }
  }

  async function refreshDependencies(): Promise<void> {
    store.setState({ loadingDependencies: true });
    try {
      const list = await deps.commands.dependencyStatus();
      const dependencies = Array.isArray(list) ? list : [];
      store.setState({ dependencies });
      if (!missingNoticeChecked && dependencies.length > 0) {
        missingNoticeChecked = true;
        const missing = dependencies.filter((d) => d.required && !d.available);
        if (missing.length > 0) {
          deps.notify({
            color: "yellow",
            title: translate("app.dependenciesMissingTitle"),
            message: translate("app.dependenciesMissingBody", {
              count: missing.length,
              names: missing.map((d) => d.label),
            }),
          });
        }
      }
    } catch (error) {
      deps.notify({ color: "red", message: errorText(error) });
    } finally {
      store.setState({ loadingDependencies: false });
    }
  }

  function refreshMirrorDependencies(): Promise<void> {
    if (pendingMirror) return pendingMirror;
    store.setState({ loadingMirror: true });
    pendingMirror = (async () => {
      try {
        const list = await deps.commands.dependencyMirrorStatus();
        const mirrorDependencies = Array.isArray(list) ? list : [];
        store.setState({ mirrorDependencies, mirrorError: null });
        if (!updateNoticeShown) {
          const updates = mirrorDependencies.filter((m) => m.updateAvailable);
          if (updates.length > 0) {
            updateNoticeShown = true;
            deps.notify({
              color: "blue",
              title: translate("deps.updatesAvailable"),
              message: translate("deps.updatesAvailableBody", { names: updates.map((m) => m.tool).join(", ") }),
            });
          }
        }
      } catch (error) {
        store.setState({ mirrorError: errorText(error) });
      } finally {
        store.setState({ loadingMirror: false });
        pendingMirror = null;
      }
    })();
    return pendingMirror;
  }

  function chained<T>(step: () => Promise<T>): Promise<T> {
    const run = saveChain.then(step, step);
    saveChain = run.catch(() => {});
    return run;
  }

  function save(call: () => Promise<AppSettings>): Promise<AppSettings> {
    return chained(async () => {
      try {
        const settings = await call();
        store.setState({ settings });
        return settings;
      } catch (error) {
        throw errorText(error);
      }
    });
  }

  /**
   * Reads the folder in force for blank output folders afresh, after any
   * save in flight; the rest of the settings stays as loaded.
   */
  const refreshOutputFolder = () =>
    chained(async () => {
      try {
        const fresh = await deps.commands.appSettings();
        const current = store.getState().settings;
        if (current && fresh && fresh.defaultOutputDirectory === current.defaultOutputDirectory) {
          store.setState({ settings: { ...current, effectiveOutputDirectory: fresh.effectiveOutputDirectory ?? null } });
        }
      } catch {
        /* the hints stay as they were */
      }
    });

  const saveSettings = (draft: GeneralSettingsDraft) => save(() => deps.commands.saveAppSettings(draft));
  const saveDependencyPreference = (preference: DependencyPreference) =>
    save(() => deps.commands.setDependencyPreference(preference));
  const saveLanguage = (language: LanguageChoice) => save(() => deps.commands.setLanguage(language));

  async function installMirror(tools: ToolName[]): Promise<void> {
    if (batch || tools.length === 0) return;
    batch = [...tools];
    store.setState({ mirrorQueue: [...tools], mirrorInstallation: { tool: tools[0], received: 0, total: null } });
    try {
      await (progressSubscription ?? Promise.resolve(null));
      const results = await deps.commands.dependencyInstallMirror(tools);
      const list = Array.isArray(results) ? results : [];
      const installed = list.filter((r) => r.status === "installed");
      const others = list.filter((r) => r.status !== "installed");
      if (others.length === 0) {
        deps.notify({
          color: "green",
          message: translate("deps.mirrorInstalled", { name: installed.map((r) => r.tool).join(", ") }),
        });
      } else {
        deps.notify({
          color: installed.length > 0 ? "yellow" : "red",
          title: translate("deps.mirrorBatchSummary", {
            installed: installed.length,
            skipped: list.filter((r) => r.status === "skipped").length,
            failed: list.filter((r) => r.status === "failed").length,
          }),
          message: others.map((r) => `${r.tool}: ${r.reason ?? ""}`).join("\n"),
          style: { whiteSpace: "pre-line" },
        });
      }
      await Promise.all([refreshDependencies(), refreshMirrorDependencies()]);
    } catch (error) {
      deps.notify({ color: "red", message: translate("deps.mirrorInstallFailed", { error: errorText(error) }) });
    } finally {
      batch = null;
      store.setState({ mirrorQueue: [], mirrorInstallation: null });
    }
  }

  /**
   * Starts the loads and subscriptions; answers the function that ends them.
   * The settings (and with them the language) load at once; the tool probes
   * and the mirror check start once the first screen has been painted.
   */
  function start(): () => void {
    mounted = true;
    void refreshSettings();
    const cancelChecks = deps.afterNextPaint(() => {
      void refreshDependencies();
      void refreshMirrorDependencies();
    });
    const subscriptions: Promise<Unlisten | null>[] = [];
    progressSubscription = deps
      .listen<DependencyDownloadProgress>("dependency-download-progress", (payload) => {
        if (!mounted || !batch || !payload || !batch.includes(payload.tool)) return;
        store.setState({ mirrorInstallation: payload });
      })
      .catch(() => null);
    subscriptions.push(progressSubscription);
    subscriptions.push(
      deps
        .listen<ToolName>("dependency-install-finished", () => {
          if (!mounted || batch) return;
          void refreshDependencies();
          void refreshMirrorDependencies();
        })
        .catch(() => null),
    );
    return () => {
      mounted = false;
      cancelChecks();
      for (const s of subscriptions) void s.then((un) => un?.());
    };
  }

  return {
    store,
    start,
    refreshSettings,
    refreshOutputFolder,
    refreshDependencies,
    refreshMirrorDependencies,
    saveSettings,
    saveDependencyPreference,
    saveLanguage,
    installMirror,
  };
}

export type AppDataController = ReturnType<typeof createAppData>;

export interface AppData extends AppDataState {
  dependencyMap: Map<ToolName, DependencyStatus>;
  saveSettings: AppDataController["saveSettings"];
  saveDependencyPreference: AppDataController["saveDependencyPreference"];
  saveLanguage: AppDataController["saveLanguage"];
  refreshSettings: AppDataController["refreshSettings"];
  refreshOutputFolder: AppDataController["refreshOutputFolder"];
  refreshDependencies: AppDataController["refreshDependencies"];
  refreshMirrorDependencies: AppDataController["refreshMirrorDependencies"];
  installMirror: AppDataController["installMirror"];
}

export function useAppData(): AppData {
  const [controller] = useState(() => createAppData());
  useEffect(() => controller.start(), [controller]);
  const state = useStore(controller.store);
  const dependencyMap = useMemo(() => new Map(state.dependencies.map((d) => [d.tool, d])), [state.dependencies]);
  return {
    ...state,
    dependencyMap,
    saveSettings: controller.saveSettings,
    saveDependencyPreference: controller.saveDependencyPreference,
    saveLanguage: controller.saveLanguage,
    refreshSettings: controller.refreshSettings,
    refreshOutputFolder: controller.refreshOutputFolder,
    refreshDependencies: controller.refreshDependencies,
    refreshMirrorDependencies: controller.refreshMirrorDependencies,
    installMirror: controller.installMirror,
  };
}
