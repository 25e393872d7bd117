// The audio visualiser: a live spectrum (bars, falling peaks, a faded reflection) or the waveform of
// the audio element the player is playing. It reads the element's output through the web view's audio
// analysis and stays idle while it cannot be seen, under reduced motion, or when switched off.
import { useEffect, useId, useMemo, useRef, useState, type RefObject } from "react";
import { Button } from "../kit/button";
import { Tooltip, TooltipPopup, TooltipTrigger } from "../kit/tooltip";
import { useT } from "../services/i18n-provider";
import {
  BAR_COUNT,
  FFT_SIZE,
  FLAT_WAVE_PATH,
  FRAME_INTERVAL_MS,
  GRID_LINES,
  MAX_DECIBELS,
  MIN_DECIBELS,
  SMOOTHING,
  VIEW_HEIGHT,
  VIEW_WIDTH,
  barsPath,
  frameSeconds,
  peaksPath,
  stepSpectrum,
  waveformPath,
} from "./visualizer-frames";

export type VisualizerView = "spectrum" | "waveform";

type CapturableMedia = HTMLMediaElement & { captureStream?: () => MediaStream; mozCaptureStream?: () => MediaStream };

function canCapture(media: HTMLMediaElement): boolean {
  const m = media as CapturableMedia;
  return typeof m.captureStream === "function" || typeof m.mozCaptureStream === "function";
}

function captureOutput(media: HTMLMediaElement): MediaStream | null {
  const m = media as CapturableMedia;
  const capture = m.captureStream ?? m.mozCaptureStream;
  return typeof capture === "function" ? capture.call(m) : null;
}

const audioContextClass = (): typeof AudioContext | undefined =>
  (globalThis as { AudioContext?: typeof AudioContext; webkitAudioContext?: typeof AudioContext }).AudioContext ??
  (globalThis as { webkitAudioContext?: typeof AudioContext }).webkitAudioContext;

function makeAnalyser(context: AudioContext): AnalyserNode {
  const analyser = context.createAnalyser();
  analyser.fftSize = FFT_SIZE;
  analyser.smoothingTimeConstant = SMOOTHING;
  analyser.minDecibels = MIN_DECIBELS;
  analyser.maxDecibels = MAX_DECIBELS;
  return analyser;
}

// Where the web view cannot capture an element's output, the element itself feeds the analysis. Such
// an element plays only through its audio context from then on, so the context, the source and the
// analyser are made once per element, chained to the speakers (an analyser that leads nowhere is not
// fed), and never closed.
interface ElementTap {
  context: AudioContext;
  analyser: AnalyserNode;
}
const elementTaps = new WeakMap<HTMLMediaElement, ElementTap>();

function elementTap(media: HTMLMediaElement): ElementTap | null {
  const existing = elementTaps.get(media);
  if (existing) return existing;
  const Context = audioContextClass();
  if (!Context) return null;
  const context = new Context();
  const analyser = makeAnalyser(context);
  context.createMediaElementSource(media).connect(analyser);
  analyser.connect(context.destination);
  const tap = { context, analyser };
  elementTaps.set(media, tap);
  return tap;
}

function useReducedMotion(): boolean {
  const query = typeof window !== "undefined" && typeof window.matchMedia === "function" ? window.matchMedia("(prefers-reduced-motion: reduce)") : null;
  const [reduced, setReduced] = useState(() => query?.matches === true);
  useEffect(() => {
    if (!query) return;
    const onChange = () => setReduced(query.matches);
    query.addEventListener?.("change", onChange);
    return () => query.removeEventListener?.("change", onChange);
  }, [query]);
  return reduced;
}

