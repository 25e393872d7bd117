// The audio convert flow's job: the shared convert entry and actions, with "Retry failed" through the
// job manifest the audio engine keeps for each run.
import { toUserErrorMessage } from "../../../services/errors";
import { translateEn, type Translator } from "../../../services/i18n";
import type { FlowStore } from "../../../flows/flow-store";
import { rec, text } from "../../../flows/job-entries";
import { actionText, convertJobKind, type AudioJobClient } from "../../../flows/job-kind";
import { audioJobEngine } from "../engine";
import { loadRecord } from "../../../kit/stored-record";
import { audioConvertSettingsSpec } from "../settings/records";
import { AUDIO_CONVERT_IDENTITY } from "./identity";
import type { AudioInputSettings } from "../convert-engine";

/** The stored batch settings a run takes: the CPU share and whether playable outputs that fail a check are kept. */
export function audioConvertSettings(): { convertWorkerCpuPercent?: number; savePlayableValidationFailures: boolean } {
  const { convertWorkerCpuPercent, savePlayableValidationFailures } = loadRecord(audioConvertSettingsSpec);
  return { convertWorkerCpuPercent, savePlayableValidationFailures };
}

/** The stored settings that scans and plans take: junk folders, repeated inputs and the conflict defaults. */
export function audioInputSettings(): AudioInputSettings {
  const { skipJunkDirectories, dedupeInputs, defaultConflictPolicy, defaultSelfConvertPolicy } = loadRecord(audioConvertSettingsSpec);
  return { skipJunkDirectories, dedupeInputs, defaultConflictPolicy, defaultSelfConvertPolicy };
}

const RUN_CONTROL_RESET = { isRetryingFailed: false, isCancellingConversion: false, isProgressPaused: false, pauseStartedAt: null, pausedDurationMs: 0 };

export async function retryFailedAudioRun(store: FlowStore, client: AudioJobClient, t: Translator = translateEn): Promise<void> {
  const jobId = text(rec(store.get<unknown>("runResult", null))?.jobId);
  if (!jobId) {
    store.set("runtimeError", t("audio.jobs.noJobId"));
    return;
  }
  const settings = audioConvertSettings();
  store.setMany({ isRetryingFailed: true, runtimeError: null, progressIndex: 0, isProgressPaused: false, pauseStartedAt: null, pausedDurationMs: 0, step: "progress" });
  try {
    const answer = await client.retryFailedJob({
      jobId,
      scope: "failed",
      ...(settings.convertWorkerCpuPercent !== undefined ? { convertWorkerCpuPercent: settings.convertWorkerCpuPercent } : {}),
      savePlayableValidationFailures: settings.savePlayableValidationFailures,
    });
    store.setMany({ runResult: answer, progressIndex: rec(rec(answer)?.summary)?.totalCount ?? 0, step: "results" });
  } catch (error) {
    store.setMany({ runtimeError: toUserErrorMessage(error, "jobs-retry"), step: "results" });
  } finally {
    store.setMany(RUN_CONTROL_RESET);
  }
}

export const audioConvertJob = convertJobKind({
  identity: AUDIO_CONVERT_IDENTITY,
  api: audioJobEngine,
  stopKind: "audio",
  retry: {
    offered: (entry, store, context) => entry.status === "failed" && text(rec(store.get<unknown>("runResult", null))?.jobId) !== null && audioJobEngine(context) !== null,
    async run(store, context) {
      const audio = audioJobEngine(context);
      if (!audio) return false;
      await retryFailedAudioRun(store, audio, actionText(context));
      return true;
    },
  },
});
