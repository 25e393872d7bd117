// The audio engine as a driver of the convert adapter: folder scans, batch plans the engine keeps (a
// large plan comes to the page in pages), runs with pause, resume and cancel, samples, and a retry of a
// run's failed files from the job the engine keeps. A small batch runs as the list of its reviewed rows;
// a large one runs the plan the engine holds, told only what the review changed.
import { normalizePathKey } from "../../services/paths";
import { convertAdapter, engineCall, RUN_REQUEST_LIMIT, type ConvertDriver, type DriverPlan } from "../../wizard/convert-flow/convert-adapter";
import type { ConvertEngine, PlanRequest, RetryScope, RunRequest } from "../../wizard/convert-flow/convert-engine-contract";
import type { ResultRow, ReviewRow } from "../../wizard/records";
import { skipJunkDirectoriesRequest } from "../../wizard/overrides";
import { AUDIO_ADDITIONAL_EXTENSIONS, audioScanPayload } from "./input-formats";
import type { AudioSends } from "./audio-engine";

/** The audio engine's commands and listeners this convert driver uses. */
export interface AudioConvertClient
  extends AudioSends<
    | "scanFiles"
    | "prepareBatch"
    | "getPreparedBatch"
    | "applyPreparedEncodingOverrides"
    | "runConversion"
    | "retryFailedJob"
    | "listJobs"
    | "getConversionResultWindow"
    | "restoreQuarantinedOutput"
    | "pauseConversion"
    | "resumeConversion"
    | "cancelConversion"
    | "previewConversion"
  > {
  onScanFilesProgress(listener: (payload: unknown) => void): () => void;
  onPrepareBatchProgress(listener: (payload: unknown) => void): () => void;
  /** The answer bytes of a pending batch plan as they arrive ({responseBytesReceived, estimatedResponseBytes}). */
  onPrepareBatchTransferProgress?(listener: (payload: { responseBytesReceived: number; estimatedResponseBytes: number }) => void): () => void;
  onProgress(listener: (payload: unknown) => void): () => void;
  onWorkerStats(listener: (payload: unknown) => void): () => void;
}

export interface AudioEngineOptions {
  /** The run settings the rows share (quality, encodings by format, channels, loudness, silence). */
  runContext(): Record<string, unknown>;
  /** The stored batch settings of a run or retry (CPU share, playable outputs that fail a check). */
  runSettings(): Record<string, unknown>;
  /** Lists a folder (to learn the names taken beside a conflicting output); a folder that cannot be listed has none. */
  listFolder(path: string): Promise<string[]>;
  /** The stored settings of scans and plans (without them: junk folders skipped, conflicts left to the review, same-name inputs planned once). */
  inputSettings?(): AudioInputSettings;
  /** The additional extensions chosen one by one (without it, all of them while the group is named). */
  otherInputExtensions?(): readonly string[];
}

/** The settings of the audio convert defaults that scans and plans take. */
export interface AudioInputSettings {
  skipJunkDirectories: boolean;
  dedupeInputs: boolean;
  defaultConflictPolicy: string;
  defaultSelfConvertPolicy: string;
}

const DEFAULT_INPUT_SETTINGS: AudioInputSettings = { skipJunkDirectories: true, dedupeInputs: true, defaultConflictPolicy: "prompt", defaultSelfConvertPolicy: "prompt" };

/** A scanned folder of at least this many files, none left out, is planned as the folder rather than by name. */
export const WHOLE_FOLDER_FILES = 500;

/** Plans up to this many outputs come whole with the prepare answer; larger ones are paged, and run by the plan's id. */
export const INLINE_PLAN_ROWS = 500;

interface PrepareAnswer {
  planId?: string;
  rowCount?: number;
  rows?: ReviewRow[];
  pendingConflictCount?: number;
  findings?: unknown[];
  /** Set when the outputs may not fit on the save folder's drive. */
  diskSpaceWarning?: string;
  droppedInputs?: { kept: string; dropped: string[] }[];
}

