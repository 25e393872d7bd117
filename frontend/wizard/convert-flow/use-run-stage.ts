// The convert flow's run: its start, its controls (pause, cancel, stop waiting on a silent engine), and
// the runs made again from a result (a retry of the failed files, a resume of what was not finished).
import { useEffect, useRef, useState } from "react";
import { useFlowKey } from "../../flows/flow-store";
import { APP_CLOSED } from "../../flows/flow-persistence";
import { publishNotification } from "../../services/notifications";
import { toUserErrorMessage } from "../../services/errors";
import { engineLock } from "../../sidecar/engine-lock";
import { type ConvertRunResult, type ReviewRow } from "../records";
import { CLEARED_RUN_STATE } from "../../flows/run-state";
import { newAttemptId } from "./convert-adapter";
import type { InterruptedRun, RetryScope } from "./convert-engine-contract";
import type { ConvertFlowContext } from "./flow-schema";
import { useHeldConvertEngines, writeRunEnds } from "./held-engines";
import { abandonedRunResult, errorText, unfinishedCount } from "./run-result";

/** How soon the engine is asked again for a run the app closed on that it does not hold yet, doubling up to the most. */
const INTERRUPTED_RUN_RETRY_MS = 500;
const INTERRUPTED_RUN_RETRY_MAX_MS = 10_000;
/** How long it is asked: an engine left over from the closed window may take minutes to finish its last file and end. */
const INTERRUPTED_RUN_WAIT_MS = 15 * 60_000;

