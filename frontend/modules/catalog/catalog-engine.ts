// The catalog's engine (the organize program): its shared client, its commands, its events, and the
// wiring of its scan progress into the catalog flow.
import { engineSlot } from "../../flows/job-kind";
import type { FlowStore } from "../../flows/flow-store";
import type { EngineClient } from "../../sidecar/client";
import { commandMethods, declaredTimeouts } from "../../sidecar/commands";
import { moduleClient, type EngineProgram } from "../../sidecar/module-clients";
import type { ModuleEngine } from "../module-manifest";
import { CATALOG_COMMANDS } from "./commands.generated";
import { catalogState } from "./flow-state";
import type { CatalogScanProgress } from "./types";
import { wirePictureAnalysis } from "./pictures/organizer-state";
import { startCatalogSaveMonitor } from "./save/monitor";

const program: EngineProgram = { binaryName: "vorn-organize-sidecar", protocolVersion: 1, bootArgs: ["--gui"] };

export function getCatalogClient(): EngineClient {
  return moduleClient("cleanup", program, { commandTimeoutMs: declaredTimeouts(CATALOG_COMMANDS, null) });
}

// The records of the engine's commands live with the other catalog records; kept importable from here.
export type {
  ApplyJournal,
  DedupeAction,
  FilterPayload,
  IndexWalkAnswer,
  JunkAction,
  ListedScan,
  LoudnessPlan,
  OrganizeRequest,
  UndoJournalKind,
  UndoableApply,
  WalkPayload,
} from "./types";

// Each command's time limit is the declared one (scans and applies, one long command each that reports
// progress by events, have none).
export const catalogEngineApi = commandMethods(CATALOG_COMMANDS, (name, payload) => getCatalogClient().send(name, payload ?? {}));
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

/**
 * The catalog's scan progress: each "scan-progress" event is the cleanup flow's progress while a scan
 * runs and is not being cancelled (a late event after the scan ended would leave a progress card up).
 */
export function wireCatalogScanProgress(client: EngineClient, store: FlowStore): () => void {
  return client.on("scan-progress", (payload) => {
    const state = catalogState(store);
    if (state.flag("isScanning") && state.get("isCancelling") !== true) state.set("progress", payload as CatalogScanProgress);
  });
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
