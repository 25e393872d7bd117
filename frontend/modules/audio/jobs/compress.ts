// The audio compress flow's job entries.
import { compressJobKind } from "../../../flows/job-kind";
import { AUDIO_CONVERT_IDENTITY } from "./convert-identity";

export const audioCompressJob = compressJobKind(AUDIO_CONVERT_IDENTITY);
