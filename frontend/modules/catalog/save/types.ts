// The records of Save files as the organize engine answers them: inventories of a source, the folders
// a save goes to, the plans, the transfers and the per-copy attempts.
import { command } from "../../../sidecar/commands";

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

type Inv = { inventory: SaveInventory | null };

/** The engine's save, inventory and preserve commands. */
export const SAVE_COMMANDS = {
  startSaveInventory: command<{ rootPath: string }, { inventory: SaveInventory }>("catalog_start_save_inventory"),
  getSaveInventory: command<{ inventoryId: string }, Inv>("catalog_get_save_inventory"),
  cancelSaveInventory: command<{ inventoryId: string }>("catalog_cancel_save_inventory"),
  checkSaveInventoryFiles: command<{ inventoryId: string }, { inventory: SaveInventory }>("catalog_check_save_inventory_files"),
  setSaveInventoryLabel: command<{ inventoryId: string; label: string }, { inventory: SaveInventory }>("catalog_set_save_inventory_label"),
  listSaveInventories: command<{ offset: number; limit: number }, { inventories: SaveInventory[] }>("catalog_list_save_inventories"),
  listSaveInventoryFiles: command<{ inventoryId: string; offset: number; limit: number }, { files: { id: string; relativePath: string; sizeBytes: number }[] }>(
    "catalog_list_save_inventory_files",
  ),
  findSaveDuplicates: command<{ inventoryIds: string[] }, SaveDuplicateSummary>("catalog_find_save_duplicates"),
  inspectSaveFolder: command<{ path: string }, SaveDestination>("catalog_inspect_save_folder"),
  prepareSaveTransfer: command<PrepareSaveTransfer, SaveTransferPlan>("catalog_prepare_save_transfer"),
  startSaveTransfer: command<{ planId: string; confirmed: true }, SaveTransferJob>("catalog_start_save_transfer"),
  getSaveTransfer: command<{ id: string }, SaveTransferJob | null>("catalog_get_save_transfer"),
  listSaveTransfers: command<{ offset?: number; limit: number; query?: string }, { jobs: SaveTransferJob[]; total: number }>("catalog_list_save_transfers"),
  pauseSaveTransfer: command<{ id: string }>("catalog_pause_save_transfer"),
  stopSaveTransfer: command<{ id: string }, SaveTransferJob>("catalog_stop_save_transfer"),
  listSaveAttempts: command<{ id: string; offset: number; limit: number }, SaveAttempt[]>("catalog_list_save_attempts"),
  listSaveArtifacts: command<{ id: string; offset: number; limit: number }, { total: number; artifacts: { path: string }[] }>("catalog_list_save_artifacts"),
  catalogSearchFiles: command<
    { rootPath: string; search: string; offset: number; limit: number },
    { files: { id: string; name: string; path: string; dir: string; sizeBytes: number }[]; count: number }
  >("catalog_search_files"),
  catalogListPreserveItems: command<
    { status?: PreserveMark; search?: string; extensions?: string[]; limit: number; offset: number },
    PreserveList
  >("catalog_list_preserve_items"),
  catalogSetPreserveMark: command<{ fileIds: (number | string)[]; status: "preserved" | "skipped" }>("catalog_set_preserve_mark"),
};
