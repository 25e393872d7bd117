// AudioPlayer: the compact preview player. The whole file's waveform is the seek bar; one button plays
// and stops (a stop rewinds); the volume is the product's shared preview volume.
import { PlayIcon, SquareIcon, Volume2Icon } from "lucide-react";
import { useEffect, useRef, useState, type KeyboardEvent, type MouseEvent, type RefObject } from "react";
import { Button } from "../kit/button";
import { mergeClassNames } from "../kit/utils";
import { useT } from "../services/i18n-provider";
import { useShellAudioVolume, volumeToGain } from "./audio-volume";
import { usePointerDrag } from "./pointer-drag";
import { WAVEFORM_BARS, formatPlaybackTime, isAbortError, loadWaveformPeaks } from "./waveform";

export interface AudioPlayerProps {
  src: string;
  ariaLabel?: string;
  compact?: boolean;
  className?: string;
  autoPlay?: boolean;
  showVolume?: boolean;
  allowSeek?: boolean;
  onStop?: () => void;
  onError?: () => void;
}

type Waveform = { status: "loading" } | { status: "ready"; peaks: readonly number[] } | { status: "failed" };

const LOADING_LEVEL = 0.08;
const FAILED_LEVEL = 0.12;
const KEY_SEEK_SECONDS = 5;
/** The element has enough data to play ahead (HAVE_FUTURE_DATA). */
const CAN_PLAY_AHEAD = 3;

function WaveformBars({ waveform }: { waveform: Waveform }) {
  const levels: ArrayLike<number> =
    waveform.status === "ready" ? waveform.peaks : new Array<number>(WAVEFORM_BARS).fill(waveform.status === "loading" ? LOADING_LEVEL : FAILED_LEVEL);
  const bars = [];
  for (let i = 0; i < WAVEFORM_BARS; i += 1) {
    const v = Math.min(1, Math.max(0, levels[i] ?? 0));
    const height = 2 + 26 * v;
    bars.push(<rect key={i} x={2.5 * i + 0.25} y={(32 - height) / 2} width={2} height={height} rx={0.5} />);
  }
  return (
    <svg
      className="shell-audio-player__waveform"
      viewBox="0 0 600 32"
      preserveAspectRatio="none"
      aria-hidden="true"
      data-bars={WAVEFORM_BARS}
      style={{ opacity: waveform.status === "loading" ? 0.45 : undefined }}
    >
      {bars}
    </svg>
  );
}

/** The whole file's peaks for the seek bar; a new source loads its own (an earlier load is aborted). */
function useWaveform(src: string): Waveform {
  const [waveform, setWaveform] = useState<Waveform>({ status: "loading" });
  useEffect(() => {
    setWaveform({ status: "loading" });
    const controller = new AbortController();
    loadWaveformPeaks(src, controller.signal).then(
      (peaks) => {
        if (!controller.signal.aborted) setWaveform({ status: "ready", peaks });
      },
      (error: unknown) => {
        if (controller.signal.aborted || isAbortError(error)) return;
        console.warn("[preview] waveform unavailable:", error instanceof Error ? error.message : error);
        setWaveform({ status: "failed" });
      },
    );
    return () => controller.abort();
  }, [src]);
  return waveform;
}

/**
 * The audio element's playback: playing or not, the position and the length, the shared volume, the
 * start on its own when asked, and the one button that plays and stops (a stop rewinds). A new source
 * starts stopped at 0.
 */
function usePlayback(src: string, autoPlay: boolean, volume: number, onStop: (() => void) | undefined, onError: (() => void) | undefined) {
  const audioRef = useRef<HTMLAudioElement>(null);
  const [playing, setPlaying] = useState(false);
  const [time, setTime] = useState(0);
  const [duration, setDuration] = useState(0);
  const callbacks = useRef({ onStop, onError });
  callbacks.current = { onStop, onError };

  useEffect(() => {
    setPlaying(false);
    setTime(0);
    setDuration(0);
  }, [src]);

  useEffect(() => {
    if (audioRef.current) audioRef.current.volume = volumeToGain(volume);
  }, [volume, src]);

  useEffect(() => {
    const audio = audioRef.current;
    if (!audio || !autoPlay) return;
    let started = false;
    const start = () => {
      if (started) return;
      started = true;
      audio.play().catch(() => setPlaying(false));
    };
    if (audio.readyState >= CAN_PLAY_AHEAD) {
      start();
      return;
    }
    audio.addEventListener("loadeddata", start);
    audio.addEventListener("canplay", start);
    return () => {
      audio.removeEventListener("loadeddata", start);
      audio.removeEventListener("canplay", start);
    };
  }, [autoPlay, src]);

  const takeDuration = () => {
    const d = audioRef.current?.duration ?? NaN;
    if (Number.isFinite(d)) setDuration(d);
  };

  const toggle = () => {
    const audio = audioRef.current;
    if (!audio) return;
    if (audio.paused) {
      audio.play().catch(() => setPlaying(false));
      return;
    }
    audio.pause();
    try {
      audio.currentTime = 0;
    } catch {
      // a source that is not loaded refuses a position
    }
    setTime(0);
    callbacks.current.onStop?.();
  };

  const failed = () => {
    setPlaying(false);
    callbacks.current.onError?.();
  };
  const followTime = () => setTime(audioRef.current?.currentTime ?? 0);
  return { audioRef, playing, setPlaying, time, setTime, duration, takeDuration, toggle, failed, followTime };
}

