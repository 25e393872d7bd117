// The view of a running batch: the gauge, the time left, the elapsed clock, the throughput, pause,
// resume and cancel, and the worker slots with the file each one is on.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { Alert, AlertAction, AlertDescription } from "../kit/alert";
import { Badge } from "../kit/badge";
import { Button } from "../kit/button";
import { formatCount, mergeClassNames } from "../kit/utils";
import { PathLink } from "../kit/page-components";
import { translateEn, type TranslationKey, type Translator } from "../services/i18n";
import { useT } from "../services/i18n-provider";
import { pathBaseName, remainingTimeText } from "../services/paths";
import type { ConvertMode, ReviewRow, WorkerStats } from "./records";

export interface WorkerSlotRow {
  slot: number;
  hasTask: boolean;
  isEncoding: boolean;
  currentFile?: string;
  row?: Pick<ReviewRow, "inputFile" | "outputFile" | "outputFormat">;
}

export type SlotPhase = "idle" | "paused" | "encoding" | "preparing";
const SLOT_PHASE_KEYS: Readonly<Record<SlotPhase, TranslationKey>> = {
  idle: "progress.slot.idle",
  paused: "progress.paused",
  encoding: "progress.slot.encoding",
  preparing: "progress.slot.preparing",
};

export function slotPhase(line: WorkerSlotRow, paused: boolean): SlotPhase {
  if (!line.hasTask) return "idle";
  if (paused) return "paused";
  return line.isEncoding ? "encoding" : "preparing";
}

export interface ProgressFiguresInput {
  done: number;
  total: number;
  progressValue: number;
  workerStats: WorkerStats | null;
  averageFilesPerSecond: number;
  paused: boolean;
  lines: readonly WorkerSlotRow[];
}

export function progressFiguresOf({ done, total, progressValue, workerStats, averageFilesPerSecond, paused, lines }: ProgressFiguresInput) {
  const remaining = Math.max(total - done, 0);
  const shownDone = Math.min(done, total);
  const snapshotRate = workerStats?.filesPerSecond;
  const rate = typeof snapshotRate === "number" && snapshotRate > 0 ? snapshotRate : averageFilesPerSecond;
  const eta = workerStats?.etaSeconds;
  const secondsLeft = typeof eta === "number" && eta > 0 ? eta : rate > 0 ? remaining / rate : 0;
  const percent = Math.round(progressValue * 100);
  const activeCount = workerStats?.activeWorkerCount ?? workerStats?.taskWorkerCount ?? remaining;
  const threads = paused ? 0 : Math.max(workerStats?.activeWorkerCount ?? 0, workerStats?.taskWorkerCount ?? 0, lines.filter((l) => l.hasTask).length);
  return { remaining, shownDone, rate, secondsLeft, percent, activeCount, threads };
}

export function progressStatusLine(o: {
  cancelling: boolean;
  pausedWithPause: boolean;
  phase: string;
  shownDone: number;
  total: number;
  secondsLeft: number;
  activeCount: number;
}, t: Translator = translateEn): string {
  if (o.cancelling) return t("progress.stopping", { count: o.activeCount, n: formatCount(o.activeCount) });
  if (o.pausedWithPause) return t("progress.pressResume");
  if (o.phase === "starting" && o.shownDone === 0) return t("progress.startingWorkers");
  if (o.total >= 100 && o.shownDone < 10) return t("progress.estimating");
  return remainingTimeText(o.secondsLeft, t);
}

export function elapsedLabel(seconds: number, t: Translator = translateEn): string {
  const s = Math.floor(seconds);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = String(s % 60).padStart(2, "0");
  return t("progress.elapsed", { time: h > 0 ? `${h}:${String(m).padStart(2, "0")}:${sec}` : `${m}:${sec}` });
}

/** When a run started and how long it has been paused: the clock's reading is kept with the run, not with the view. */
export interface RunClock {
  /** Milliseconds since the epoch at the run's start; null when no run has started. */
  startedAt: number | null;
  /** The run's paused time before the pause under way, in milliseconds. */
  pausedMs: number;
  /** When the pause under way began; null while the run is not paused. */
  pauseStartedAt: number | null;
}

/** The seconds a run has been working at `now`: the time since its start less its pauses (0 without a start). */
export function runElapsedSeconds(clock: RunClock, now: number): number {
  if (clock.startedAt === null || !Number.isFinite(clock.startedAt)) return 0;
  const pausing = clock.pauseStartedAt !== null && Number.isFinite(clock.pauseStartedAt) ? Math.max(0, now - clock.pauseStartedAt) : 0;
  const paused = Number.isFinite(clock.pausedMs) ? Math.max(0, clock.pausedMs) : 0;
  return Math.max(0, (now - clock.startedAt - paused - pausing) / 1000);
}

