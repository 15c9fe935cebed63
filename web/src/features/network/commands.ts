// The web-video commands of the core. Each sends exactly the argument keys
// shown and passes a failure on unchanged (the error text).
import { invoke } from "@/lib/host";
import type { PreviewResult, SubmitResult, TaskIntent } from "@/services/types";

/** What a probe asks yt-dlp for. */
export type ProbeKind = string;

export const commands = {
  networkPreview: (intent: TaskIntent) => invoke<PreviewResult>("network_preview", { intent }),
  networkSubmit: (intent: TaskIntent) => invoke<SubmitResult>("network_submit", { intent }),
  networkProbe: (intent: TaskIntent, kind: ProbeKind) => invoke<string>("network_probe", { intent, kind }),
};
