// Watches of the Watchdog as its saved file holds them, for tests that start a shell with watches in place.

/** An enabled watch of the module taking `includeFormats` dropped into `folder`, converting them into `out` with its plan. */
function watchOf(module, id, name, folder, out, includeFormats, plan, patch) {
  const time = new Date().toISOString();
  return {
    id,
    name,
    enabled: true,
    module,
    settingsSchemaVersion: 1,
    createdAt: time,
    updatedAt: time,
    existingFilesPolicy: 'new-only',
    input: { folders: [folder], recursive: true, includeFormats, skipJunkDirectories: true },
    output: { folder: out, preserveStructure: true, plan },
    onSuccess: { sourceAction: 'leave' },
    triggers: { onNewFiles: true, intervalMs: null, allowApiTrigger: true },
    folderWatch: { debounceMs: 1500, settleMs: 3000 },
    failure: { maxRetries: 2, poisonAfter: 3 },
    maxFilesPerRun: 2000,
    ...patch,
  };
}

/** An enabled watch converting WAV and FLAC dropped into `folder` to MP3 in `out` (one encoder at a time). */
export function audioWatch(id, name, folder, out, patch = {}) {
  return watchOf('audio', id, name, folder, out, ['wav', 'flac'], {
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
  }, patch);
}

/** An enabled watch converting PNG pictures dropped into `folder` to WebP in `out`, with the picture defaults. */
export function pictureWatch(id, name, folder, out, patch = {}) {
  return watchOf('pictures', id, name, folder, out, ['png'], {
    outputFormats: ['webp'],
    onConflict: 'skip',
    onSelfConvert: 'skip',
    resize: { mode: 'none', filter: 'lanczos', noUpscale: true },
    quality: { preset: 'high', qualityValue: 85, lossless: false },
    metadata: { mode: 'keep-all', preserveOrientationAfterRotate: false, stripGps: false, stripDeviceIdentity: false },
    watermark: { enabled: false, position: 'br', marginPx: 20, opacity: 0.6, scalePercent: 20 },
    color: { iccOut: 'keep', warnOnGamutLoss: true },
    autoRotate: true,
    rename: { template: '{filename}.{ext}', lowercaseExt: true, enforceOutputDir: true },
  }, patch);
}

/** An enabled watch converting Matroska videos dropped into `folder` to MP4 (H.264) in `out`, with the video defaults. */
export function videoWatch(id, name, folder, out, patch = {}) {
  return watchOf('video', id, name, folder, out, ['mkv'], {
    targets: [{
      id: 'default',
      label: 'MP4 (H.264)',
      outputContainer: 'mp4',
      videoCodec: { codec: 'h264', rateControl: 'crf', qualityValue: 75, preset: 'medium', keyframeIntervalSeconds: 2, twoPass: false, hwAccel: 'auto' },
      resize: { mode: 'none', filter: 'lanczos', noUpscale: true, aspect: 'auto', padColor: '#000000' },
      trim: { mode: 'none', frameAccurate: true },
      audio: { tracks: [], globalNormalize: false },
      subtitles: { tracks: [] },
      metadata: { mode: 'keep-all', keepChapters: true, keepAttachments: true, preserveHdr: true, stripDeviceIdentity: false },
      rename: { template: '{filename}.{ext}', lowercaseExt: true, enforceOutputDir: true },
      conflict: 'skip',
      webOptimize: true,
    }],
    onSelfConvert: 'skip',
    hwAccel: 'auto',
  }, patch);
}
