// The stores of the convert and compress flows as every reader sees them: the wizard's keys with their
// defaults, the keys the progress wiring, the Jobs page and the run history keep beside them, and the
// records they hold; and a compress flow's (the Watchdog's run has its shape). The wizard adds its own
// choices (see wizard/convert-flow/flow-schema.ts); readers outside the wizard take a store through
// `convertState` or `compressState`, so a misspelt key or a value of the wrong type fails to compile.
import { FlowState, type FlowStore } from "./flow-store";

export type ConvertOperation = "convert" | "compress" | "optimize-web";

export interface ConvertSourceEntry {
  kind: "file" | "folder";
  path: string;
  displayName: string;
}

export interface FolderScanStatus {
  state: "pending" | "ready" | "error";
  count?: number;
  message?: string;
}

export interface FolderScanProgress {
  inputPath: string;
  filesFound: number;
  phase: string;
  message?: string;
}

export type ConflictKind = "existing-output" | "same-type-in-place" | "duplicate-in-batch" | "none";
export type RowDecision = "pending" | "convert" | "overwrite" | "rename" | "skip";
export type ConflictPolicy = "ask" | "rename" | "overwrite" | "skip";
export type SelfConvertPolicy = "ask" | "rename" | "skip";

export interface ReviewRow {
  id: string;
  inputFile: string;
  outputFile: string;
  outputFormat: string;
  conflictKind: ConflictKind;
  decision: RowDecision | string;
  detail?: string;
  /** Why the row's source will fail (it cannot be read), as the engine found when planning. */
  problem?: string;
  [moduleField: string]: unknown;
}

export type ResultStatus = "completed" | "failed" | "skipped";
export interface ResultRow {
  id: string;
  inputFile: string;
  outputFile: string;
  outputFormat?: string;
  status: ResultStatus;
  detail?: string;
  technicalDetail?: string;
  quarantinedOutputFile?: string;
  /** The run never started the file (a cancel, a full drive): a resume converts it. */
  notStarted?: boolean;
}


export interface WorkerSlotStats {
  slot: number;
  pid: number | null;
  currentFile?: string;
  currentOutputFormat?: string;
  cpuPct?: number;
}
export interface WorkerStats {
  totalCpuPct: number;
  workerSlotCount: number;
  activeWorkerCount: number;
  taskWorkerCount: number;
  completedCount: number;
  totalCount: number;
  filesPerSecond: number;
  etaSeconds: number;
  averageFileMs: number;
  slots: WorkerSlotStats[];
  attemptId?: string;
  sequence?: number;
}

export type RunInterruptedReason = "disk-space" | "permission" | "cancel" | "background-helper" | (string & {});

export interface AudioRunSummary {
  totalCount: number;
  completedCount: number;
  failedCount: number;
  skippedCount: number;
  /** Of the skipped, those the run never started (a cancel, a full drive), when the engine counts them apart. */
  notStartedCount?: number;
  jobStartTime: string;
}
export interface ConvertRunResult {
  summary: AudioRunSummary;
  rows: ResultRow[];
  /** More rows are kept by the engine (a cancelled run closed on the page keeps none: no such field). */
  hasMore?: boolean;
  cancelled?: boolean;
  interruptedReason?: RunInterruptedReason;
  /** Why the run ended, when it did not end by itself. */
  fatalMessage?: string;
  dryRun?: boolean;
  jobId?: string;
  /** Of a run the app closed on: the attempt that started it, by which its engine finds its record. */
  interruptedAttemptId?: string;
  /** The key of the engine's kept rows, when the answer holds only part of them (`hasMore`). */
  resultId?: string;
  successfulRowsOmitted?: boolean;
  skippedRowsOmitted?: boolean;
  /** Of a run the engine answered with no file at all: what it was sent and what came back. */
  noWorkDiagnostic?: Record<string, unknown>;
}

export type WizardStep = "setup-source" | "setup-output" | "review" | "confirm" | "progress" | "results";
export const WIZARD_STEPS: readonly WizardStep[] = ["setup-source", "setup-output", "review", "confirm", "progress", "results"];

