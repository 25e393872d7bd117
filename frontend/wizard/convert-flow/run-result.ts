// A convert run's end as the flow reads it: waiting for it, the result of a run given up on, and what a
// result leaves unconverted.
import { convertState } from "../../flows/convert-state";
import type { FlowStore } from "../../flows/flow-store";
import { formatCount } from "../../services/format";
import type { ConvertRunResult } from "../records";
import type { ConvertEngine } from "./convert-engine-contract";

/** Result rows asked of the engine at a time when a run's answer came without all of them. */
export const RESULT_WINDOW_ROWS = 500;

/** How long a running batch may go without a word from its engine before the progress view offers a way out. */
export const ENGINE_QUIET_MS = 30_000;

export const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));

/**
 * Starts a run and waits until it is over: the engine reports the attempt's end (also to a wizard no
 * longer on screen), or the flow leaves the progress step (the run failed to start, or the user
 * stopped waiting on a silent engine).
 */
export async function untilRunEnds(engine: Pick<ConvertEngine, "onEvent">, store: FlowStore, attemptId: string, start: () => Promise<void>): Promise<void> {
  let over = false;
  let wake = () => {};
  const end = () => {
    over = true;
    wake();
  };
  const offEvents = engine.onEvent((event, payload) => {
    if ((event === "batch-complete" || event === "run-failed") && (payload as { attemptId?: unknown } | null)?.attemptId === attemptId) end();
  });
  const offStep = store.subscribe("step", () => {
    if (convertState(store).get("step") !== "progress") end();
  });
  try {
    await start();
    if (convertState(store).get("step") !== "progress") over = true;
    if (!over) await new Promise<void>((resolve) => (wake = resolve));
  } finally {
    offEvents();
    offStep();
  }
}

/** The result a run gets when the user stops waiting on an engine that went silent. */
export function abandonedRunResult(reported: number, total: number, startedAt: number | null): ConvertRunResult {
  return {
    summary: { totalCount: 0, completedCount: 0, failedCount: 0, skippedCount: 0, jobStartTime: new Date(startedAt ?? Date.now()).toISOString() },
    rows: [],
    hasMore: false,
    interruptedReason: "background-helper",
    fatalMessage: `The converter stopped answering after ${formatCount(Math.min(reported, total))} of ${formatCount(total)} ${total === 1 ? "file" : "files"}. Files it finished are in the output folder; Redo job runs the batch again.`,
  };
}

/**
 * The files of a run's result it never started: as the engine counts them, else (a run stopped early by
 * an engine that does not count them apart) its skipped files; and any file no count covers. A file
 * skipped on purpose (a compress that would not come out smaller, a conflict skipped) is done.
 */
export function notStartedCount(result: ConvertRunResult | null | undefined): number {
  const summary = result?.summary;
  if (!summary) return 0;
  const uncovered = Math.max(0, summary.totalCount - summary.completedCount - summary.failedCount - summary.skippedCount);
  if (typeof summary.notStartedCount === "number") return summary.notStartedCount + uncovered;
  const stoppedEarly = result.cancelled === true || (typeof result.interruptedReason === "string" && result.interruptedReason !== "");
  return (stoppedEarly ? summary.skippedCount : 0) + uncovered;
}

/** The files of a run's result not converted: the failed ones and those it never started. */
export function unfinishedCount(result: ConvertRunResult | null | undefined): number {
  return result?.summary ? result.summary.failedCount + notStartedCount(result) : 0;
}

/** More rows of a result can be fetched: the engine kept them under its result id. */
export const hasMoreRows = (result: ConvertRunResult | null | undefined) => !!result?.resultId && result.hasMore === true;
