// Valid settings for each preset operation, for tests and the fixture page.
import type { OperationPreset, PresetOperation, PresetSettings } from "./presets";

const audioConvert = {
  outputFormats: ["mp3", "flac"],
  outputQuality: 7,
  outputEncodingByFormat: { mp3: { rateControl: "vbr", useDirectValue: true, qualityLevel: 7, directValue: 2 } },
  outputChannelMode: "source",
  loudnessNormalize: "off",
  loudnessTargetLufs: -14,
  trimSilence: "off",
  preserveStructure: true,
  midiGain: 1,
  selectedSoundfontId: null,
  workflow: { mode: "simple", dryRun: false, searchFormats: ["wav", "mp3"], otherInputExtensions: [] },
};
const tag = (extra: Record<string, unknown>) => ({ enabled: false, fields: ["title"], ...extra });
const renameRule = { template: "{name}", lowercaseExt: true, enforceOutputDir: false };
const encoding = { preset: "high", qualityValue: 85 };
const pictures = {
  outputFormats: ["webp"],
  advanced: {
    resize: { mode: "fit", width: 1920, filter: "lanczos", noUpscale: true },
    quality: encoding,
    qualityByFormat: { webp: { ...encoding, advanced: { webp: { effort: 4, hint: "photo" } } } },
    metadata: { mode: "safe", preserveOrientationAfterRotate: true, stripGps: true, stripDeviceIdentity: false },
    watermark: { enabled: false, position: "br", opacity: 0.5 },
    color: { iccOut: "keep", warnOnGamutLoss: false },
    autoRotate: true,
    rename: renameRule,
    conflict: "ask",
    preserveStructure: false,
  },
};
export const videoTarget = () => ({
  id: "t1",
  label: "Web",
  outputContainer: "mp4",
  videoCodec: { codec: "h264", rateControl: "crf", qualityValue: 23, hwAccel: "auto" },
  resize: { mode: "none", filter: "bicubic", noUpscale: true, aspect: "auto", padColor: "#000000" },
  trim: { mode: "none", frameAccurate: false },
  audio: { tracks: [{ sourceIndex: 0, outputOrder: 0, kind: "passthrough" }], globalNormalize: false },
  subtitles: { tracks: [{ sourceIndex: 2, outputOrder: 0, kind: "burn-in", burnInStyle: {} }] },
  metadata: { mode: "keep-all", keepChapters: true, keepAttachments: false, preserveHdr: true, stripDeviceIdentity: false },
  rename: renameRule,
  conflict: "rename",
  webOptimize: true,
});
const video = () => ({ outputTargets: [videoTarget()], preserveStructure: true });

export const validSettings: Record<PresetOperation, PresetSettings> = {
  "audio.convert": audioConvert,
  "audio.compress": audioConvert,
  "audio.rip": {
    outputFormats: ["flac"],
    playlistFormats: ["m3u8"],
    folderTemplate: "{artist}/{album}",
    fileTemplate: "{track} {title}",
    embedArt: true,
    secureRipMode: false,
    dvdFolderTemplate: "{title}",
  },
  "audio.metadata": {
    opsConfig: {
      setOrClear: tag({ mode: "set", value: "x" }),
      append: tag({ value: "", separator: "; " }),
      findReplace: tag({ pattern: "a", replacement: "b", regex: false, caseInsensitive: true }),
      capitalization: tag({ mode: "title" }),
      cleanup: tag({ mode: "trim" }),
      numbering: { enabled: false, field: "track", start: 1, padTo: 2, groupBy: "album" },
      template: tag({ template: "{artist} - {title}" }),
    },
    writeMode: "inPlace",
    outputFormat: "mp3",
    oggCodec: null,
    createBackup: true,
    dryRun: false,
  },
  "audio.migrate": { outputFormat: "flac" },
  "pictures.convert": pictures,
  "pictures.compress": pictures,
  "pictures.optimize-web": pictures,
  "pictures.icons": {
    targets: [],
    tauriOpts: { includeBundlePngs: true, includeIco: true, includeIcns: false, includeMsixTiles: false },
    androidOpts: { includeLauncher: true, includeForeground: true, includeRound: false, includeAdaptiveXml: true },
    iosOpts: { includeAppStore: true, includeMacCatalyst: false, includeFlatTauriLayout: false },
    webFaviconOpts: { includePngs: true, includeIco: true, includeAppleTouch: true },
    webPwaOpts: { emitManifestSnippet: false },
    allowUpscale: false,
    padColor: "#ffffff",
  },
  "video.convert": video(),
  "video.compress": video(),
  "video.thumbnails": { mode: "single", width: 320, count: 1, singleAtSeconds: 5 },
  "video.clip": { start: 1, end: 4, width: 480, fps: 12, format: "gif" },
  "video.streams": { streamIndex: 1 },
  "cleanup.discover": {
    recursive: true,
    maxFiles: 5000,
    categories: { dedupe: true, metadata: true, loudness: false, trimSilence: false, rename: true, junk: true },
    fileFilters: { includeAllFiles: false, extensions: [".mp3"] },
  },
  "cleanup.rename": { template: { filenameTemplate: "{artist} - {title}" } },
  "cleanup.loudness": { target: "streaming", targetLufs: -14, reencode: false },
  "cleanup.metadata": { confidenceFloor: 0.8 },
  "cleanup.pictures": { layout: "primary_category" },
};

export function presetOf(operation: PresetOperation, over: Partial<OperationPreset> = {}): OperationPreset {
  return {
    id: `p-${operation.replace(".", "-")}`,
    name: `Preset for ${operation}`,
    description: "",
    revision: 1,
    operation,
    settings: structuredClone(validSettings[operation]),
    ...over,
  };
}
