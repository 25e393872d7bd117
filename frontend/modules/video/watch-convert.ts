// What the video engine is sent for a watch's files: a plan over the files (each one's container by its
// extension) and the watch's targets, then a run of the kept plan.
import { pathExtension } from "../../services/paths";
import type { WatchConversion, WatchConvertRequests } from "../registry";

/** The fields of a video watch's plan the requests read. */
interface VideoWatchPlan {
  targets: { conflict?: string }[];
  onSelfConvert: string;
}

const sourceRoots = (watch: WatchConversion) => (watch.output.preserveStructure ? watch.input.folders.filter((f) => f.trim()) : []);

export const videoWatchRequests: WatchConvertRequests = {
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
      sourceRoots: sourceRoots(watch),
      omitRows: true,
    };
  },

  run(watch, planId) {
    const plan = watch.output.plan as VideoWatchPlan;
    // The first target's conflict policy settles the plan's waiting conflicts ("ask" renames).
    const first = plan.targets[0]?.conflict ?? "overwrite";
    return {
      plan: { inputs: [], outputDir: watch.output.folder, targets: plan.targets, preserveStructure: watch.output.preserveStructure, sourceRoots: sourceRoots(watch) },
      usePreparedPlan: true,
      planId,
      preparedPlanConflictResolution: first === "ask" ? "rename" : first,
    };
  },

  expectedOutputs: (plan) => ({ count: (plan as VideoWatchPlan).targets.length, formats: null }),
};
