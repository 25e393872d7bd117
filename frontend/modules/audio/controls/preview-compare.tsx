// The source and its encoded sample side by side: a loop that alternates between the same stretch of
// both, and a blind test that hides which is which until the user reveals it. The stretches are short
// renditions made by the audio engine (read_audio_preview) and played from memory; nothing here writes
// a file.
import { Loader2Icon } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent, type RefObject } from "react";
import { Alert, AlertDescription } from "../../../kit/alert";
import { Badge } from "../../../kit/badge";
import { Button } from "../../../kit/button";
import { Input } from "../../../kit/input";
import { PathLink } from "../../../kit/page-components";
import { AudioPlayer, MediaPreview, useShellAudioVolume, volumeToGain } from "../../../preview";
import {
  claimExclusivePlayback,
  exclusivePlayListener,
  isInPreviewOverlay,
  playbackGeneration,
  registerPreviewMedia,
  stopMediaElement,
} from "../../../services/exclusive-playback";
import { useT } from "../../../services/i18n-provider";
import { pathBaseName } from "../../../services/paths";
import { base64ToBlob } from "../../../services/native";
import { useAudioEngine, type AudioEngineApi } from "../audio-engine";
import { MIDI_LOADING_MESSAGE, useAudioPreviewFallback, usePreviewErrorRemedies } from "./audio-preview";
import {
  compareWindow,
  comparePanes,
  drawBlindTest,
  formatClock,
  formatWindowSeconds,
  isMidiPath,
  isSlowDecode,
  loopOrder,
  paneDetails,
  parseTimeText,
  playingBadge,
  type BlindTestState,
  type CompareRole,
  type SamplePreviewAnswer,
} from "./compare";
import "./controls.css";

export interface PreviewComparePanelProps {
  sourcePath: string | null;
  preview: SamplePreviewAnswer | null;
  isPreviewing: boolean;
  /** Draws the blind test's order (tests pass a fixed one). */
  random?: () => number;
}

type Mode = "off" | "compare" | "blind";
type Prepared = "ok" | "failed" | "stale";

const toUrl = (answer: unknown) => {
  const a = answer as { base64?: unknown; mimeType?: unknown } | null;
  if (typeof a?.base64 !== "string") throw new Error("The engine returned no audio for this stretch.");
  return URL.createObjectURL(base64ToBlob(a.base64, typeof a.mimeType === "string" ? a.mimeType : "audio/wav"));
};

type Stretches = { source: string; output: string };
type CompareInputs = { sourcePath: string | null; sampleFile: string | null; client: AudioEngineApi | null; ready: boolean; span: CompareSpan };
type CompareSpan = ReturnType<typeof compareWindow>;

/** The loop window as numbers and as the texts being typed; a new source starts from the first three seconds. */
function useCompareWindow(sourcePath: string | null, trackLength: number | undefined) {
  const [win, setWin] = useState({ start: 0, end: 3 });
  const [texts, setTexts] = useState({ start: "0:00", end: "0:03" });
  const span = compareWindow(win.start, win.end, trackLength);

  const shownSource = useRef(sourcePath);
  useEffect(() => {
    if (shownSource.current === sourcePath) return;
    shownSource.current = sourcePath;
    setWin({ start: 0, end: 3 });
    setTexts({ start: "0:00", end: "0:03" });
  }, [sourcePath]);

  const applyTime = (which: "start" | "end") => {
    const parsed = parseTimeText(texts[which]);
    if (parsed === null) {
      setTexts((x) => ({ ...x, [which]: formatClock(which === "start" ? span.start : span.end) }));
      return;
    }
    const next = which === "start" ? compareWindow(parsed, span.end, trackLength) : compareWindow(span.start, parsed, trackLength);
    setWin({ start: next.start, end: next.end });
    setTexts({ start: formatClock(next.start), end: formatClock(next.end) });
  };
  const timeKey = (which: "start" | "end") => (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "Enter") applyTime(which);
  };
  const typeTime = (which: "start" | "end", text: string) => setTexts((x) => ({ ...x, [which]: text }));
  return { span, texts, typeTime, applyTime, timeKey };
}

/** The encoded sample as a playable address, released when it changes or the panel goes away. */
function useSampleUrl(audio: SamplePreviewAnswer["audio"]) {
  const sampleUrl = useMemo(() => (audio?.base64 ? URL.createObjectURL(base64ToBlob(audio.base64, audio.mimeType || "audio/wav")) : null), [audio]);
  useEffect(() => () => (sampleUrl ? URL.revokeObjectURL(sampleUrl) : undefined), [sampleUrl]);
  return sampleUrl;
}

