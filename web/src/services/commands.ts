// One thin wrapper per named command of the core itself (tasks, settings and
// updates, tools); each feature keeps its own in features/<id>/commands.ts.
// Each sends exactly the argument keys shown and passes a failure on
// unchanged (the error text).
import { invoke } from "@/lib/host";
import type {
  AppSettings,
  DependencyPreference,
  DependencyStatus,
  GeneralSettingsDraft,
  LanguageChoice,
  MirrorDependencyStatus,
  MirrorInstallResult,
  PoolDefinition,
  TaskEnvelope,
  ToolName,
  UpdateCheck,
} from "./types";

export const commands = {
  // tasks
  tasksSnapshot: () => invoke<TaskEnvelope[]>("tasks_snapshot"),
  taskCancel: (taskId: string) => invoke<null>("task_cancel", { taskId }),
  taskPromote: (taskId: string) => invoke<null>("task_promote", { taskId }),
  taskDelete: (taskIds: string[]) => invoke<string[]>("task_delete", { taskIds }),
  poolDefinitions: () => invoke<PoolDefinition[]>("pool_definitions"),
  shutdownApp: () => invoke<null>("shutdown_app"),
  taskExportDiagnostics: (taskId: string, targetPath: string) =>
    invoke<string>("task_export_diagnostics", { taskId, targetPath }),

  // settings and updates
  appSettings: () => invoke<AppSettings>("app_settings"),
  saveAppSettings: (settings: GeneralSettingsDraft) => invoke<AppSettings>("save_app_settings", { settings }),
  setLanguage: (language: LanguageChoice) => invoke<AppSettings>("set_language", { language }),
  setDependencyPreference: (preference: DependencyPreference) =>
    invoke<AppSettings>("set_dependency_preference", { preference }),
  checkForUpdate: () => invoke<UpdateCheck>("check_for_update"),
  installUpdate: () => invoke<string>("install_update"),

  // tools
  dependencyStatus: () => invoke<DependencyStatus[]>("dependency_status"),
  dependencyInstall: (tool: ToolName) => invoke<null>("dependency_install", { tool }),
  dependencyMirrorStatus: () => invoke<MirrorDependencyStatus[]>("dependency_mirror_status"),
  dependencyInstallMirror: (tools: ToolName[]) => invoke<MirrorInstallResult[]>("dependency_install_mirror", { tools }),
  ffmpegEncoders: () => invoke<string[]>("ffmpeg_encoders"),
};

export type Commands = typeof commands;
