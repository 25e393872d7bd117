// The catalog's one flow ("cleanup"): scans, saves and the duplicate analysis, with its activity test
// and what it keeps across restarts.
import type { FlowPersistenceRule, FlowRecord } from "../../flows/flow-persistence";
import { statusRunning, type FlowDefinition } from "../../flows/flow-store";
import { catalogState } from "./flow-state";
import { appliesOf } from "./apply-record";
import { pullIsFollowed } from "./archive/pull-status";

const SAVE_CATEGORIES = ["photos", "videos", "audio", "documents"];

export function sanitizeCatalogFlow(loaded: FlowRecord): FlowRecord {
  const text = (v: unknown) => (typeof v === "string" ? v : "");
  const id = (v: unknown) => (typeof v === "string" ? v : null);
  const categories = Array.isArray(loaded.saveSelectedCategories)
    ? [...new Set(loaded.saveSelectedCategories.filter((c): c is string => SAVE_CATEGORIES.includes(c as string)))]
    : [...SAVE_CATEGORIES];
  return {
    ...loaded,
    isScanning: false,
    isCancelling: false,
    progress: null,
    startedAt: null,
    saveSourcePath: text(loaded.saveSourcePath),
    rescueDefaultDestination: text(loaded.rescueDefaultDestination),
    saveInventoryId: id(loaded.saveInventoryId),
    saveTransferId: id(loaded.saveTransferId),
    saveSelectedCategories: categories,
    saveCoverageAcknowledged: false,
  };
}

const CATALOG_FLOW_PERSISTENCE: FlowPersistenceRule = {
  keys: [
    "paths", "recursive", "maxFiles", "categories", "libraryRoots", "mergeScans", "scanResult", "lastScanCancelled", "error", "resumableScan",
    "saveSourcePath", "rescueDefaultDestination", "saveInventoryId", "saveTransferId", "saveSelectedCategories", "saveCoverageAcknowledged",
  ],
  sanitizeOnLoad: sanitizeCatalogFlow,
};

export const catalogFlows: readonly FlowDefinition[] = [
  {
    id: "cleanup",
    reportId: "cleanup.scan",
    persistence: CATALOG_FLOW_PERSISTENCE,
    routes: ["/cleanup/discover", "/cleanup/cleanup", "/cleanup/library", "/cleanup/protect", "/cleanup/review", "/cleanup/pictures", "/cleanup/archive"],
    isActive: (s) => {
      const state = catalogState(s);
      return (
        statusRunning(state.get("saveTransferSummary")) ||
        statusRunning(state.get("saveInventorySummary")) ||
        state.flag("isScanning") ||
        statusRunning(state.get("duplicateAnalysis")) ||
        statusRunning(state.get("pictureAnalysis")) ||
        appliesOf(s).some((a) => a.status === "running") ||
        pullIsFollowed(state.get("quillanPull"))
      );
    },
  },
];
