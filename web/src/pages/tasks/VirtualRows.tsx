import { useCallback, useLayoutEffect, useMemo, useRef, useState, type ReactNode, type RefObject } from "react";
import { rowOffsets, visibleRows, type RowRange } from "./virtualRange";

// A list that mounts only the rows near the viewport of its scrolling
// ancestor; the rows above and below are stood in for by two spacers of
// their measured (or estimated) height.

function scrollParent(el: HTMLElement): HTMLElement | null {
  for (let p = el.parentElement; p; p = p.parentElement) {
    const overflow = getComputedStyle(p).overflowY;
    if (overflow === "auto" || overflow === "scroll") return p;
  }
  return null;
}

interface Span {
  top: number;
  bottom: number;
}

/** The visible span in the coordinates of `el`'s own top. */
function spanOf(el: HTMLElement, scroller: HTMLElement | null): Span {
  const own = el.getBoundingClientRect().top;
  const viewTop = scroller ? scroller.getBoundingClientRect().top : 0;
  const height = (scroller ? scroller.clientHeight : 0) || window.innerHeight;
  return { top: viewTop - own, bottom: viewTop - own + height };
}

const sameRange = (a: RowRange, b: RowRange) => a.start === b.start && a.end === b.end;

export function VirtualRows<T>({
  items,
  keyOf,
  renderRow,
  gapClassName = "pb-2",
  reveal,
  onRevealed,
  layoutRoot,
}: {
  items: readonly T[];
  keyOf: (item: T) => string;
  renderRow: (item: T) => ReactNode;
  /** Between two rows (a padding of the upper one, so that it is measured with it). */
  gapClassName?: string;
  /** A row to bring into view and mount; `onRevealed` is called once it is (or cannot be). */
  reveal?: string | null;
  onRevealed?: (key: string) => void;
  /** An element whose size changes move this list within its scroller. */
  layoutRoot?: RefObject<HTMLElement | null>;
}) {
  const container = useRef<HTMLDivElement>(null);
  const heights = useRef(new Map<string, number>());
  const [measured, setMeasured] = useState(0);
  const [span, setSpan] = useState<Span>(() => ({ top: 0, bottom: typeof window === "undefined" ? 0 : window.innerHeight }));

  const keys = useMemo(() => items.map(keyOf), [items, keyOf]);
  // eslint-disable-next-line react-hooks/exhaustive-deps -- `measured` counts the changes to `heights`, a ref
  const offsets = useMemo(() => rowOffsets(keys, heights.current), [keys, measured]);
  const range = visibleRows(offsets, span.top, span.bottom);

  const offsetsRef = useRef(offsets);
  offsetsRef.current = offsets;
  const rangeRef = useRef(range);
  rangeRef.current = range;

  // The scrolling ancestor, looked up once the list is in the document (the
  // lookup reads the computed style of every ancestor).
  const scroller = useRef<HTMLElement | null | undefined>(undefined);
  const scrollerOf = (el: HTMLElement) => {
    if (scroller.current === undefined) scroller.current = scrollParent(el);
    return scroller.current;
  };

  // A new span is kept only when it mounts other rows.
  const follow = useCallback(() => {
    const el = container.current;
    if (!el) return;
    const next = spanOf(el, scrollerOf(el));
    if (!sameRange(visibleRows(offsetsRef.current, next.top, next.bottom), rangeRef.current)) setSpan(next);
  }, []);

  useLayoutEffect(follow);

  useLayoutEffect(() => {
    const el = container.current;
    if (!el) return;
    const box = scrollerOf(el);
    const target: EventTarget = box ?? window;
    target.addEventListener("scroll", follow, { passive: true });
    window.addEventListener("resize", follow);
    let sizes: ResizeObserver | null = null;
    if (typeof ResizeObserver === "function") {
      sizes = new ResizeObserver(follow);
      if (box) sizes.observe(box);
      if (layoutRoot?.current) sizes.observe(layoutRoot.current);
    }
    return () => {
      target.removeEventListener("scroll", follow);
      window.removeEventListener("resize", follow);
      sizes?.disconnect();
    };
  }, [follow, layoutRoot]);

  // One observer measures every mounted row.
  const rowSizes = useMemo(() => {
    if (typeof ResizeObserver !== "function") return null;
    return new ResizeObserver((entries) => {
      let changed = false;
      for (const entry of entries) {
        const key = (entry.target as HTMLElement).dataset.rowKey;
        if (key === undefined) continue;
        const h = entry.borderBoxSize?.[0]?.blockSize ?? (entry.target as HTMLElement).getBoundingClientRect().height;
        if (h > 0 && Math.abs((heights.current.get(key) ?? -1) - h) >= 0.5) {
          heights.current.set(key, h);
          changed = true;
        }
      }
      if (changed) setMeasured((n) => n + 1);
    });
  }, []);
  useLayoutEffect(() => () => rowSizes?.disconnect(), [rowSizes]);
  const measure = useCallback(
    (el: HTMLDivElement | null) => {
      if (!el || !rowSizes) return;
      rowSizes.observe(el);
      return () => rowSizes.unobserve(el);
    },
    [rowSizes],
  );

  useLayoutEffect(() => {
    if (!reveal) return;
    const index = keys.indexOf(reveal);
    if (index < 0) return;
    if (index >= range.start && index < range.end) {
      onRevealed?.(reveal);
      return;
    }
    const el = container.current;
    const box = el ? scrollerOf(el) : null;
    if (el && box) {
      const listTop = el.getBoundingClientRect().top - box.getBoundingClientRect().top + box.scrollTop;
      box.scrollTop = Math.max(0, listTop + offsets[index] - box.clientHeight / 3);
      const next = spanOf(el, box);
      const shown = visibleRows(offsets, next.top, next.bottom);
      if (index >= shown.start && index < shown.end) {
        setSpan(next);
        return;
      }
    }
    onRevealed?.(reveal);
  }, [reveal, keys, range.start, range.end, offsets, onRevealed]);

  const n = items.length;
  const rows: ReactNode[] = [];
  for (let i = range.start; i < range.end; i++) {
    const item = items[i];
    const key = keys[i];
    rows.push(
      <div key={key} data-row-key={key} ref={measure} className={i < n - 1 ? gapClassName : undefined}>
        {renderRow(item)}
      </div>,
    );
  }
  return (
    <div ref={container}>
      <div style={{ height: offsets[range.start] }} aria-hidden />
      {rows}
      <div style={{ height: offsets[n] - offsets[range.end] }} aria-hidden />
    </div>
  );
}
