// The picture engine: its program, its shared client with its declared commands by name, and the run
// controls the jobs page uses.
import { mediaEngine } from "../media-engine";
import { PICTURE_ENGINE_COMMANDS } from "./commands.generated";

export const picturesEngine = mediaEngine(
  "pictures",
  { binaryName: "vorn-picture-sidecar", protocolVersion: 1, bootArgs: ["--gui"] },
  PICTURE_ENGINE_COMMANDS,
  "Picture Convert",
  true,
);
export const picturesEngineApi = picturesEngine.controls;
