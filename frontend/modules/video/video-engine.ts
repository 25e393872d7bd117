// The video engine: its program, its shared client with its declared commands by name, and the run
// controls the jobs page uses.
import { mediaEngine } from "../media-engine";
import { VIDEO_COMMANDS } from "./commands.generated";

export const videoEngine = mediaEngine(
  "video",
  { binaryName: "vorn-video-sidecar", protocolVersion: 1, bootArgs: ["--gui"] },
  VIDEO_COMMANDS,
  "Video Convert",
  false,
);
export const videoEngineApi = videoEngine.controls;
