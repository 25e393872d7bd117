// What a convert flow needs of its engine: scan folders for input files, plan a batch, run it (with
// pause, resume and cancel), render a sample of one output, and the events it reports while it works.
// An engine that keeps the plans it makes (`plans`) also pages their rows, settles their conflicts and
// takes encoding overrides on them, so a batch too large for the page stays with the engine.
import type { DuplicateInputGroup } from "../dropped-inputs-banner";
import type { ResultRow, ReviewRow } from "../records";
import type { PlanWorkEstimate } from "../../sidecar/plan-estimate";

/** Which rows of a saved job a retry converts again: the failed ones, or every one not finished. */
export type RetryScope = "failed" | "all-incomplete";

export interface ScanRequest {
  folders: string[];
  extensions: string[];
  /** The chosen input formats the extensions come from (an engine that filters by format reads these). */
  formats: string[];
}
/** Per folder: the files found, or why the folder could not be read. */
export type ScanAnswer = Record<string, { files?: string[]; error?: string }>;

export interface PlanRequest {
  files: { path: string; root?: string }[];
  outputPath: string;
  outputFormats: string[];
  preserveStructure: boolean;
  /** The chosen input formats. */
  inputFormats: string[];
  /** Same-name inputs of one folder are planned once (simple mode asks for it whatever the settings say). */
  dedupeInputs?: boolean;
  /** A file-manager job's plan: its own fixed policies (outputs renamed where a name is taken), not the settings'. */
  fileManagerJob?: boolean;
}
export interface PlanAnswer {
  rows: ReviewRow[];
  /** The plan's size when the engine left rows out of the answer (read with `plans.rows`). */
  rowCount?: number;
  /** The plan's id with an engine that keeps its plans. */
  planId?: string;
  droppedInputs?: DuplicateInputGroup[];
  droppedCount?: number;
  /** Files already on disk beside the plan's conflicting outputs: a renamed output takes none of their names. */
  filesBesideConflicts?: string[];
  /** What the engine found while planning (the module's findings read them). */
  findings?: unknown[];
  /** The engine's warning that the save folder's drive may not hold the outputs (the user must accept it). */
  diskSpaceWarning?: string;
}

export interface RunRequest {
  rows: ReviewRow[];
  outputPath: string;
  attemptId: string;
  /** The engine's kept plan the rows were loaded from, when they were (an engine may run the plan by it). */
  planId?: string;
  /** Plans each output and reports it without writing any file (engines that offer `dryRun`). */
  dryRun?: boolean;
  /** A file-manager job's run: the module's default encodings, not the wizard's current settings. */
  fileManagerJob?: boolean;
}

export interface PreviewRequest {
  inputFile: string;
  outputFormat: string;
  quality: number;
}

/**
 * The engine's events: "scan-files-progress" (a folder scan's progress), "prepare-progress" ({phase,
 * completed, total, detail?: the engine's own text for the step}), "prepare-transfer" ({responseBytesReceived,
 * estimatedResponseBytes}: how much of a pending plan's answer has arrived), "progress" ({attemptId, completed}), "worker-stats" (WorkerStats),
 * "batch-complete" (ConvertRunResult with its attemptId), "run-failed" ({attemptId, message}: a run that
 * had started ended without a result).
 */
export type ConvertEngineListener = (event: string, payload: unknown) => void;

export interface PlanPageRequest {
  planId: string;
  offset: number;
  limit: number;
}
export interface PlanPage {
  rows: ReviewRow[];
  total: number;
  /** Rows still waiting for a conflict decision, in the whole plan. */
  pendingConflicts: number;
}

export interface ResolveConflictsRequest {
  planId: string;
  /** The policy for outputs that exist or collide ("ask" leaves them waiting, "rename", "overwrite", "skip"). */
  conflictPolicy: string;
  /** The policy for an output that would replace its own source. */
  selfPolicy: string;
  /** One row's decision instead of the policies. */
  row?: { id: string; decision: "overwrite" | "rename" | "skip" };
}

export interface EncodingOverride {
  inputFile: string;
  outputFormat: string;
  /** The module's encoding settings for the row; null takes the format's settings again. */
  encoding: unknown;
}
export interface EncodingOverridesRequest {
  planId: string;
  overrides: EncodingOverride[];
}

/**
 * What an engine that keeps its plans does on them: it pages their rows, and may settle their conflicts
 * and take encoding overrides itself (without these the page settles and tunes the rows it loaded).
 */
export interface HeldPlans {
  rows(request: PlanPageRequest): Promise<PlanPage>;
  resolveConflicts?(request: ResolveConflictsRequest): Promise<{ total: number; pendingConflicts: number }>;
  /** Answers how many rows took an override. */
  applyEncodingOverrides?(request: EncodingOverridesRequest): Promise<{ updated: number }>;
}

/** A run the engine kept on disk that was cut off (the app closed or was killed while it ran). */
export interface InterruptedRun {
  runId: string;
  /** Outputs it finished that are still on disk as it wrote them. */
  finished: number;
  total: number;
}

/** Runs an engine keeps on disk across restarts. */
export interface KeptRuns {
  /** The interrupted run an attempt started, or null when the engine holds none for it. */
  find(attemptId: string): Promise<InterruptedRun | null>;
  /** Converts what the run had not finished, as the attempt `attemptId` (which ends like a run's). */
  resume(request: { runId: string; attemptId: string }): Promise<void>;
}

export interface ConvertEngine {
  scan(request: ScanRequest): Promise<ScanAnswer>;
  plan(request: PlanRequest): Promise<PlanAnswer>;
  run(request: RunRequest): Promise<unknown>;
  pause(): Promise<unknown>;
  resume(): Promise<unknown>;
  cancel(): Promise<unknown>;
  preview(request: PreviewRequest): Promise<unknown>;
  onEvent(listener: ConvertEngineListener): () => void;
  /** How long planning the request should take and how large its answer is, from the request the engine is sent. */
  estimatePlan?(request: PlanRequest, supportedFileCount: number): PlanWorkEstimate;
  /** The names on disk beside the conflicting outputs of rows loaded after the plan's answer. */
  filesBesideConflicts?(rows: readonly ReviewRow[]): Promise<string[]>;
  /**
   * Converts the failed files of a finished run again (its result's jobId), as a new attempt; with the
   * scope "all-incomplete" also the files the run never started.
   */
  retry?(request: { jobId: string; attemptId: string; scope?: RetryScope }): Promise<unknown>;
  /** A window of a finished run's rows, by the result's id (for results that came back without all their rows). */
  resultWindow?(request: { resultId: string; offset: number; limit: number }): Promise<{ rows: ResultRow[]; hasMore: boolean }>;
  /** Puts a rejected output the engine kept in quarantine in its place; answers where it went and the row's new detail. */
  restore?(request: { quarantinedOutputFile: string; outputFile: string; jobId?: string; rowId: string }): Promise<{ outputFile: string; detail: string }>;
  /** With an engine that keeps the plans it makes. */
  plans?: HeldPlans;
  /** With an engine that keeps its runs on disk. */
  runs?: KeptRuns;
}
