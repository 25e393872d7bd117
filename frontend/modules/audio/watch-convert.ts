// What the audio engine is sent for a watch's files: a prepared batch over the files with the watch's
// policies, then a run of the kept batch with the watch's output settings; and the engine as watch runs
// drive it (its commands without the page's engine-lock rules: the Watchdog holds the lock).
import { AUDIO_INPUT_GROUP_EXTENSIONS, AUDIO_INPUT_GROUP_LABELS, AUDIO_INPUT_GROUPS, type AudioInputGroup } from "../../formats/formats.generated";
import type { EngineClient } from "../../sidecar/client";
import { commandMethods } from "../../sidecar/commands";
import type { WatchConvertRequests, WatchEngine } from "../module-manifest";
import { normalizeFolderKey, normalizePathKey } from "../../services/paths";
import { AUDIO_COMMANDS } from "./commands.generated";
import { audioEngine, type AudioSends } from "./audio-engine";
import { answerText, formatListConflictPolicies, watchedFolderBranches, formatListPlanHasOutputs, normalizeFormatListPlan, withFormatListConflictPolicy, watchBatchPlan, watchResultRows } from "../watch-plans";

/** The fields of an audio watch's plan the requests read. */
interface AudioWatchPlan {
  outputFormats: string[];
  onConflict: "overwrite" | "rename" | "skip";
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

/**
 * A watch's files by the watched folder each is found in (the deepest that holds it), so that each keeps
 * its place below the output folder whatever else arrived with it; files in none of them stay loose.
 */
export function filesByWatchedFolder(folders: readonly string[], paths: readonly string[]): { loose: string[]; byFolder: { folder: string; files: string[] }[] } {
  const roots = folders.filter((f) => f.trim()).map((folder) => ({ folder, key: `${normalizeFolderKey(folder).replace(/\/+$/, "")}/` }));
  roots.sort((a, b) => b.key.length - a.key.length);
  const loose: string[] = [];
  const byFolder = new Map<string, string[]>();
  for (const path of paths) {
    const key = normalizePathKey(path);
    const root = roots.find((r) => key.startsWith(r.key) && key.length > r.key.length);
    if (!root) loose.push(path);
    else byFolder.set(root.folder, [...(byFolder.get(root.folder) ?? []), path]);
  }
  return { loose, byFolder: [...byFolder].map(([folder, files]) => ({ folder, files })) };
}

// A kept batch's waiting conflicts are settled by the watch's conflict policy.
const PENDING_RESOLUTION = { overwrite: "overwrite-pending", rename: "rename-pending", skip: "skip-pending" } as const;

// A watch takes in audio by input group; the group "other" without a list of its own brings the additional extensions.
const MAJOR_GROUPS = AUDIO_INPUT_GROUPS.filter((g) => g !== "other");

export const audioWatchRequests = {
  inputs: {
    defaults: MAJOR_GROUPS,
    all: MAJOR_GROUPS,
    extensions(formats, otherExtensions) {
      const out = new Set<string>();
      for (const id of formats) {
        if (id === "other") {
          for (const ext of otherExtensions ?? AUDIO_INPUT_GROUP_EXTENSIONS.other) {
            const lower = ext.trim().toLowerCase();
            if (lower) out.add(lower.startsWith(".") ? lower : `.${lower}`);
          }
        } else if (Object.hasOwn(AUDIO_INPUT_GROUP_EXTENSIONS, id)) {
          for (const ext of AUDIO_INPUT_GROUP_EXTENSIONS[id as AudioInputGroup]) out.add(ext);
        }
      }
      return out;
    },
    label: (format, t) => (format === "other" ? t("audio.inputGroup.other") : (AUDIO_INPUT_GROUP_LABELS[format as AudioInputGroup] ?? format)),
  },
  prepare(watch, files) {
    const plan = watch.output.plan as AudioWatchPlan;
    const inputGroups = watch.input.includeFormats.filter(isAudioGroup);
    const { loose, byFolder } = filesByWatchedFolder(watch.input.folders, files.map((c) => c.path));
    // A watch of several folders keeps each folder's structure in a branch of its own.
    const branches = watch.output.preserveStructure ? watchedFolderBranches(watch.input.folders) : null;
    const groups = branches ? byFolder.map((g) => ({ ...g, branch: branches.get(g.folder)! })) : byFolder;
    return {
      inputFiles: loose,
      ...(groups.length > 0 ? { inputFolderFiles: groups } : {}),
      outputPath: watch.output.folder,
      inputFormats: inputGroups.length > 0 ? inputGroups : [...AUDIO_INPUT_GROUPS],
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
      preparedBatchConflictResolution: PENDING_RESOLUTION[plan.onConflict],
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
  conflictPolicies: formatListConflictPolicies,
  withConflictPolicy: withFormatListConflictPolicy,
  engine: () => audioWatchEngine(audioWatchApi(audioEngine.client)),
} satisfies WatchConvertRequests;

/** The audio engine's operations a watch run uses. */
export interface AudioWatchApi extends AudioSends<"prepareBatch" | "runConversion" | "getConversionResultWindow" | "cancelConversion"> {
  onProgress(listener: (payload: { attemptId?: unknown; completed?: unknown; total?: unknown }) => void): () => void;
}

/** The engine's commands a watch run sends, straight to its client (no engine-lock rule: the Watchdog holds the lock). */
export const audioWatchApi = (client: () => EngineClient): AudioWatchApi => {
  const commands = commandMethods(AUDIO_COMMANDS, (name, payload) => client().send(name, payload));
  return {
    prepareBatch: commands.prepareBatch,
    runConversion: commands.runConversion,
    getConversionResultWindow: commands.getConversionResultWindow,
    cancelConversion: commands.cancelConversion,
    onProgress: (listener) => client().on("conversion-progress", (payload) => listener((payload ?? {}) as { attemptId?: unknown })),
  };
};

export const RESULT_WINDOW_LIMIT = 500;

/** Every result row of an audio run: the answer's own, then windows of 500 while it says there are more. */
export async function readAllAudioRows(api: Pick<AudioWatchApi, "getConversionResultWindow">, answer: Record<string, unknown>): Promise<unknown[]> {
  const rows: unknown[] = Array.isArray(answer.rows) ? [...answer.rows] : [];
  let hasMore = answer.hasMore === true;
  const resultId = typeof answer.resultId === "string" ? answer.resultId : "";
  while (hasMore) {
    if (!resultId) throw new Error("Complete conversion results are unavailable.");
    const offset = rows.length;
    const window = (await api.getConversionResultWindow({ resultId, offset, limit: RESULT_WINDOW_LIMIT })) as Record<string, unknown>;
    const more = Array.isArray(window?.rows) ? window.rows : [];
    const otherResult = window?.resultId !== undefined && window.resultId !== resultId;
    const otherOffset = window?.offset !== undefined && window.offset !== offset;
    if (otherResult || otherOffset || more.length === 0) throw new Error("Conversion result paging did not advance.");
    rows.push(...more);
    hasMore = window.hasMore === true;
  }
  return rows;
}

/**
 * The audio engine as watch runs drive it: "prepare_batch", then "run_conversion" of the kept batch,
 * which may leave rows out. Rows name their source `inputFile`; a result row names its output format,
 * and a large result comes in windows. Progress events name their attempt.
 */
export function audioWatchEngine(api: AudioWatchApi): WatchEngine {
  return {
    async plan(watch, files, { withRows }) {
      const answer = (await api.prepareBatch({ ...audioWatchRequests.prepare(watch, files), ...(withRows ? { omitRows: false } : {}) })) as Record<string, unknown> | null;
      // Same-name siblings the engine leaves out of the batch (lossless wins).
      const dropped = (Array.isArray(answer?.droppedInputs) ? answer.droppedInputs : []).flatMap((group) => {
        const list = (group as { dropped?: unknown } | null)?.dropped;
        return Array.isArray(list) ? list.filter((d): d is string => typeof d === "string") : [];
      });
      return watchBatchPlan(
        answer,
        (row) => ({ id: answerText(row.id), source: answerText(row.inputFile), output: answerText(row.outputFile), decision: answerText(row.decision) }),
        dropped,
      );
    },
    async run(watch, planId, attemptId, skipRows) {
      const overrides = skipRows.map((id) => ({ id, decision: "skip" }));
      const answer = ((await api.runConversion({ ...audioWatchRequests.run(watch, planId, attemptId), ...(overrides.length > 0 ? { rowOverrides: overrides } : {}) })) ?? {}) as Record<string, unknown>;
      return {
        cancelled: answer.cancelled === true,
        rows: async () =>
          watchResultRows(await readAllAudioRows(api, answer), (row) => ({
            source: answerText(row.inputFile),
            status: row.status,
            ...(typeof row.detail === "string" ? { detail: row.detail } : {}),
            outputs: typeof row.outputFormat === "string" ? [row.outputFormat] : [],
            written: typeof row.outputFile === "string" && row.outputFile ? [row.outputFile] : [],
          })),
      };
    },
    cancel: (reason) => api.cancelConversion({ reason }),
    onProgress: (attemptId, listener) =>
      api.onProgress((payload) => {
        if (payload?.attemptId !== undefined && payload.attemptId !== attemptId) return;
        listener(payload ?? {});
      }),
    skipsRows: true,
  };
}