/** Outputs done per active second of the run (its pauses left out); 0 before the run has a start. */
export function averageFilesPerSecond(done: number, clock: RunClock, now: number): number {
  if (done <= 0 || clock.startedAt === null || !Number.isFinite(clock.startedAt)) return 0;
  return done / Math.max(runElapsedSeconds(clock, now), 0.001);
}

/**
 * The run's elapsed seconds, read from its clock: ticks every second while running and stands still while
 * paused. A view mounted again (the user left the page and came back) shows the same time as before.
 */
export function useElapsedSeconds(clock: RunClock, running: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    setNow(Date.now());
    if (!running) return;
    const timer = window.setInterval(() => setNow(Date.now()), 1000);
    return () => window.clearInterval(timer);
  }, [running, clock.startedAt, clock.pausedMs, clock.pauseStartedAt]);
  return runElapsedSeconds(clock, now);
}

function linePath(line: WorkerSlotRow): string | undefined {
  return line.row?.outputFile || line.currentFile || line.row?.inputFile || undefined;
}

function useLastFinishedPath(lines: readonly WorkerSlotRow[], done: number): string | null {
  const memory = useRef(new Map<number, string | undefined>());
  const [last, setLast] = useState<string | null>(null);
  useEffect(() => {
    if (done === 0) {
      memory.current.clear();
      setLast(null);
    }
  }, [done]);
  useEffect(() => {
    let finished: string | null = null;
    for (const line of lines) {
      const now = linePath(line);
      const before = memory.current.get(line.slot);
      if (before && before !== now) finished = before;
      memory.current.set(line.slot, now);
    }
    if (finished) setLast(finished);
  }, [lines]);
  return last;
}

export function ProgressRing({ value, gradientId }: { value: number; gradientId: string }) {
  const f = Math.min(1, Math.max(0, value));
  const cx = 60;
  const cy = 62;
  const r = 50;
  const start = 135;
  const sweep = 270;
  const at = (deg: number, radius: number) => {
    const a = (deg * Math.PI) / 180;
    return [cx + radius * Math.cos(a), cy + radius * Math.sin(a)] as const;
  };
  const [sx, sy] = at(start, r);
  const [ex, ey] = at(start + sweep, r);
  const arc = `M ${sx} ${sy} A ${r} ${r} 0 1 1 ${ex} ${ey}`;
  const length = (2 * Math.PI * r * sweep) / 360;
  const ticks = Array.from({ length: 21 }, (_, i) => i * 0.05);
  const [nx, ny] = at(start + sweep * f, r);
  return (
    <svg className="progress-ring" width={120} height={112} viewBox="0 -4 120 112" aria-hidden="true">
      <defs>
        <linearGradient id={gradientId} x1="0" y1="0" x2="1" y2="1">
          <stop offset="0%" stopColor="var(--ring-grad-start)" />
          <stop offset="100%" stopColor="var(--ring-grad-end)" />
        </linearGradient>
      </defs>
      <path d={arc} className="progress-ring__track" fill="none" strokeWidth={7} strokeLinecap="round" />
      <path d={arc} fill="none" stroke={`url(#${gradientId})`} strokeWidth={7} strokeLinecap="round" strokeDasharray={`${length * f} ${length}`} className="progress-ring__fill" />
      {ticks.map((t) => {
        const major = Math.abs((t * 4) % 1) < 1e-9 || Math.abs((t * 4) % 1 - 1) < 1e-9;
        const [x1, y1] = at(start + sweep * t, major ? 46 : 48.5);
        const [x2, y2] = at(start + sweep * t, major ? 53 : 51.5);
        return <line key={t} x1={x1} y1={y1} x2={x2} y2={y2} className={major ? "progress-ring__tick--major" : "progress-ring__tick"} />;
      })}
      {[0, 25, 50, 75, 100].map((label) => {
        const deg = start + (sweep * label) / 100;
        const [x, y] = at(deg, 40);
        return (
          <text key={label} x={x} y={y} className="progress-ring__label" textAnchor="middle" dominantBaseline="middle" transform={`rotate(${deg + 90} ${x} ${y})`}>
            {label}
          </text>
        );
      })}
      {f > 0.002 ? <circle cx={nx} cy={ny} r={2.75} className="progress-ring__needle" /> : null}
    </svg>
  );
}

