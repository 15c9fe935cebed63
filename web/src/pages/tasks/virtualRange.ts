// Which rows of a long list are near the viewport: a pure function of the
// rows' heights (measured, or estimated until they have been shown) and the
// visible span, so the list mounts only those.

/** A slot's height before it has been measured: a card with its bar, and the gap. */
export const ESTIMATED_ROW_HEIGHT = 84;
/** How far beyond the viewport rows are kept mounted, on each side. */
export const OVERSCAN_PX = 400;

/** offsets[i] is the top of row i; offsets[n] the height of the whole list. */
export function rowOffsets(ids: readonly string[], heights: ReadonlyMap<string, number>, estimate = ESTIMATED_ROW_HEIGHT): Float64Array {
  const offsets = new Float64Array(ids.length + 1);
  for (let i = 0; i < ids.length; i++) offsets[i + 1] = offsets[i] + (heights.get(ids[i]) ?? estimate);
  return offsets;
}

/** The first row whose bottom lies below y (n when none). */
function firstBelow(offsets: Float64Array, y: number): number {
  let lo = 0;
  let hi = offsets.length - 1;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (offsets[mid + 1] > y) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

export interface RowRange {
  start: number;
  end: number; // exclusive
}

/**
 * The rows that meet [top - overscan, bottom + overscan], where top and
 * bottom are the visible span in the list's own coordinates.
 */
export function visibleRows(offsets: Float64Array, top: number, bottom: number, overscan = OVERSCAN_PX): RowRange {
  const n = offsets.length - 1;
  if (n <= 0) return { start: 0, end: 0 };
  const from = top - overscan;
  const to = bottom + overscan;
  if (to <= 0 || from >= offsets[n]) return { start: 0, end: 0 };
  const start = firstBelow(offsets, Math.max(from, 0));
  let end = start;
  while (end < n && offsets[end] < to) end++;
  return { start, end };
}
