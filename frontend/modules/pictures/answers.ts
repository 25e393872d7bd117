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
