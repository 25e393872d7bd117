// The one convert adapter: a module's engine as the convert flow's engine. The adapter keeps what every
// engine needs of the page (the listeners, the attempt a run's events belong to, the plans the engine
// holds and their pages, the rows of each run for a retry of its failed ones, the size limit of a
// command, the end of a run as an event); a module supplies its driver: how its engine scans, plans,
// starts a run and answers it, and how its events are named.
import { toUserErrorMessage } from "../../services/errors";
import { normalizePathKey, parentDir } from "../../services/paths";
import type { ConvertRunResult, ResultRow, ReviewRow } from "../records";
import type { ConvertEngine, ConvertEngineListener, InterruptedRun, PlanAnswer, PlanRequest, PreviewRequest, RetryScope, RunRequest, ScanAnswer } from "./convert-engine-contract";
import { estimatePlanWork } from "../../sidecar/plan-estimate";

/** The engines read a command line of at most 16 MiB; a run's list stays well below it. */
export const RUN_REQUEST_LIMIT = 15 * 1024 * 1024;

/** An engine's failure in the user's words. */
export const engineFailure = (error: unknown) => new Error(toUserErrorMessage(error));

/** Sends one engine call; its failure in the user's words. */
export async function engineCall<T>(call: () => Promise<T>): Promise<T> {
  try {
    return await call();
  } catch (error) {
    throw engineFailure(error);
  }
}

let attempts = 0;
/** A run's attempt id, unique in the page (two runs started within one millisecond differ). */
export const newAttemptId = () => `attempt-${Date.now().toString(36)}-${(attempts += 1)}`;

/**
 * Starts an attempt on a convert engine and answers its end: the run's result ("batch-complete"), or its
 * failure ("run-failed", or the start's own) as an error.
 */
export function attemptEnd(engine: Pick<ConvertEngine, "onEvent">, attemptId: string, start: () => Promise<unknown>): Promise<ConvertRunResult> {
  return new Promise<ConvertRunResult>((resolve, reject) => {
    const off = engine.onEvent((event, payload) => {
      const p = payload as (ConvertRunResult & { attemptId?: unknown; message?: unknown }) | null;
      if (p?.attemptId !== attemptId) return;
      if (event === "batch-complete") {
        off();
        resolve(p);
      } else if (event === "run-failed") {
        off();
        reject(new Error(typeof p.message === "string" && p.message ? p.message : "The conversion stopped without a result."));
      }
    });
    start().catch((error: unknown) => {
      off();
      reject(error);
    });
  });
}

/** A run to start: the command that starts it (answering when the run ends) and how its answer reads. */
export interface RunStart {
  /** The command's payload, measured against the engine's limit before anything is sent. */
  request?: unknown;
  /** The outputs the run writes, named when the request is too large. */
  outputs?: number;
  /** The rows the run converts, kept for a retry of the failed ones (an engine that keeps its jobs needs none). */
  rows?: ReviewRow[];
  outputPath?: string;
  send(): Promise<unknown>;
  /** The engine's answer as the flow's result; without it the answer is the result. */
  result?(answer: unknown, startedAt: number, attemptId: string): ConvertRunResult;
  /** What was asked of the engine, named when it answers that it did nothing at all (see `noWorkDiagnostic`). */
  sent?: Record<string, unknown>;
}

/**
 * What a run that the engine answered with no file at all (none converted, failed or skipped) was sent and
 * got, so that the results can say so instead of showing an empty success. Null for a run that did work,
 * was cancelled, or only planned.
 */
export function noWorkDiagnostic(result: ConvertRunResult, run: RunStart): Record<string, unknown> | null {
  const count = (n: unknown) => Number(n) || 0;
  const [completed, failed, skipped] = [count(result.summary.completedCount), count(result.summary.failedCount), count(result.summary.skippedCount)];
  const results = Array.isArray(result.rows) ? result.rows.length : 0;
  if (completed + failed + skipped + count(result.summary.totalCount) + results > 0 || result.cancelled || result.dryRun) return null;
  const rows = run.rows ?? [];
  return {
    sent: run.sent ?? { mode: "inline-rows", rows: rows.length, runnableRows: rows.filter((r) => r.decision !== "skip" && r.decision !== "pending").length },
    outputFormats: [...new Set(rows.map((r) => r.outputFormat))],
    outputDir: run.outputPath ?? "",
    got: { completed, failed, skipped, results },
  };
}

/** A plan as the driver answers it: the flow's answer, and the conflicts still waiting in the held plan. */
export type DriverPlan = PlanAnswer & { pendingConflicts?: number };

/** How an engine event reaches the flow: the flow's name for it, its payload, and whether it belongs to the run under way. */
export interface EventRoute {
  as: string;
  map?(payload: unknown): unknown;
  /** The engine's event names no attempt: it belongs to the run under way. */
  ofRun?: boolean;
}

