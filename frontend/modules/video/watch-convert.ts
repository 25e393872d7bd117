// What the video engine is sent for a watch's files: a plan over the files (each one's container by its
// extension) and the watch's targets, then a run of the kept plan; the engine as watch runs drive it is
// the picture and video one of media-engine.ts.
import { MODULE_FORMAT_INPUTS } from "../../formats/formats.generated";
import { pathExtension } from "../../services/paths";
import { mediaWatchEngine } from "../media-engine";
import type { WatchConvertRequests } from "../module-manifest";
import { videoEngine } from "./video-engine";
import { formatTableExtensions, watchConflictPolicy, watchSelfConvertPolicy, watchSourceRoots } from "../watch-plans";

const isRecord = (value: unknown): value is Record<string, unknown> => typeof value === "object" && value !== null && !Array.isArray(value);

// A watch's target defaults, kept here as plain data so that a watch does not load the video screens.
const TARGET_DEFAULT_PARTS = {
  videoCodec: { codec: "h264", rateControl: "crf", qualityValue: 75, preset: "medium", keyframeIntervalSeconds: 2, twoPass: false, hwAccel: "auto" },
  resize: { mode: "none", filter: "lanczos", noUpscale: true, aspect: "auto", padColor: "#000000" },
  trim: { mode: "none", frameAccurate: true },
  audio: { tracks: [], globalNormalize: false },
  subtitles: { tracks: [] },
  metadata: { mode: "keep-all", keepChapters: true, keepAttachments: true, preserveHdr: true, stripDeviceIdentity: false },
  rename: { template: "{filename}.{ext}", lowercaseExt: true, enforceOutputDir: true },
};

/** The fields of a video watch's plan the requests read. */
interface VideoWatchPlan {
  targets: { conflict?: string }[];
  onSelfConvert: string;
}


export const videoWatchRequests: WatchConvertRequests = {
  inputs: {
    defaults: ["mp4", "mkv", "mov", "webm"],
    all: Object.keys(MODULE_FORMAT_INPUTS.video),
    // Files of .ts and .mts are taken by their first bytes as well (the Watchdog's folder scan), so
    // program text of the same names stays out.
    extensions: (formats) => formatTableExtensions(MODULE_FORMAT_INPUTS.video, formats),
  },
  prepare(watch, files) {
    const plan = watch.output.plan as VideoWatchPlan;
    return {
      inputs: files.map((c) => ({
        path: c.path,
        container: pathExtension(c.path).slice(1) || "mp4",
        bytes: c.size,
        durationSeconds: 0,
        videoStreams: [],
        audioStreams: [],
        subtitleStreams: [],
        chapters: [],
        attachments: [],
      })),
      outputDir: watch.output.folder,
      targets: plan.targets,
      selfConvert: plan.onSelfConvert,
      preserveStructure: watch.output.preserveStructure,
      ...watchSourceRoots(watch),
      omitRows: true,
    };
  },

  run(watch, planId) {
    const plan = watch.output.plan as VideoWatchPlan;
    // The first target's conflict policy settles the plan's waiting conflicts ("ask" renames).
    const first = plan.targets[0]?.conflict ?? "overwrite";
    return {
      plan: { inputs: [], outputDir: watch.output.folder, targets: plan.targets, preserveStructure: watch.output.preserveStructure, ...watchSourceRoots(watch) },
      usePreparedPlan: true,
      planId,
      preparedPlanConflictResolution: first === "ask" ? "rename" : first,
    };
  },

  expectedOutputs: (plan) => ({ count: (plan as VideoWatchPlan).targets.length, formats: null }),

  defaultPlan: () => ({
    targets: [{ id: "default", label: "MP4 (H.264)", outputContainer: "mp4", ...structuredClone(TARGET_DEFAULT_PARTS), conflict: "overwrite", webOptimize: true }],
    onSelfConvert: "skip",
    hwAccel: "auto",
  }),

  normalizePlan: (plan) => ({
    ...plan,
    onSelfConvert: watchSelfConvertPolicy(plan.onSelfConvert),
    targets: (Array.isArray(plan.targets) ? plan.targets : []).filter(isRecord).map((t) => ({ ...t, conflict: watchConflictPolicy(t.conflict) })),
  }),

  hasOutputs: (plan) => Array.isArray((plan as Partial<VideoWatchPlan>).targets) && (plan as VideoWatchPlan).targets.length > 0,
  // Each target has its own policy.
  conflictPolicies: (plan) => {
    const targets = (plan as Partial<VideoWatchPlan> | null)?.targets;
    return Array.isArray(targets) ? targets.map((t) => t?.conflict ?? "overwrite") : ["overwrite"];
  },
  withConflictPolicy: (plan, conflict) => ({ ...plan, targets: (Array.isArray(plan.targets) ? plan.targets : []).map((target) => ({ ...target, conflict })) }),
  engine: () => mediaWatchEngine(() => videoEngine, "convert_videos", videoWatchRequests),
};