/** A reviewed row as the engine runs it; the decision tells whether an existing file may be replaced. */
export function runItem(row: ReviewRow): Record<string, unknown> {
  const item: Record<string, unknown> = { id: row.id, inputFile: row.inputFile, outputFile: row.outputFile, outputFormat: row.outputFormat, decision: row.decision };
  if (typeof row.sourceFingerprint === "string") item.sourceFingerprint = row.sourceFingerprint;
  if (row.outputEncoding && typeof row.outputEncoding === "object") item.outputEncoding = row.outputEncoding;
  return item;
}

/** A row of a held plan as the engine holds it. */
export interface HeldRow {
  decision: string;
  outputFile: string;
  outputFormat: string;
  /** The row's own encoding as JSON text, "" without one. */
  encoding: string;
}

const encodingText = (row: ReviewRow) => (row.outputEncoding && typeof row.outputEncoding === "object" ? JSON.stringify(row.outputEncoding) : "");

export const heldRow = (row: ReviewRow): HeldRow => ({ decision: row.decision, outputFile: row.outputFile, outputFormat: row.outputFormat, encoding: encodingText(row) });

/** What a review changed on a held plan, as a run by the plan's id carries it. */
export interface PlanChanges {
  /** One decision for every row that was waiting on a conflict, when the review gave them all the same. */
  resolution?: "rename-pending" | "overwrite-pending" | "skip-pending";
  /** Formats whose every row now has one encoding (null: the format's settings again), with a row of each. */
  formatEncodings: { rowId: string; outputFormat: string; encoding: Record<string, unknown> | null }[];
  /** The rows changed otherwise: their decision (a dropped row is "skip"), their name, their own encoding. */
  rowOverrides: Record<string, unknown>[];
}

/**
 * The review's rows against the plan the engine holds: a conflict decision shared by every waiting row
 * goes as the batch-wide resolution (the engine then picks each free name); an encoding shared by every
 * row of a format goes to the plan for that format; anything else goes row by row.
 */
export function planChanges(rows: readonly ReviewRow[], held: ReadonlyMap<string, HeldRow>): PlanChanges {
  const waiting = rows.filter((r) => held.get(r.id)?.decision === "pending");
  const chosen = new Set(waiting.map((r) => r.decision));
  const only = chosen.size === 1 ? [...chosen][0] : null;
  const resolution = only === "rename" || only === "overwrite" || only === "skip" ? (`${only}-pending` as const) : undefined;

  const byFormat = new Map<string, { rowId: string; encodings: Set<string>; changed: boolean; sample: unknown }>();
  for (const r of rows) {
    const before = held.get(r.id);
    if (!before) continue;
    const text = encodingText(r);
    const f = byFormat.get(r.outputFormat) ?? { rowId: r.id, encodings: new Set<string>(), changed: false, sample: r.outputEncoding ?? null };
    f.encodings.add(text);
    f.changed ||= text !== before.encoding;
    byFormat.set(r.outputFormat, f);
  }
  const heldPerFormat = new Map<string, number>();
  for (const h of held.values()) heldPerFormat.set(h.outputFormat, (heldPerFormat.get(h.outputFormat) ?? 0) + 1);
  const loadedPerFormat = new Map<string, number>();
  for (const r of rows) if (held.has(r.id)) loadedPerFormat.set(r.outputFormat, (loadedPerFormat.get(r.outputFormat) ?? 0) + 1);
  const formatEncodings: PlanChanges["formatEncodings"] = [];
  for (const [outputFormat, f] of byFormat) {
    if (f.changed && f.encodings.size === 1 && loadedPerFormat.get(outputFormat) === heldPerFormat.get(outputFormat))
      formatEncodings.push({ rowId: f.rowId, outputFormat, encoding: f.sample && typeof f.sample === "object" ? (f.sample as Record<string, unknown>) : null });
  }
  const wholeFormat = new Set(formatEncodings.map((f) => f.outputFormat));

  const rowOverrides: Record<string, unknown>[] = [];
  for (const r of rows) {
    const before = held.get(r.id);
    if (!before) continue;
    const change: Record<string, unknown> = {};
    const settledByResolution = before.decision === "pending" && resolution !== undefined && r.decision === only;
    if (!settledByResolution) {
      if (r.decision !== before.decision) change.decision = r.decision;
      if (r.outputFile !== before.outputFile) change.outputFile = r.outputFile;
    }
    if (!wholeFormat.has(r.outputFormat) && encodingText(r) !== before.encoding) change.outputEncoding = r.outputEncoding ?? null;
    if (Object.keys(change).length > 0) rowOverrides.push({ id: r.id, ...change });
  }
  return { ...(resolution ? { resolution } : {}), formatEncodings, rowOverrides };
}

