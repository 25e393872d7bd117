// The video engine's client as the screens use it: long commands (scans, runs and the tools) wait
// without a silence limit, since the engine reports nothing while it probes or encodes one file.
// Planning reports its progress and the engine names it as working while it runs, so a plan that the
// engine no longer answers ends with the usual time-out instead of waiting for ever.
import { isDesktopRuntime } from "../../host/core";
import type { EngineClient } from "../../sidecar/client";
import { getVideoClient } from "./engine";

const UNLIMITED = new Set(["scan_videos", "convert_videos", "resume_run", "preview_encode", "extract_thumbnails", "make_clip_export", "extract_streams"]);

export interface VideoScreenClient {
  send(name: string, payload?: unknown): Promise<unknown>;
  on(event: string, listener: (payload: unknown) => void): () => void;
}

export function videoScreenClient(client: EngineClient = getVideoClient()): VideoScreenClient {
  return {
    send: (name, payload = {}) => client.send(name, payload, UNLIMITED.has(name) ? { timeoutMs: null } : {}),
    on: (event, listener) => client.on(event, listener),
  };
}

let shared: VideoScreenClient | null = null;
/** The page's video client, or null outside the desktop app. */
export function useVideoScreenClient(): VideoScreenClient | null {
  if (!isDesktopRuntime()) return null;
  shared ??= videoScreenClient();
  return shared;
}