export interface ConvertDriver {
  /** The input files of one folder (its failure is that folder's error). */
  scanFolder(folder: string, formats: readonly string[]): Promise<string[]>;
  plan(request: PlanRequest): Promise<DriverPlan>;
  /** The payload the engine is sent for a plan (its estimate is made from it). */
  planRequest?(request: PlanRequest): unknown;
  /** Starts a run of reviewed rows; `held` is true when the rows came whole from the plan the engine holds. */
  run(request: RunRequest, held: { planId: string; total: number } | undefined): Promise<RunStart>;
  /** A held plan's rows, a page at a time. */
  planRows?(request: { planId: string; offset: number; limit: number }): Promise<ReviewRow[]>;
  /** The engine keeps a run's job itself and converts its failed rows again on request. */
  retry?(request: { jobId: string; attemptId: string; scope: RetryScope }): RunStart;
  /** Runs the engine keeps on disk: the interrupted one an attempt started, and its resume. */
  runs?: { find(attemptId: string): Promise<InterruptedRun | null>; resume(runId: string, attemptId: string): RunStart };
  /** Runs a conversion under the module's engine lock (released when it answers or fails). */
  exclusive?<T>(start: () => Promise<T>): Promise<T>;
  pause(): Promise<unknown>;
  resume(): Promise<unknown>;
  cancel(): Promise<unknown>;
  preview(request: PreviewRequest): Promise<unknown>;
  resultWindow?: ConvertEngine["resultWindow"];
  restore?: ConvertEngine["restore"];
  /** Subscribes to one engine event by its engine name. */
  on(event: string, handler: (payload: unknown) => void): () => void;
  /** The engine's events by their engine names. */
  events: Readonly<Record<string, EventRoute>>;
  /** Lists a folder (the names taken beside a conflicting output); without it the review learns none. */
  listFolder?(path: string): Promise<string[]>;
  texts: {
    /** Said when a held plan's rows are asked after the engine let it go. */
    planGone: string;
    /** Said when a retry finds no failed rows of the run. */
    nothingToRetry: string;
  };
}

/**
 * The rows of a run a failed result names (with "all-incomplete" also one the run never started): by row
 * id, else by output, else (a result without output) by input.
 */
export function failedRows(rows: readonly ReviewRow[], results: readonly ResultRow[], scope: RetryScope = "failed"): ReviewRow[] {
  const failed = results.filter((r) => r.status === "failed" || (scope === "all-incomplete" && r.notStarted === true));
  const ids = new Set(failed.map((r) => r.id));
  const outputs = new Set(failed.filter((r) => r.outputFile).map((r) => normalizePathKey(r.outputFile)));
  const inputs = new Set(failed.filter((r) => !r.outputFile).map((r) => normalizePathKey(r.inputFile)));
  return rows.filter((r) => r.decision !== "skip" && r.decision !== "pending" && (ids.has(r.id) || outputs.has(normalizePathKey(r.outputFile)) || inputs.has(normalizePathKey(r.inputFile))));
}

/** A run whose `result` reads what its `send` answers: the two typed by the one command it sends. */
export function typedRun<Answer>(run: Omit<RunStart, "send" | "result"> & { send(): Promise<Answer>; result(answer: Answer, startedAt: number, attemptId: string): ConvertRunResult }): RunStart {
  return run;
}

/**
 * The runs an engine keeps on disk: the interrupted run an attempt of this page started (`listRuns`,
 * the engine's "list_runs"), and its resume (`resumeRun`, "resume_run"), which answers like the engine's
 * own convert command (`result` reads it).
 */
export function keptEngineRuns<Answer>(
  listRuns: () => Promise<{ runs: Record<string, unknown>[] }>,
  resumeRun: (request: { runId: string; attemptId: string }) => Promise<Answer>,
  result: (answer: Answer, startedAt: number, attemptId: string) => ConvertRunResult): NonNullable<ConvertDriver["runs"]> {
  return {
    async find(attemptId) {
      const answer = await listRuns();
      const run = (Array.isArray(answer?.runs) ? answer.runs : []).find((r) => r.attemptId === attemptId && r.state === "interrupted");
      if (!run || typeof run.runId !== "string") return null;
      return { runId: run.runId, finished: Number(run.finished) || 0, total: Number(run.total) || 0 };
    },
    resume: (runId, attemptId) => typedRun({ send: () => resumeRun({ runId, attemptId }), result }),
  };
}

const tooLarge = (start: RunStart) => {
  // A command the engine cannot read would end it with a protocol fault; say so before sending.
  if (start.request !== undefined && new TextEncoder().encode(JSON.stringify(start.request)).length > RUN_REQUEST_LIMIT)
    throw new Error(`This batch is too large to start as one run (${(start.outputs ?? 0).toLocaleString()} outputs). Convert its folders in smaller batches.`);
};