/** Plan files by folder: a large folder whose every scanned file is asked for goes as the folder. */
function plannedInputs(files: PlanRequest["files"], scannedWhole: (root: string, count: number) => boolean) {
  // Otherwise a folder's files go by name, with the folder, so that each keeps its place below the
  // output folder either way (the engine lists a folder sent whole again).
  const byRoot = new Map<string, string[]>();
  const loose: string[] = [];
  for (const f of files) {
    if (f.root) byRoot.set(f.root, [...(byRoot.get(f.root) ?? []), f.path]);
    else loose.push(f.path);
  }
  const inputFolders: string[] = [];
  const inputFolderFiles: { folder: string; files: string[] }[] = [];
  for (const [root, paths] of byRoot) {
    if (paths.length >= WHOLE_FOLDER_FILES && scannedWhole(root, paths.length)) inputFolders.push(root);
    else inputFolderFiles.push({ folder: root, files: paths });
  }
  return { loose, inputFolders, inputFolderFiles };
}

/** The engine's plan answer as the adapter reads it. */
function driverPlan(answer: PrepareAnswer, rows: ReviewRow[]): DriverPlan {
  const dropped = Array.isArray(answer.droppedInputs) ? answer.droppedInputs : [];
  const plan: DriverPlan = {
    rows,
    rowCount: typeof answer.rowCount === "number" ? answer.rowCount : rows.length,
    pendingConflicts: Number(answer.pendingConflictCount) || 0,
    droppedInputs: dropped,
    droppedCount: dropped.reduce((sum, g) => sum + g.dropped.length, 0),
    findings: Array.isArray(answer.findings) ? answer.findings : [],
  };
  if (answer.planId) plan.planId = answer.planId;
  if (typeof answer.diskSpaceWarning === "string" && answer.diskSpaceWarning) plan.diskSpaceWarning = answer.diskSpaceWarning;
  return plan;
}

// A small batch runs as the list of its rows; a large one as the plan the engine holds, told what the
// review changed. A dry run plans each output and writes none. A large run's answer, and that of any run
// by the plan, leaves out the rows that converted: the results fetch them in windows when asked.
async function startRun(client: AudioConvertClient, options: AudioEngineOptions, held: ReadonlyMap<string, Map<string, HeldRow>>, { rows, outputPath, attemptId, planId, dryRun }: RunRequest) {
  const plan = planId ? held.get(planId) : undefined;
  const dry = dryRun ? { dryRun: true } : {};
  const byPlan = !!planId && !!plan && rows.length >= INLINE_PLAN_ROWS;
  const omit = !dryRun && (byPlan || rows.filter((r) => r.decision !== "skip").length >= INLINE_PLAN_ROWS) ? { omitSuccessfulResultRows: true } : {};
  if (!planId || !plan || !byPlan) {
    const items = rows.filter((r) => r.decision !== "skip").map(runItem);
    const request = { conversionItems: items, outputFilePath: outputPath, ...options.runSettings(), ...dry, attemptId, preparedBatchRunContext: options.runContext(), ...omit };
    return { request, outputs: items.length, send: () => client.runConversion(request) };
  }
  const changes = planChanges(rows, plan);
  const request = {
    conversionItems: [],
    outputFilePath: outputPath,
    ...options.runSettings(),
    ...dry,
    attemptId,
    usePreparedBatch: true,
    planId,
    ...(changes.resolution ? { preparedBatchConflictResolution: changes.resolution } : {}),
    preparedBatchRunContext: options.runContext(),
    ...(changes.rowOverrides.length > 0 ? { rowOverrides: changes.rowOverrides } : {}),
    ...omit,
  };
  const start = { request, outputs: rows.length, send: () => client.runConversion(request) };
  if (new TextEncoder().encode(JSON.stringify(request)).length > RUN_REQUEST_LIMIT) return start;
  // An encoding chosen for every output of a format goes to the plan itself first.
  for (const f of changes.formatEncodings) {
    await engineCall(() => client.applyPreparedEncodingOverrides({ planId, rowId: f.rowId, scope: "output-format", encoding: f.encoding }));
    const text = f.encoding ? JSON.stringify(f.encoding) : "";
    for (const h of plan.values()) if (h.outputFormat === f.outputFormat) h.encoding = text;
  }
  return start;
}

