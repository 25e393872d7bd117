// The picture engine as the shared convert flow's engine: folder scans (each file's size and format
// come back with it), plans the engine keeps (their conflicts decided on the page), runs of the
// reviewed rows with the wizard's settings, pause, resume and cancel, samples, and a retry of a run's
// failed files. A run answers when it ends; the flow hears its end as an event.
import { toUserErrorMessage } from "../../services/errors";
import { normalizePathKey, parentDir } from "../../services/paths";
import type { ConvertEngine, ConvertEngineListener, PlanAnswer, ScanAnswer } from "../../wizard/convert-flow/engine";
import { keptEngineRuns } from "../../wizard/convert-flow/kept-runs";
import type { ConflictKind, ConvertRunResult, ResultRow, ReviewRow } from "../../wizard/records";
import { normalizePictureEncoding, resolvePictureEncoding, type PictureAdvancedSettings, type PictureEncoding } from "./formats";
import type { PictureConvertSettings } from "./settings";

/** What this engine sends and hears: one command at a time, and the engine's events by name. */
export interface PictureEngineClient {
  send(command: string, payload: unknown): Promise<unknown>;
  on(event: string, handler: (payload: unknown) => void): () => void;
}

export type PictureOperation = "convert" | "compress" | "optimize-web";

export interface PictureEngineOptions {
  operation: PictureOperation;
  /** The wizard's settings for the next plan or run (Optimize for Web: its fixed ones). */
  advanced(): PictureAdvancedSettings;
  /** The module's stored defaults (encoder counts, junk folders). */
  settings(): PictureConvertSettings;
  /** Lists a folder (to learn the names taken beside a conflicting output); a folder that cannot be listed has none. */
  listFolder(path: string): Promise<string[]>;
  /** Runs a conversion under the module's engine lock (released when it answers or fails). */
  guardedRun(send: () => Promise<unknown>): Promise<unknown>;
}

/** The engine reads a command line of at most 16 MiB; a run's list stays well below it. */
export const RUN_REQUEST_LIMIT = 15 * 1024 * 1024;
/** Plans of this many outputs or more leave their rows with the engine and come in pages. */
export const INLINE_PLAN_ROWS = 500;

interface EngineRow {
  id: string;
  input: { path: string } & Record<string, unknown>;
  outputFile: string;
  outputFormat: string;
  conflictKind: string;
  decision: string;
  detail?: string;
  /** What the engine found wrong with the source while planning (the row would fail). */
  sourceProblem?: string;
  quality?: PictureEncoding;
}

interface EngineResultItem {
  input: string;
  output?: string;
  status: "completed" | "failed" | "skipped";
  detail?: string;
  /** The library's own words behind a failure's sentence. */
  technicalDetail?: string;
  durationMs?: number;
  inputBytes?: number;
  outputBytes?: number;
}

export interface PictureRunAnswer {
  completed: number;
  failed: number;
  skipped: number;
  results?: EngineResultItem[];
  dryRun?: boolean;
  totalBytesIn?: number;
  totalBytesOut?: number;
  cancelled?: boolean;
}

/** The flow's run result, with the byte totals the savings line reads. */
export type PictureRunResult = ConvertRunResult & { totalBytesIn: number; totalBytesOut: number };

const failure = (error: unknown) => new Error(toUserErrorMessage(error));

const KIND: Readonly<Record<string, ConflictKind>> = { none: "none", "existing-output": "existing-output", "same-as-input": "same-type-in-place" };

/** A planned row as the review shows it: the engine's waiting decision reads as pending. */
export function reviewRowOf(row: EngineRow): ReviewRow {
  const out: ReviewRow = {
    id: row.id,
    inputFile: row.input.path,
    outputFile: row.outputFile,
    outputFormat: row.outputFormat,
    conflictKind: KIND[row.conflictKind] ?? "existing-output",
    decision: row.decision === "ask" ? "pending" : row.decision === "skip" ? "skip" : "convert",
    input: row.input,
  };
  if (row.detail) out.detail = row.detail;
  if (row.sourceProblem) out.problem = row.sourceProblem;
  if (row.quality && typeof row.quality === "object") out.quality = row.quality;
  return out;
}

