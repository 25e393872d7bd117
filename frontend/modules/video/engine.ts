// The video engine: its program, its shared client and the run controls the jobs page uses.
import { mediaEngine } from "../media-engine";

export const videoEngine = mediaEngine(
  "video",
  { binaryName: "vorn-video-sidecar", protocolVersion: 1, bootArgs: ["--gui"] },
  "Video Convert",
  false,
);
export const getVideoClient = videoEngine.client;
export const videoEngineApi = videoEngine.controls;