/** The job the engine keeps of an interrupted run of this attempt, to resume. */
function interruptedRun(answer: { jobs?: Record<string, unknown>[] }, attemptId: string) {
  const job = (Array.isArray(answer?.jobs) ? answer.jobs : []).find((j) => j.attemptId === attemptId && j.state === "interrupted");
  if (!job || typeof job.jobId !== "string") return null;
  const summary = (job.summary ?? {}) as Record<string, unknown>;
  return { runId: job.jobId, finished: Number(summary.completed) || 0, total: Number(summary.total) || 0 };
}

/** The audio engine's part of the convert adapter. */
export function audioConvertDriver(client: AudioConvertClient, options: AudioEngineOptions): ConvertDriver {
  const inputSettings = () => options.inputSettings?.() ?? DEFAULT_INPUT_SETTINGS;
  // Junk folders (node_modules, caches ...) are left out unless the settings say otherwise.
  const junk = () => skipJunkDirectoriesRequest(inputSettings().skipJunkDirectories);
  // The groups named, with the additional extensions chosen where the additional group is among them.
  const selection = (formats: readonly string[]) =>
    audioScanPayload(formats, formats.includes("other") ? (options.otherInputExtensions?.() ?? AUDIO_ADDITIONAL_EXTENSIONS) : []);
  // What each folder held at its last scan, by folder and formats: a folder planned whole is sent as a folder.
  const scanned = new Map<string, number>();
  const scanKey = (folder: string, formats: readonly string[]) => `${normalizePathKey(folder)}|${[...formats].sort().join()}`;
  // The kept plan's rows as the engine holds them (what a run by its id is told the review changed).
  // The engine keeps only the newest plan.
  const held = new Map<string, Map<string, HeldRow>>();
  const remember = (planId: string, rows: readonly ReviewRow[]) => {
    const plan = held.get(planId);
    if (plan) for (const r of rows) plan.set(r.id, heldRow(r));
  };
  const events: Record<string, (listener: (payload: unknown) => void) => () => void> = {
    "scan-files-progress": (l) => client.onScanFilesProgress(l),
    "prepare-progress": (l) => client.onPrepareBatchProgress(l),
    "prepare-transfer": (l) => client.onPrepareBatchTransferProgress?.(l) ?? (() => {}),
    progress: (l) => client.onProgress(l),
    "worker-stats": (l) => client.onWorkerStats(l),
  };
  const rerun = (jobId: string, attemptId: string, scope: RetryScope = "failed") => {
    const request = { jobId, attemptId, scope, ...options.runSettings() };
    return { send: () => client.retryFailedJob(request) };
  };

  // The engine's plan request. Its answer never holds the rows: they come afterwards in pages, so that
  // the answer stays small however large the batch.
  const prepareRequest = ({ files, outputPath, outputFormats, preserveStructure, inputFormats, dedupeInputs, fileManagerJob }: PlanRequest) => {
    const { loose, inputFolders, inputFolderFiles } = plannedInputs(files, (root, count) => scanned.get(scanKey(root, inputFormats)) === count);
    // The stored defaults decide conflicts and repeats; a file-manager job renames and plans each input once.
    const settings = inputSettings();
    const policy = fileManagerJob
      ? { onConflict: "rename", onSelfConvert: "rename", preserveStructure, dedupeInputs: true }
      : { onConflict: settings.defaultConflictPolicy, onSelfConvert: settings.defaultSelfConvertPolicy, preserveStructure, dedupeInputs: dedupeInputs ?? settings.dedupeInputs };
    return {
      inputFiles: loose,
      ...(inputFolderFiles.length > 0 ? { inputFolderFiles } : {}),
      inputFolders,
      ...selection(inputFormats),
      outputPath,
      outputFormats,
      omitRows: true,
      policy,
      ...(fileManagerJob ? {} : junk()),
    };
  };

  return {
    async scanFolder(folder, formats) {
      const found = (await client.scanFiles({ inputPath: folder, ...selection(formats), ...junk() })) as { files?: string[] };
      const files = Array.isArray(found.files) ? found.files : [];
      scanned.set(scanKey(folder, formats), files.length);
      return files;
    },

    planRequest: prepareRequest,

    async plan(request) {
      const answer = (await engineCall(() => client.prepareBatch(prepareRequest(request)))) as PrepareAnswer;
      const rows = Array.isArray(answer.rows) ? answer.rows : [];
      if (answer.planId) {
        held.clear();
        held.set(answer.planId, new Map());
        remember(answer.planId, rows);
      }
      return driverPlan(answer, rows);
    },

    run: (request) => startRun(client, options, held, request),
    // The engine keeps each run's job: a retry names it.
    retry: ({ jobId, attemptId, scope }) => rerun(jobId, attemptId, scope),
    runs: {
      async find(attemptId) {
        return interruptedRun((await engineCall(() => client.listJobs({}))) as { jobs?: Record<string, unknown>[] }, attemptId);
      },
      resume: (runId, attemptId) => rerun(runId, attemptId, "all-incomplete"),
    },
    async resultWindow({ resultId, offset, limit }) {
      const page = (await engineCall(() => client.getConversionResultWindow({ resultId, offset, limit }))) as { rows?: unknown; hasMore?: unknown };
      return { rows: Array.isArray(page.rows) ? (page.rows as ResultRow[]) : [], hasMore: page.hasMore === true };
    },
    async restore({ quarantinedOutputFile, outputFile, jobId, rowId }) {
      const answer = (await engineCall(() => client.restoreQuarantinedOutput({ quarantinedOutputFile, outputFile, ...(jobId ? { jobId } : {}), rowId }))) as { outputFile?: unknown; detail?: unknown };
      return { outputFile: typeof answer.outputFile === "string" ? answer.outputFile : outputFile, detail: typeof answer.detail === "string" ? answer.detail : "" };
    },
    async planRows({ planId, offset, limit }) {
      const page = (await engineCall(() => client.getPreparedBatch({ planId, offset, limit }))) as { rows?: ReviewRow[] };
      const rows = Array.isArray(page.rows) ? page.rows : [];
      if (!held.has(planId)) throw new Error(PLAN_GONE);
      remember(planId, rows);
      return rows;
    },
    pause: () => client.pauseConversion({}),
    resume: () => client.resumeConversion({}),
    cancel: () => client.cancelConversion({}),
    preview: ({ inputFile, outputFormat, quality }) =>
      client.previewConversion({ item: { inputFile, outputFormat, outputQuality: quality }, includeAudio: true, audioDurationSeconds: 3 }),

    // The engine's events already name their attempt.
    on: (event, handler) => events[event]?.(handler) ?? (() => {}),
    events: { "scan-files-progress": { as: "scan-files-progress" }, "prepare-progress": { as: "prepare-progress" }, "prepare-transfer": { as: "prepare-transfer" }, progress: { as: "progress" }, "worker-stats": { as: "worker-stats" } },
    listFolder: options.listFolder,
    texts: { planGone: PLAN_GONE, nothingToRetry: "The failed files of that run are no longer known. Start the batch again." },
  };
}

const PLAN_GONE = "The prepared batch is no longer held. Prepare the batch again.";

export const audioConvertEngine = (client: AudioConvertClient, options: AudioEngineOptions): ConvertEngine => convertAdapter(audioConvertDriver(client, options));
