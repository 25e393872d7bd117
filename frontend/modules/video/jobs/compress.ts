// The video compress flow's job entries.
import { compressJobKind } from "../../../flows/job-kind";
import { VIDEO_CONVERT_IDENTITY } from "./convert";

export const videoCompressJob = compressJobKind(VIDEO_CONVERT_IDENTITY);
