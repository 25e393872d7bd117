// The audio convert flow's job: the shared convert entry and actions, with "Retry failed" through the
// convert adapter, which converts again the failed files of the job the audio engine keeps for each run.
import { toUserErrorMessage } from "../../../services/errors";
import { translateEn, type Translator } from "../../../services/i18n";
import type { FlowStore } from "../../../flows/flow-store";
import { rec, text } from "../../../flows/job-entries";
import { actionText, convertJobKind } from "../../../flows/job-kind";
import { CLEARED_RUN_STATE } from "../../../flows/run-state";
import { convertState } from "../../../flows/convert-state";
import { attemptEnd, newAttemptId } from "../../../wizard/convert-flow/convert-adapter";
import type { ConvertEngine } from "../../../wizard/convert-flow/convert-engine-contract";
import { audioJobEngine } from "../audio-engine";
import { loadRecord } from "../../../kit/stored-record";
import { audioConvertSettingsSpec } from "../settings/stored-records";
import { AUDIO_CONVERT_IDENTITY } from "./convert-identity";
import { audioConvertEngine, type AudioConvertClient, type AudioInputSettings } from "../convert-engine";

/** The stored batch settings a run takes: the CPU share and whether playable outputs that fail a check are kept. */
export function audioConvertSettings(): { convertWorkerCpuPercent?: number; savePlayableValidationFailures: boolean } {
  const { convertWorkerCpuPercent, savePlayableValidationFailures } = loadRecord(audioConvertSettingsSpec);
  return { convertWorkerCpuPercent, savePlayableValidationFailures };
}

/** The files a run converts at the same time: the stored CPU share of the cores, as the engine sizes its slots. */
export function audioWorkerCount(cores: number): number {
  const share = Math.min(100, Math.max(1, audioConvertSettings().convertWorkerCpuPercent ?? 100));
  return Math.max(1, Math.round((cores * share) / 100));
}

/** The stored settings that scans and plans take: junk folders, repeated inputs and the conflict defaults. */
export function audioInputSettings(): AudioInputSettings {
  const { skipJunkDirectories, dedupeInputs, defaultConflictPolicy, defaultSelfConvertPolicy } = loadRecord(audioConvertSettingsSpec);
  return { skipJunkDirectories, dedupeInputs, defaultConflictPolicy, defaultSelfConvertPolicy };
}

const RUN_CONTROL_RESET = { isRetryingFailed: false, isCancellingConversion: false, isProgressPaused: false, pauseStartedAt: null, pausedDurationMs: 0 };

/** The audio engine under the convert adapter, for a retry from the jobs page (which takes the stored batch settings). */
export const audioRetryEngine = (client: AudioConvertClient): ConvertEngine =>
  audioConvertEngine(client, { runContext: () => ({}), runSettings: audioConvertSettings, inputSettings: audioInputSettings, listFolder: async () => [] });

/** Converts the failed files of the flow's last run again, as a new attempt of the job the engine kept. */
export async function retryFailedAudioRun(store: FlowStore, engine: ConvertEngine, t: Translator = translateEn): Promise<void> {
  const state = convertState(store);
  const earlier = state.get("runResult");
  const jobId = text(rec(earlier)?.jobId);
  if (!jobId || !engine.retry) {
    state.set("runtimeError", t("audio.jobs.noJobId"));
    return;
  }
  const retry = engine.retry;
  const attemptId = newAttemptId();
  // A new run: nothing of the earlier one is read as its own (its result stays until the retry's replaces it).
  state.setMany({ ...CLEARED_RUN_STATE, runResult: earlier, isRetryingFailed: true, runStartedAt: Date.now(), step: "progress", runAttemptId: attemptId });
  try {
    const result = await attemptEnd(engine, attemptId, () => retry({ jobId, attemptId, scope: "failed" }));
    state.setMany({ runResult: result, progressIndex: result.summary?.totalCount ?? 0, step: "results" });
  } catch (error) {
    state.setMany({ runtimeError: toUserErrorMessage(error, "jobs-retry"), step: "results" });
  } finally {
    state.setMany(RUN_CONTROL_RESET);
  }
}

export const audioConvertJob = convertJobKind({
  identity: AUDIO_CONVERT_IDENTITY,
  api: audioJobEngine,
  stopKind: "summary",
  retry: {
    offered: (entry, store, context) => entry.status === "failed" && text(rec(convertState(store).get("runResult"))?.jobId) !== null && audioJobEngine(context) !== null,
    async run(store, context) {
      const audio = audioJobEngine(context);
      if (!audio) return false;
      await retryFailedAudioRun(store, audioRetryEngine(audio), actionText(context));
      return true;
    },
  },
});