/** A run's start and its controls; `quietMs` is how long a silent engine is waited on before a way out is offered. */
export function useConvertRun({ state, store, engine, config }: ConvertFlowContext, quietMs: number) {
  const [step] = useFlowKey(state, "step");
  const [outputPath] = useFlowKey(state, "outputPath");
  const [, setStarting] = useFlowKey(state, "isStartingRun");
  const [isCancelling, setCancelling] = useFlowKey(state, "isCancellingConversion");
  const [isPaused] = useFlowKey(state, "isProgressPaused");
  const [, setRuntimeError] = useFlowKey(state, "runtimeError");
  // The engine's kept plan the review rows came from (a run may refer to it instead of listing them).
  const planId = useRef<string | undefined>(undefined);
  // When the running batch's engine last said anything (an event of the run or an answer to a control).
  const heardAt = useRef(0);
  const [quietSeconds, setQuietSeconds] = useState<number | null>(null);

  // The end of a run is written to the store by whoever holds the engine: the page, for an engine held
  // beyond this screen (so a run ends in its store while another page is shown), else this screen.
  const heldEngines = useHeldConvertEngines();
  useEffect(() => (heldEngines.holds(engine) ? undefined : writeRunEnds(engine, store)), [heldEngines, engine, store]);

  // A run whose engine goes quiet (while not paused) gets a way out after `quietMs`.
  useEffect(() => {
    setQuietSeconds(null);
    if (step !== "progress" || isPaused) return;
    heardAt.current = Math.max(heardAt.current, Date.now() - 1);
    const timer = window.setInterval(() => {
      const quiet = Date.now() - heardAt.current;
      setQuietSeconds(quiet >= quietMs ? Math.floor(quiet / 1000) : null);
    }, Math.min(1000, quietMs));
    return () => window.clearInterval(timer);
  }, [step, isPaused, quietMs]);

  /**
   * Runs the reviewed rows, into the flow's output folder unless told another (an Explorer job's); a dry
   * run stays on the review until its result (nothing is written to watch).
   */
  const startRun = async (rows: ReviewRow[], options: { dryRun?: boolean; outputPath?: string; attemptId?: string; fileManagerJob?: boolean } = {}) => {
    const runOutputPath = options.outputPath ?? outputPath;
    const attemptId = options.attemptId ?? newAttemptId();
    heardAt.current = Date.now();
    const work = rows.filter((r) => r.decision !== "skip").length;
    state.setMany({ ...CLEARED_RUN_STATE, reviewRows: rows, isStartingRun: true, runTotalCount: work, progressPhase: "starting", runStartedAt: Date.now(), runAttemptId: attemptId, ...(options.dryRun ? {} : { step: "progress" }) });
    try {
      await engine.run({ rows, outputPath: runOutputPath, attemptId, ...(planId.current ? { planId: planId.current } : {}), ...(options.dryRun ? { dryRun: true } : {}), ...(options.fileManagerJob ? { fileManagerJob: true } : {}) });
    } catch (error) {
      // A run that could not start ends on the results, which name why; a dry run stays on its review.
      state.setMany({ runtimeError: toUserErrorMessage(error), runStartedAt: null, ...(options.dryRun ? {} : { step: "results" }) });
    } finally {
      setStarting(false);
    }
  };

  const cancel = async () => {
    // A run another tool holds (the Watchdog's, a compress) is not this wizard's to stop.
    const holder = engineLock.holder(config.module);
    if (holder && (holder.owner === "watchdog" || holder.owner === "compress")) {
      publishNotification({ level: "warning", source: "Convert", message: config.texts.cancelElsewhere });
      return;
    }
    setCancelling(true);
    try {
      await engine.cancel();
      heardAt.current = Date.now();
      // The run is shown as cancelled only when the sidecar's batch result says so.
    } catch (error) {
      // The run goes on: its controls come back, and a notice says the cancel did not take.
      state.setMany({ isCancellingConversion: false, runCancelled: false });
      publishNotification({ level: "warning", source: `${config.module}-convert`, message: config.texts.cancelFailed, detail: errorText(error) });
    }
  };
  const togglePause = async () => {
    const next = !isPaused;
    try {
      await (next ? engine.pause() : engine.resume());
      heardAt.current = Date.now();
      // The pause's length is kept with the run, so its elapsed time leaves it out wherever it is read.
      const since = state.get("pauseStartedAt");
      state.setMany(
        next
          ? { isProgressPaused: true, pauseStartedAt: Date.now() }
          : { isProgressPaused: false, pauseStartedAt: null, pausedDurationMs: state.get("pausedDurationMs") + (since === null ? 0 : Math.max(0, Date.now() - since)) },
      );
    } catch (error) {
      setRuntimeError(error instanceof Error ? error.message : String(error));
    }
  };

  // Stops waiting on a silent engine: the run ends here with what is known, and a late word from the
  // engine about it is ignored. The engine is still asked to stop, in case it only lost its voice.
  const stopWaiting = () => {
    void engine.cancel().catch(() => undefined);
    state.setMany({
      runAttemptId: "",
      runResult: abandonedRunResult(state.get("progressIndex"), state.get("runTotalCount"), state.get("runStartedAt")),
      isCancellingConversion: false,
      isProgressPaused: false,
      step: "results",
    });
  };

  return { planId, heardAt, startRun, cancel, togglePause, stopWaiting, isCancelling, isPaused, quietSeconds };
}

