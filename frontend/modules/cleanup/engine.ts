// The catalog's engine (the organize program): its shared client, the commands other screens send it,
// and the wiring of its scan progress into the catalog flow.
import { wireCatalogScanProgress } from "../../flows/progress-wiring";
import type { SidecarClient } from "../../sidecar/client";
import { moduleClient, type EngineProgram } from "../../sidecar/module-clients";
import type { ModuleEngine } from "../registry";

const program: EngineProgram = { binaryName: "vorn-organize-sidecar", protocolVersion: 1, bootArgs: ["--gui"] };

export function getOrganizeSidecar(): SidecarClient {
  return moduleClient("cleanup", program);
}

export const organizeSidecarApi = {
  cancelScan: (payload: { reason: string }) => getOrganizeSidecar().send("cancel_scan", payload),
  catalogDismissScan: (payload: { scanId: number }) => getOrganizeSidecar().send("catalog_dismiss_scan", payload),
  pauseSaveTransfer: (payload: { id: string }) => getOrganizeSidecar().send("catalog_pause_save_transfer", payload),
};
export type OrganizeSidecarApi = typeof organizeSidecarApi;

export const cleanupEngine: ModuleEngine = {
  program,
  client: getOrganizeSidecar,
  wire: (engine, store) => wireCatalogScanProgress(engine as SidecarClient, store("cleanup")),
};