/** The same stretch of the source and of the sample, read from the engine once and kept until dropped. */
function useCompareStretches(latest: RefObject<CompareInputs>) {
  const t = useT();
  const [preparing, setPreparing] = useState(false);
  const [compareError, setCompareError] = useState<string | null>(null);
  const cached = useRef<Stretches | null>(null);
  const prepGen = useRef(0);

  const dropCache = () => {
    if (cached.current) {
      URL.revokeObjectURL(cached.current.source);
      URL.revokeObjectURL(cached.current.output);
    }
    cached.current = null;
  };

  const prepare = async (): Promise<Prepared> => {
    if (cached.current) return "ok";
    const { sourcePath: path, sampleFile: sample, client: c, ready: ok, span: w } = latest.current;
    if (!ok || !path || !sample || !c) return "failed";
    const gen = ++prepGen.current;
    setPreparing(true);
    setCompareError(null);
    try {
      const stretch = { atSeconds: w.start, durationSeconds: w.duration };
      const [source, output] = await Promise.all([c.readAudioPreview({ path, ...stretch }), c.readAudioPreview({ path: sample, ...stretch })]);
      if (gen !== prepGen.current) return "stale";
      cached.current = { source: toUrl(source), output: toUrl(output) };
      return "ok";
    } catch (error) {
      if (gen !== prepGen.current) return "stale";
      const message = error instanceof Error ? error.message : typeof error === "string" ? error : "";
      setCompareError(message || t("audio.compare.unknownError"));
      return "failed";
    } finally {
      if (gen === prepGen.current) setPreparing(false);
    }
  };

  return { cached, prepGen, preparing, setPreparing, compareError, setCompareError, dropCache, prepare };
}

/** Plays one element from its start until it ends or `ms` pass; answers whether it played at all. */
function playSegment(el: HTMLAudioElement, ms: number, current: () => boolean, endSegment: RefObject<(() => void) | null>) {
  return new Promise<boolean>((resolve) => {
    let done = false;
    let played = true;
    const finish = () => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      el.removeEventListener("ended", finish);
      if (endSegment.current === finish) endSegment.current = null;
      if (current()) el.pause();
      resolve(played);
    };
    const timer = setTimeout(finish, ms);
    el.addEventListener("ended", finish);
    endSegment.current = finish;
    try {
      el.currentTime = 0;
    } catch {
      // a position change may be refused before the data loads
    }
    try {
      Promise.resolve(el.play()).catch(() => {
        played = false;
        finish();
      });
    } catch {
      played = false;
      finish();
    }
  });
}

/** While a loop is on: a play elsewhere or a press outside the preview stops it. */
function useStopOnOutsidePlay(mode: Mode, stop: () => void) {
  useEffect(() => {
    if (mode === "off") return;
    const onPointer = (event: PointerEvent) => {
      if (!isInPreviewOverlay(event.target instanceof Element ? event.target : null)) stop();
    };
    document.addEventListener("play", exclusivePlayListener, true);
    document.addEventListener("pointerdown", onPointer, true);
    return () => {
      document.removeEventListener("play", exclusivePlayListener, true);
      document.removeEventListener("pointerdown", onPointer, true);
    };
  }, [mode, stop]);
}

/**
 * The compare loop and the blind test: which mode is on, which side is playing, the blind order, and
 * the two hidden players that alternate. A new source, sample or window drops the cached stretches and
 * restarts a running loop on the new ones.
 */
