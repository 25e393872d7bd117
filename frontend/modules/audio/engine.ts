// The audio engine: its program and the wiring of its events into the audio flows. Its client is the
// page's audio provider's (started on its first command), not a shared module client.
import { wireAudioProgress } from "../../flows/progress-wiring";
import type { GuardedAudioSidecarClient } from "../../sidecar/audio-provider";
import type { ModuleEngine } from "../registry";

export const audioEngine: ModuleEngine = {
  program: { binaryName: "vorn-audio-sidecar", protocolVersion: 1, bootArgs: ["--gui"] },
  wire: (client, stores) =>
    wireAudioProgress(client as GuardedAudioSidecarClient, { convert: stores("audio.convert"), metadata: stores("audio.metadata"), rip: stores("audio.rip-cd") }),
};
