// Exclusive playback: only one audio or video element of the page plays at a time.
import { useEffect } from "react";

export interface PlaybackOwner {
  /** Called when the owner must stop because something else claimed or started playback. */
  preempt: () => void;
  /** True for the media elements that belong to the owner. */
  owns: (element: HTMLMediaElement) => boolean;
}

let currentOwner: PlaybackOwner | null = null;
let generation = 0;
const previewMedia = new Set<HTMLMediaElement>();

export function playbackGeneration(): number {
  return generation;
}

/** Stops one element and unloads its source; elements that refuse a step are still paused. */
export function stopMediaElement(element: HTMLMediaElement): void {
  element.pause();
  try {
    element.currentTime = 0;
  } catch {
    // the element may refuse a position change
  }
  element.removeAttribute("src");
  try {
    element.src = "";
    element.removeAttribute("src");
  } catch {
    // the element may refuse a source change
  }
  try {
    element.load();
  } catch {
    // the element may refuse a reload
  }
}

function stopRegistered(): void {
  for (const element of [...previewMedia]) stopMediaElement(element);
  previewMedia.clear();
}

/** Makes `owner` the only one playing; returns its release function. */
export function claimExclusivePlayback(owner: PlaybackOwner): () => void {
  generation += 1;
  stopRegistered();
  const previous = currentOwner;
  if (previous && previous !== owner) {
    currentOwner = null;
    previous.preempt();
  }
  currentOwner = owner;
  const claimed = generation;
  return () => {
    if (currentOwner === owner) currentOwner = null;
    if (generation === claimed) {
      generation += 1;
      stopRegistered();
    }
  };
}

/** Registers preview media to be stopped on the next claim or pre-emption. */
export function registerPreviewMedia(elements: ReadonlyArray<HTMLMediaElement | null | undefined>): () => void {
  const present = elements.filter((e): e is HTMLMediaElement => !!e);
  for (const element of present) previewMedia.add(element);
  return () => {
    for (const element of present) {
      stopMediaElement(element);
      previewMedia.delete(element);
    }
  };
}

/** Document-level "play" handler (capture phase): pauses every other element and pre-empts a foreign owner. */
export function exclusivePlayListener(event: Event): void {
  const target = event.target;
  if (!(target instanceof HTMLAudioElement || target instanceof HTMLVideoElement)) return;
  for (const element of document.querySelectorAll<HTMLMediaElement>("audio, video")) {
    if (element !== target && !element.paused) element.pause();
  }
  const owner = currentOwner;
  if (owner && !owner.owns(target)) {
    currentOwner = null;
    generation += 1;
    stopRegistered();
    owner.preempt();
  }
}

/** Renders nothing; installs the document "play" listener while mounted. */
export function useExclusiveMediaPlayback(): null {
  useEffect(() => {
    document.addEventListener("play", exclusivePlayListener, true);
    return () => document.removeEventListener("play", exclusivePlayListener, true);
  }, []);
  return null;
}

/** True inside a preview dialog or a select list's popup, where presses must not stop playback. */
export function isInPreviewOverlay(element: Element | null): boolean {
  return !!element?.closest('.preview-dialog, [data-slot="select-popup"], [data-slot="select-positioner"]');
}

/** Forgets the owner and registered media (tests only). */
export function resetExclusivePlaybackForTests(): void {
  currentOwner = null;
  generation = 0;
  previewMedia.clear();
}

/** The same as a component, for mounting once in the shell. */
export const ExclusiveMediaPlayback = useExclusiveMediaPlayback;
