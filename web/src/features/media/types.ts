// The records the media commands give (JSON, camelCase keys).

/**
 * A media path as the core gives and takes it: its text when the name is
 * UTF-8; else its text (an invalid byte shown as U+FFFD) with the base64 of
 * its real bytes, which the core reads back to the real name.
 */
export type MediaInput = string | { path: string; bytes: string };

/** The answer of inspect_media: the file and its report. */
export interface MediaInspection {
  path: MediaInput;
  summary: string;
}

/** The answer of media_submit and media_pr_submit: one task per input, in input order. */
export interface BatchSubmitResult {
  taskIds: string[];
}
