// What the picture engine is sent for a watch's files: a plan over the files (each one's format by its
// extension), then a run of the kept plan with the watch's picture settings; the engine as watch runs
// drive it is the picture and video one of media-engine.ts.
import { PICTURE_EXTENSION_FORMATS, PICTURE_FORMATS, PICTURE_RAW_FORMATS } from "../../formats/formats.generated";
import { pathExtension } from "../../services/paths";
import { mediaWatchEngine } from "../media-engine";
import type { WatchConvertRequests } from "../module-manifest";
import { picturesEngine } from "./pictures-engine";
import { formatListConflictPolicies, formatListPlanHasOutputs, normalizeFormatListPlan, withFormatListConflictPolicy, watchSourceRoots } from "../watch-plans";

/** The fields of a picture watch's plan the requests and the plan controls read. */
export interface PicturesWatchPlan {
  outputFormats: string[];
  onConflict: string;
  onSelfConvert: string;
  quality: unknown;
  qualityByFormat?: Record<string, unknown>;
  [field: string]: unknown;
}

/** The source folders outputs keep their places under, when the watch keeps the folder layout. */
/** The picture settings of a watch's plan under the names the engine and the settings card give them. */
export const watchPictureSettings = (plan: PicturesWatchPlan) => ({
  resize: plan.resize,
  quality: plan.quality,
  metadata: plan.metadata,
  watermark: plan.watermark,
  color: plan.color,
  autoRotate: plan.autoRotate,
  rename: plan.rename,
  conflict: plan.onConflict,
});


export const picturesWatchRequests: WatchConvertRequests = {
  inputs: {
    defaults: ["jpeg", "png", "webp", "heic", "gif"],
    all: [...PICTURE_FORMATS, ...PICTURE_RAW_FORMATS],
    // A format brings each extension of it; an extension named itself brings itself.
    extensions(formats) {
      const out = new Set<string>();
      const wanted = new Set(formats.map((f) => f.toLowerCase().replace(/^\./, "")));
      for (const [ext, format] of Object.entries(PICTURE_EXTENSION_FORMATS)) if (wanted.has(format) || wanted.has(ext)) out.add(`.${ext}`);
      return out;
    },
  },
  prepare(watch, files) {
    const plan = watch.output.plan as PicturesWatchPlan;
    return {
      inputs: files.map((c) => ({ path: c.path, format: PICTURE_EXTENSION_FORMATS[pathExtension(c.path).slice(1)] ?? "jpeg", width: 0, height: 0, bytes: c.size, hasAlpha: false })),
      outputDir: watch.output.folder,
      outputFormats: plan.outputFormats,
      rename: plan.rename,
      conflict: plan.onConflict,
      selfConvert: plan.onSelfConvert,
      preserveStructure: watch.output.preserveStructure,
      ...watchSourceRoots(watch),
      omitRows: true,
    };
  },

  run(watch, planId) {
    const plan = watch.output.plan as PicturesWatchPlan;
    return {
      plan: {
        inputs: [],
        outputDir: watch.output.folder,
        outputFormat: plan.outputFormats[0] ?? "webp",
        outputFormats: plan.outputFormats,
        ...watchPictureSettings(plan),
        ...(plan.qualityByFormat ? { qualityByFormat: plan.qualityByFormat } : {}),
        preserveStructure: watch.output.preserveStructure,
        ...watchSourceRoots(watch),
      },
      usePreparedPlan: true,
      planId,
      preparedPlanConflictResolution: plan.onConflict,
    };
  },

  expectedOutputs: (plan) => ({ count: (plan as PicturesWatchPlan).outputFormats.length, formats: null }),

  defaultPlan: () => ({
    outputFormats: ["webp"],
    onConflict: "overwrite",
    onSelfConvert: "skip",
    resize: { mode: "none", filter: "lanczos", noUpscale: true },
    quality: { preset: "high", qualityValue: 85, lossless: false },
    metadata: { mode: "keep-all", preserveOrientationAfterRotate: false, stripGps: false, stripDeviceIdentity: false },
    watermark: { enabled: false, position: "br", marginPx: 20, opacity: 0.6, scalePercent: 20 },
    color: { iccOut: "keep", warnOnGamutLoss: true },
    autoRotate: true,
    rename: { template: "{filename}.{ext}", lowercaseExt: true, enforceOutputDir: true },
  }),

  normalizePlan: normalizeFormatListPlan,
  hasOutputs: formatListPlanHasOutputs,
  conflictPolicies: formatListConflictPolicies,
  withConflictPolicy: withFormatListConflictPolicy,
  engine: () => mediaWatchEngine(() => picturesEngine, "convert_images", picturesWatchRequests),
};