/** The keys of a convert wizard's flow store, with the value each reads as while absent. */
export const CONVERT_FLOW_DEFAULTS = {
  step: "setup-source" as WizardStep,
  sourceEntries: [] as ConvertSourceEntry[],
  excludedSourceFilePaths: [] as string[],
  sourcePickerNote: "Choose files or folders to convert.",
  outputPath: "",
  outputPickerNote: "Pick the destination folder for converted files.",
  preserveStructure: true,
  outputFormats: [] as string[],
  folderScans: {} as Record<string, FolderScanStatus>,
  reviewRows: [] as ReviewRow[],
  plannedConflictCount: 0,
  diskSpaceWarning: null as string | null,
  diskSpaceAcknowledged: true,
  isPreparingBatch: false,
  isStartingRun: false,
  isCancellingConversion: false,
  isRetryingFailed: false,
  runStartedAt: null as number | null,
  pauseStartedAt: null as number | null,
  isProgressPaused: false,
  pausedDurationMs: 0,
  runTotalCount: 0,
  progressIndex: 0,
  progressPhase: "encoding",
  workerStats: null as WorkerStats | null,
  runResult: null as ConvertRunResult | null,
  runCancelled: false,
  runtimeError: null as string | null,
  runOperation: "convert" as ConvertOperation,
  /** The attempt of the last run started (kept across restarts, so an interrupted run can be found again). */
  runAttemptId: "",
  /** The attempt a run under way resumes (a run the app closed on, or one the user cancelled): the run goes on as that one. */
  resumesAttemptId: "",
  /** A review restored at start, to be checked against the disk once when it is opened. */
  reviewRecheck: false,
  /** The setup a file-manager job set aside, brought back when its results are left. */
  parkedWizardDraft: null as Record<string, unknown> | null,
};


/** A run's progress as the Jobs page shows it: files done of the total, and the file at work. */
export interface ProgressSnapshot {
  completed: number;
  total: number;
  currentInput?: unknown;
  currentOutput?: unknown;
}

/** What is kept of the last run once it is cleared: its counts, whether it was cancelled and why it ended. */
export interface LastRunSummary {
  cancelled?: boolean;
  interruptedReason?: string;
  summary?: Partial<AudioRunSummary>;
  jobStartTime?: unknown;
  completed?: unknown;
  failed?: unknown;
  skipped?: unknown;
}

/** A picture or video run's result: plain counts and the result of each file. */
export interface MediaRunResult {
  jobStartTime: string;
  completed: number;
  failed: number;
  skipped: number;
  totalBytesIn: number;
  totalBytesOut: number;
  results: unknown[];
}

/** The convert store's keys that live beside the wizard's: the progress wiring's, the Jobs page's and the run history's. */
export const CONVERT_STORE_DEFAULTS = {
  ...CONVERT_FLOW_DEFAULTS,
  // The engine's result record: the audio engine's summary and rows, or the media engines' plain counts.
  runResult: null as ConvertRunResult | MediaRunResult | null,
  /** The results the engine reported one by one (pictures, video), newest last. */
  resultItems: null as Record<string, unknown>[] | null,
  progressSnapshot: null as ProgressSnapshot | null,
  lastRunSummary: null as LastRunSummary | null,
  /** The rows a module planned itself, when its wizard keeps them apart from the review rows. */
  plannedRows: [] as unknown[],
  scanStatus: "idle" as string,
  /** The extensions a folder scan takes beyond the listed formats (each flow's schema gives its module's own). */
  otherInputExtensions: [] as string[],
  /** The output settings a module keeps with the flow (pictures: its advanced settings). */
  advanced: null as unknown,
};
export type ConvertStoreState = typeof CONVERT_STORE_DEFAULTS;

/** A convert flow's store, read and written through its keys. */
export function convertState(store: FlowStore): FlowState<ConvertStoreState> {
  return new FlowState(store, CONVERT_STORE_DEFAULTS);
}

/** The flags of a run being prepared, started, cancelled or paused, which convert and compress flows share. */
export const RUN_CONTROL_DEFAULTS = {
  isPreparingBatch: false,
  isStartingRun: false,
  isCancellingConversion: false,
  isProgressPaused: false,
};
export type RunControlState = typeof RUN_CONTROL_DEFAULTS;

/** Any convert or compress flow's store (and the Watchdog's), read through its run flags only. */
export function runControlState(store: FlowStore): FlowState<RunControlState> {
  return new FlowState(store, RUN_CONTROL_DEFAULTS);
}

/** How a compress run (or a Watchdog run) ended, as its flow keeps it for the Jobs page. */
export interface CompressRunSummary {
  status?: string;
  fileCount?: number;
  successCount?: number;
  failCount?: number;
  errorSummary?: string | null;
}

export type CompressStep = "idle" | "queued" | "progress" | "results";

/** A compress flow's store: its step, its run flags, its progress and the summary of its last run. */
export const COMPRESS_STORE_DEFAULTS = {
  ...RUN_CONTROL_DEFAULTS,
  step: "idle" as CompressStep,
  progressSnapshot: null as ProgressSnapshot | null,
  lastRunSummary: null as CompressRunSummary | null,
  /** Why a queued run waits (the engine's holder). */
  queuedLabel: "",
  sourceEntries: [] as ConvertSourceEntry[],
};
export type CompressStoreState = typeof COMPRESS_STORE_DEFAULTS;

export function compressState(store: FlowStore): FlowState<CompressStoreState> {
  return new FlowState(store, COMPRESS_STORE_DEFAULTS);
}
