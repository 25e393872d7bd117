// Where the audio convert and compress flows show their jobs.
import type { ConvertIdentity } from "../../../flows/job-entries";

export const AUDIO_CONVERT_IDENTITY: ConvertIdentity = {
  convertId: "audio.convert",
  title: "audio.jobs.convertTitle",
  route: "/audio/convert",
  compressId: "audio.compress",
  compressRoute: "/audio/compress",
};
