// The records the organize engine answers with, as far as the catalog screens read them.

export interface ScanCategories {
  dedupe: boolean;
  junk: boolean;
  loudness: boolean;
  trimSilence: boolean;
  metadata: boolean;
  rename: boolean;
}

export interface CatalogRoot {
  id: string;
  label: string;
  rootPath: string;
  registeredAt?: number;
  lastSeenAt?: number;
  fileCount?: number;
  online?: boolean;
  lastScanAt?: number | null;
  /** The folder holds copies Save files wrote: backups of files found elsewhere. */
  backup?: boolean;
}

export interface ClusterMember {
  path: string;
  sizeBytes?: number;
  bitrate?: number;
  score?: number;
}

export interface DuplicateCluster {
  id: string;
  kind: string;
  strategy: string;
  members: ClusterMember[];
  recommendedKeepIndex?: number;
  /** Why the engine recommends keeping that member (a sentence). */
  recommendedKeepReason?: string;
  /** Identical files Save files wrote and checked: shown with the group, never a copy to remove. */
  backupCopies?: ClusterMember[];
  /** Other names of a listed file (a hard link's other name, a symbolic link to it): shown as links, never removed. */
  links?: ClusterLink[];
}

export interface ClusterLink {
  path: string;
  sizeBytes?: number;
  linkKind: "hard link" | "symbolic link";
  /** The listed name of the file it is another name of. */
  linkOf: string;
}

export interface JunkFinding {
  path: string;
  kind: string;
  sizeBytes?: number;
  confidence: number;
  reasons: string[];
  detail?: string;
  /** When the file last changed in any way as the scan saw it (ns); the apply leaves a file changed since alone. */
  changedNs?: number;
}

export interface LoudnessMeasurement {
  path: string;
  integratedLufs: number | null;
  loudnessRangeLu: number | null;
  truePeakDbtp: number | null;
  note?: string;
  error?: string;
  /** The file's other names (a second hard link, a symbolic link to it): changed with it, never rows of their own. */
  links?: ClusterLink[];
}

export interface TrimSilenceFinding {
  path: string;
  leadingSec: number | null;
  trailingSec: number | null;
  shouldTrim: boolean;
  note?: string;
  error?: string;
  /** The file's other names (a second hard link, a symbolic link to it): changed with it, never rows of their own. */
  links?: ClusterLink[];
}

export interface MetadataDiff {
  field: string;
  current: string | null;
  proposed: string | null;
  confidence: number;
  reason: string;
  /** A guess from the file's or its folder's name: not written unless the user ticks it. */
  guess?: boolean;
}

export interface MetadataProposal {
  path: string;
  diffs: MetadataDiff[];
  meanConfidence: number;
  warnings: string[];
  /** The file's other names (a second hard link, a symbolic link to it): changed with it, never rows of their own. */
  links?: ClusterLink[];
}

export interface CatalogScanResult {
  startedAt: number;
  finishedAt: number;
  durationMs: number;
  filesScanned: number;
  truncated: boolean;
  warnings: string[];
  files: { path: string }[];
  clusters: DuplicateCluster[];
  junk: JunkFinding[];
  loudness: LoudnessMeasurement[];
  trimSilence?: TrimSilenceFinding[];
  metadataProposals: MetadataProposal[];
  scanId?: number;
}

export interface CatalogScanProgress {
  phase: string;
  progress: number;
  filesSeen: number;
  message: string;
  /** Done of total in this phase (total 0 while it is not known yet). */
  done?: number;
  total?: number;
  /** Milliseconds since the scan began, on a clock that only moves forward. */
  elapsedMs?: number;
}

export interface ResumableScan {
  scanId: number;
  rootPaths: string[];
  filesSeen: number;
  lastDir: string;
  mode: "catalog-index" | "cleanup";
}

export interface CatalogApplyResult {
  applied: number;
  failed: number;
  skipped: number;
  undoJournalPath?: string;
  recoveryErrors?: string[];
  irreversibleCount?: number;
  errors?: string[];
  /** The files that left their place (duplicates and junk), as the page named them. */
  removedPaths?: string[];
}

