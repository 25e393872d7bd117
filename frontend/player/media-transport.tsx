// The transport under the deck: seek slider with elapsed and remaining time, previous / play-pause /
// next, shuffle, repeat and the shared preview volume. For an image only previous and next remain.
import { PauseIcon, PlayIcon, Repeat1Icon, RepeatIcon, ShuffleIcon, SkipBackIcon, SkipForwardIcon, Volume2Icon } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { Button } from "../kit/button";
import { Tooltip, TooltipPopup, TooltipTrigger } from "../kit/tooltip";
import { useShellAudioVolume, volumeToGain } from "../preview/audio-volume";
import { useT } from "../services/i18n-provider";
import type { TranslationKey } from "../services/i18n";
import type { MediaKind } from "./media-kinds";
import { formatPlaybackTime, nextRepeatMode, shownRepeatMode, type LoopRange, type RepeatMode } from "./playback-rules";
import { startPlayback } from "./playback-source";

export interface MediaTransportProps {
  mediaElement: HTMLMediaElement | null;
  kind: MediaKind | null;
  mediaKey: string | null;
  canSeek: boolean;
  onPrev: () => void;
  onNext: () => void;
  onEnded: () => void;
  shuffle: boolean;
  onShuffleChange: (shuffle: boolean) => void;
  repeat: RepeatMode;
  onRepeatChange: (repeat: RepeatMode) => void;
  loopRange: LoopRange | null;
}

const SEEK_STEPS = 1000;
const END_MARGIN_S = 0.05;

const REPEAT_TEXTS: Record<RepeatMode, [label: TranslationKey, tip: TranslationKey]> = {
  off: ["player.repeat.off", "player.repeat.offTip"],
  all: ["player.repeat.all", "player.repeat.allTip"],
  one: ["player.repeat.one", "player.repeat.oneTip"],
  tags: ["player.repeat.tags", "player.repeat.tagsTip"],
};

function TipButton({ label, tip, pressed, disabled, onClick, children }: { label: string; tip: string; pressed?: boolean; disabled?: boolean; onClick: () => void; children: React.ReactNode }) {
  return (
    <Tooltip>
      <TooltipTrigger
        render={<Button variant="ghost" size="icon" aria-label={label} aria-pressed={pressed} disabled={disabled} onClick={onClick} className="player-transport__button" />}
      >
        {children}
      </TooltipTrigger>
      <TooltipPopup side="top">{tip}</TooltipPopup>
    </Tooltip>
  );
}

/**
 * What the element is doing, as the transport shows it: its time, its length (null until known), whether it
 * plays; it also loops a tagged range on time and tells `onEnded` at the end. A new `mediaKey` starts
 * from zero.
 */
function usePlaybackState(mediaElement: HTMLMediaElement | null, mediaKey: string | null, onEnded: () => void, repeat: RepeatMode, loopRange: LoopRange | null) {
  const [time, setTime] = useState(0);
  const [duration, setDuration] = useState<number | null>(null);
  const [playing, setPlaying] = useState(false);
  const latest = useRef({ onEnded, repeat, loopRange });
  latest.current = { onEnded, repeat, loopRange };

  useEffect(() => {
    setTime(0);
    setDuration(null);
  }, [mediaKey]);

  useEffect(() => {
    const el = mediaElement;
    if (!el) {
      setPlaying(false);
      return;
    }
    const readDuration = () => setDuration(Number.isFinite(el.duration) && el.duration > 0 ? el.duration : null);
    // Time updates come every quarter second or so (later under load), so a loop that waited for them
    // would overshoot its end audibly: a timer set for the end jumps back on time, and each update
    // sets it again.
    let loopTimer: ReturnType<typeof setTimeout> | undefined;
    const loopBack = (): boolean => {
      const { repeat: mode, loopRange: range } = latest.current;
      if (mode !== "tags" || !range || el.currentTime < range.end - 0.01) return false;
      el.currentTime = range.start;
      return true;
    };
    const armLoop = () => {
      clearTimeout(loopTimer);
      const { repeat: mode, loopRange: range } = latest.current;
      if (mode !== "tags" || !range || el.paused) return;
      const remaining = (range.end - el.currentTime) / (el.playbackRate > 0 ? el.playbackRate : 1);
      loopTimer = setTimeout(() => {
        loopBack();
        armLoop();
      }, Math.max(0, remaining * 1000));
    };
    const listeners: Record<string, () => void> = {
      timeupdate: () => {
        if (loopBack()) return;
        armLoop();
        setTime(el.currentTime);
      },
      durationchange: readDuration,
      loadedmetadata: readDuration,
      play: () => {
        setPlaying(true);
        armLoop();
      },
      pause: () => {
        clearTimeout(loopTimer);
        setPlaying(false);
      },
      ended: () => {
        setPlaying(false);
        latest.current.onEnded();
      },
    };
    readDuration();
    setPlaying(!el.paused && !el.ended);
    for (const [event, listener] of Object.entries(listeners)) el.addEventListener(event, listener);
    return () => {
      clearTimeout(loopTimer);
      for (const [event, listener] of Object.entries(listeners)) el.removeEventListener(event, listener);
    };
  }, [mediaElement]);

  return { time, setTime, duration, playing };
}

