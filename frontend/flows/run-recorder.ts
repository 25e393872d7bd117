// Writes the runs of a convert flow into the run history: a run begins when the flow enters "progress"
// and ends when it leaves it, whoever moved it (the wizard on the engine's batch result, the Jobs page's
// Stop, a failed start, an engine that went away). Its counts come from the run's result, never from
// rows kept from an earlier run.
import { convertState } from "./convert-state";
import type { FlowStore } from "./flow-store";
import { isRunCancelled } from "./run-state";
import { num, rec, text } from "./job-entries";
import type { RunCounts, RunHistory } from "./run-history";

/** The counts of a convert run's result: the engine's summary (audio) or its plain counts (pictures, video). */
export function convertRunCounts(result: unknown): RunCounts {
  const r = rec(result);
  const summary = rec(r?.summary);
  if (summary) return { done: num(summary.completedCount), failed: num(summary.failedCount), skipped: num(summary.skippedCount) };
  return { done: num(r?.completed), failed: num(r?.failed), skipped: num(r?.skipped) };
}

/** Records every run of the store; `where` names the module and the route of the run under way. */
export function recordConvertRuns(store: FlowStore, history: RunHistory, where: () => { moduleId: string; route: string }): () => void {
  let open: string | null = null;
  const state = convertState(store);
  const check = () => {
    const running = state.get("step") === "progress";
    if (running && open === null) {
      // A resume goes on as the run it resumes: one record, which ends as the resumed run ends.
      const resumes = text(state.get("resumesAttemptId"));
      const attemptId = text(state.get("runAttemptId"));
      open = (resumes ? history.reopen(resumes, { route: where().route, attemptId }) : null) ?? history.start({ ...where(), output: text(state.get("outputPath")), attemptId });
    } else if (!running && open !== null) {
      const id = open;
      open = null;
      const result = rec(state.get("runResult"));
      history.end(id, {
        counts: convertRunCounts(result),
        cancelled: isRunCancelled(store),
        error: text(state.get("runtimeError")) ?? text(result?.fatalMessage),
      });
    }
  };
  check();
  return store.subscribeAny(check);
}
