// A plan being made, as the planning screen shows it, and the rows of a plan answer gathered from the
// engine's kept plan page by page.
import { planProgressPercent, planProgressText, type PlanPhaseProgress, type PlanWorkEstimate } from "../../sidecar/plan-estimate";
import type { HeldPlans, PlanAnswer } from "./convert-engine-contract";

/** Rows asked of an engine's kept plan at a time. */
export const PLAN_PAGE_SIZE = 10_000;

/** Progress of a long step the page waits on: what it does, and how far it is when that is known. */
export interface StepProgress {
  label: string;
  completed?: number;
  total?: number;
  /** The engine's own words for where it is, shown in place of the label and counts. */
  detail?: string;
  /** The estimated share done, when the step has an estimate rather than counts. */
  percent?: number;
}

/**
 * A plan being made: when it began (the page's monotonic clock), its estimate, the engine's latest phase
 * and how many bytes of its answer have arrived.
 */
export interface PlanClock {
  startedAt: number;
  estimate: PlanWorkEstimate;
  phase: PlanPhaseProgress | null;
  receivedBytes?: number;
}

/**
 * What the planning screen shows while the engine plans: the estimated percentage (from the engine's
 * phase when it reports one, else from how much of its answer has arrived, else from the time against
 * the estimate) and, without a phase, the sentence with the time left.
 */
export function planningProgress(progress: StepProgress | null, clock: PlanClock, now: number): StepProgress {
  const elapsed = Math.max(0, now - clock.startedAt);
  const percent = planProgressPercent(elapsed, clock.estimate, clock.receivedBytes ?? 0, clock.phase);
  if (progress && clock.phase && clock.phase.total > 0) return { ...progress, percent };
  return { label: progress?.label ?? "Preparing the batch", detail: planProgressText(clock.estimate, elapsed, percent, clock.phase), percent };
}

export const PREPARE_PHASES: Readonly<Record<string, string>> = {
  "scanning-sources": "Looking for files in the folders",
  "planning-rows": "Planning the outputs",
  preflight: "Checking the output folder",
};

/** The rows of a plan answer: those it holds, else every page of the engine's kept plan. */
export async function loadPlanRows(answer: PlanAnswer, plans: HeldPlans | undefined, onProgress: (loaded: number, total: number) => void): Promise<PlanAnswer["rows"]> {
  const total = answer.rowCount ?? answer.rows.length;
  if (!plans || !answer.planId || answer.rows.length >= total) return answer.rows;
  const rows = [...answer.rows];
  while (rows.length < total) {
    onProgress(rows.length, total);
    const page = await plans.rows({ planId: answer.planId, offset: rows.length, limit: Math.min(PLAN_PAGE_SIZE, total - rows.length) });
    // A page that brings nothing would leave the review short without a word: it is a failure.
    if (page.rows.length === 0) throw new Error(`The prepared list stopped after ${rows.length} of ${total} files. Prepare the batch again.`);
    rows.push(...page.rows);
  }
  onProgress(rows.length, total);
  return rows;
}
