// Watches of the Watchdog as its saved file holds them, for tests that start a shell with watches in place.

/** An enabled watch converting WAV and FLAC dropped into `folder` to MP3 in `out` (one encoder at a time). */
export function audioWatch(id, name, folder, out, patch = {}) {
  const time = new Date().toISOString();
  return {
    id,
    name,
    enabled: true,
    module: 'audio',
    settingsSchemaVersion: 1,
    createdAt: time,
    updatedAt: time,
    existingFilesPolicy: 'new-only',
    input: { folders: [folder], recursive: true, includeFormats: ['wav', 'flac'], skipJunkDirectories: true },
    output: {
      folder: out,
      preserveStructure: true,
      plan: {
        outputFormats: ['mp3'],
        onConflict: 'skip',
        onSelfConvert: 'skip',
        dedupeInputs: true,
        oggCodec: 'opus',
        // One encoder at a time: the batch lasts long enough to be interrupted.
        convertWorkerCpuPercent: 10,
        savePlayableValidationFailures: true,
        outputChannelMode: 'source',
        outputQuality: 6,
        loudnessNormalize: 'off',
        loudnessTargetLufs: -14,
        trimSilence: 'off',
      },
    },
    onSuccess: { sourceAction: 'leave' },
    triggers: { onNewFiles: true, intervalMs: null, allowApiTrigger: true },
    folderWatch: { debounceMs: 1500, settleMs: 3000 },
    failure: { maxRetries: 2, poisonAfter: 3 },
    maxFilesPerRun: 2000,
    ...patch,
  };
}