/**
 * A reviewed row as the engine runs it. Only a row the user chose to overwrite may replace a file; every
 * other row keeps its name only while that name is free.
 */
export function runRowOf(row: ReviewRow): EngineRow & { replacesExisting?: boolean } {
  const input = (row.input && typeof row.input === "object" ? row.input : { path: row.inputFile }) as EngineRow["input"];
  const out: EngineRow & { replacesExisting?: boolean } = {
    id: row.id,
    input,
    outputFile: row.outputFile,
    outputFormat: row.outputFormat,
    conflictKind: "none",
    decision: row.decision === "skip" || row.decision === "pending" ? "skip" : "convert",
  };
  if (row.decision === "overwrite") out.replacesExisting = true;
  if (row.quality && typeof row.quality === "object") out.quality = normalizePictureEncoding(row.outputFormat, row.quality as PictureEncoding);
  return out;
}

/**
 * The rows of one run, with no two writing one file: a later row aimed at a name an earlier row of the
 * same run writes is skipped with a reason, whatever was decided for it (an overwrite replaces a file
 * on disk, never another output of the run).
 */
export function distinctOutputs(rows: ReturnType<typeof runRowOf>[]): ReturnType<typeof runRowOf>[] {
  const written = new Set<string>();
  return rows.map((row) => {
    if (row.decision !== "convert") return row;
    const key = normalizePathKey(row.outputFile);
    if (written.has(key)) return { ...row, decision: "skip", replacesExisting: false, detail: "Skipped: another file of this batch writes the same output." };
    written.add(key);
    return row;
  });
}

/** The run settings every row shares, in the order the engine documents them. */
export function runPlanOf(advanced: PictureAdvancedSettings, settings: PictureConvertSettings, outputDir: string, outputFormats: readonly string[], sourceRoots: readonly string[]) {
  const first = outputFormats[0] ?? "jpeg";
  const plan: Record<string, unknown> = {
    inputs: [],
    outputDir,
    outputFormat: first,
    outputFormats: [...outputFormats],
    resize: advanced.resize,
    quality: resolvePictureEncoding(first, advanced.qualityByFormat),
    qualityByFormat: advanced.qualityByFormat,
    metadata: advanced.metadata,
    watermark: advanced.watermark,
    color: advanced.color,
    autoRotate: advanced.autoRotate,
    rename: advanced.rename,
    conflict: advanced.conflict,
    preserveStructure: advanced.preserveStructure,
    sourceRoots: [...sourceRoots],
  };
  if (settings.maxConcurrentEncoders !== null) plan.maxConcurrentEncoders = settings.maxConcurrentEncoders;
  if (settings.ffmpegThreadsPerEncoder !== null) plan.ffmpegThreadsPerEncoder = settings.ffmpegThreadsPerEncoder;
  return plan;
}

/** The engine's answer as the flow's result: counts, one result row per file, and the byte totals. */
export function runResultOf(answer: PictureRunAnswer, jobId: string, startedAt: number): PictureRunResult {
  const items = Array.isArray(answer.results) ? answer.results.filter(Boolean) : [];
  const rows: ResultRow[] = items.map((item, i) => {
    const row: ResultRow = { id: `${i}-${item.input}`, inputFile: item.input, outputFile: item.output ?? "", status: item.status };
    if (item.detail) row.detail = item.detail;
    if (item.status === "failed" && item.technicalDetail) row.technicalDetail = item.technicalDetail;
    return row;
  });
  const completed = Number(answer.completed) || 0;
  const failed = Number(answer.failed) || 0;
  const skipped = Number(answer.skipped) || 0;
  const result: PictureRunResult = {
    summary: { totalCount: completed + failed + skipped, completedCount: completed, failedCount: failed, skippedCount: skipped, jobStartTime: new Date(startedAt).toISOString() },
    rows,
    hasMore: false,
    jobId,
    dryRun: answer.dryRun === true,
    totalBytesIn: Number(answer.totalBytesIn) || 0,
    totalBytesOut: Number(answer.totalBytesOut) || 0,
  };
  if (answer.cancelled) {
    result.cancelled = true;
    result.interruptedReason = "cancel";
  }
  return result;
}

