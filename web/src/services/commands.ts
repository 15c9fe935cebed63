// One thin wrapper per named command of the core. Each sends exactly the
// argument keys shown and passes a failure on unchanged (the error text).
import { invoke } from "@/lib/host";
import type {
  AppSettings,
  BatchSubmitResult,
  DependencyPreference,
  DependencyStatus,
  GeneralSettingsDraft,
  LanguageChoice,
  MediaInspection,
  MirrorDependencyStatus,
  MirrorInstallResult,
  MusicdlPlaylistRequest,
  MusicdlPreviewRequest,
  MusicdlSearchRequest,
  PoolDefinition,
  PreviewResult,
  ProbeKind,
  RunResult,
  SubmitResult,
  TaskEnvelope,
  TaskIntent,
  TaskSubmitResult,
  ToolName,
  TrackerListResult,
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

  // web video
  networkPreview: (intent: TaskIntent) => invoke<PreviewResult>("network_preview", { intent }),
  networkSubmit: (intent: TaskIntent) => invoke<SubmitResult>("network_submit", { intent }),
  networkProbe: (intent: TaskIntent, kind: ProbeKind) => invoke<string>("network_probe", { intent, kind }),

  // bilibili
  bilibiliPreview: (intent: TaskIntent) => invoke<PreviewResult>("bilibili_preview", { intent }),
  bilibiliSubmit: (intent: TaskIntent) => invoke<SubmitResult>("bilibili_submit", { intent }),
  bilibiliLoginStart: () => invoke<RunResult>("bilibili_login_start"),
  bilibiliLoginStatus: () => invoke<boolean>("bilibili_login_status"),
  bilibiliLogout: () => invoke<null>("bilibili_logout"),

  // media
  mediaPreview: (intent: TaskIntent) => invoke<PreviewResult>("media_preview", { intent }),
  mediaSubmit: (inputs: string[], intent: TaskIntent) => invoke<BatchSubmitResult>("media_submit", { inputs, intent }),
  mediaPrSubmit: (inputs: string[], outputDirectory: string | null) =>
    invoke<BatchSubmitResult>("media_pr_submit", { inputs, outputDirectory }),
  mediaScanInputs: (inputs: string[], includeSubtitles: boolean) =>
    invoke<string[]>("media_scan_inputs", { inputs, includeSubtitles }),
  inspectMedia: (path: string) => invoke<MediaInspection>("inspect_media", { path }),

  // torrent and link
  aria2Preview: (intent: TaskIntent) => invoke<PreviewResult>("aria2_preview", { intent }),
  aria2Submit: (intent: TaskIntent) => invoke<SubmitResult>("aria2_submit", { intent }),
  aria2TrackerList: (refresh: boolean) => invoke<TrackerListResult>("aria2_tracker_list", { refresh }),

  // music
  musicdlPreview: (request: MusicdlPreviewRequest) => invoke<string>("musicdl_preview", { request }),
  musicdlSearch: (request: MusicdlSearchRequest) => invoke<RunResult>("musicdl_search", { request }),
  musicdlSearchCancel: (jobId: string) => invoke<null>("musicdl_search_cancel", { jobId }),
  musicdlSessionRelease: (sessionId: string) => invoke<null>("musicdl_session_release", { sessionId }),
  musicdlDownload: (sessionId: string, indices: number[], downsample: boolean, form?: unknown) =>
    invoke<TaskSubmitResult>("musicdl_download", {
      sessionId,
      indices,
      downsample,
      ...(form !== undefined ? { form } : {}),
    }),
  musicdlPlaylist: (request: MusicdlPlaylistRequest, form?: unknown) =>
    invoke<TaskSubmitResult>("musicdl_playlist", { request, ...(form !== undefined ? { form } : {}) }),
};

export type Commands = typeof commands;
