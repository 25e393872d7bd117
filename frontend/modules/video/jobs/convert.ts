// The video convert flow's job: the shared convert entry and actions over the video engine.
import type { ConvertIdentity } from "../../../flows/job-entries";
import { convertJobKind, engineIn } from "../../../flows/job-kind";
import { videoEngine, videoEngineApi } from "../video-engine";

export const VIDEO_CONVERT_IDENTITY: ConvertIdentity = {
  convertId: "video.convert",
  title: "video.jobs.convertTitle",
  route: "/video/convert",
  compressId: "video.compress",
  compressRoute: "/video/compress",
};

export const videoConvertJob = convertJobKind({
  identity: VIDEO_CONVERT_IDENTITY,
  api: (context) => engineIn(context, videoEngine.jobSlot) ?? videoEngineApi,
  stopKind: "counts",
});
