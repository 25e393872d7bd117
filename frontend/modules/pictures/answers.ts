// What the picture engine answers with where the command table (config/engine-commands.json) names a
// shape: a planned row and a sample preview, in a file that imports nothing of the engine or its screens.
import type { PictureEncoding } from "./formats";

/** A planned conversion as the engine answers it. */
export interface EngineRow {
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

/** A sample conversion: the encoded picture and its figures. */
export interface PicturePreviewAnswer {
  mimeType: string;
  base64: string;
  outputWidth: number;
  outputHeight: number;
  inputBytes: number;
  outputBytes: number;
  durationMs: number;
  warnings?: string[];
}

/** A file of a run as its answer reports it. */
export interface PictureRunItem {
  input: string;
  /** Left out when compressing kept the original and no copy of it could be made in the output folder. */
  output?: string;
  inputBytes: number;
  outputBytes?: number;
  /** Whatever did not finish (cancelled, not started) counts as skipped. */
  status: "completed" | "failed" | "skipped";
  detail?: string;
  /** The library's own words behind a failure's sentence. */
  technicalDetail?: string;
  notStarted?: true;
  durationMs: number;
}

/** The answer to a run (convert_images) or to the resume of an interrupted one (resume_run). */
export interface PictureRunAnswer {
  completed: number;
  failed: number;
  skipped: number;
  results: PictureRunItem[];
  dryRun: boolean;
  /** The bytes of the files this run wrote, and of their sources (files kept from an earlier run not counted). */
  totalBytesIn: number;
  totalBytesOut: number;
  cancelled?: true;
  /** "shutdown": the engine ended under the run, which is left to a resume. */
  interruptedReason?: "cancel" | "shutdown";
  /** The run's record, when the application data keeps runs. */
  runId?: string;
}

/** What the engine reports of itself (get_capabilities). */
export interface PictureCapabilitiesAnswer {
  appName: string;
  /** The library that converts, with its version. */
  engine: string;
  optional: { resvg: boolean; exiftool: boolean };
  /** The metadata library, with its version. */
  metadataEngine: string;
  /** One for each default output format that cannot be written on this machine. */
  warnings: string[];
  formats: Record<string, { read: boolean; write: boolean }>;
}
