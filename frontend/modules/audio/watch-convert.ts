// What the audio engine is sent for a watch's files: a prepared batch over the files with the watch's
// policies, then a run of the kept batch with the watch's output settings.
import { AUDIO_INPUT_GROUPS } from "../../formats/formats.generated";
import type { WatchConvertRequests } from "../registry";
import { formatListPlanHasOutputs, normalizeFormatListPlan } from "../watch-plans";

/** The fields of an audio watch's plan the requests read. */
interface AudioWatchPlan {
  outputFormats: string[];
  onConflict: string;
  onSelfConvert: string;
  dedupeInputs: boolean;
  oggCodec: string;
  convertWorkerCpuPercent?: number;
  savePlayableValidationFailures?: boolean;
  outputChannelMode?: string;
  outputQuality?: number;
  outputEncodingByFormat?: Record<string, unknown>;
  midiSettings?: Record<string, unknown>;
  loudnessNormalize?: string;
  loudnessTargetLufs?: number;
  trimSilence?: string;
}

const isAudioGroup = (id: string) => (AUDIO_INPUT_GROUPS as readonly string[]).includes(id);

export const audioWatchRequests: WatchConvertRequests = {
  prepare(watch, files) {
    const plan = watch.output.plan as AudioWatchPlan;
    const groups = watch.input.includeFormats.filter(isAudioGroup);
    return {
      inputFiles: files.map((c) => c.path),
      outputPath: watch.output.folder,
      inputFormats: groups.length > 0 ? groups : [...AUDIO_INPUT_GROUPS],
      ...(watch.input.otherInputExtensions ? { otherInputExtensions: watch.input.otherInputExtensions } : {}),
      outputFormats: plan.outputFormats,
      policy: {
        onConflict: plan.onConflict,
        onSelfConvert: plan.onSelfConvert,
        oggCodec: plan.oggCodec,
        dedupeInputs: plan.dedupeInputs,
        preserveStructure: watch.output.preserveStructure,
      },
      skipJunkDirectories: watch.input.skipJunkDirectories,
      omitRows: true,
    };
  },

  run(watch, planId, attemptId) {
    const plan = watch.output.plan as AudioWatchPlan;
    const context: Record<string, unknown> = {
      outputChannelMode: plan.outputChannelMode,
      outputQuality: plan.outputQuality,
      outputEncodingByFormat: plan.outputEncodingByFormat,
    };
    if (plan.midiSettings) context.midiSettings = plan.midiSettings;
    if (plan.loudnessNormalize && plan.loudnessNormalize !== "off") {
      context.loudnessNormalize = plan.loudnessNormalize;
      if (plan.loudnessTargetLufs !== undefined) context.loudnessTargetLufs = plan.loudnessTargetLufs;
    }
    if (plan.trimSilence && plan.trimSilence !== "off") context.trimSilence = plan.trimSilence;
    return {
      conversionItems: [],
      outputFilePath: watch.output.folder,
      ...(typeof plan.convertWorkerCpuPercent === "number" && Number.isFinite(plan.convertWorkerCpuPercent) ? { convertWorkerCpuPercent: plan.convertWorkerCpuPercent } : {}),
      ...(typeof plan.savePlayableValidationFailures === "boolean" ? { savePlayableValidationFailures: plan.savePlayableValidationFailures } : {}),
      attemptId,
      usePreparedBatch: true,
      planId,
      preparedBatchConflictResolution: `${plan.onConflict}-pending`,
      preparedBatchRunContext: context,
    };
  },

  // Audio results name each row's output format: a source is converted when every format of the plan succeeded.
  expectedOutputs: (plan) => ({ count: (plan as AudioWatchPlan).outputFormats.length, formats: (plan as AudioWatchPlan).outputFormats }),

  defaultPlan: () => ({
    outputFormats: ["mp3"],
    onConflict: "overwrite",
    onSelfConvert: "skip",
    dedupeInputs: true,
    oggCodec: "opus",
    convertWorkerCpuPercent: 100,
    savePlayableValidationFailures: true,
    outputChannelMode: "source",
    outputQuality: 6,
    loudnessNormalize: "off",
    loudnessTargetLufs: -14,
    trimSilence: "off",
  }),

  normalizePlan: normalizeFormatListPlan,
  hasOutputs: formatListPlanHasOutputs,
};