/** The seek bar: a press or drag moves the position to the pointer, arrows, Home and End step through the file. */
function useLaneSeek(audioRef: RefObject<HTMLAudioElement | null>, allowSeek: boolean, time: number, duration: number, setTime: (seconds: number) => void) {
  const laneRef = useRef<HTMLDivElement>(null);
  const canSeek = allowSeek && duration > 0;
  const seekTo = (seconds: number) => {
    const audio = audioRef.current;
    if (!audio || !canSeek) return;
    const target = Math.min(duration, Math.max(0, seconds));
    try {
      audio.currentTime = target;
    } catch {
      return;
    }
    setTime(target);
  };
  const seekToPointer = (clientX: number) => {
    const lane = laneRef.current;
    if (!lane) return;
    const rect = lane.getBoundingClientRect();
    const fraction = rect.width > 0 ? Math.min(1, Math.max(0, (clientX - rect.left) / rect.width)) : 0;
    seekTo(fraction * duration);
  };

  const seekDrag = usePointerDrag({
    canStart: () => canSeek,
    onStart: (event) => seekToPointer(event.clientX),
    onMove: (event) => seekToPointer(event.clientX),
  });
  const onLaneClick = (event: MouseEvent<HTMLDivElement>) => {
    // A progress bar is not a control: its clicks stop here instead of reaching a surrounding row.
    if (!allowSeek) event.stopPropagation();
  };
  const onLaneKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (!canSeek) return;
    const steps: Record<string, number> = { ArrowLeft: -KEY_SEEK_SECONDS, ArrowDown: -KEY_SEEK_SECONDS, ArrowRight: KEY_SEEK_SECONDS, ArrowUp: KEY_SEEK_SECONDS };
    if (event.key in steps) seekTo(time + steps[event.key]);
    else if (event.key === "Home") seekTo(0);
    else if (event.key === "End") seekTo(duration);
    else return;
    event.preventDefault();
  };
  return { laneRef, canSeek, seeking: seekDrag.dragging, dragHandlers: seekDrag.handlers, onLaneClick, onLaneKeyDown };
}

export function AudioPlayer({
  src,
  ariaLabel,
  compact = false,
  className,
  autoPlay = false,
  showVolume = true,
  allowSeek = true,
  onStop,
  onError,
}: AudioPlayerProps) {
  const t = useT();
  const { volume, setVolume } = useShellAudioVolume();
  const waveform = useWaveform(src);
  const { audioRef, playing, setPlaying, time, setTime, duration, takeDuration, toggle, failed, followTime } = usePlayback(src, autoPlay, volume, onStop, onError);
  const { laneRef, canSeek, seeking, dragHandlers, onLaneClick, onLaneKeyDown } = useLaneSeek(audioRef, allowSeek, time, duration, setTime);

  const progress = duration > 0 ? Math.min(1, time / duration) : 0;
  const valueText = t("preview.player.positionText", { elapsed: formatPlaybackTime(time), total: formatPlaybackTime(duration) });

  return (
    <div
      role="group"
      aria-label={ariaLabel}
      className={mergeClassNames("shell-audio-player", compact && "shell-audio-player--compact", className)}
      data-playing={playing ? "" : undefined}
      data-waveform={waveform.status === "loading" ? "loading" : "ready"}
    >
      <audio
        ref={audioRef}
        src={src}
        preload="auto"
        className="shell-audio-player__element"
        onPlay={() => setPlaying(true)}
        onPause={() => setPlaying(false)}
        onEnded={() => setPlaying(false)}
        onTimeUpdate={() => {
          if (!seeking) followTime();
        }}
        onLoadedMetadata={takeDuration}
        onDurationChange={takeDuration}
        onError={failed}
      />
      <Button
        variant={playing ? "default" : "outline"}
        size="icon"
        className={mergeClassNames("shell-audio-player__toggle rounded-full", compact ? "size-[22px] sm:size-[22px]" : "size-[26px] sm:size-[26px]")}
        aria-label={playing ? t("preview.stop") : t("preview.player.play")}
        onClick={toggle}
      >
        {playing ? <SquareIcon fill="currentColor" /> : <PlayIcon fill="currentColor" />}
      </Button>
      <div
        ref={laneRef}
        role={allowSeek ? "slider" : "progressbar"}
        aria-label={t("preview.player.position")}
        aria-valuemin={0}
        aria-valuemax={Math.floor(duration)}
        aria-valuenow={Math.floor(time)}
        aria-valuetext={valueText}
        tabIndex={allowSeek ? 0 : undefined}
        className="shell-audio-player__lane"
        data-seekable={canSeek ? "" : undefined}
        data-seeking={seeking ? "" : undefined}
        {...dragHandlers}
        onClick={onLaneClick}
        onKeyDown={onLaneKeyDown}
      >
        <WaveformBars waveform={waveform} />
        <div className="shell-audio-player__played" style={{ width: `${progress * 100}%` }} />
        <div className="shell-audio-player__playhead" style={{ left: `${progress * 100}%` }} />
      </div>
      <span className="shell-audio-player__time">{formatPlaybackTime(time)}</span>
      {showVolume && !compact ? <VolumeSlider volume={volume} setVolume={setVolume} /> : null}
    </div>
  );
}

/** The product's shared preview volume. */
function VolumeSlider({ volume, setVolume }: { volume: number; setVolume: (volume: number) => void }) {
  const t = useT();
  return (
    <label className="shell-audio-player__volume">
      <Volume2Icon aria-hidden="true" />
      <input
        type="range"
        min={0}
        max={100}
        step={1}
        aria-label={t("preview.player.volume")}
        value={Math.round(volume * 100)}
        onChange={(event) => setVolume(Number(event.currentTarget.value) / 100)}
      />
    </label>
  );
}