function ActiveWorkersList({ lines, paused, getFormatLabel }: { lines: readonly WorkerSlotRow[]; paused: boolean; getFormatLabel?: (format: string) => string }) {
  const t = useT();
  const [showAll, setShowAll] = useState(false);
  const listRef = useRef<HTMLUListElement>(null);
  const withTask = lines.filter((l) => l.hasTask);
  const shown = showAll ? lines : withTask;
  const idle = lines.length - withTask.length;
  useLayoutEffect(() => {
    const el = listRef.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    let frame = 0;
    let lastHeight = 0;
    const observer = new ResizeObserver(() => {
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(() => {
        const tallest = Math.max(0, ...Array.from(el.children).map((c) => (c as HTMLElement).offsetHeight));
        if (Math.abs(tallest - lastHeight) >= 1 && tallest > 0) {
          lastHeight = tallest;
          el.style.setProperty("--worker-line-height", `${tallest}px`);
        }
      });
    });
    observer.observe(el);
    return () => {
      cancelAnimationFrame(frame);
      observer.disconnect();
    };
  }, []);
  return (
    <div className="active-workers">
      <div className="active-workers__head">
        <span>{t("progress.activeFiles", { n: formatCount(withTask.length) })}</span>
        <span className="active-workers__note">{t("progress.cpuDip")}</span>
        {idle > 0 ? (
          <Button size="xs" variant="ghost" onClick={() => setShowAll((v) => !v)}>
            {showAll ? t("progress.showActiveOnly") : t("progress.showAllSlots", { n: formatCount(lines.length) })}
          </Button>
        ) : null}
      </div>
      <ul ref={listRef} className="active-workers__list" style={{ maxHeight: `calc(${Math.min(shown.length, 8)} * var(--worker-line-height, 2.3125rem) + 2px)` }}>
        {shown.map((line, index) => {
          const phase = slotPhase(line, paused);
          const path = line.row?.inputFile ?? line.currentFile;
          const latest = index === shown.length - 1 && line.hasTask;
          return (
            <li key={line.slot} className={mergeClassNames("active-worker", `active-worker--${phase}`, latest && "active-worker--latest")}>
              <span className="active-worker__mark" role="img" aria-label={t(SLOT_PHASE_KEYS[phase])}>
                {phase === "encoding" ? (
                  <span className="active-worker__bars" aria-hidden="true">
                    <i />
                    <i />
                    <i />
                  </span>
                ) : (
                  <span className="active-worker__dot" aria-hidden="true" />
                )}
              </span>
              {path ? (
                <span className="active-worker__files ph-no-capture">
                  {pathBaseName(path)}
                  {line.row?.outputFile ? ` → ${pathBaseName(line.row.outputFile)}` : ""}
                  {line.row?.outputFormat ? (
                    <Badge variant="outline" size="sm">
                      {getFormatLabel ? getFormatLabel(line.row.outputFormat) : line.row.outputFormat}
                    </Badge>
                  ) : null}
                </span>
              ) : (
                <span className="active-worker__waiting">{t("progress.waiting")}</span>
              )}
            </li>
          );
        })}
      </ul>
    </div>
  );
}

export interface ConvertProgressViewProps {
  canTogglePlayback: boolean;
  isProgressPaused: boolean;
  progressIndex: number;
  reviewReadyCount: number;
  progressValue: number;
  activeWorkerRows: readonly WorkerSlotRow[];
  averageFilesPerSecond: number;
  lastStartedWorker: WorkerSlotRow | null;
  lastCompletedRow: { outputFile?: string } | null;
  onTogglePlayback: () => void;
  onCancel?: () => void;
  isCancelling?: boolean;
  mode: ConvertMode;
  workerStats?: WorkerStats | null;
  progressPhase?: string;
  encodingTitle?: string;
  gradientId?: string;
  getFormatLabel?: (format: string) => string;
  /** Seconds the engine has been silent, once that is long enough to offer a way out; null while it talks. */
  engineQuietSeconds?: number | null;
  onStopWaiting?: () => void;
  /** The run's start and pauses, from which the elapsed clock reads. */
  clock: RunClock;
}