function useOnScreen(ref: RefObject<Element | null>): boolean {
  const [intersecting, setIntersecting] = useState(true);
  const [documentShown, setDocumentShown] = useState(() => typeof document === "undefined" || document.visibilityState !== "hidden");
  useEffect(() => {
    const onVisibility = () => setDocumentShown(document.visibilityState !== "hidden");
    document.addEventListener("visibilitychange", onVisibility);
    const element = ref.current;
    let observer: IntersectionObserver | null = null;
    if (element && typeof IntersectionObserver === "function") {
      observer = new IntersectionObserver((entries) => setIntersecting(entries.some((e) => e.isIntersecting)));
      observer.observe(element);
    }
    return () => {
      document.removeEventListener("visibilitychange", onVisibility);
      observer?.disconnect();
    };
  }, [ref]);
  return intersecting && documentShown;
}

/** The drawing's five paths, which the loop writes directly (no render a frame). */
interface DrawingPaths {
  bars: RefObject<SVGPathElement | null>;
  reflection: RefObject<SVGPathElement | null>;
  peaks: RefObject<SVGPathElement | null>;
  wave: RefObject<SVGPathElement | null>;
  glow: RefObject<SVGPathElement | null>;
}

type DrawFrame = (spectrum: string, peakStrokes: string, wave: string) => void;

/**
 * Follows the element's playback into an analyser and draws a frame at most every FRAME_INTERVAL_MS
 * while it plays, in the view `readView` gives at that moment. `onUnavailable` says the web view offers
 * no analysis of it; `onAvailable` that a connection was made. Returns what stops it all.
 */
function followPlayback(media: HTMLAudioElement, readView: () => VisualizerView, draw: DrawFrame, onUnavailable: () => void, onAvailable: () => void): () => void {
  const bars = new Float32Array(BAR_COUNT);
  const peaks = new Float32Array(BAR_COUNT);
  let context: AudioContext | null = null;
  let ownsContext = false;
  let stream: MediaStream | null = null;
  let source: AudioNode | null = null;
  let analyser: AnalyserNode | null = null;
  let frequency: Uint8Array<ArrayBuffer> = new Uint8Array(0);
  let samples: Uint8Array<ArrayBuffer> = new Uint8Array(0);
  let frame = 0;
  let lastDrawn = Number.NEGATIVE_INFINITY;
  let torn = false;

  const stopLoop = () => {
    if (frame) cancelAnimationFrame(frame);
    frame = 0;
  };
  const tearDown = () => {
    torn = true;
    stopLoop();
    try {
      if (ownsContext) {
        analyser?.disconnect();
        source?.disconnect();
        void context?.close().catch(() => undefined);
      }
      stream?.getTracks().forEach((track) => track.stop());
    } catch {
      /* already gone */
    }
    analyser = null;
    source = null;
    stream = null;
    context = null;
  };
  const fail = () => {
    tearDown();
    onUnavailable();
  };
  const tick = (time: number) => {
    if (torn || !analyser || media.paused || media.ended) {
      frame = 0;
      return;
    }
    frame = requestAnimationFrame(tick);
    const elapsed = time - lastDrawn;
    if (elapsed < FRAME_INTERVAL_MS) return;
    const dt = frameSeconds(Number.isFinite(elapsed) ? elapsed : 0);
    lastDrawn = time;
    if (readView() === "waveform") {
      analyser.getByteTimeDomainData(samples);
      draw("", "", waveformPath(samples));
    } else {
      analyser.getByteFrequencyData(frequency);
      stepSpectrum(bars, peaks, frequency, context?.sampleRate, dt);
      draw(barsPath(bars), peaksPath(peaks), FLAT_WAVE_PATH);
    }
  };
  const startLoop = () => {
    if (!frame && !torn) frame = requestAnimationFrame(tick);
  };
  const connect = () => {
    try {
      if (!context) return;
      if (stream) {
        if (stream.getAudioTracks().length === 0) return;
        source?.disconnect();
        source = context.createMediaStreamSource(stream);
        analyser ??= makeAnalyser(context);
        source.connect(analyser);
      }
      if (!analyser) return;
      frequency = new Uint8Array(analyser.frequencyBinCount);
      samples = new Uint8Array(analyser.fftSize);
      onAvailable();
      if (context.state === "suspended") void context.resume().catch(() => undefined);
      startLoop();
    } catch {
      fail();
    }
  };
  const onPlaying = () => {
    if (torn) return;
    try {
      if (!context) {
        stream = captureOutput(media);
        if (stream) {
          const Context = audioContextClass();
          if (!Context) return fail();
          context = new Context();
          ownsContext = true;
          stream.addEventListener("addtrack", connect);
        } else {
          const tap = elementTap(media);
          if (!tap) return fail();
          context = tap.context;
          analyser = tap.analyser;
        }
      }
      connect();
    } catch {
      fail();
    }
  };
  // The web view runs an audio context made outside a user's gesture only once one comes: the next
  // press or key wakes a suspended one.
  const wake = () => {
    const sleeping = context ?? elementTaps.get(media)?.context;
    if (!torn && sleeping?.state === "suspended") void sleeping.resume().catch(() => undefined);
  };
  // An element read through its own source is tapped before it loads anything: the web view feeds
  // the analysis reliably only from a tap made before the element's first source.
  if (!canCapture(media)) {
    try {
      if (!elementTap(media)) onUnavailable();
    } catch {
      onUnavailable();
    }
  }
  document.addEventListener("pointerdown", wake, true);
  document.addEventListener("keydown", wake, true);
  media.addEventListener("playing", onPlaying);
  media.addEventListener("pause", stopLoop);
  media.addEventListener("ended", stopLoop);
  if (!media.paused && !media.ended) onPlaying();
  return () => {
    document.removeEventListener("pointerdown", wake, true);
    document.removeEventListener("keydown", wake, true);
    media.removeEventListener("playing", onPlaying);
    media.removeEventListener("pause", stopLoop);
    media.removeEventListener("ended", stopLoop);
    stream?.removeEventListener("addtrack", connect);
    tearDown();
  };
}

