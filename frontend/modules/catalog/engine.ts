// The catalog's engine (the organize program): its shared client, its commands, its events, and the
// wiring of its scan progress into the catalog flow.
import { wireCatalogScanProgress } from "../../flows/progress-wiring";
import { engineSlot } from "../../flows/job-kind";
import type { EngineClient } from "../../sidecar/client";
import { command, commandMethods } from "../../sidecar/commands";
import { moduleClient, type EngineProgram } from "../../sidecar/module-clients";
import type { ModuleEngine } from "../registry";
import { QUILLAN_COMMANDS } from "./archive/commands";
import { PICTURE_COMMANDS } from "./pictures/commands";
import { wirePictureAnalysis } from "./pictures/organizer-state";
import type {
  CatalogApplyResult,
  CatalogBatchResult,
  CatalogInboxItem,
  CatalogPlanRow,
  CatalogRoot,
  CatalogScanResult,
  DuplicateGroup,
  HydratedReview,
  JournalRevertResult,
  RenamePlan,
  RenamePlanRow,
  RenameTemplate,
  ScanCategories,
} from "./types";
import { startCatalogSaveMonitor } from "./save/monitor";
import { SAVE_COMMANDS } from "./save/types";

const program: EngineProgram = { binaryName: "vorn-organize-sidecar", protocolVersion: 1, bootArgs: ["--gui"] };

export function getCatalogClient(): EngineClient {
  return moduleClient("cleanup", program);
}

/** Which files a run takes: every file, or the listed extensions. */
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
export type FilterPayload = { includeAllFiles: true } | { extensions: string[] };
export type WalkPayload = FilterPayload & {
  paths: string[];
  recursive: boolean;
  maxFiles: number;
  continueScanId?: number;
  skipJunkDirectories?: false;
};
type Journal = { journalBaseDir?: string };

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

/** The organize program's commands the page sends. */
const ORGANIZE_COMMANDS = {
  scanFolder: command<WalkPayload & { categories: ScanCategories }, CatalogScanResult>("scan_folder"),
  catalogIndexWalk: command<WalkPayload, IndexWalkAnswer>("catalog_index_walk"),
  cancelScan: command<{ reason: string }>("cancel_scan"),
  catalogListScans: command<{ resumableOnly: true }, { scans: ListedScan[] }>("catalog_list_scans"),
  catalogDismissScan: command<{ scanId: number }>("catalog_dismiss_scan"),
  catalogListRoots: command<Record<string, never>, { roots: CatalogRoot[] }>("catalog_list_roots"),
  catalogRegisterRoot: command<{ rootPath: string; label?: string }, { root: CatalogRoot }>("catalog_register_root"),
  catalogRemoveRoot: command<{ rootPath: string }, { removed: boolean }>("catalog_remove_root"),
  catalogTouchScan: command<{ rootPath: string; fileCount: number }, { root: CatalogRoot }>("catalog_touch_scan"),
  catalogIndexScan: command<{ paths: string[]; scanResult: CatalogScanResult; merge: boolean; includeRename: boolean }>("catalog_index_scan"),
  catalogAnalyzeDuplicates: command<Record<string, never>>("catalog_analyze_duplicates"),
  catalogHydrateReview: command<{ status: "open" }, HydratedReview>("catalog_hydrate_review"),
  catalogListInbox: command<
    { status: "open"; kinds?: string[]; proposedActions?: string[]; rootFilter?: string; limit: number; offset: number },
    { items: CatalogInboxItem[]; total: number }
  >("catalog_list_inbox"),
  catalogBuildPlan: command<
    { includeKinds?: string[]; organize?: OrganizeRequest; includeOrganizeKeepers: boolean },
    { rows: CatalogPlanRow[]; summary: { total: number; byAction: Record<string, number> } }
  >("catalog_build_plan"),
  catalogApplyPlan: command<{ moves: { sourcePath: string; destinationPath: string; itemId?: string }[] } & Journal, CatalogApplyResult>("catalog_apply_plan"),
  catalogMarkApplied: command<{ itemIds?: string[]; appliedPaths?: string[] }>("catalog_mark_applied"),
  catalogListDuplicateGroups: command<Record<string, never>, { groups: DuplicateGroup[]; totalReclaimableBytes: number }>("catalog_list_duplicate_groups"),
  catalogIgnoreDuplicate: command<{ fullHash: string; reason: string }>("catalog_ignore_duplicate"),
  catalogListIgnoredDuplicates: command<Record<string, never>, { groups: { fullHash: string; reason?: string }[] }>("catalog_list_ignored_duplicates"),
  catalogUnignoreDuplicate: command<{ fullHash: string }>("catalog_unignore_duplicate"),
  applyDedupe: command<{ actions: DedupeAction[]; clusters: { id: string; memberPaths: string[] }[] } & Journal, CatalogApplyResult>("apply_dedupe"),
  applyJunk: command<{ actions: JunkAction[] } & Journal, CatalogApplyResult>("apply_junk"),
  applyLoudness: command<{ plan: LoudnessPlan } & Journal, CatalogBatchResult>("apply_loudness"),
  applyTrimSilence: command<{ plan: { paths: string[] } } & Journal, CatalogBatchResult>("apply_trim_silence"),
  planRename: command<{ files: string[]; template: RenameTemplate; autoResolveCollisions: true }, RenamePlan>("plan_rename"),
  applyRename: command<{ rows: RenamePlanRow[] } & Journal, CatalogBatchResult>("apply_rename"),
  applyMetadataFixes: command<{ fixes: { path: string; fields: Record<string, string | null> }[] } & Journal, CatalogBatchResult>("apply_metadata_fixes"),
  revertApplyJournal: command<{ journalPath: string }, JournalRevertResult>("revert_apply_journal"),
  listUndoJournals: command<{ kind?: UndoJournalKind }, { journals: UndoableApply[] }>("list_undo_journals"),
  // The archive screens name some save commands too; the save screens' fuller records go last.
  ...QUILLAN_COMMANDS,
  ...PICTURE_COMMANDS,
  ...SAVE_COMMANDS,
};

// Scans and applies are one long command each that reports progress by events: no time limit.
export const catalogEngineApi = commandMethods(ORGANIZE_COMMANDS, (name, payload) => getCatalogClient().send(name, payload ?? {}, { timeoutMs: null }));
export type CatalogEngineApi = typeof catalogEngineApi;
/** The commands in the jobs page's action context, where they stand in for `catalogEngineApi`. */
export const catalogJobSlot = engineSlot<CatalogEngineApi>("cleanup");

/** Listens to one of the engine's events; answers the function that stops listening. */
export function onCatalogEngineEvent(event: string, handler: (payload: unknown) => void): () => void {
  return getCatalogClient().on(event, handler);
}

/** The engine's answer to a command it does not have. */
export function isMissingCommand(error: unknown): boolean {
  const message = error instanceof Error ? error.message : typeof error === "string" ? error : "";
  return /^Unknown command: /.test(message);
}

export const catalogEngine: ModuleEngine = {
  program,
  client: getCatalogClient,
  wire: (engine, store) => {
    const flow = store("cleanup");
    const teardowns = [
      wireCatalogScanProgress(engine as EngineClient, flow),
      wirePictureAnalysis(engine as EngineClient, flow),
      startCatalogSaveMonitor(flow, catalogEngineApi),
    ];
    return () => teardowns.forEach((teardown) => teardown());
  },
};