export function ConvertProgressView(props: ConvertProgressViewProps) {
  const {
    canTogglePlayback,
    isProgressPaused,
    progressIndex: done,
    reviewReadyCount: total,
    progressValue,
    activeWorkerRows: lines,
    averageFilesPerSecond,
    lastStartedWorker,
    lastCompletedRow,
    onTogglePlayback,
    onCancel,
    isCancelling = false,
    mode,
    workerStats = null,
    progressPhase = "encoding",
    encodingTitle,
    gradientId = "wizard-progress-ring",
    getFormatLabel,
    engineQuietSeconds = null,
    onStopWaiting,
    clock,
  } = props;
  const t = useT();
  const pausedWithPause = isProgressPaused && canTogglePlayback;
  const f = progressFiguresOf({ done, total, progressValue, workerStats, averageFilesPerSecond, paused: isProgressPaused, lines });
  const elapsed = useElapsedSeconds(clock, !isProgressPaused && !isCancelling && progressValue < 1);
  const lastFinished = useLastFinishedPath(lines, done);
  const [detailsOpen, setDetailsOpen] = useState(mode === "advanced" || total >= 500);
  const lastThreads = useRef(0);
  if (f.threads > 0) lastThreads.current = f.threads;
  const shownThreads = f.threads > 0 ? f.threads : lastThreads.current;
  const status = progressStatusLine({ cancelling: isCancelling, pausedWithPause, phase: progressPhase, shownDone: f.shownDone, total, secondsLeft: f.secondsLeft, activeCount: f.activeCount }, t);
  const title = isCancelling
    ? t("progress.cancelling")
    : pausedWithPause
      ? t("progress.paused")
      : progressPhase === "starting" && f.shownDone === 0
        ? t("progress.startingWorkers")
        : (encodingTitle ?? t("progress.converting"));
  const showReadout = !isCancelling && !pausedWithPause && f.rate > 0;
  const lastFinishedPath = lastFinished ?? lastCompletedRow?.outputFile ?? null;
  const startedPath = lastStartedWorker ? (lastStartedWorker.row?.inputFile ?? lastStartedWorker.currentFile) : undefined;
  return (
    <div className="progress-hero" data-testid="convert-progress">
      <h1 className="progress-hero__title">{title}</h1>
      <div
        className="progress-hero__gauge"
        role="progressbar"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={f.percent}
        aria-label={t("progress.ariaLabel", { done: formatCount(f.shownDone), n: formatCount(total) })}
      >
        <ProgressRing value={progressValue} gradientId={gradientId} />
        <div className="progress-hero__figures">
          <span className="progress-hero__percent">{f.percent}%</span>
          {total >= 500 ? (
            <span className="progress-hero__count">
              <span>{t("progress.finished", { count: f.shownDone, n: formatCount(f.shownDone) })}</span>
              <span>{t("progress.total", { n: formatCount(total) })}</span>
            </span>
          ) : (
            <span className="progress-hero__count">
              {t("progress.of", { done: formatCount(f.shownDone), n: formatCount(total) })}
            </span>
          )}
        </div>
      </div>
      <p className="progress-hero__status" role="status">
        {status}
      </p>
      <p className="progress-hero__elapsed">{elapsedLabel(elapsed, t)}</p>
      {engineQuietSeconds !== null && onStopWaiting ? (
        <Alert variant="warning" className="progress-hero__quiet">
          <AlertDescription>
            {t("progress.quiet", { n: formatCount(engineQuietSeconds) })}
          </AlertDescription>
          <AlertAction>
            <Button size="sm" variant="outline" onClick={onStopWaiting}>
              {t("progress.stopWaiting")}
            </Button>
          </AlertAction>
        </Alert>
      ) : null}
      <div className={mergeClassNames("progress-hero-toolbar-bar", showReadout && "progress-hero-toolbar-bar-balanced")}>
        <Button variant="outline" disabled={!canTogglePlayback || isCancelling} onClick={onTogglePlayback}>
          {isProgressPaused ? t("progress.resume") : t("progress.pause")}
        </Button>
        {showReadout ? (
          <span className="throughput-readout">
            {t("progress.rate", { rate: f.rate.toFixed(1) })}
            {shownThreads > 0 ? ` · ${t("progress.threads", { count: shownThreads, n: formatCount(shownThreads) })}` : ""}
          </span>
        ) : null}
        {onCancel ? (
          <Button variant="destructive-outline" disabled={isCancelling} onClick={onCancel}>
            {isCancelling ? t("progress.cancelling") : t("progress.cancel")}
          </Button>
        ) : null}
        <Button variant="ghost" onClick={() => setDetailsOpen((v) => !v)} aria-expanded={detailsOpen}>
          {detailsOpen ? t("results.hideDetails") : t("results.showDetails")}
        </Button>
      </div>
      <p className="progress-hero__reassurance">
        {isCancelling ? t("progress.cancelNote") : t("progress.anotherJob")}
      </p>
      {detailsOpen ? (
        <div className="progress-details">
          {isCancelling ? (
            <Alert variant="error">
              <AlertDescription>
                {t("progress.cancellingDetail")}{" "}
                {f.activeCount > 0 ? t("progress.waitingOn", { count: f.activeCount, n: formatCount(f.activeCount) }) : t("progress.noneActive")}{" "}
                {t("progress.finishedSaved")}
              </AlertDescription>
            </Alert>
          ) : null}
          <ActiveWorkersList lines={lines} paused={pausedWithPause} getFormatLabel={getFormatLabel} />
          <div className="progress-details__footer">
            {f.shownDone < 3 && !lastFinishedPath && startedPath ? (
              <span>
                {t("progress.lastStarted")} <PathLink path={startedPath}>{pathBaseName(startedPath)}</PathLink>
              </span>
            ) : null}
            <span>
              {t("progress.lastFinished")} {lastFinishedPath ? <PathLink path={lastFinishedPath}>{pathBaseName(lastFinishedPath)}</PathLink> : t("progress.nothingFinished")}
            </span>
          </div>
        </div>
      ) : null}
    </div>
  );
}
