// What the audio engine answers to each of its commands, as config/engine-commands.json names them for
// the command table: the shapes the engine writes, with the fields it may leave out optional. Records
// the screens keep as they are come from the files that use them. The DVD probe's and the release
// lookup's answers are not in the declaration yet: their callers read them as these records.
import type { ResultRow, ReviewRow } from "../../wizard/records";
import type { SamplePreviewAnswer } from "./controls/compare";
import type { AudioNamedPreset } from "./controls/named-presets";
import type { TagChangePreview, TagChangeRow, TagHistoryEntry, TagRow, TagWindowRow } from "./metadata/use-metadata-flow";
import type { LibraryMatchResult, MigrationPlan } from "./migrate/use-library-migration-flow";
import type { LibraryModel } from "./migrate/session";
import type { BatchRipState } from "./rip/rip-flow";
import type { DiscMatch, DiscToc, DvdInfo, DvdRunResult, RipDrive, RipOutputPreview, RipRunResult } from "./rip/rip-model";
import type { PreflightReport, ToolBinary } from "./settings/tool-help";
import type { SavedAudioJob } from "./source-panels";

export type { SamplePreviewAnswer };

/** An answer with nothing in it: the command's work is its effect. */
export type EmptyAnswer = Record<string, never>;

/** Run control: whether anything was cancelled (a conversion's cancel says so as a flag, a rip's as a count). */
export interface CancelAnswer {
  cancelled: boolean | number;
}

// ---- Conversion

/** A run's or a retry's answer: the first rows of its results, the rest in windows by `resultId`. */
export interface ConversionAnswer {
  summary?: { totalCount: number; completedCount: number; failedCount: number; skippedCount: number; notStartedCount?: number; jobStartTime?: string };
  rows?: ResultRow[];
  hasMore?: boolean;
  dryRun?: boolean;
  cancelled?: boolean;
  totalBytesIn?: number;
  totalBytesOut?: number;
  /** Absent for a dry run: its results are not kept. */
  resultId?: string;
  jobId?: string;
  interruptedReason?: string;
  successfulRowsOmitted?: boolean;
  skippedRowsOmitted?: boolean;
}

export interface ResultWindow {
  resultId?: string;
  offset?: number;
  rows?: ResultRow[];
  hasMore?: boolean;
}

export interface SameNameGroups {
  droppedInputs?: { kept: string; dropped: string[] }[];
}

export interface PrepareBatchAnswer extends SameNameGroups {
  planId?: string;
  rowCount?: number;
  readyRowCount?: number;
  rows?: ReviewRow[];
  pendingConflictCount?: number;
  findings?: unknown[];
  /** Set when the outputs may not fit on the save folder's drive. */
  diskSpaceWarning?: string;
}

export interface PreparedBatchPage {
  rows?: ReviewRow[];
  offset?: number;
  hasMore?: boolean;
}

export interface EncodingOverrideAnswer {
  planId: string;
  outputFormat: string;
  matchingFormatCount: number;
  affectedCount: number;
}

export interface ScanFilesAnswer {
  files?: (string | { path: string })[];
  count?: number;
}

export interface RestoredOutput {
  outputFile?: string;
  detail?: string;
}

export interface SavedJobs {
  jobs?: SavedAudioJob[];
}

export interface LoopTagProbe {
  results?: { inputFile?: string; sourceHasLoopTags?: boolean }[];
}

// ---- Tools, soundfonts and presets

/** The engine's tool report; with `ripping`, what disc ripping finds on this machine. */
export interface PreflightAnswer extends Partial<PreflightReport> {
  binaries?: ToolBinary[];
  ripping?: { cd?: boolean; musicFolder?: string };
}

export interface InstallAnswer {
  message?: string;
  preflight?: PreflightAnswer;
}

export interface SoundfontEntry {
  id: string;
  path: string;
  name?: string;
  bundled?: boolean;
  sizeBytes?: number;
}

export interface SoundfontList {
  bundled?: SoundfontEntry[];
  user?: SoundfontEntry[];
  userSoundfontsDir?: string;
}

export interface SavedPresets {
  presets?: AudioNamedPreset[];
  storagePath?: string;
}

export interface AudioPreview {
  base64: string;
  mimeType: string;
}

// ---- Tags

export interface TagSession {
  sessionId: string;
  total: number;
}

export interface TagWindow {
  rows: TagWindowRow[];
  scanned: number;
  total: number;
  visibleTotal: number;
}

/** A prepared change set (its first rows), or a preparation that was cancelled. */
export type TagChangesAnswer = (Omit<TagChangePreview, "offset"> & { cancelled?: false }) | { cancelled: true; previewId?: undefined };

export interface TagChangeWindow {
  rows: TagChangeRow[];
  offset: number;
  hasMore: boolean;
  changedFileCount: number;
  changedCellCount: number;
  warningCount: number;
}

export interface MetadataWriteResult {
  totalCount: number;
  completedCount: number;
  failedCount: number;
  skippedCount: number;
  cancelled: boolean;
  rows: { id: string; status: string; inputFile: string; detail?: string }[];
}

export interface TagHistory {
  entries: TagHistoryEntry[];
}

export interface RevertAnswer {
  status: "completed" | "failed";
  detail?: string;
  reverted?: number;
}

export interface TagExport {
  count: number;
  outputFile: string;
}

export interface TagImport {
  rows?: Partial<Pick<TagRow, "inputFile" | "tags">>[];
}

export interface ArtRows {
  rows: { status: string; inputFile?: string; keptExisting?: boolean; detail?: string }[];
}

export interface RenameRows {
  rows: { status: string; inputFile: string; outputFile?: string; note?: string }[];
}

export interface ReleaseMatch {
  releaseId: string;
  title: string;
  artist: string;
  albumArtist?: string;
  year?: string;
  trackCount: number;
}

export interface ReleaseMatches {
  matches: ReleaseMatch[];
}

export interface Identification {
  inputFile: string;
  status: string;
  title: string;
  artist: string;
  detail: string;
}

export interface Identifications {
  rows: Identification[];
}

// ---- Discs

export interface DriveList {
  drives?: RipDrive[];
}

export interface DiscRead {
  toc: DiscToc;
}

export interface DiscLookup {
  matches?: DiscMatch[];
}

export interface DvdProbe {
  info: DvdInfo;
}

/** A rip's answer: the output review of its plan when asked for a preview, else the rip's result. */
export type RipDiscAnswer = { outputPreview: RipOutputPreview } | RipRunResult;

export type { BatchRipState, DvdRunResult };

// ---- Library migration

export interface ParsedLibrary {
  model?: LibraryModel;
}

export interface PlaylistExport {
  playlistDir?: string;
  playlistsWritten?: number;
}

export type { LibraryMatchResult, MigrationPlan };

// ---- Answers of one field

export interface SavedPreset {
  preset: AudioNamedPreset;
}

export interface Deleted {
  deleted: boolean;
}

export interface Paused {
  paused: true;
}

export interface Resumed {
  resumed: true;
}
