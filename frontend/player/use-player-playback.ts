// Playback over the queue: the current item (kept inside the type filter), the transport's shuffle,
// repeat and autoplay, the current audio item's loop tags, and what happens at an item's end.
import { useEffect, useState, type Dispatch, type SetStateAction } from "react";
import { isDesktopRuntime } from "../host/core";
import { registeredModules } from "../modules/registry";
import { currentForFilter, type MediaLibraryItem, type PlayerLists, type TypeFilter } from "./library";
import { actionAtEnd, loopRangeFromProbe, stepInQueue, type LoopRange, type RepeatMode } from "./playback-rules";
import { startPlayback } from "./playback-source";

/** The module that reads an audio file's loop tags (none outside the desktop app). */
const loopTagReader = () => (isDesktopRuntime() ? (registeredModules.find((m) => m.readLoopTags)?.readLoopTags ?? null) : null);

export function usePlayerPlayback(
  lists: PlayerLists,
  setLists: Dispatch<SetStateAction<PlayerLists>>,
  view: { byId: ReadonlyMap<string, MediaLibraryItem>; visibleQueue: readonly string[]; typeFilter: TypeFilter; current: MediaLibraryItem | null },
) {
  const { byId, visibleQueue, typeFilter, current } = view;
  const [shuffle, setShuffle] = useState(false);
  const [repeat, setRepeat] = useState<RepeatMode>("off");
  const [autoplay, setAutoplay] = useState(true);
  const [loopRange, setLoopRange] = useState<LoopRange | null>(null);
  const [mediaElement, setMediaElement] = useState<HTMLMediaElement | null>(null);

  // With a type filter, the current item must be one of the filtered queue.
  useEffect(() => {
    const next = currentForFilter(lists.currentId, lists.queue, byId, typeFilter);
    if (next !== lists.currentId) setLists((l) => ({ ...l, currentId: next }));
  }, [typeFilter, lists.currentId, lists.queue, byId, setLists]);

  // Loop tags of the current audio item, asked of the audio engine.
  const currentPath = current?.kind === "audio" ? current.path : null;
  useEffect(() => {
    setLoopRange(null);
    const readLoopTags = loopTagReader();
    if (!currentPath || !readLoopTags) {
      setRepeat((r) => (r === "tags" ? "off" : r));
      return;
    }
    let live = true;
    void readLoopTags(currentPath)
      .then(loopRangeFromProbe, () => null)
      .then((range) => {
        if (!live) return;
        setLoopRange(range);
        if (!range) setRepeat((r) => (r === "tags" ? "off" : r));
      });
    return () => {
      live = false;
    };
  }, [currentPath]);

  // The item the user asked to play (a queue row, the library, previous and next, or the queue moving
  // on at an item's end). Another item that becomes current (the first of files just added, the first
  // of a type filter) is loaded and waits for Play.
  const [playId, setPlayId] = useState<string | null>(null);
  const setCurrent = (id: string | null) => {
    setPlayId(id);
    setLists((l) => ({ ...l, currentId: id }));
  };
  const restart = () => {
    if (!mediaElement) return;
    mediaElement.currentTime = 0;
    startPlayback(mediaElement);
  };
  const goTo = (id: string | null) => {
    if (id === null || id !== lists.currentId) return setCurrent(id);
    setPlayId(id);
    restart();
  };
  const step = (by: number) => goTo(stepInQueue(visibleQueue, lists.currentId, by, shuffle));
  const onEnded = () => {
    const action = actionAtEnd({ queue: visibleQueue, currentId: lists.currentId, repeat, loopRange, autoplay, shuffle });
    if (action.kind === "seek" && mediaElement) {
      mediaElement.currentTime = action.to;
      startPlayback(mediaElement);
    } else if (action.kind === "play") {
      goTo(action.id);
    }
  };

  return {
    playId,
    requestPlay: setPlayId,
    mediaElement,
    setMediaElement,
    autoplay,
    setAutoplay,
    goTo,
    transport: { onPrev: () => step(-1), onNext: () => step(1), onEnded, shuffle, onShuffleChange: setShuffle, repeat, onRepeatChange: setRepeat, loopRange },
  };
}
