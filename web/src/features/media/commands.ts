// The media commands of the core. Each sends exactly the argument keys shown
// and passes a failure on unchanged (the error text).
import { invoke } from "@/lib/host";
import type { PreviewResult, TaskIntent } from "@/services/types";
import type { BatchSubmitResult, MediaInput, MediaInspection } from "./types";

export const commands = {
  mediaPreview: (intent: TaskIntent) => invoke<PreviewResult>("media_preview", { intent }),
  mediaSubmit: (inputs: MediaInput[], intent: TaskIntent) => invoke<BatchSubmitResult>("media_submit", { inputs, intent }),
  mediaPrSubmit: (inputs: MediaInput[], outputDirectory: string | null) =>
    invoke<BatchSubmitResult>("media_pr_submit", { inputs, outputDirectory }),
  mediaScanInputs: (inputs: string[], includeSubtitles: boolean) =>
    invoke<unknown[]>("media_scan_inputs", { inputs, includeSubtitles }),
  inspectMedia: (path: MediaInput) => invoke<MediaInspection>("inspect_media", { path }),
};
