// What a convert flow needs of its engine: scan folders for input files, plan a batch, run it (with
// pause, resume and cancel), render a sample of one output, and the events it reports while it works.
import type { DuplicateInputGroup } from "../dropped-inputs-banner";
import type { ReviewRow } from "../records";

export interface ScanRequest {
  folders: string[];
  extensions: string[];
}
/** Per folder: the files found, or why the folder could not be read. */
export type ScanAnswer = Record<string, { files?: string[]; error?: string }>;

export interface PlanRequest {
  files: { path: string; root?: string }[];
  outputPath: string;
  outputFormats: string[];
  preserveStructure: boolean;
}
export interface PlanAnswer {
  rows: ReviewRow[];
  droppedInputs?: DuplicateInputGroup[];
  droppedCount?: number;
  /** Files already on disk beside the plan's conflicting outputs: a renamed output takes none of their names. */
  filesBesideConflicts?: string[];
}

export interface RunRequest {
  rows: ReviewRow[];
  outputPath: string;
  attemptId: string;
}

export interface PreviewRequest {
  inputFile: string;
  outputFormat: string;
  quality: number;
}

/**
 * The engine's events: "scan-files-progress" (a folder scan's progress), "progress" ({attemptId,
 * completed}), "worker-stats" (WorkerStats), "batch-complete" (ConvertRunResult with its attemptId).
 */
export type ConvertEngineListener = (event: string, payload: unknown) => void;

export interface ConvertEngine {
  scan(request: ScanRequest): Promise<ScanAnswer>;
  plan(request: PlanRequest): Promise<PlanAnswer>;
  run(request: RunRequest): Promise<unknown>;
  pause(): Promise<unknown>;
  resume(): Promise<unknown>;
  cancel(): Promise<unknown>;
  preview(request: PreviewRequest): Promise<unknown>;
  onEvent(listener: ConvertEngineListener): () => void;
}
