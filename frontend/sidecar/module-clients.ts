// The module sidecar clients of the picture, video and catalog engines: each made on first use, once
// per page life, from its module's manifest; the modules' command wrappers send through them.
import { moduleById, type ModuleId } from "../modules/registry";
import { createSidecarClient, type SidecarClient } from "./client";

const clients = new Map<string, SidecarClient>();

function clientFor(moduleId: ModuleId, fallbackBinary: string): SidecarClient {
  let client = clients.get(moduleId);
  if (!client) {
    const spec = moduleById(moduleId)?.sidecar;
    client = createSidecarClient({
      moduleId,
      binaryName: spec?.binaryName ?? fallbackBinary,
      protocolVersion: spec?.protocolVersion ?? 1,
      bootArgs: spec?.bootArgs ?? ["--gui"],
    });
    clients.set(moduleId, client);
  }
  return client;
}

export function getPicturesSidecar(): SidecarClient {
  return clientFor("pictures", "vorn-picture-sidecar");
}

export function getVideoSidecar(): SidecarClient {
  return clientFor("video", "vorn-video-sidecar");
}

export function getOrganizeSidecar(): SidecarClient {
  return clientFor("cleanup", "vorn-organize-sidecar");
}

/** Forgets the page's module clients (tests only). */
export function resetModuleClientsForTests(): void {
  clients.clear();
}