export function convertAdapter(driver: ConvertDriver): ConvertEngine {
  const listeners = new Set<ConvertEngineListener>();
  const emit = (event: string, payload: unknown) => [...listeners].forEach((l) => l(event, payload));
  // Each held plan's size and waiting conflicts, as the plan's answer gave them.
  const held = new Map<string, { total: number; pending: number }>();
  // The rows of each run by its attempt, and its result rows, for a retry of its failed ones.
  const ran = new Map<string, { rows: ReviewRow[]; outputPath: string; results: ResultRow[] }>();
  let current = "";

  // Starts a run as the attempt; its answer (or failure) ends the attempt as "batch-complete" (or "run-failed").
  const start = async (attemptId: string, run: RunStart) => {
    tooLarge(run);
    const memo = { rows: run.rows ?? [], outputPath: run.outputPath ?? "", results: [] as ResultRow[] };
    ran.set(attemptId, memo);
    const go = async () => {
      current = attemptId;
      return run.send();
    };
    const startedAt = Date.now();
    const answer = driver.exclusive ? driver.exclusive(go) : go();
    answer.then(
      (a) => {
        const result = run.result ? run.result(a, startedAt, attemptId) : (a as ConvertRunResult);
        memo.results = Array.isArray(result?.rows) ? result.rows : [];
        const nothing = result?.summary ? noWorkDiagnostic(result, run) : null;
        emit("batch-complete", { ...result, attemptId, ...(nothing ? { noWorkDiagnostic: nothing } : {}) });
      },
      (error: unknown) => emit("run-failed", { attemptId, message: toUserErrorMessage(error) }),
    );
  };

  const control = (call: () => Promise<unknown>) => () => engineCall(call);

  // The names already on disk beside each conflicting output, so that a renamed output takes none.
  const filesBeside = async (listFolder: (path: string) => Promise<string[]>, rows: readonly ReviewRow[]) => {
    const folders = new Set(rows.filter((r) => r.conflictKind !== "none").map((r) => parentDir(r.outputFile)));
    return (await Promise.all([...folders].map((f) => listFolder(f).catch(() => [] as string[])))).flat();
  };

  const engine: ConvertEngine = {
    async scan({ folders, formats }) {
      const answer: ScanAnswer = {};
      for (const folder of folders) {
        try {
          // No input format chosen: nothing to look for, and nothing is asked (an engine reads an empty filter as every format).
          answer[folder] = { files: formats.length === 0 ? [] : await driver.scanFolder(folder, formats) };
        } catch (error) {
          answer[folder] = { error: toUserErrorMessage(error) };
        }
      }
      return answer;
    },

    async plan(request) {
      const { pendingConflicts, ...plan } = await driver.plan(request);
      if (plan.planId) held.set(plan.planId, { total: plan.rowCount ?? plan.rows.length, pending: pendingConflicts ?? 0 });
      if (driver.listFolder) plan.filesBesideConflicts = await filesBeside(driver.listFolder, plan.rows);
      return plan;
    },

    async run(request) {
      const plan = request.planId ? held.get(request.planId) : undefined;
      await start(request.attemptId, await driver.run(request, plan && request.planId ? { planId: request.planId, total: plan.total } : undefined));
    },

    async retry({ jobId, attemptId, scope = "failed" }) {
      if (driver.retry) return start(attemptId, driver.retry({ jobId, attemptId, scope }));
      const last = ran.get(jobId);
      const rows = last ? failedRows(last.rows, last.results, scope) : [];
      if (!last || rows.length === 0) throw new Error(driver.texts.nothingToRetry);
      await start(attemptId, await driver.run({ rows, outputPath: last.outputPath, attemptId }, undefined));
    },

    pause: control(() => driver.pause()),
    resume: control(() => driver.resume()),
    cancel: control(() => driver.cancel()),
    preview: (request) => driver.preview(request),

    onEvent(listener) {
      listeners.add(listener);
      const off = Object.entries(driver.events).map(([name, route]) =>
        driver.on(name, (payload) => {
          const mapped = route.map ? route.map(payload) : payload;
          listener(route.as, route.ofRun ? { ...(mapped as object), attemptId: current } : mapped);
        }),
      );
      return () => {
        listeners.delete(listener);
        off.forEach((f) => f());
      };
    },
  };

  if (driver.planRows) {
    const planRows = driver.planRows;
    engine.plans = {
      async rows({ planId, offset, limit }) {
        const plan = held.get(planId);
        if (!plan) throw new Error(driver.texts.planGone);
        const rows = await planRows({ planId, offset, limit });
        return { rows, total: plan.total, pendingConflicts: plan.pending };
      },
    };
  }
  if (driver.runs) {
    const runs = driver.runs;
    engine.runs = { find: (attemptId) => runs.find(attemptId), resume: async ({ runId, attemptId }) => start(attemptId, runs.resume(runId, attemptId)) };
  }
  if (driver.planRequest) {
    const planRequest = driver.planRequest;
    engine.estimatePlan = (request, supportedFileCount) => estimatePlanWork({ request: planRequest(request), supportedFileCount });
  }
  if (driver.listFolder) {
    const listFolder = driver.listFolder;
    engine.filesBesideConflicts = (rows) => filesBeside(listFolder, rows);
  }
  if (driver.resultWindow) engine.resultWindow = driver.resultWindow;
  if (driver.restore) engine.restore = driver.restore;
  return engine;
}
