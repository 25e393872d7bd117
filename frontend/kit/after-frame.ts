// Work the first screen does not need waits for the next drawn frame: a task queued from the frame's
// animation callback runs once the frame has been painted, not before it.

/** Runs `run` once the next frame has been drawn (and `delayMs` later); the returned function cancels it. */
export function afterNextFrame(run: () => void, delayMs = 0): () => void {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const frame = requestAnimationFrame(() => {
    timer = setTimeout(run, delayMs);
  });
  return () => {
    cancelAnimationFrame(frame);
    if (timer !== undefined) clearTimeout(timer);
  };
}
