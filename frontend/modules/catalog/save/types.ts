// The records of Save files as the organize engine answers them: inventories of a source, the folders
// a save goes to, the plans, the transfers and the per-copy attempts.

export type SaveKind = "image" | "video" | "audio" | "document";
export type SaveCategoryId = "photos" | "videos" | "audio" | "documents";
export type ReviewReason = "screenshot" | "whatsapp" | "tiny-image";
export type SaveLayout = "mirror" | "year-month";

export interface SaveCoverage {
  unreadableCount: number;
  unreadableSamples: { path: string; code: string }[];
  skippedDirectoryCount: number;
  skippedDirectorySamples: string[];
  samplesTruncated: boolean;
}

export interface SaveEnrichment {
  status: "running" | "pending" | "complete" | "attention" | string;
  hashed: number;
  changed: number;
  unreadable: number;
  pending: number;
}

export interface SaveInventory {
  id: string;
  sourceRoot: string;
  label?: string | null;
  error?: string | null;
  status: "running" | "complete" | "partial" | string;
  filesSeen: number;
  categories: { category: SaveKind | string; count: number; bytes: number }[];
  coverage?: SaveCoverage | null;
  enrichment?: SaveEnrichment | null;
  reviewPile?: { category: SaveKind | string; reason: ReviewReason | string; count: number; bytes: number }[];
  cameraHints?: { make?: string | null; model?: string | null }[];
}

export interface SaveDestination {
  path: string;
  resolvedPath?: string | null;
  availability: string;
  directoryIdentity?: string | null;
  availableBytes?: number | null;
}
export type DraftTarget = SaveDestination & { selected: boolean };

export interface PlanDestination {
  id: string;
  kind: string;
  rootPath: string;
  label?: string | null;
}

export interface SaveTransferPlan {
  id: string;
  sourceRoot: string;
  inventoryId: string;
  selectedCount: number;
  selectedBytes: number;
  /** Exact copies left out; `files` (in the answer of a prepare, not kept with the plan) names each with the file saved in its place and why. */
  skippedExactCopies?: { count: number; bytes: number; files?: { relativePath: string; keeperPath: string; reason: string }[] } | null;
  omissionsAcknowledged: boolean;
  coverage: { unreadableCount: number; skippedDirectoryCount: number; filteredFileCount: number };
  destinations: PlanDestination[];
}

export interface SaveTransferJob {
  id: string;
  status: "running" | "paused" | "attention" | "completed" | "stopped" | string;
  plan: SaveTransferPlan;
  /** While paused: the destination folders where another disk than the one written to is mounted now. */
  changedDestinations?: string[];
  verifiedFiles: number;
  verifiedBytes?: number | null;
  verifiedCopies: number;
  totalCopies: number;
  failedCopies: number;
  error?: string | null;
}

export interface SaveAttempt {
  fileId: string;
  destinationId: string;
  relativePath: string;
  status: string;
  verifiedAt: number | null;
  error?: string | null;
  temporaryPath?: string | null;
}

export interface SaveDuplicateSummary {
  uncheckedFiles: number;
  duplicateCount: number;
  duplicateBytes: number;
  bySource: { sourceLabel: string; duplicateCount: number; duplicateBytes: number }[];
  samples: { copies: { relativePath: string; sourceLabel: string }[]; keeper: { relativePath: string; sourceLabel: string }; reason?: string }[];
}

export interface PrepareSaveTransfer {
  inventoryId: string;
  categories: SaveKind[];
  omissionsAcknowledged: boolean;
  destinations: { path: string; directoryIdentity: string }[];
  layout?: SaveLayout;
  excludeReviewReasons?: string[];
  skipExactCopies?: boolean;
  collectionName?: string;
  quillan?: { collectionId: string; title: string };
}

export type PreserveMark = "undecided" | "preserved" | "skipped";
export interface PreserveItem {
  id: number | string;
  name: string;
  path: string;
  preserveStatus: PreserveMark;
  online: boolean;
  modifiedAt?: number | null;
  sizeBytes: number;
}
export interface PreserveList {
  items: PreserveItem[];
  total: number;
  counts: Record<PreserveMark, number>;
}

