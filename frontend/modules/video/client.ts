// The video engine's client as the screens use it: its commands by name, typed and timed as the engine
// declares them (scans, runs and the tools wait without a silence limit, since the engine reports
// nothing while it probes or encodes one file; a plan ends with the usual time-out), and its events.
import { isDesktopRuntime } from "../../host/core";
import type { TypedSend } from "../../sidecar/commands";
import type { VIDEO_COMMANDS } from "./commands.generated";
import { videoEngine } from "./video-engine";

export interface VideoScreenClient {
  send: TypedSend<typeof VIDEO_COMMANDS>;
  on(event: string, listener: (payload: unknown) => void): () => void;
}

/** The page's video client, or null outside the desktop app. */
export function useVideoScreenClient(): VideoScreenClient | null {
  return isDesktopRuntime() ? videoEngine : null;
}
