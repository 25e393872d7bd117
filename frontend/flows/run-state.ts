// A convert run's state in its flow store: the one list of what clearing a run clears, the tests of a
// run at work, cancelled or loading its files, and closing a run the user stopped. A new run (started,
// retried or resumed, from the wizard or the Jobs page), leaving the results and a job removed from the
// Jobs page all put back the cleared state, so no key of an earlier run is left over to be read as the
// new one's.
import { compressState, convertState, runControlState, type ConvertStoreState, type LastRunSummary, type WizardStep } from "./convert-state";
import type { FlowStore } from "./flow-store";

/** A convert run's state as a flow store holds it before any run (the values a cleared run takes). */
export const CLEARED_RUN_STATE = {
  isPreparingBatch: false,
  isStartingRun: false,
  isCancellingConversion: false,
  isRetryingFailed: false,
  runStartedAt: null,
  pauseStartedAt: null,
  isProgressPaused: false,
  pausedDurationMs: 0,
  runTotalCount: 0,
  progressIndex: 0,
  progressPhase: "encoding",
  workerStats: null,
  runResult: null,
  // The rows the engine reported one by one belong to the run that reported them.
  resultItems: null,
  progressSnapshot: null,
  runCancelled: false,
  runtimeError: null,
  resumesAttemptId: "",
  reviewRows: [] as never[],
  plannedConflictCount: 0,
  diskSpaceWarning: null,
  diskSpaceAcknowledged: true,
} satisfies Partial<ConvertStoreState>;

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

/** Preparing, starting or cancelling a run (a store of any convert or compress flow). */
export function isRunBusy(store: FlowStore): boolean {
  const state = runControlState(store);
  return state.flag("isPreparingBatch") || state.flag("isStartingRun") || state.flag("isCancellingConversion");
}

/** A convert flow is at work in its progress step and while it prepares, starts or cancels a run. */
export function convertActive(defaultStep: WizardStep) {
  return (store: FlowStore) => convertState(store).getOr("step", defaultStep) === "progress" || isRunBusy(store);
}

/** A compress flow is at work while queued, in progress, or preparing, starting or cancelling. */
export function compressActive(store: FlowStore): boolean {
  const step = compressState(store).get("step");
  return step === "progress" || step === "queued" || isRunBusy(store);
}

export function isRunCancelled(store: FlowStore): boolean {
  const state = convertState(store);
  if (state.flag("runCancelled")) return true;
  const result: unknown = state.get("runResult");
  return isObject(result) && (result.cancelled === true || result.interruptedReason === "cancel");
}

export function isLiveConvertRun(store: FlowStore): boolean {
  return convertState(store).get("step") === "progress" && !isRunCancelled(store);
}

export function isFileListLoading(store: FlowStore, entries?: readonly { kind?: unknown; path?: unknown }[]): boolean {
  const state = convertState(store);
  const list: unknown = entries ?? state.get("sourceEntries");
  if (!Array.isArray(list) || list.length === 0) return false;
  const status = state.get("scanStatus");
  if (status === "scanning") return true;
  if (status === "ready" || status === "error") return false;
  const scans: unknown = state.get("folderScans");
  const folderScans = isObject(scans) ? scans : {};
  return list.some(
    (e) =>
      isObject(e) &&
      e.kind === "folder" &&
      typeof e.path === "string" &&
      e.path.trim() !== "" &&
      isObject(folderScans[e.path]) &&
      (folderScans[e.path] as Record<string, unknown>).state === "pending",
  );
}

export function saveLastRunSummary(store: FlowStore): void {
  const state = convertState(store);
  const result: unknown = state.get("runResult");
  if (!isObject(result)) return;
  const summary: LastRunSummary & Record<string, unknown> = { cancelled: isRunCancelled(store) };
  if (isObject(result.summary)) {
    const s = result.summary;
    summary.summary = {
      totalCount: s.totalCount as number,
      completedCount: s.completedCount as number,
      failedCount: s.failedCount as number,
      skippedCount: s.skippedCount as number,
      ...(typeof s.jobStartTime === "string" ? { jobStartTime: s.jobStartTime } : {}),
    };
  } else {
    for (const key of ["jobStartTime", "completed", "failed", "skipped"]) if (result[key] !== undefined) summary[key] = result[key];
  }
  if (typeof result.interruptedReason === "string") summary.interruptedReason = result.interruptedReason;
  state.set("lastRunSummary", summary);
}

function cancelledFigures(store: FlowStore) {
  const state = convertState(store);
  const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
  const runTotal: unknown = state.get("runTotalCount");
  const snapshot: unknown = state.get("progressSnapshot");
  const snap = isObject(snapshot) ? snapshot : {};
  const reviewRows: unknown = state.get("reviewRows");
  const total =
    finite(runTotal) && runTotal > 0 ? runTotal : finite(snap.total) && snap.total !== 0 ? snap.total : Array.isArray(reviewRows) ? reviewRows.length : 0;
  const rawCompleted: unknown = finite(snap.completed) && snap.completed !== 0 ? snap.completed : state.get("progressIndex");
  const completed = Math.min(total, Math.max(0, finite(rawCompleted) ? rawCompleted : 0));
  const skipped = Math.max(0, total - completed);
  const startedAt = state.get("runStartedAt");
  const jobStartTime = new Date(typeof startedAt === "number" ? startedAt : Date.now()).toISOString();
  return { total, completed, skipped, jobStartTime };
}

const CANCELLED_RUN_RESET = {
  runCancelled: true,
  runtimeError: null,
  resultItems: [],
  step: "results",
  isCancellingConversion: false,
  isStartingRun: false,
  isRetryingFailed: false,
  runStartedAt: null,
  isProgressPaused: false,
  pauseStartedAt: null,
  pausedDurationMs: 0,
  workerStats: null,
} satisfies Partial<ConvertStoreState>;

/** Closes an audio run that the user stopped, from what the store knows. */
export function finalizeCancelledRun(store: FlowStore): void {
  const { total, completed, skipped, jobStartTime } = cancelledFigures(store);
  const state = convertState(store);
  const previous: unknown = state.get("runResult");
  state.setMany({
    runResult: {
      summary: { totalCount: total, completedCount: completed, failedCount: 0, skippedCount: skipped, jobStartTime },
      rows: [],
      cancelled: true,
      interruptedReason: "cancel",
      successfulRowsOmitted: true,
      skippedRowsOmitted: true,
      ...(isObject(previous) && previous.jobId !== undefined ? { jobId: previous.jobId as string } : {}),
    },
    ...CANCELLED_RUN_RESET,
  });
}

/** Closes a picture or video run that the user stopped. */
export function finalizeCancelledMediaRun(store: FlowStore): void {
  const { completed, skipped, jobStartTime } = cancelledFigures(store);
  convertState(store).setMany({
    runResult: { jobStartTime, completed, failed: 0, skipped, totalBytesIn: 0, totalBytesOut: 0, results: [] },
    ...CANCELLED_RUN_RESET,
  });
}
