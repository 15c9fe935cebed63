// The Bilibili commands of the core. Each sends exactly the argument keys
// shown and passes a failure on unchanged (the error text).
import { invoke } from "@/lib/host";
import type { PreviewResult, RunResult, SubmitResult, TaskIntent } from "@/services/types";

export const commands = {
  bilibiliPreview: (intent: TaskIntent) => invoke<PreviewResult>("bilibili_preview", { intent }),
  bilibiliSubmit: (intent: TaskIntent) => invoke<SubmitResult>("bilibili_submit", { intent }),
  bilibiliLoginStart: () => invoke<RunResult>("bilibili_login_start"),
  bilibiliLoginStatus: () => invoke<boolean>("bilibili_login_status"),
  bilibiliLogout: () => invoke<null>("bilibili_logout"),
};