export function picturesConvertEngine(client: PictureEngineClient, options: PictureEngineOptions): ConvertEngine {
  const listeners = new Set<ConvertEngineListener>();
  const emit = (event: string, payload: unknown) => {
    for (const listener of [...listeners]) listener(event, payload);
  };
  // The scanned record of each file (its format and size), sent with the plan.
  const scannedInputs = new Map<string, Record<string, unknown>>();
  // Each kept plan's size, its waiting conflicts and its source folders.
  const held = new Map<string, { total: number; pending: number }>();
  let sourceRoots: string[] = [];
  // The rows of each run by its id, so that a retry sends the failed ones again.
  const runs = new Map<string, { rows: ReturnType<typeof runRowOf>[]; outputPath: string; outputFormats: string[] }>();
  // Each run's result rows, read by its retry.
  const lastResults = new Map<string, ResultRow[]>();
  let currentAttempt = "";

  const send = async (command: string, payload: unknown) => {
    try {
      return await client.send(command, payload);
    } catch (error) {
      throw failure(error);
    }
  };

  // A run (or the resume of a kept one) under the engine lock; its answer or failure ends the attempt.
  const settleRun = (attemptId: string, start: () => Promise<unknown>) => {
    currentAttempt = attemptId;
    const startedAt = Date.now();
    options.guardedRun(start).then(
      (answer) => {
        const result = runResultOf(answer as PictureRunAnswer, attemptId, startedAt);
        lastResults.set(attemptId, result.rows);
        emit("batch-complete", { ...result, attemptId });
      },
      (error: unknown) => emit("run-failed", { attemptId, message: toUserErrorMessage(error) }),
    );
  };

  const runRows = async (rows: ReturnType<typeof runRowOf>[], outputPath: string, outputFormats: string[], attemptId: string) => {
    const plan = runPlanOf(options.advanced(), options.settings(), outputPath, outputFormats, sourceRoots);
    const request = { plan, rows, attemptId };
    if (new TextEncoder().encode(JSON.stringify(request)).length > RUN_REQUEST_LIMIT)
      throw new Error(`This batch is too large to start as one run (${rows.length.toLocaleString()} outputs). Convert its folders in smaller batches.`);
    runs.set(attemptId, { rows, outputPath, outputFormats });
    settleRun(attemptId, () => client.send("convert_images", request));
  };

  return {
    async scan({ folders, formats }) {
      const answer: ScanAnswer = {};
      const junk = options.settings().skipJunkDirectories ? {} : { skipJunkDirectories: false };
      for (const folder of folders) {
        try {
          const found = (await client.send("scan_images", { paths: [folder], recursive: true, maxFiles: 50_000, formats, ...junk })) as { files?: Record<string, unknown>[] };
          const files = (Array.isArray(found.files) ? found.files : []).filter((f) => typeof f?.path === "string");
          for (const f of files) scannedInputs.set(normalizePathKey(String(f.path)), f);
          answer[folder] = { files: files.map((f) => String(f.path)) };
        } catch (error) {
          answer[folder] = { error: toUserErrorMessage(error) };
        }
      }
      return answer;
    },

    async plan({ files, outputPath, outputFormats, preserveStructure }) {
      const advanced = options.advanced();
      sourceRoots = [...new Set(files.map((f) => f.root).filter((r): r is string => !!r))];
      const inputs = files.map((f) => scannedInputs.get(normalizePathKey(f.path)) ?? { path: f.path });
      const request: Record<string, unknown> = {
        inputs,
        outputDir: outputPath,
        outputFormats,
        resize: advanced.resize,
        quality: resolvePictureEncoding(outputFormats[0] ?? "jpeg", advanced.qualityByFormat),
        qualityByFormat: advanced.qualityByFormat,
        metadata: advanced.metadata,
        watermark: advanced.watermark,
        color: advanced.color,
        autoRotate: advanced.autoRotate,
        rename: advanced.rename,
        // Conflicts wait for the page: it settles them by the wizard's policies or the user's choice.
        conflict: "ask",
        selfConvert: "ask",
        preserveStructure,
        sourceRoots,
        omitRows: inputs.length * Math.max(1, outputFormats.length) >= INLINE_PLAN_ROWS,
      };
      if (options.operation === "compress") request.sameAsInput = true;
      const answer = (await send("plan_conversions", request)) as { planId?: string; rowCount?: number; pendingConflictCount?: number; rows?: EngineRow[]; preflightFindings?: unknown[] };
      const rows = (Array.isArray(answer.rows) ? answer.rows : []).map(reviewRowOf);
      const rowCount = typeof answer.rowCount === "number" ? answer.rowCount : rows.length;
      if (answer.planId) held.set(answer.planId, { total: rowCount, pending: Number(answer.pendingConflictCount) || 0 });
      // The names already on disk beside each conflicting output, so that a renamed output takes none.
      const folders = new Set(rows.filter((r) => r.conflictKind !== "none").map((r) => parentDir(r.outputFile)));
      const filesBesideConflicts = (await Promise.all([...folders].map((f) => options.listFolder(f).catch(() => [] as string[])))).flat();
      const plan: PlanAnswer = { rows, rowCount, filesBesideConflicts, findings: Array.isArray(answer.preflightFindings) ? answer.preflightFindings : [] };
      if (answer.planId) plan.planId = answer.planId;
      return plan;
    },

    async run({ rows, outputPath, attemptId }) {
      const formats = [...new Set(rows.map((r) => r.outputFormat))];
      await runRows(distinctOutputs(rows.map(runRowOf)), outputPath, formats, attemptId);
    },

    async retry({ jobId, attemptId }) {
      const last = runs.get(jobId);
      // A failure is matched by its output, or by its input when it has none.
      const failed = (lastResults.get(jobId) ?? []).filter((r) => r.status === "failed");
      const keys = new Set(failed.map((r) => normalizePathKey(r.outputFile || r.inputFile)));
      const rows = (last?.rows ?? []).filter((r) => r.decision === "convert" && (keys.has(normalizePathKey(r.outputFile)) || keys.has(normalizePathKey(r.input.path))));
      if (!last || rows.length === 0) throw new Error("No failed pictures are available to retry.");
      await runRows(rows, last.outputPath, last.outputFormats, attemptId);
    },

    runs: keptEngineRuns(send, settleRun),

    pause: () => send("pause_conversion", {}),
    resume: () => send("resume_conversion", {}),
    cancel: () => send("cancel_conversion", { reason: "user-cancel" }),

    preview: ({ inputFile, outputFormat }) => {
      const advanced = options.advanced();
      return send("preview_conversion", {
        input: scannedInputs.get(normalizePathKey(inputFile)) ?? { path: inputFile },
        outputFormat,
        resize: advanced.resize,
        quality: resolvePictureEncoding(outputFormat, advanced.qualityByFormat),
        metadata: advanced.metadata,
        watermark: advanced.watermark,
        color: advanced.color,
        autoRotate: advanced.autoRotate,
        previewMaxPx: 1600,
      });
    },

    onEvent(listener) {
      listeners.add(listener);
      // The engine's run events name no attempt: they belong to the run under way.
      const off = [
        client.on("plan-progress", (p) => {
          const { phase, completed, total } = (p ?? {}) as Record<string, unknown>;
          listener("prepare-progress", { phase: phase === "finalizing" ? "preflight" : "planning-rows", completed, total });
        }),
        client.on("convert-progress", (p) => listener("progress", { ...(p as object), attemptId: currentAttempt })),
        client.on("worker-stats", (p) => listener("worker-stats", { ...(p as object), attemptId: currentAttempt })),
      ];
      return () => {
        listeners.delete(listener);
        off.forEach((f) => f());
      };
    },

    plans: {
      async rows({ planId, offset, limit }) {
        const page = (await send("get_prepared_plan", { planId, offset, limit })) as { rows?: EngineRow[] };
        const plan = held.get(planId);
        if (!plan) throw new Error("The planned list is no longer held. Plan the batch again.");
        return { rows: (Array.isArray(page.rows) ? page.rows : []).map(reviewRowOf), total: plan.total, pendingConflicts: plan.pending };
      },
    },
  };
}