/** Draws the element's sound into the paths while `running`; answers whether the analysis is unavailable. */
function useVisualizerLoop(media: HTMLAudioElement | null, running: boolean, view: VisualizerView, paths: DrawingPaths): boolean {
  const [unavailable, setUnavailable] = useState(false);
  const viewRef = useRef(view);
  viewRef.current = view;
  useEffect(() => {
    const draw: DrawFrame = (spectrum, peakStrokes, wave) => {
      paths.bars.current?.setAttribute("d", spectrum);
      paths.reflection.current?.setAttribute("d", spectrum);
      paths.peaks.current?.setAttribute("d", peakStrokes);
      paths.wave.current?.setAttribute("d", wave);
      paths.glow.current?.setAttribute("d", wave);
    };
    draw("", "", FLAT_WAVE_PATH);
    setUnavailable(false);
    if (!media || !running) return;
    return followPlayback(media, () => viewRef.current, draw, () => setUnavailable(true), () => setUnavailable(false));
  }, [media, running, paths]);
  return unavailable;
}

/** The spectrum (bars, peaks, a faded reflection) and the waveform (with its glow), one shown at a time. */
function VisualizerDrawing({ view, svgRef, paths }: { view: VisualizerView; svgRef: RefObject<SVGSVGElement | null>; paths: DrawingPaths }) {
  const gradientId = useId();
  const maskId = useId();
  return (
    <svg ref={svgRef} className="player-visualizer__drawing" viewBox={`0 0 ${VIEW_WIDTH} ${VIEW_HEIGHT}`} preserveAspectRatio="none" aria-hidden="true">
      <defs>
        <linearGradient id={gradientId} x1="0" y1="0" x2={VIEW_WIDTH} y2="0" gradientUnits="userSpaceOnUse">
          <stop offset="0%" className="player-visualizer__stop-a" />
          <stop offset="48%" className="player-visualizer__stop-b" />
          <stop offset="100%" className="player-visualizer__stop-c" />
        </linearGradient>
        <linearGradient id={`${maskId}-fade`} x1="0" y1="236" x2="0" y2={VIEW_HEIGHT} gradientUnits="userSpaceOnUse">
          <stop offset="0%" stopColor="white" stopOpacity="0.22" />
          <stop offset="100%" stopColor="white" stopOpacity="0" />
        </linearGradient>
        <mask id={maskId} maskUnits="userSpaceOnUse" x="0" y="236" width={VIEW_WIDTH} height={VIEW_HEIGHT - 236}>
          <rect x="0" y="236" width={VIEW_WIDTH} height={VIEW_HEIGHT - 236} fill={`url(#${maskId}-fade)`} />
        </mask>
      </defs>
      {GRID_LINES.map((y) => (
        <line key={y} className="player-visualizer__grid" x1="0" x2={VIEW_WIDTH} y1={y} y2={y} />
      ))}
      <g display={view === "spectrum" ? undefined : "none"}>
        <path ref={paths.bars} className="player-visualizer__bars" fill={`url(#${gradientId})`} />
        <g mask={`url(#${maskId})`}>
          <path ref={paths.reflection} fill={`url(#${gradientId})`} transform="matrix(1 0 0 -0.45 0 340.4)" />
        </g>
        <path ref={paths.peaks} className="player-visualizer__peaks" fill="none" stroke={`url(#${gradientId})`} strokeWidth="2" />
      </g>
      <g display={view === "waveform" ? undefined : "none"}>
        <path ref={paths.glow} fill="none" stroke={`url(#${gradientId})`} strokeWidth="10" opacity="0.1" />
        <path ref={paths.wave} className="player-visualizer__wave" fill="none" stroke={`url(#${gradientId})`} strokeWidth="2" />
      </g>
    </svg>
  );
}