/** The seek slider with the elapsed and the remaining time; a drag moves the element when it is let go. */
function SeekBar({ mediaElement, mediaKey, canSeek, time, setTime, duration }: { mediaElement: HTMLMediaElement | null; mediaKey: string | null; canSeek: boolean; time: number; setTime: (t: number) => void; duration: number | null }) {
  const t = useT();
  const [dragValue, setDragValue] = useState<number | null>(null);
  useEffect(() => setDragValue(null), [mediaKey]);
  const seekable = canSeek && duration !== null && mediaElement !== null;
  const position = dragValue ?? (duration ? Math.round((time / duration) * SEEK_STEPS) : 0);
  const commitSeek = (value: number) => {
    setDragValue(null);
    if (!seekable || !mediaElement || duration === null) return;
    // A seek to the very end leaves the web view at the end without an "ended" event, so the queue
    // would never move on: the last 50 ms are played instead.
    mediaElement.currentTime = Math.min((value / SEEK_STEPS) * duration, Math.max(0, duration - END_MARGIN_S));
    setTime(mediaElement.currentTime);
  };
  return (
    <div className="player-transport__seek">
      <span className="player-transport__time" data-testid="player-elapsed">
        {duration === null ? "--:--" : formatPlaybackTime(time)}
      </span>
      <input
        type="range"
        className="player-range"
        min={0}
        max={SEEK_STEPS}
        step={1}
        value={position}
        disabled={!seekable}
        aria-label={t("player.transport.seek")}
        onChange={(e) => setDragValue(Number(e.currentTarget.value))}
        onPointerUp={(e) => commitSeek(Number(e.currentTarget.value))}
        onKeyUp={(e) => commitSeek(Number(e.currentTarget.value))}
        onBlur={() => dragValue !== null && commitSeek(dragValue)}
      />
      <span className="player-transport__time">{duration === null ? "--:--" : `-${formatPlaybackTime(Math.max(0, duration - time))}`}</span>
    </div>
  );
}

function PreviousButton({ hasItem, onPrev }: { hasItem: boolean; onPrev: () => void }) {
  const t = useT();
  return (
    <TipButton label={t("player.transport.previous")} tip={t("player.transport.previous")} disabled={!hasItem} onClick={onPrev}>
      <SkipBackIcon size={16} aria-hidden />
    </TipButton>
  );
}

function NextButton({ hasItem, onNext }: { hasItem: boolean; onNext: () => void }) {
  const t = useT();
  return (
    <TipButton label={t("player.transport.next")} tip={t("player.transport.next")} disabled={!hasItem} onClick={onNext}>
      <SkipForwardIcon size={16} aria-hidden />
    </TipButton>
  );
}

function VolumeSlider() {
  const t = useT();
  const { volume, setVolume } = useShellAudioVolume();
  return (
    <label className="player-transport__volume">
      <Volume2Icon size={16} aria-hidden />
      <input
        type="range"
        className="player-range"
        min={0}
        max={100}
        step={1}
        value={Math.round(volume * 100)}
        aria-label={t("player.transport.volume")}
        onChange={(e) => setVolume(Number(e.currentTarget.value) / 100)}
      />
    </label>
  );
}

export function MediaTransport({ mediaElement, kind, mediaKey, canSeek, onPrev, onNext, onEnded, shuffle, onShuffleChange, repeat, onRepeatChange, loopRange }: MediaTransportProps) {
  const t = useT();
  const { volume } = useShellAudioVolume();
  const { time, setTime, duration, playing } = usePlaybackState(mediaElement, mediaKey, onEnded, repeat, loopRange);
  useEffect(() => {
    if (mediaElement) mediaElement.volume = volumeToGain(volume);
  }, [mediaElement, volume]);

  const hasItem = mediaKey !== null;
  const shown = shownRepeatMode(repeat, loopRange !== null);
  const [repeatLabel, repeatTip] = REPEAT_TEXTS[shown];
  const RepeatGlyph = shown === "one" ? Repeat1Icon : RepeatIcon;
  const togglePlay = () => {
    if (!mediaElement) return;
    if (mediaElement.paused || mediaElement.ended) startPlayback(mediaElement);
    else mediaElement.pause();
  };

  if (kind === "image") {
    return (
      <div className="player-transport" role="group" aria-label={t("player.transport.browse")}>
        <div className="player-transport__buttons">
          <PreviousButton hasItem={hasItem} onPrev={onPrev} />
          <NextButton hasItem={hasItem} onNext={onNext} />
        </div>
      </div>
    );
  }

  return (
    <div className="player-transport" role="group" aria-label={t("player.transport.playback")}>
      <SeekBar mediaElement={mediaElement} mediaKey={mediaKey} canSeek={canSeek} time={time} setTime={setTime} duration={duration} />
      <div className="player-transport__buttons">
        <TipButton label={shuffle ? t("player.shuffle.on") : t("player.shuffle.off")} tip={shuffle ? t("player.shuffle.onTip") : t("player.shuffle.offTip")} pressed={shuffle} onClick={() => onShuffleChange(!shuffle)}>
          <ShuffleIcon size={16} aria-hidden />
        </TipButton>
        <PreviousButton hasItem={hasItem} onPrev={onPrev} />
        <TipButton
          label={playing ? t("player.transport.pause") : t("player.transport.play")}
          tip={playing ? t("player.transport.pause") : t("player.transport.play")}
          disabled={!hasItem || !mediaElement}
          onClick={togglePlay}
        >
          {playing ? <PauseIcon size={18} aria-hidden /> : <PlayIcon size={18} aria-hidden />}
        </TipButton>
        <NextButton hasItem={hasItem} onNext={onNext} />
        <TipButton label={t(repeatLabel)} tip={t(repeatTip)} pressed={shown !== "off"} onClick={() => onRepeatChange(nextRepeatMode(repeat, loopRange !== null))}>
          <RepeatGlyph size={16} aria-hidden />
        </TipButton>
        <VolumeSlider />
      </div>
    </div>
  );
}
