// The records the music commands take and give (JSON, camelCase keys).

export type JsonObject = Record<string, unknown>;

/** The musicdl option objects every request carries. */
export interface MusicdlOptions {
  musicSources: string[];
  initMusicClientsCfg: JsonObject;
  requestsOverrides: JsonObject;
  clientsThreadings: JsonObject;
  searchRules: JsonObject;
}

export interface MusicdlPreviewRequest extends MusicdlOptions {
  keyword: string;
  playlistUrl: string;
}

export interface MusicdlSearchRequest extends MusicdlOptions {
  keyword: string;
  outputDirectory: string | null;
  cookiesFile: string | null;
  searchSizePerSource: number;
}

export interface MusicdlPlaylistRequest extends MusicdlOptions {
  playlistUrl: string;
  outputDirectory: string | null;
  cookiesFile: string | null;
  downsample: boolean;
}

/** The answer of musicdl_download and musicdl_playlist. */
export interface TaskSubmitResult {
  taskId: string;
}
