// Shapes of the records the core sends and takes (JSON, camelCase keys).

export type ToolName =
  | "bbdown"
  | "yt-dlp"
  | "aria2"
  | "musicdl"
  | "ffmpeg"
  | "ffprobe"
  | "mediainfo"
  | "deno"
  | "python";

export const TOOL_NAMES: readonly ToolName[] = [
  "bbdown",
  "yt-dlp",
  "aria2",
  "musicdl",
  "ffmpeg",
  "ffprobe",
  "mediainfo",
  "deno",
  "python",
];

export type TaskStatus = "queued" | "running" | "canceling" | "success" | "failed" | "canceled" | "interrupted";
/** The feature a task belongs to: the id the core gives it ("network"). */
export type Feature = string;
export type Pool = "download" | "local";
export type LogStream = "stdout" | "stderr" | "system";

export interface TaskProgress {
  percent: number | null;
  detail: string | null;
}

export type TaskIntent =
  | { type: "form"; data: Record<string, unknown> }
  | { type: "manual"; data: { argv: string[] } };

export interface TaskEnvelope {
  id: string;
  feature: Feature;
  pool: Pool;
  title: string;
  status: TaskStatus;
  createdAt: string;
  startedAt: string | null;
  finishedAt?: string | null;
  tool: string;
  argvRedacted: string[];
  workingDir: string | null;
  outputPaths: string[];
  logPath: string | null;
  intent: TaskIntent;
  progress?: TaskProgress;
  toolVersion?: string | null;
  exitCode?: number | null;
}

export type TaskEvent =
  | { type: "changed"; data: TaskEnvelope }
  | { type: "log"; data: { taskId: string; stream: LogStream; line: string; seq: number } }
  | { type: "progress"; data: { taskId: string; progress: TaskProgress } };

export interface LogLine {
  stream: LogStream;
  line: string;
  seq: number;
}

export interface PoolDefinition {
  pool: Pool;
  capacity: number;
}

export interface PreviewResult {
  display: string;
  argvRedacted: string[];
  argv: string[];
}

export interface SubmitResult {
  taskId: string;
}

export interface RunResult {
  jobId: string;
}

export interface JobState {
  jobId: string;
  tool: ToolName;
  state: "running" | "completed" | "failed" | "canceled";
  exitCode: number | null;
  message: string;
}

export type LanguageChoice = "auto" | "zh" | "en";
export type DependencyPreference = "system" | "managed";

export interface CookieFileSetting {
  alias: string;
  path: string;
}

export interface AppSettings {
  defaultOutputDirectory: string | null;
  dependencyPreference: DependencyPreference;
  proxy: string | null;
  language: LanguageChoice;
  cookieFiles: CookieFileSetting[];
  /** Where a blank output folder sends files as the core found it: the default folder while it exists, else Downloads/Kelvaro. */
  effectiveOutputDirectory?: string | null;
}

export interface GeneralSettingsDraft {
  defaultOutputDirectory: string | null;
  proxy: string | null;
  cookieFiles: CookieFileSetting[];
}

export interface UpdateCheck {
  currentVersion: string;
  latestVersion: string;
  updateAvailable: boolean;
  releaseUrl: string;
}

export interface UpdateDownloadProgress {
  received: number;
  total: number | null;
}

export interface DependencyStatus {
  tool: ToolName;
  label: string;
  available: boolean;
  managedAvailable: boolean;
  systemAvailable: boolean;
  source: "managed" | "system" | null;
  path: string | null;
  version: string | null;
  healthCheckFailed: boolean;
  healthCheckError: string | null;
  installCommand: string | null;
  installShell: string;
  required: boolean;
  installHint: string | null;
}

export interface MirrorDependencyStatus {
  tool: ToolName;
  version: string;
  fileName: string;
  sha256: string;
  executables: Partial<Record<ToolName, string>>;
  size: number;
  installedVersion: string | null;
  updateAvailable: boolean;
}

export interface MirrorInstallResult {
  tool: ToolName;
  status: "installed" | "skipped" | "failed";
  reason?: string;
}

export interface DependencyDownloadProgress {
  tool: ToolName;
  received: number;
  total: number | null;
}
