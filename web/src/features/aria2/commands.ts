// The torrent and link commands of the core. Each sends exactly the argument
// keys shown and passes a failure on unchanged (the error text).
import { invoke } from "@/lib/host";
import type { PreviewResult, SubmitResult, TaskIntent } from "@/services/types";
import type { TrackerListResult } from "./types";

export const commands = {
  aria2Preview: (intent: TaskIntent) => invoke<PreviewResult>("aria2_preview", { intent }),
  aria2Submit: (intent: TaskIntent) => invoke<SubmitResult>("aria2_submit", { intent }),
  aria2TrackerList: (refresh: boolean) => invoke<TrackerListResult>("aria2_tracker_list", { refresh }),
};
