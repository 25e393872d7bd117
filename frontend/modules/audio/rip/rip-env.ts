// What the disc-rip flows work with: the "audio.rip-cd" flow store, the audio engine client and the
// rip settings, and how a rip's error is told.
import type { FlowStore } from "../../../flows/flow-store";
import { toUserErrorMessage } from "../../../services/errors";
import type { AudioEngineApi } from "../audio-engine";
import type { CdSettings } from "../settings/stored-records";
import { RIP_CANCELLED } from "./rip-model";

export interface Env {
  store: FlowStore;
  client: AudioEngineApi | null;
  isDesktop: boolean;
  cdSettings: CdSettings;
  discogsToken: string;
  /** The user's music folder as the engine reports it ("" until known). */
  musicFolder: string;
}

export const errorText = (e: unknown) => {
  const text = e instanceof Error ? e.message : String(e);
  return text === RIP_CANCELLED ? text : toUserErrorMessage(e, "rip");
};