export interface CatalogBatchResult {
  ok: number;
  failed: number;
  skipped: number;
  undoJournalPath?: string;
  recoveryErrors?: string[];
  results?: { path?: string; inputPath?: string; outputPath?: string; ok: boolean }[];
}

export interface JournalRevertResult {
  reverted: number;
  failed: number;
  skipped: number;
  remaining?: number;
  errors: string[];
}

export interface CatalogInboxItem {
  id: string;
  kind: string;
  sourcePath: string;
  destinationPath?: string;
  proposedAction: string;
  riskLevel: string;
  keepScore?: number;
  reason: string;
}

export interface CatalogPlanRow {
  id: string;
  kind: string;
  action: string;
  sourcePath: string;
  destinationPath?: string;
  riskLevel: string;
  undoAvailable: boolean;
  reason: string;
}

export interface ReviewCounts {
  inbox: number;
  dedupe: number;
  junk: number;
  loudness: number;
  trimSilence: number;
  metadata: number;
  rename: number;
}

export interface HydratedReview {
  fromCatalog: boolean;
  counts: ReviewCounts;
  clusters: DuplicateCluster[];
  junk: JunkFinding[];
  loudness: LoudnessMeasurement[];
  trimSilence?: TrimSilenceFinding[];
  metadataProposals: MetadataProposal[];
  indexedFiles: { path: string }[];
}

export interface DuplicateGroup {
  fullHash: string;
  recommendedKeepPath: string;
  recommendedKeepReason?: string;
  fileCount: number;
  sizeBytes: number;
  paths: string[];
  /** Identical files Save files wrote and checked, listed apart from `paths` (never removed). */
  backupCopies?: string[];
  /** Other names of the listed files, listed apart from `paths` (never removed). */
  links?: ClusterLink[];
}

export interface RenameTemplate {
  filenameTemplate: string;
  folderTemplate?: string;
  asciiOnly?: boolean;
  underscoreSpaces?: boolean;
  lowercase?: boolean;
  outputRoot?: string;
}

export interface RenamePlanRow {
  inputPath: string;
  outputPath: string;
  changed: boolean;
  warning?: string;
  /** Set when the engine shortened a name past the length limit. */
  note?: string;
}

export interface RenamePlan {
  rows: RenamePlanRow[];
  unresolvedCollisions: unknown[];
}

/** The tools whose applies write an undo journal. */
export type UndoJournalKind = "dedupe" | "junk" | "plan" | "loudness" | "trim-silence" | "rename" | "metadata";
/** An apply that can still be undone: its journal, tool, time (ms), changes and permanent deletions. */
export interface UndoableApply {
  journalPath: string;
  kind: UndoJournalKind;
  createdAt: number;
  changes: number;
  irreversibleCount: number;
  /** Cut short by a crash and brought to a whole state at the next start. */
  recovered: boolean;
}
/** Which files a run takes: every file, or the listed extensions. */
export type FilterPayload = { includeAllFiles: true } | { extensions: string[] };
export type WalkPayload = FilterPayload & {
  paths: string[];
  recursive: boolean;
  maxFiles: number;
  continueScanId?: number;
  skipJunkDirectories?: false;
};
/** Where an apply writes its undo journal. */
export type ApplyJournal = { journalBaseDir?: string };

export interface IndexWalkAnswer {
  scanId?: number;
  cancelled: boolean;
  truncated: boolean;
  filesIndexed: number;
  filesIndexedByRoot: Record<string, number>;
}
export interface ListedScan {
  id: number;
  rootPaths: string[];
  filesSeen: number;
  lastDir: string;
  phase: string;
}
export type DedupeAction =
  | { type: "skip"; clusterId: string }
  | { type: "delete-others" | "recycle-others"; clusterId: string; keepPath: string }
  | { type: "move-others"; clusterId: string; keepPath: string; destDir: string };
export type JunkAction = { type: "delete" | "recycle" | "skip"; path: string } | { type: "move"; path: string; destDir: string };
export interface OrganizeRequest {
  archiveRoot: string;
  archiveTemplate: string;
  outlierRoot: string;
  personMap: Record<string, string>;
}
export interface LoudnessPlan {
  reencode: boolean;
  writeReplayGain: boolean;
  target: string;
  targetLufs: number;
  paths: string[];
}