function useCompareLoop(inputs: CompareInputs, sampleUrl: string | null, random: (() => number) | undefined) {
  const t = useT();
  const [mode, setModeState] = useState<Mode>("off");
  const [playing, setPlaying] = useState<CompareRole | "idle">("idle");
  const [blind, setBlindState] = useState<BlindTestState | null>(null);
  const modeRef = useRef<Mode>("off");
  const blindRef = useRef<BlindTestState | null>(null);
  const setMode = (m: Mode) => {
    modeRef.current = m;
    setModeState(m);
  };
  const setBlind = (b: BlindTestState | null) => {
    blindRef.current = b;
    setBlindState(b);
  };
  const loopGen = useRef(0);
  const endSegment = useRef<(() => void) | null>(null);
  const release = useRef<(() => void) | null>(null);
  const mounted = useRef(true);
  const sourceEl = useRef<HTMLAudioElement>(null);
  const outputEl = useRef<HTMLAudioElement>(null);
  const latest = useRef(inputs);
  latest.current = inputs;
  const { cached, prepGen, preparing, setPreparing, compareError, setCompareError, dropCache, prepare } = useCompareStretches(latest);

  const runLoop = async (blindState: BlindTestState | null) => {
    const s = sourceEl.current;
    const o = outputEl.current;
    const pair = cached.current;
    if (!s || !o || !pair) return;
    s.src = pair.source;
    o.src = pair.output;
    const myLoop = ++loopGen.current;
    const shellGen = playbackGeneration();
    const unregister = registerPreviewMedia([s, o]);
    const segmentMs = Math.max(100, latest.current.span.duration * 1000);
    const current = () => mounted.current && loopGen.current === myLoop && playbackGeneration() === shellGen;
    try {
      while (current()) {
        let playedAny = false;
        for (const role of loopOrder(blindState)) {
          if (!current()) break;
          setPlaying(role);
          if (await playSegment(role === "source" ? s : o, segmentMs, current, endSegment)) playedAny = true;
        }
        // A web view that refuses every play would otherwise spin here without pause.
        if (!playedAny && current()) {
          setCompareError(t("audio.compare.refused"));
          stop();
          break;
        }
      }
    } finally {
      unregister();
      if (loopGen.current === myLoop) setPlaying("idle");
    }
  };

  const stop = useCallback(() => {
    loopGen.current += 1;
    prepGen.current += 1;
    endSegment.current?.();
    for (const el of [sourceEl.current, outputEl.current]) if (el) stopMediaElement(el);
    release.current?.();
    release.current = null;
    setMode("off");
    setBlind(null);
    setPlaying("idle");
    setPreparing(false);
  }, []);

  const start = async (next: Exclude<Mode, "off">, blindState: BlindTestState | null) => {
    setMode(next);
    setBlind(blindState);
    if (!release.current) {
      release.current = claimExclusivePlayback({ owns: (el) => el === sourceEl.current || el === outputEl.current, preempt: stop });
    }
    const prepared = await prepare();
    if (!mounted.current || modeRef.current === "off" || prepared === "stale") return;
    if (prepared === "failed") {
      release.current?.();
      release.current = null;
      setMode("off");
      setBlind(null);
      setPlaying("idle");
      return;
    }
    await runLoop(blindState);
  };

  useStopOnOutsidePlay(mode, stop);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      stop();
      dropCache();
    };
  }, [stop]);

  const lastSource = useRef(inputs.sourcePath);
  const firstChange = useRef(true);
  useEffect(() => {
    if (firstChange.current) {
      firstChange.current = false;
      return;
    }
    const sourceChanged = lastSource.current !== inputs.sourcePath;
    lastSource.current = inputs.sourcePath;
    endSegment.current?.();
    dropCache();
    setCompareError(null);
    if (sourceChanged || !sampleUrl) {
      stop();
      return;
    }
    const m = modeRef.current;
    if (m === "off") {
      prepGen.current += 1;
      setPreparing(false);
      return;
    }
    loopGen.current += 1;
    prepGen.current += 1;
    setPlaying("idle");
    const b = blindRef.current;
    void start(m, m === "blind" ? (b?.revealed ? b : drawBlindTest(random)) : null);
    // Restarts only on these changes; start and stop read the rest through refs.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [inputs.sourcePath, sampleUrl, inputs.span.start, inputs.span.duration]);

  const reveal = () => {
    const b = blindRef.current;
    if (b && !b.revealed) setBlind({ ...b, revealed: true });
  };
  return { mode, playing, blind, preparing, compareError, sourceEl, outputEl, start, stop, reveal };
}

export function PreviewComparePanel({ sourcePath, preview, isPreviewing, random }: PreviewComparePanelProps) {
  const t = useT();
  const { client } = useAudioEngine();
  const { volume } = useShellAudioVolume();

  const trackLength = preview?.result?.validation?.sourceDurationSec;
  const { span, texts, typeTime, applyTime, timeKey } = useCompareWindow(sourcePath, trackLength);
  const sampleUrl = useSampleUrl(preview?.audio);
  const sampleFile = preview?.result?.status === "completed" ? (preview.outputFile ?? null) : null;
  const ready = !!sourcePath && !!sampleFile && !!client && !isPreviewing;
  const loop = useCompareLoop({ sourcePath, sampleFile, client, ready, span }, sampleUrl, random);
  const { mode, playing, blind, preparing, compareError, sourceEl, outputEl, start, stop, reveal } = loop;

  const gain = volumeToGain(volume);
  useEffect(() => {
    for (const el of [sourceEl.current, outputEl.current]) if (el) el.volume = gain;
  }, [gain, sampleFile]);

  if (!sourcePath && !preview && !isPreviewing) return null;

  const blinding = mode === "blind";
  const hidden = blinding && !!blind && !blind.revealed;
  const badge = mode !== "off" ? playingBadge(playing, blind, t) : null;
  const status = preparing
    ? t("audio.compare.preparing")
    : compareError
      ? t("audio.compare.unavailable", { error: compareError })
      : hidden
        ? t("audio.compare.revealHint")
        : null;

  return (
    <section className="audio-compare" aria-label={t("audio.compare.label")}>
      <audio ref={sourceEl} hidden preload="auto" data-role="compare-source" />
      <audio ref={outputEl} hidden preload="auto" data-role="compare-output" />
      <div className="audio-compare__tools">
        <CompareTimeInput which="start" texts={texts} disabled={isPreviewing} typeTime={typeTime} applyTime={applyTime} timeKey={timeKey} />
        <span aria-hidden>–</span>
        <CompareTimeInput which="end" texts={texts} disabled={isPreviewing} typeTime={typeTime} applyTime={applyTime} timeKey={timeKey} />
        <span className="text-sm text-muted-foreground" data-testid="compare-window">
          {formatWindowSeconds(span.duration)}
          {typeof trackLength === "number" && Number.isFinite(trackLength) ? ` · ${t("audio.compare.track", { time: formatClock(trackLength) })}` : ""}
        </span>
        <CompareModeButtons mode={mode} canStart={ready && !preparing} hidden={hidden} start={start} stop={stop} reveal={reveal} random={random} />
      </div>
      {badge || status ? (
        <div className="audio-compare__feedback">
          {badge ? <Badge variant="secondary">{badge}</Badge> : null}
          {status ? (
            <p role="status" className="text-sm text-muted-foreground">
              {status}
            </p>
          ) : null}
        </div>
      ) : null}
      {sourcePath ? (
        <ComparePanes sourcePath={sourcePath} preview={preview} isPreviewing={isPreviewing} sampleUrl={sampleUrl} blind={blinding ? blind : null} playing={playing} reveal={reveal} />
      ) : null}
    </section>
  );
}

const TIME_INPUT = {
  start: { label: "audio.compare.startLabel", placeholder: "0:00", title: "audio.compare.startTitle" },
  end: { label: "audio.compare.endLabel", placeholder: "0:03", title: "audio.compare.endTitle" },
} as const;

function CompareTimeInput({
  which,
  texts,
  disabled,
  typeTime,
  applyTime,
  timeKey,
}: { which: "start" | "end"; disabled: boolean } & Pick<ReturnType<typeof useCompareWindow>, "texts" | "typeTime" | "applyTime" | "timeKey">) {
  const t = useT();
  const field = TIME_INPUT[which];
  return (
    <Input
      className="audio-compare__time"
      aria-label={t(field.label)}
      placeholder={field.placeholder}
      title={t(field.title)}
      disabled={disabled}
      value={texts[which]}
      onChange={(e) => typeTime(which, e.target.value)}
      onKeyDown={timeKey(which)}
      onBlur={() => applyTime(which)}
    />
  );
}

function CompareModeButtons({
  mode,
  canStart,
  hidden,
  start,
  stop,
  reveal,
  random,
}: { mode: Mode; canStart: boolean; hidden: boolean; random: (() => number) | undefined } & Pick<ReturnType<typeof useCompareLoop>, "start" | "stop" | "reveal">) {
  const t = useT();
  const comparing = mode === "compare";
  const blinding = mode === "blind";
  return (
    <>
      <Button size="sm" variant="outline" disabled={!comparing && !canStart} onClick={() => (mode !== "off" ? stop() : void start("compare", null))}>
        {t(comparing ? "audio.compare.stopLoop" : "audio.compare.loop")}
      </Button>
      <Button
        size="sm"
        variant="outline"
        disabled={!blinding && !canStart}
        onClick={() => {
          if (blinding) {
            stop();
            return;
          }
          if (comparing) stop();
          void start("blind", drawBlindTest(random));
        }}
      >
        {t(blinding ? "audio.compare.stopBlind" : "audio.compare.blind")}
      </Button>
      {hidden ? (
        <Button size="sm" onClick={reveal}>
          {t("audio.compare.reveal")}
        </Button>
      ) : null}
    </>
  );
}

interface ComparePanesProps {
  sourcePath: string;
  preview: SamplePreviewAnswer | null;
  isPreviewing: boolean;
  sampleUrl: string | null;
  /** The blind test's state while one is on. */
  blind: BlindTestState | null;
  playing: CompareRole | "idle";
  reveal: () => void;
}

/** The sample file's line, the two panes side by side, and the sample's failure. */
function ComparePanes({ sourcePath, preview, isPreviewing, sampleUrl, blind, playing, reveal }: ComparePanesProps) {
  const t = useT();
  const failed = preview?.result?.status === "failed";
  const sampleName = preview?.outputFile
    ? t("audio.compare.sampleOf", { name: pathBaseName(sourcePath), format: (preview.outputFile.split(".").pop() ?? "").toUpperCase() })
    : "";
  return (
    <>
      {preview?.outputFile ? (
        <p className="audio-compare__sample-file text-xs text-muted-foreground">
          {t("audio.compare.sampleFile")}{" "}
          {/* The sample lives in a temporary folder under a made-up name: it is named by its source and format. */}
          {/* Announced by the words it shows, then by what it does. */}
          <PathLink path={preview.outputFile} ariaLabel={`${sampleName}: ${t("kit.revealPath", { path: preview.outputFile })}`}>{sampleName}</PathLink>
        </p>
      ) : null}
      <div className="audio-compare__panes">
        {comparePanes(blind, t).map((pane) => {
          const label = t(pane.hidden ? "audio.compare.blindAudio" : pane.role === "source" ? "audio.compare.sourceAudio" : "audio.compare.sampleAudio");
          const details = pane.hidden ? "" : paneDetails(pane.role, preview, isPreviewing, t);
          const revealProps = pane.hidden
            ? {
                role: "button",
                tabIndex: 0,
                title: t("audio.compare.revealTitle"),
                onClick: reveal,
                onKeyDown: (e: KeyboardEvent<HTMLDivElement>) => {
                  if (e.key === "Enter" || e.key === " ") {
                    e.preventDefault();
                    reveal();
                  }
                },
              }
            : {};
          return (
            <div key={pane.role} className="audio-compare__pane" data-role={pane.role} data-playing={playing === pane.role ? "true" : undefined} {...revealProps}>
              <p className="audio-compare__caption">
                <span className="font-medium">{pane.title}</span>
                {details ? <span className="text-xs text-muted-foreground"> {details}</span> : null}
              </p>
              {pane.role === "source" ? (
                <CompareSourcePlayer path={sourcePath} label={label} />
              ) : (
                <CompareSamplePlayer sampleUrl={sampleUrl} preview={preview} isPreviewing={isPreviewing} label={label} />
              )}
            </div>
          );
        })}
      </div>
      {failed && preview?.result?.detail ? (
        <Alert variant="error" role="alert">
          <AlertDescription>{preview.result.detail}</AlertDescription>
        </Alert>
      ) : null}
    </>
  );
}

function CompareSourcePlayer({ path, label }: { path: string; label: string }) {
  const t = useT();
  const sourceFallback = useAudioPreviewFallback({ durationSeconds: 3 });
  const remedies = usePreviewErrorRemedies();
  return (
    <MediaPreview
      path={path}
      kind="audio"
      compact
      allowSeek={false}
      ariaLabel={label}
      errorRemedies={remedies}
      engineFallback={sourceFallback}
      loadingMessage={isMidiPath(path) ? MIDI_LOADING_MESSAGE : isSlowDecode(path) ? t("audio.compare.decoding") : undefined}
    />
  );
}

function CompareSamplePlayer({ sampleUrl, preview, isPreviewing, label }: { sampleUrl: string | null; preview: SamplePreviewAnswer | null; isPreviewing: boolean; label: string }) {
  const t = useT();
  if (sampleUrl) return <AudioPlayer src={sampleUrl} compact allowSeek={false} ariaLabel={label} />;
  if (isPreviewing) {
    return (
      <p role="status" className="flex items-center gap-2 text-sm text-muted-foreground">
        <Loader2Icon className="animate-spin" aria-hidden /> {t("audio.compare.encoding")}
      </p>
    );
  }
  if (preview?.result?.status === "failed") {
    return <p className="text-sm text-muted-foreground">{t("audio.compare.sampleFailed", { detail: preview?.result?.detail ?? "" })}</p>;
  }
  return <p className="text-sm text-muted-foreground">{t("audio.compare.noSample")}</p>;
}
