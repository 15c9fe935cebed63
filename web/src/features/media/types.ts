// The records the media commands give (JSON, camelCase keys).

/** The answer of inspect_media: the file and its report. */
export interface MediaInspection {
  path: string;
  summary: string;
}

/** The answer of media_submit and media_pr_submit: one task per input, in input order. */
export interface BatchSubmitResult {
  taskIds: string[];
}
