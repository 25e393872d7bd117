// The audio engine: its program and the wiring of its events into the audio flows. Its client is the
// page's audio provider's (started on its first command), not a shared module client.
import { engineSlot, type AudioJobClient } from "../../flows/job-kind";
import { wireAudioProgress } from "../../flows/progress-wiring";
import { useAudioClient, type GuardedAudioEngineClient } from "../../sidecar/audio-provider";
import type { ModuleEngine } from "../registry";

/** The page's audio client in the jobs page's action context (none outside the desktop app). */
export const audioJobSlot = engineSlot<AudioJobClient>("audio");

export const audioEngine: ModuleEngine = {
  program: { binaryName: "vorn-audio-sidecar", protocolVersion: 1, bootArgs: ["--gui"] },
  useJobEngine: () => useAudioClient("convert").client,
  wire: (client, stores, convertFlows) =>
    wireAudioProgress(client as GuardedAudioEngineClient, { runs: convertFlows.map(stores), metadata: stores("audio.metadata"), rip: stores("audio.rip-cd") }),
};
