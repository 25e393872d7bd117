// The runs the picture and video engines keep on disk ("list_runs", "resume_run"): the interrupted run
// an attempt of this page started, and its resume, which answers like the engine's own convert command.
import type { KeptRuns } from "./engine";

/**
 * `send` sends one engine command; `start` runs the resume as the attempt (the module settles its answer
 * the way it settles a run's).
 */
export function keptEngineRuns(send: (command: string, payload: unknown) => Promise<unknown>, start: (attemptId: string, run: () => Promise<unknown>) => Promise<void> | void): KeptRuns {
  return {
    async find(attemptId) {
      const answer = (await send("list_runs", {})) as { runs?: Record<string, unknown>[] } | null;
      const run = (Array.isArray(answer?.runs) ? answer.runs : []).find((r) => r.attemptId === attemptId && r.state === "interrupted");
      if (!run || typeof run.runId !== "string") return null;
      return { runId: run.runId, finished: Number(run.finished) || 0, total: Number(run.total) || 0 };
    },
    async resume({ runId, attemptId }) {
      await start(attemptId, () => send("resume_run", { runId, attemptId }));
    },
  };
}
