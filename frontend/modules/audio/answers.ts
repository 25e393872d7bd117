// What the audio engine answers to each of its commands, as config/engine-commands.json names them for
// the command table: the shapes the engine writes, with the fields it may leave out optional. The
// records inside them come from files of types and models that import nothing of the engine, so that
// the command table leads back to none of the screens and hooks that send its commands.
import type { ResultRow, ReviewRow } from "../../wizard/records";
import type { SamplePreviewAnswer } from "./controls/compare";
import type { AudioNamedPreset } from "./controls/named-presets";
import type { TagChangePreview, TagChangeRow, TagHistoryEntry, TagRow, TagWindowRow } from "./metadata/tag-types";
import type { LibraryMatch, LibraryModel } from "./migrate/session";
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

/** The batch rip's state: each drive's rip, and the rips no release was found for. */
export interface BatchRipDrive {
  driveId: string; drive: { id: string; displayName?: string }; status: string; mediaType: string; currentLabel?: string; elapsedMs?: number;
  progress?: { phase?: string; completed: number; total: number }; error?: string; lastResult?: { albumFolder?: string }; albumFolder?: string;
  dataCopyResults?: { status: string; operation?: string; target: string; error?: string; collision: boolean }[]; dataCopyCollisionCount?: number;
}
export interface UnmatchedRip { id: string; albumFolder: string; reason: string; files: string[] }
export interface BatchRipState { running: boolean; drives: BatchRipDrive[]; unmatchedQueue: UnmatchedRip[]; concurrency: number }

export type { DvdRunResult };

// ---- Library migration

export interface ParsedLibrary {
  model?: LibraryModel;
}

export interface PlaylistExport {
  playlistDir?: string;
  playlistsWritten?: number;
}

export interface LibraryMatchResult {
  matches: LibraryMatch[];
  matchedCount: number;
  unmatchedCount: number;
  [key: string]: unknown;
}

export interface MigrationPlan {
  plannedCount: number;
  lossSummary?: { libraryOnlyCount?: number; [key: string]: unknown };
  [key: string]: unknown;
}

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
