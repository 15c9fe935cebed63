// Work tied to the page's frames: at the next animation frame, or after a
// time limit when no frame comes (a hidden or minimised window runs none).

/**
 * Runs `work` once, at the next animation frame or after `fallbackMs`,
 * whichever comes first; it is told which of them came. Answers a function
 * that cancels it.
 */
export function atNextFrame(work: (atFrame: boolean) => void, fallbackMs: number): () => void {
  let done = false;
  let frame = 0;
  const run = (atFrame: boolean) => {
    if (done) return;
    done = true;
    clearTimeout(timer);
    if (frame && typeof cancelAnimationFrame === "function") cancelAnimationFrame(frame);
    work(atFrame);
  };
  const timer = setTimeout(() => run(false), fallbackMs);
  if (typeof requestAnimationFrame === "function") frame = requestAnimationFrame(() => run(true));
  return () => {
    done = true;
    clearTimeout(timer);
    if (frame && typeof cancelAnimationFrame === "function") cancelAnimationFrame(frame);
  };
}

// Work the first screen does not need (tool probes, network checks) waits
// until the frame being prepared has reached the screen, so that it neither
// delays that frame nor competes with it for the processor.

/** Without frames the work starts after this. */
export const AFTER_PAINT_FALLBACK_MS = 1000;

/**
 * Runs `work` once, in a task after the next animation frame (the frame
 * being prepared has then been painted), or after `AFTER_PAINT_FALLBACK_MS`
 * when no frame comes. Answers a function that cancels it.
 */
export function afterNextPaint(work: () => void): () => void {
  let task: ReturnType<typeof setTimeout> | undefined;
  const cancelFrame = atNextFrame((atFrame) => {
    if (atFrame) task = setTimeout(work, 0);
    else work();
  }, AFTER_PAINT_FALLBACK_MS);
  return () => {
    cancelFrame();
    clearTimeout(task);
  };
}
