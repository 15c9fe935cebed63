// The music commands of the core. Each sends exactly the argument keys shown
// and passes a failure on unchanged (the error text).
import { invoke } from "@/lib/host";
import type { RunResult } from "@/services/types";
import type { MusicdlPlaylistRequest, MusicdlPreviewRequest, MusicdlSearchRequest, TaskSubmitResult } from "./types";

export const commands = {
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
