// The module engine clients: one per module, made on first use once per page life from the program
// its manifest names and the client options its engine sets; each module's engine file sends its
// commands through it.
import { createEngineClient, type EngineClientOptions, type EngineClient } from "./client";

/** An engine program (a module's sidecar), resolved by name by the process service. */
export interface EngineProgram {
  binaryName: string;
  protocolVersion: number;
  bootArgs: readonly string[];
}

const clients = new Map<string, EngineClient>();

export function moduleClient(moduleId: string, program: EngineProgram, options: EngineClientOptions = {}): EngineClient {
  let client = clients.get(moduleId);
  if (!client) {
    client = createEngineClient({ ...options, moduleId, binaryName: program.binaryName, protocolVersion: program.protocolVersion, bootArgs: program.bootArgs });
    clients.set(moduleId, client);
  }
  return client;
}

