// The catalog's engine (the organize program): its shared client, the commands other screens send it,
// and the wiring of its scan progress into the catalog flow.
import { wireCatalogScanProgress } from "../../flows/progress-wiring";
import { engineSlot } from "../../flows/job-kind";
import type { SidecarClient } from "../../sidecar/client";
import { command, commandMethods } from "../../sidecar/commands";
import { moduleClient, type EngineProgram } from "../../sidecar/module-clients";
import type { ModuleEngine } from "../registry";

const program: EngineProgram = { binaryName: "vorn-organize-sidecar", protocolVersion: 1, bootArgs: ["--gui"] };

export function getOrganizeSidecar(): SidecarClient {
  return moduleClient("cleanup", program);
}

/** The organize program's commands that screens outside the catalog send. */
const ORGANIZE_COMMANDS = {
  cancelScan: command<{ reason: string }>("cancel_scan"),
  catalogDismissScan: command<{ scanId: number }>("catalog_dismiss_scan"),
  pauseSaveTransfer: command<{ id: string }>("catalog_pause_save_transfer"),
};

export const organizeSidecarApi = commandMethods(ORGANIZE_COMMANDS, (name, payload) => getOrganizeSidecar().send(name, payload));
export type OrganizeSidecarApi = typeof organizeSidecarApi;
/** The commands in the jobs page's action context, where they stand in for `organizeSidecarApi`. */
export const organizeJobSlot = engineSlot<OrganizeSidecarApi>("cleanup");

export const cleanupEngine: ModuleEngine = {
  program,
  client: getOrganizeSidecar,
  wire: (engine, store) => wireCatalogScanProgress(engine as SidecarClient, store("cleanup")),
};
