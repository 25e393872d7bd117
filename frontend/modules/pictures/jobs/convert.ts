// The pictures convert flow's job: the shared convert entry and actions over the pictures engine.
import type { ConvertIdentity } from "../../../flows/job-entries";
import { convertJobKind, engineIn } from "../../../flows/job-kind";
import { picturesEngine, picturesEngineApi } from "../pictures-engine";

export const PICTURES_CONVERT_IDENTITY: ConvertIdentity = {
  convertId: "pictures.convert",
  title: "pictures.jobs.convertTitle",
  route: "/pictures/convert",
  compressId: "pictures.compress",
  compressRoute: "/pictures/compress",
  optimizeWeb: { id: "pictures.optimize-web", route: "/pictures/optimize-web" },
};

export const picturesConvertJob = convertJobKind({
  identity: PICTURES_CONVERT_IDENTITY,
  api: (context) => engineIn(context, picturesEngine.jobSlot) ?? picturesEngineApi,
  stopKind: "counts",
});
