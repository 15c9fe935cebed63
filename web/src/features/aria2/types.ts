// The records the torrent and link commands give (JSON, camelCase keys).

/** The answer of aria2_tracker_list. */
export interface TrackerListResult {
  trackers: string[];
  fetchedAt: string;
  /** True when the list came from the cache rather than a fresh fetch. */
  cached: boolean;
}
