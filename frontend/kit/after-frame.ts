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

// The page's first message to the shell costs several milliseconds (the web view sets up its side of
// the channel then), and the work that sends one at mount (listening for the shell's events, asking for
// state the first screen does not show) can as well wait for the first frame. The entry holds that
// work while the first render is on its way; elsewhere (tests, a later mount) it runs at once.
let held: Set<() => void> | null = null;

/** Holds the work given to `afterFirstFrame` until the next frame has been drawn (the entry, before its first render). */
export function holdUntilFirstFrame(): void {
  if (held) return;
  const waiting = new Set<() => void>();
  held = waiting;
  afterNextFrame(() => {
    held = null;
    for (const run of waiting) run();
  });
}

/** Runs `run` at once, or once the first frame has been drawn while that is held; the returned function drops a run still waiting. */
export function afterFirstFrame(run: () => void): () => void {
  const waiting = held;
  if (!waiting) {
    run();
    return () => undefined;
  }
  const entry = () => run();
  waiting.add(entry);
  return () => void waiting.delete(entry);
}
