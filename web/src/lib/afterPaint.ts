// Work the first screen does not need (tool probes, network checks) waits
// until the frame being prepared has reached the screen, so that it neither
// delays that frame nor competes with it for the processor.

/** Without frames (a hidden or minimised window runs none) the work starts after this. */
export const AFTER_PAINT_FALLBACK_MS = 1000;

/**
 * Runs `work` once, in a task after the next animation frame (the frame
 * being prepared has then been painted), or after `AFTER_PAINT_FALLBACK_MS`
 * when no frame comes. Answers a function that cancels it.
 */
export function afterNextPaint(work: () => void): () => void {
  let state: "waiting" | "queued" | "done" = "waiting";
  let frame = 0;
  let task: ReturnType<typeof setTimeout> | undefined;
  const run = () => {
    if (state === "done") return;
    state = "done";
    work();
  };
  const queue = () => {
    if (state !== "waiting") return;
    state = "queued";
    clearTimeout(fallback);
    task = setTimeout(run, 0);
  };
  const fallback = setTimeout(run, AFTER_PAINT_FALLBACK_MS);
  if (typeof requestAnimationFrame === "function") frame = requestAnimationFrame(queue);
  return () => {
    state = "done";
    clearTimeout(fallback);
    clearTimeout(task);
    if (frame && typeof cancelAnimationFrame === "function") cancelAnimationFrame(frame);
  };
}