/** The runs made again from a result: the failed files retried, a saved job resumed, a run the app closed on resumed. */
export function useConvertRetries({ state, engine }: ConvertFlowContext, heardAt: { current: number }) {
  const [result] = useFlowKey(state, "runResult");
  const [isRetrying, setRetrying] = useState(false);
  const canRetry = !!engine.retry && !!result?.jobId && (result.summary?.failedCount ?? 0) > 0;
  // "Resume unfinished": the result's saved job still has files not converted (failed, or never started;
  // a file the run left as it was on purpose, such as a compress that would not come out smaller, is done).
  const unfinished = unfinishedCount(result);
  const canResume = !!engine.retry && !!result?.jobId && result.dryRun !== true && unfinished > 0;
  /**
   * Converts a saved job's files again as a new attempt: its failed ones, or with "all-incomplete" every
   * one not finished. The wizard shows the run only once the engine has taken it: a retry the engine
   * refuses stays on the screen it was asked from, and is no run of its own in the Jobs history.
   */
  const rerunJob = async (jobId: string, scope: RetryScope, total: number): Promise<boolean> => {
    if (!engine.retry || isRetrying || state.get("isStartingRun") || state.get("isPreparingBatch")) return false;
    const before = { runResult: state.get("runResult"), step: state.get("step"), runAttemptId: state.get("runAttemptId") };
    // Resuming the run on the results goes on as that run (the Jobs page lists one run, as it ends).
    const resumes = scope === "all-incomplete" && before.runResult?.jobId === jobId ? before.runAttemptId : "";
    const attemptId = newAttemptId();
    heardAt.current = Date.now();
    setRetrying(true);
    state.setMany({ runAttemptId: attemptId, runtimeError: null });
    try {
      await engine.retry({ jobId, attemptId, scope });
      const ended = (state.get("runResult") as (ConvertRunResult & { attemptId?: unknown }) | null)?.attemptId === attemptId;
      if (state.get("runAttemptId") === attemptId && !ended)
        state.setMany({ ...CLEARED_RUN_STATE, runAttemptId: attemptId, resumesAttemptId: resumes, runTotalCount: total, progressPhase: "starting", runStartedAt: Date.now(), step: "progress" });
      return true;
    } catch (error) {
      // A retry that could not start leaves the screen it was started from.
      state.setMany({ runAttemptId: before.runAttemptId, runResult: before.runResult, runtimeError: errorText(error), step: before.runResult ? "results" : before.step });
      return false;
    } finally {
      setRetrying(false);
    }
  };
  const retryFailed = async () => {
    if (result?.jobId) await rerunJob(result.jobId, "failed", result.summary.failedCount);
  };
  /** Resumes a saved job: every file of it not converted yet (from the results, or from the jobs kept by the engine). */
  const resumeJob = async (jobId: string, remaining?: number) =>
    rerunJob(jobId, "all-incomplete", remaining ?? (result?.jobId === jobId ? unfinished : 0));

  // A run the app closed on: the engine's record of it (what finished, what did not), and its resume,
  // which converts only what it had not finished.
  const interruptedAttempt = result?.interruptedReason === APP_CLOSED ? (result.interruptedAttemptId ?? "") : "";
  const [interruptedRun, setInterruptedRun] = useState<InterruptedRun | null>(null);
  useEffect(() => {
    setInterruptedRun(null);
    const runs = engine.runs;
    if (!interruptedAttempt || !runs) return;
    let live = true;
    let timer: number | undefined;
    let delay = INTERRUPTED_RUN_RETRY_MS;
    const since = Date.now();
    // An engine that is starting may not answer yet, and the engine reads a run as interrupted only once
    // the engine that ran it has ended (one that outlived the closed window stops its current file
    // first): it is asked again until it has the run, so Resume comes up by itself, without a click.
    const askAgain = () => {
      if (!live || Date.now() - since > INTERRUPTED_RUN_WAIT_MS) return;
      timer = window.setTimeout(ask, delay);
      delay = Math.min(delay * 2, INTERRUPTED_RUN_RETRY_MAX_MS);
    };
    const ask = () => {
      runs.find(interruptedAttempt).then(
        (run) => {
          if (!live) return;
          if (!run) return askAgain();
          setInterruptedRun(run);
          const shown = state.get("runResult");
          if (shown?.interruptedAttemptId === interruptedAttempt)
            state.set("runResult", { ...shown, summary: { ...shown.summary, totalCount: run.total, completedCount: run.finished } });
        },
        askAgain,
      );
    };
    ask();
    return () => {
      live = false;
      window.clearTimeout(timer);
    };
  }, [interruptedAttempt, engine, state]);
  const resumeInterrupted = async () => {
    if (!engine.runs || !interruptedRun || !result) return;
    const attemptId = newAttemptId();
    heardAt.current = Date.now();
    setRetrying(true);
    state.setMany({ ...CLEARED_RUN_STATE, reviewRows: state.get("reviewRows"), runAttemptId: attemptId, resumesAttemptId: interruptedAttempt, runTotalCount: interruptedRun.total, progressPhase: "starting", runStartedAt: Date.now(), step: "progress" });
    try {
      await engine.runs.resume({ runId: interruptedRun.runId, attemptId });
    } catch (error) {
      state.setMany({ runResult: result, runtimeError: error instanceof Error ? error.message : String(error), step: "results" });
    } finally {
      setRetrying(false);
    }
  };

  return { canRetry, canResume, isRetrying, retryFailed, resumeJob, interruptedRun, resumeInterrupted };
}
