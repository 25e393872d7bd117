// The pictures compress flow's job entries.
import { compressJobKind } from "../../../flows/job-kind";
import { PICTURES_CONVERT_IDENTITY } from "./convert";

export const picturesCompressJob = compressJobKind(PICTURES_CONVERT_IDENTITY);
