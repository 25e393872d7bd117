// The app's own rows of the flow table (the modules bring theirs) and their stores' schemas: the AI
// assistant's jobs (first in the table), the media player's folder scan and the Watchdog's run (last).
import { COMPRESS_STORE_DEFAULTS, type CompressRunSummary } from "./convert-state";
import { AUTOMATION_FLOW_PERSISTENCE, MEDIA_PLAYER_FLOW_PERSISTENCE, WATCHDOG_FLOW_PERSISTENCE } from "./flow-persistence";
import { FlowState, type FlowDefinition, type FlowStore } from "./flow-store";
import { compressActive } from "./run-state";

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

/** A job the AI assistant started, as its flow keeps it (restored records are checked field by field). */
export interface AutomationJobRecord {
  id: string;
  mediaType: string;
  status: string;
  count?: number;
  [field: string]: unknown;
}

export const AUTOMATION_STORE_DEFAULTS = { jobs: [] as AutomationJobRecord[] };

export function automationState(store: FlowStore): FlowState<typeof AUTOMATION_STORE_DEFAULTS> {
  return new FlowState(store, AUTOMATION_STORE_DEFAULTS);
}

/** Where the player's folder scan is: not started, walking, or ended (done, cancelled or failed). */
export type ScanStatus = "idle" | "scanning" | "complete" | "cancelled" | "error";

export const MEDIA_PLAYER_STORE_DEFAULTS = { scanStatus: "idle" as ScanStatus, scanFoldersVisited: 0, scanFilesFound: 0, scanCancelRequested: false, scanFoundPaths: [] as string[] };

export function mediaPlayerState(store: FlowStore): FlowState<typeof MEDIA_PLAYER_STORE_DEFAULTS> {
  return new FlowState(store, MEDIA_PLAYER_STORE_DEFAULTS);
}

/** The Watchdog's run: a compress flow's shape, with the watch and the run it is about. */
export const WATCHDOG_STORE_DEFAULTS = {
  ...COMPRESS_STORE_DEFAULTS,
  lastRunSummary: null as (CompressRunSummary & { watchId?: string; watchName?: string | null; finishedAt?: string }) | null,
  activeRunId: null as string | null,
  activeWatchId: null as string | null,
  activeWatchName: null as string | null,
  activeModule: null as string | null,
  runAttemptId: "",
};
export type WatchdogStoreState = typeof WATCHDOG_STORE_DEFAULTS;

export function watchdogState(store: FlowStore): FlowState<WatchdogStoreState> {
  return new FlowState(store, WATCHDOG_STORE_DEFAULTS);
}

export const AUTOMATION_FLOW: FlowDefinition = {
  id: "automation",
  routes: ["/settings"],
  persistence: AUTOMATION_FLOW_PERSISTENCE,
  isActive: (s) => {
    const jobs: unknown = automationState(s).get("jobs");
    return Array.isArray(jobs) && jobs.some((j) => isObject(j) && (j.status === "queued" || j.status === "running" || j.status === "cancelling"));
  },
};
export const MEDIA_PLAYER_FLOW: FlowDefinition = {
  id: "media.player",
  routes: ["/player"],
  persistence: MEDIA_PLAYER_FLOW_PERSISTENCE,
  isActive: (s) => mediaPlayerState(s).get("scanStatus") === "scanning",
};
export const WATCHDOG_FLOW: FlowDefinition = { id: "watchdog", routes: ["/watchdog"], persistence: WATCHDOG_FLOW_PERSISTENCE, isActive: compressActive };
