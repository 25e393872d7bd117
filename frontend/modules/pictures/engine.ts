// The picture engine: its program, its shared client and the run controls the jobs page uses.
import { mediaEngine } from "../media-engine";

export const picturesEngine = mediaEngine(
  "pictures",
  { binaryName: "vorn-picture-sidecar", protocolVersion: 1, bootArgs: ["--gui"] },
  "Picture Convert",
  true,
);
export const getPicturesClient = picturesEngine.client;
export const picturesEngineApi = picturesEngine.controls;
