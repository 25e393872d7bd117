// Keeps an element that is meant to be playing from standing still for good. The web view's media
// pipeline can stop for "buffering" with the whole file in and never start again (it has been seen
// under load, on a short local file and after a seek in a large streamed one): the element then says
// it is playing, the clock does not move and nothing arrives. The watch sees that and tries, in turn,
// a seek to where it stands, then opening the source afresh at that point; if neither helps it says
// so, so that the deck never stalls in silence.
//
// It leaves alone an element that is paused, has ended, is at the end of its item, is still opening
// its source, or is still receiving data (buffering at the pace of the source is not a stall).
import { startPlayback } from "./playback-source";

/** How long the clock may stand still, with nothing arriving, before the watch steps in. */
export const STALL_AFTER_MS = 4000;
const CHECK_EVERY_MS = 1000;
/** The last moments of an item are its end's to handle. */
const END_MARGIN_S = 0.25;
const HAVE_METADATA = 1;

export interface PlaybackWatchOptions {
  /** The source opens looping until its metadata is in (see the deck); a reopen does the same. */
  streamed: boolean;
  /** Called when neither recovery got the clock moving; `false` when it moves again afterwards. */
  onStalled: (stalled: boolean) => void;
  now?: () => number;
}

/**
 * Starts `element` once the source it is opening has its metadata in, at `at` seconds when given. A
 * streamed source opens looping (so the web view does not copy it into a file of its own) and stops
 * looping once open, so the end of the item still ends it. Call it before the element starts opening;
 * returns a function that forgets the pending start.
 */
export function playOnceOpen(element: HTMLMediaElement, streamed: boolean, at = 0): () => void {
  const opened = () => {
    if (streamed) element.loop = false;
    if (at > 0) element.currentTime = at;
    startPlayback(element);
  };
  if (streamed) element.loop = true;
  element.addEventListener("loadedmetadata", opened, { once: true });
  return () => element.removeEventListener("loadedmetadata", opened);
}

/** Opens the element's source afresh and plays it from `at` once open; returns the function that forgets that. */
export function reopenAt(element: HTMLMediaElement, at: number, streamed: boolean): () => void {
  const forget = playOnceOpen(element, streamed, at);
  element.load();
  return forget;
}

/** Watches `element` while it is the deck's; returns the function that stops the watch. */
export function watchPlayback(element: HTMLMediaElement, { streamed, onStalled, now = () => Date.now() }: PlaybackWatchOptions): () => void {
  let lastTime = element.currentTime;
  let stillSince = now();
  let lastArrival = now();
  let attempts = 0;
  let gaveUp = false;
  /** When the source was reopened, until the reopened element plays. */
  let reopenedAt: number | null = null;
  let forgetReopen: (() => void) | null = null;

  const setGaveUp = (value: boolean) => {
    if (gaveUp !== value) onStalled(value);
    gaveUp = value;
  };
  const onArrival = () => {
    lastArrival = now();
  };
  const onRest = () => {
    // Paused, ended or a new source: whatever comes next starts a fresh watch. A reopen pauses and
    // empties the element on its way and is not a rest.
    if (reopenedAt !== null) return;
    lastTime = element.currentTime;
    stillSince = now();
    attempts = 0;
    setGaveUp(false);
  };

  const check = () => {
    const at = now();
    if (reopenedAt !== null) {
      if (!element.paused) {
        reopenedAt = null;
        lastTime = element.currentTime;
        stillSince = at;
      } else if (at - reopenedAt >= 2 * STALL_AFTER_MS) {
        reopenedAt = null;
        setGaveUp(true);
      }
      return;
    }
    // Before its metadata is in, an element is still opening its source: that is the source's pace.
    if (element.paused || element.ended || !element.currentSrc || element.readyState < HAVE_METADATA) {
      // After giving up the element may be left paused (a reopen that never played): the deck keeps
      // saying so until the user pauses, plays or picks another item.
      if (!gaveUp) onRest();
      return;
    }
    const t = element.currentTime;
    if (t !== lastTime) {
      lastTime = t;
      stillSince = at;
      attempts = 0;
      setGaveUp(false);
      return;
    }
    const d = element.duration;
    if (Number.isFinite(d) && t >= d - END_MARGIN_S) return;
    if (gaveUp || at - stillSince < STALL_AFTER_MS || at - lastArrival < STALL_AFTER_MS) return;
    attempts += 1;
    stillSince = at;
    if (attempts === 1) {
      element.currentTime = t;
      startPlayback(element);
    } else if (attempts === 2) {
      reopenedAt = at;
      forgetReopen?.();
      forgetReopen = reopenAt(element, t, streamed);
    } else {
      setGaveUp(true);
    }
  };

  const timer = setInterval(check, CHECK_EVERY_MS);
  element.addEventListener("progress", onArrival);
  element.addEventListener("pause", onRest);
  element.addEventListener("emptied", onRest);
  return () => {
    clearInterval(timer);
    forgetReopen?.();
    element.removeEventListener("progress", onArrival);
    element.removeEventListener("pause", onRest);
    element.removeEventListener("emptied", onRest);
  };
}