function ViewToggle({ label, pressed, onClick, text }: { label: string; pressed: boolean; onClick: () => void; text: string }) {
  return (
    <Tooltip>
      <TooltipTrigger render={<Button variant="ghost" size="sm" aria-pressed={pressed} aria-label={label} onClick={onClick} />}>{text}</TooltipTrigger>
      <TooltipPopup side="top">{label}</TooltipPopup>
    </Tooltip>
  );
}

export function AudioVisualizer({ media }: { media: HTMLAudioElement | null }) {
  const t = useT();
  const svgRef = useRef<SVGSVGElement>(null);
  const bars = useRef<SVGPathElement>(null);
  const reflection = useRef<SVGPathElement>(null);
  const peaks = useRef<SVGPathElement>(null);
  const wave = useRef<SVGPathElement>(null);
  const glow = useRef<SVGPathElement>(null);
  const paths = useMemo<DrawingPaths>(() => ({ bars, reflection, peaks, wave, glow }), []);
  const [view, setView] = useState<VisualizerView>("spectrum");
  const [enabled, setEnabled] = useState(true);
  const visible = useOnScreen(svgRef);
  const reducedMotion = useReducedMotion();
  const unavailable = useVisualizerLoop(media, enabled && visible && !reducedMotion, view, paths);

  const status = !enabled ? t("player.viz.off") : reducedMotion ? t("player.viz.reducedMotion") : unavailable ? t("player.viz.unavailable") : null;
  return (
    <div className="player-visualizer" data-view={view} data-active={enabled && visible && !reducedMotion && !unavailable ? "true" : "false"}>
      <div className="player-visualizer__toolbar">
        <ViewToggle label={t("player.viz.spectrum")} pressed={view === "spectrum"} onClick={() => setView("spectrum")} text={t("player.viz.spectrumShort")} />
        <ViewToggle label={t("player.viz.waveform")} pressed={view === "waveform"} onClick={() => setView("waveform")} text={t("player.viz.waveformShort")} />
        <ViewToggle
          label={enabled ? t("player.viz.turnOff") : t("player.viz.turnOn")}
          pressed={!enabled}
          onClick={() => setEnabled((on) => !on)}
          text={enabled ? t("player.viz.offShort") : t("player.viz.onShort")}
        />
        {status ? (
          <span className="player-visualizer__status" role="status">
            {status}
          </span>
        ) : null}
      </div>
      <VisualizerDrawing view={view} svgRef={svgRef} paths={paths} />
    </div>
  );
}
