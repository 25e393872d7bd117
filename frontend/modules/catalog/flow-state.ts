// The catalog flow's store ("cleanup") as its job kinds, its activity test, the save monitor and the
// rescue read it: each key with the value it reads as while absent. Screens that keep a key of their
// own read it through `useFlowValue` beside these.
import { FlowState, type FlowStore } from "../../flows/flow-store";
import type { ApplyRecord } from "./apply-record";
import type { QuillanPull } from "./archive/commands";
import type { PictureAnalysisJob } from "./pictures/commands";
import type { SaveInventory, SaveTransferJob } from "./save/types";
import type { CatalogScanProgress, CatalogScanResult, ResumableScan } from "./types";

export const CATALOG_STORE_DEFAULTS = {
  // The deep scan.
  paths: [] as string[],
  isScanning: false,
  isCancelling: false,
  progress: null as CatalogScanProgress | null,
  error: null as string | null,
  scanResult: null as CatalogScanResult | null,
  lastScanCancelled: false,
  resumableScan: null as ResumableScan | null,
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
  rescuePhase: "scanning",
  rescueError: null as string | null,
  rescueDefaultDestination: "",
  rescueCollectionName: "",
};
export type CatalogStoreState = typeof CATALOG_STORE_DEFAULTS;

export function catalogState(store: FlowStore): FlowState<CatalogStoreState> {
  return new FlowState(store, CATALOG_STORE_DEFAULTS);
}
