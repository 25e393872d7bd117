// The catalog flow's store ("cleanup") as its job kinds, its activity test, its runs and its screens
// read it: each key with the value it reads as while absent.
import { FlowState, type FlowStore } from "../../flows/flow-store";
import type { ApplyRecord } from "./apply-record";
import type { QuillanPull } from "./archive/archive-records";
import type { PictureAnalysisJob } from "./pictures/organizer-records";
import { DEFAULT_CATALOG_FILE_FILTER } from "./file-filter";
import { ALL_CATEGORY_IDS } from "./save/model";
import type { DraftTarget, SaveInventory, SaveLayout, SaveTransferJob, SaveTransferPlan } from "./save/types";
import type { RunOutcome } from "./scan";
import type { CatalogRoot, CatalogScanProgress, CatalogScanResult, ResumableScan, ScanCategories } from "./types";

export const CATALOG_STORE_DEFAULTS = {
  // The deep scan: what it walks and how (the categories, while none are chosen, are the settings').
  paths: [] as string[],
  pathsConfigured: false,
  libraryRoots: [] as CatalogRoot[],
  recursive: true,
  maxFiles: 100000,
  categories: null as ScanCategories | null,
  fileFilter: DEFAULT_CATALOG_FILE_FILTER,
  mergeScans: false,
  isScanning: false,
  startedAt: null as number | null,
  isCancelling: false,
  progress: null as CatalogScanProgress | null,
  error: null as string | null,
  scanResult: null as CatalogScanResult | null,
  lastScanCancelled: false,
  resumableScan: null as ResumableScan | null,
  scanOutcome: null as RunOutcome | null,
  scanReviewPending: false,
  duplicateAnalysis: null as { status?: unknown; [field: string]: unknown } | null,
  // The review's applies and the longer jobs of the pictures organiser and the archive.
  catalogApplies: [] as ApplyRecord[],
  pictureAnalysis: null as PictureAnalysisJob | null,
  quillanPull: null as QuillanPull | null,
  // Saves: the journey, the inventory and the transfer in view, and the saves left open.
  saveStep: "home",
  saveJourney: "manual",
  saveInventoryId: null as string | null,
  saveTransferId: null as string | null,
  saveInventorySummary: null as SaveInventory | null,
  saveTransferSummary: null as SaveTransferJob | null,
  saveOpenTransfers: [] as SaveTransferJob[],
  saveStatusUnavailable: false,
  saveSkipExactCopies: true,
  saveSourcePath: "",
  saveSelectedCategories: ALL_CATEGORY_IDS as string[],
  saveCoverageAcknowledged: false,
  saveLayout: "mirror" as SaveLayout,
  saveExcludedReviewPiles: [] as string[],
  saveCompareInventories: [] as string[],
  saveQuillanAlbum: null as { id: string; title: string } | null,
  saveDraftTargets: [] as DraftTarget[],
  saveDraftPlan: null as SaveTransferPlan | null,
  rescuePhase: "scanning",
  rescueError: null as string | null,
  rescueDefaultDestination: "",
  rescueCollectionName: "",
};
export type CatalogStoreState = typeof CATALOG_STORE_DEFAULTS;

export function catalogState(store: FlowStore): FlowState<CatalogStoreState> {
  return new FlowState(store, CATALOG_STORE_DEFAULTS);
}
