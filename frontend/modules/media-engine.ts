// What the picture and video engines share: a module client for the engine program, the run controls
// the jobs page uses, and the wiring of the engine's progress into the module's convert flow.
import { engineSlot, type EngineSlot } from "../flows/job-kind";
import { wireMediaProgress } from "../flows/progress-wiring";
import type { EngineClient } from "../sidecar/client";
import { conversionControls, type ConversionControls } from "../sidecar/module-apis";
import { moduleClient, type EngineProgram } from "../sidecar/module-clients";
import type { ModuleEngine } from "./registry";

export interface MediaEngine extends ModuleEngine {
  client: () => EngineClient;
  controls: ConversionControls;
  /** The run controls in the jobs page's action context, where they stand in for `controls`. */
  jobSlot: EngineSlot<ConversionControls>;
}

export function mediaEngine(moduleId: string, program: EngineProgram, screen: string, withItems: boolean): MediaEngine {
  const client = () => moduleClient(moduleId, program);
  return {
    program,
    client,
    controls: conversionControls(moduleId, screen, client),
    jobSlot: engineSlot<ConversionControls>(moduleId),
    wire: (engine, store, convertFlows) => wireMediaProgress(engine as EngineClient, convertFlows.map(store), { withItems }),
  };
}
