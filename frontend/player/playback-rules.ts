// How the player moves through its queue: previous and next, what happens when an item ends, the
// repeat button's cycle and the loop range read from an audio file's loop tags.
export type RepeatMode = "off" | "all" | "one" | "tags";

export interface LoopRange {
  start: number;
  end: number;
}

/** A number in [0, 1) for the random picks; tests pass their own. */
export type Random = () => number;

function randomOther(queue: readonly string[], currentId: string | null, random: Random): string | null {
  if (queue.length === 0) return null;
  if (queue.length === 1) return queue[0];
  const others = queue.filter((id) => id !== currentId);
  return others[Math.min(others.length - 1, Math.floor(random() * others.length))];
}

/**
 * The item `step` places away from the current one in the (filtered) queue, wrapping at both ends;
 * with shuffle a random other item. An unknown current item counts as the first.
 */
export function stepInQueue(queue: readonly string[], currentId: string | null, step: number, shuffle: boolean, random: Random = Math.random): string | null {
  if (queue.length === 0) return null;
  if (shuffle && step !== 0) return randomOther(queue, currentId, random);
  const at = Math.max(0, currentId === null ? 0 : queue.indexOf(currentId));
  const n = queue.length;
  return queue[(((at + step) % n) + n) % n];
}

export type EndAction =
  | { kind: "seek"; to: number }
  | { kind: "play"; id: string }
  | { kind: "stop" };

/** What the player does when the current item ends. */
export function actionAtEnd(options: {
  queue: readonly string[];
  currentId: string | null;
  repeat: RepeatMode;
  loopRange: LoopRange | null;
  autoplay: boolean;
  shuffle: boolean;
  random?: Random;
}): EndAction {
  const { queue, currentId, repeat, loopRange, autoplay, shuffle, random = Math.random } = options;
  if (repeat === "tags" && loopRange) return { kind: "seek", to: loopRange.start };
  if (repeat === "one" || repeat === "tags") return { kind: "seek", to: 0 };
  if (repeat === "all") {
    const next = stepInQueue(queue, currentId, 1, shuffle, random);
    return next === null ? { kind: "stop" } : { kind: "play", id: next };
  }
  if (!autoplay || queue.length === 0) return { kind: "stop" };
  if (shuffle) {
    const next = randomOther(queue, currentId, random);
    return next === null ? { kind: "stop" } : { kind: "play", id: next };
  }
  const at = currentId === null ? -1 : queue.indexOf(currentId);
  return at >= 0 && at + 1 < queue.length ? { kind: "play", id: queue[at + 1] } : { kind: "stop" };
}

/** The repeat button's next mode: off, all, one, then tags only where the item has a loop range. */
export function nextRepeatMode(mode: RepeatMode, hasLoopRange: boolean): RepeatMode {
  switch (mode) {
    case "off":
      return "all";
    case "all":
      return "one";
    case "one":
      return hasLoopRange ? "tags" : "off";
    default:
      return "off";
  }
}

/** The mode the button shows: tags without a range show as one. */
export const shownRepeatMode = (mode: RepeatMode, hasLoopRange: boolean): RepeatMode => (mode === "tags" && !hasLoopRange ? "one" : mode);

const isFiniteNumber = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

/** The loop range, in seconds, from the first result of the engine's loop-tag probe; null without one. */
export function loopRangeFromProbe(answer: unknown): LoopRange | null {
  const first = (answer as { results?: unknown[] } | null)?.results?.[0] as Record<string, unknown> | undefined;
  if (!first || first.sourceHasLoopTags !== true) return null;
  const { loopStart, loopLength, sampleRateHz } = first;
  if (!isFiniteNumber(loopStart) || !isFiniteNumber(loopLength) || !isFiniteNumber(sampleRateHz)) return null;
  if (loopStart < 0 || loopLength <= 0 || sampleRateHz <= 0) return null;
  return { start: loopStart / sampleRateHz, end: (loopStart + loopLength) / sampleRateHz };
}

/** Time for the transport: m:ss, or h:mm:ss from one hour; "--:--" when unknown. */
export function formatPlaybackTime(seconds: number | null | undefined): string {
  if (seconds === null || seconds === undefined || !Number.isFinite(seconds) || seconds < 0) return "--:--";
  const whole = Math.floor(seconds);
  const h = Math.floor(whole / 3600);
  const m = Math.floor((whole % 3600) / 60);
  const s = String(whole % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${s}` : `${m}:${s}`;
}
