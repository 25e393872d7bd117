// The shapes that preset settings must keep, per tool, and the checker that walks them. The checker is
// hand-written because the order of its checks (and so the first message a user sees) is fixed.
import { AUDIO_INPUT_GROUPS, AUDIO_OUTPUT_FORMATS, PICTURE_FORMATS, VIDEO_CODECS, VIDEO_CONTAINERS } from "../formats/formats.generated";

export type SchemaNode =
  | { kind: "text" }
  | { kind: "flag" }
  | { kind: "number"; min: number; max: number }
  | { kind: "integer"; min: number; max: number }
  | { kind: "oneOf"; values: readonly (string | null)[] }
  | { kind: "list"; of: SchemaNode; min: number }
  | { kind: "record"; fields: readonly RecordField[] }
  | { kind: "map"; of: SchemaNode }
  | { kind: "or"; alternatives: readonly [SchemaNode, SchemaNode] };

export interface RecordField {
  name: string;
  node: SchemaNode;
  optional: boolean;
}

const LIMIT = 1_000_000;
const MAX_TEXT = 4096;
const MAX_LIST = 256;

const text: SchemaNode = { kind: "text" };
const flag: SchemaNode = { kind: "flag" };
const num = (min = -LIMIT, max = LIMIT): SchemaNode => ({ kind: "number", min, max });
const int = (min = 0, max = LIMIT): SchemaNode => ({ kind: "integer", min, max });
const oneOf = (...values: (string | null)[]): SchemaNode => ({ kind: "oneOf", values });
const list = (of: SchemaNode, min = 0): SchemaNode => ({ kind: "list", of, min });
const map = (of: SchemaNode): SchemaNode => ({ kind: "map", of });
const or = (a: SchemaNode, b: SchemaNode): SchemaNode => ({ kind: "or", alternatives: [a, b] });
/** A record; a field name ending in "?" is optional. */
function record(fields: Record<string, SchemaNode>): SchemaNode {
  return {
    kind: "record",
    fields: Object.entries(fields).map(([key, node]) =>
      key.endsWith("?") ? { name: key.slice(0, -1), node, optional: true } : { name: key, node, optional: false },
    ),
  };
}

const audioFormat = oneOf(...AUDIO_OUTPUT_FORMATS);
const pictureFormat = oneOf(...PICTURE_FORMATS);
const conflict = oneOf("overwrite", "rename", "skip", "ask");
const videoContainer = oneOf(...VIDEO_CONTAINERS);
const videoCodecId = oneOf(...VIDEO_CODECS);
const hwAccel = oneOf("auto", "off", "nvidia", "intel-qsv", "intel-vaapi", "amd-amf", "amd-vaapi", "apple-videotoolbox");
const metadataMode = oneOf("keep-all", "strip-all", "safe");
const loudnessTarget = oneOf("streaming", "album", "voice");

const renameRule = record({ template: text, lowercaseExt: flag, enforceOutputDir: flag });
const resizeFields = {
  "width?": int(1, 32768),
  "height?": int(1, 32768),
  "percent?": num(0.01, 10000),
  filter: oneOf("lanczos", "bicubic", "bilinear", "neighbor"),
  noUpscale: flag,
};
const resizeRule = record({ mode: oneOf("none", "fit", "fill", "stretch", "exact", "percent"), ...resizeFields });
const encoderTuning = map(map(or(text, num())));
const pictureEncoding = record({
  preset: oneOf("low", "medium", "high", "lossless", "custom"),
  qualityValue: num(0, 100000),
  "lossless?": flag,
  "advanced?": encoderTuning,
});
const watermark = record({
  enabled: flag,
  position: oneOf("tl", "t", "tr", "l", "c", "r", "bl", "b", "br", "custom"),
  opacity: num(0, 1),
  "marginPx?": num(0, LIMIT),
  "customX?": num(),
  "customY?": num(),
  "scalePercent?": num(0.01, 10000),
  "source?": record({
    kind: oneOf("image", "text"),
    "path?": text,
    "text?": text,
    "fontPath?": text,
    "fontSize?": num(0.01, 10000),
    "color?": text,
  }),
});
const audioEncodingSettings = record({ rateControl: oneOf("vbr", "cbr"), useDirectValue: flag, qualityLevel: num(1, 10), directValue: num() });

const audioConvert = record({
  outputFormats: list(audioFormat, 1),
  outputQuality: int(1, 10),
  outputEncodingByFormat: map(audioEncodingSettings),
  outputChannelMode: oneOf("source", "stereo", "mono"),
  loudnessNormalize: oneOf("off", "streaming", "album", "voice"),
  loudnessTargetLufs: num(-70, 0),
  trimSilence: oneOf("off", "edges"),
  preserveStructure: flag,
  midiGain: num(0, 10),
  selectedSoundfontId: or(text, oneOf(null)),
  "workflow?": record({
    mode: oneOf("simple", "advanced"),
    dryRun: flag,
    searchFormats: list(oneOf(...AUDIO_INPUT_GROUPS)),
    otherInputExtensions: list(text),
    "dedupeInputs?": flag,
    "defaultConflictPolicy?": oneOf("prompt", "overwrite", "rename", "skip"),
    "defaultSelfConvertPolicy?": oneOf("prompt", "rename", "skip"),
    "convertWorkerCpuPercent?": int(10, 100),
    "savePlayableValidationFailures?": flag,
    "skipJunkDirectories?": flag,
  }),
});

const tagSwitches = { enabled: flag, fields: list(text) };
const audioMetadata = record({
  opsConfig: record({
    setOrClear: record({ ...tagSwitches, mode: oneOf("set", "clear"), value: text }),
    append: record({ ...tagSwitches, value: text, separator: text }),
    findReplace: record({ ...tagSwitches, pattern: text, replacement: text, regex: flag, caseInsensitive: flag }),
    capitalization: record({ ...tagSwitches, mode: oneOf("upper", "lower", "title", "sentence") }),
    cleanup: record({ ...tagSwitches, mode: oneOf("trim", "collapse") }),
    numbering: record({ enabled: flag, field: oneOf("track", "disc"), start: int(0, LIMIT), padTo: int(0, 20), groupBy: oneOf("album", "none") }),
    template: record({ ...tagSwitches, template: text }),
  }),
  writeMode: oneOf("inPlace", "convertPass"),
  outputFormat: audioFormat,
  oggCodec: oneOf(null, "vorbis", "opus"),
  createBackup: flag,
  dryRun: flag,
});

const pictures = record({
  outputFormats: list(pictureFormat, 1),
  advanced: record({
    resize: resizeRule,
    quality: pictureEncoding,
    qualityByFormat: map(pictureEncoding),
    metadata: record({ mode: metadataMode, preserveOrientationAfterRotate: flag, stripGps: flag, stripDeviceIdentity: flag }),
    watermark,
    color: record({ iccOut: oneOf("keep", "convert-srgb", "strip"), warnOnGamutLoss: flag }),
    autoRotate: flag,
    rename: renameRule,
    conflict,
    preserveStructure: flag,
  }),
});

const audioTrack = record({
  sourceIndex: int(0, LIMIT),
  outputOrder: int(0, LIMIT),
  kind: oneOf("passthrough", "reencode", "drop", "replace", "mix", "gain", "normalize"),
  "codec?": text,
  "bitrateKbps?": num(1, LIMIT),
  "sampleRateHz?": int(1, LIMIT),
  "channels?": int(1, 64),
  "gainDb?": num(-100, 100),
  "replaceWithPath?": text,
  "languageTag?": text,
  "title?": text,
});
const subtitleTrack = record({
  sourceIndex: int(0, LIMIT),
  outputOrder: int(0, LIMIT),
  kind: oneOf("embed", "burn-in", "extract", "replace", "drop", "convert"),
  "targetFormat?": text,
  "replaceWithPath?": text,
  "languageTag?": text,
  "title?": text,
  "burnInStyle?": record({
    "fontFamily?": text,
    "fontSizePt?": num(0.01, LIMIT),
    "fontColor?": text,
    "outlineColor?": text,
    "outlineWidthPx?": num(0, LIMIT),
    "backgroundOpacity?": num(0, 1),
  }),
});
const videoTarget = record({
  id: text,
  label: text,
  outputContainer: videoContainer,
  videoCodec: record({
    codec: videoCodecId,
    rateControl: oneOf("crf", "vbr", "cbr", "lossless"),
    qualityValue: num(0, 100000),
    hwAccel,
    "averageBitrateKbps?": num(1, LIMIT),
    "maxBitrateKbps?": num(1, LIMIT),
    "bufferSizeKbps?": num(1, LIMIT),
    "preset?": text,
    "profile?": text,
    "keyframeIntervalSeconds?": num(0, LIMIT),
    "twoPass?": flag,
    "advanced?": encoderTuning,
  }),
  resize: record({
    mode: oneOf("none", "fit", "fill", "stretch", "exact", "percent", "preset"),
    ...resizeFields,
    "preset?": oneOf("4k", "2k", "1080p", "720p", "480p", "360p"),
    aspect: oneOf("auto", "letterbox", "pillarbox", "crop", "stretch"),
    padColor: text,
  }),
  trim: record({
    mode: oneOf("none", "single", "multi-segment", "split-equal", "split-interval", "split-keyframes", "split-chapters"),
    frameAccurate: flag,
    "segments?": list(record({ startSeconds: num(0, LIMIT), endSeconds: num(0, LIMIT), "label?": text })),
    "partCount?": int(1, LIMIT),
    "intervalSeconds?": num(0.01, LIMIT),
  }),
  audio: record({ tracks: list(audioTrack), globalNormalize: flag }),
  subtitles: record({ tracks: list(subtitleTrack) }),
  metadata: record({ mode: metadataMode, keepChapters: flag, keepAttachments: flag, preserveHdr: flag, stripDeviceIdentity: flag }),
  rename: renameRule,
  conflict,
  webOptimize: flag,
});
const video = record({ outputTargets: list(videoTarget, 1), preserveStructure: flag });

/** The root record of each tool's preset settings. */
export const presetSettingsSchema = {
  "audio.convert": audioConvert,
  "audio.compress": audioConvert,
  "audio.rip": record({
    outputFormats: list(audioFormat, 1),
    playlistFormats: list(oneOf("m3u8", "pls", "cue")),
    folderTemplate: text,
    fileTemplate: text,
    embedArt: flag,
    secureRipMode: flag,
    dvdFolderTemplate: text,
  }),
  "audio.metadata": audioMetadata,
  "audio.migrate": record({ outputFormat: audioFormat }),
  "pictures.convert": pictures,
  "pictures.compress": pictures,
  "pictures.optimize-web": pictures,
  "pictures.icons": record({
    targets: list(oneOf("windows-ico", "macos-icns", "tauri-bundle", "android", "ios", "web-favicon", "web-pwa")),
    tauriOpts: record({ includeBundlePngs: flag, includeIco: flag, includeIcns: flag, includeMsixTiles: flag }),
    androidOpts: record({
      "backgroundColor?": text,
      "backgroundImagePath?": text,
      "densities?": list(oneOf("mdpi", "hdpi", "xhdpi", "xxhdpi", "xxxhdpi")),
      includeLauncher: flag,
      includeForeground: flag,
      includeRound: flag,
      includeAdaptiveXml: flag,
    }),
    iosOpts: record({ includeAppStore: flag, includeMacCatalyst: flag, includeFlatTauriLayout: flag }),
    webFaviconOpts: record({ includePngs: flag, includeIco: flag, includeAppleTouch: flag }),
    webPwaOpts: record({ emitManifestSnippet: flag }),
    allowUpscale: flag,
    padColor: text,
  }),
  "video.convert": video,
  "video.compress": video,
  "video.thumbnails": record({
    mode: oneOf("single", "sprite-sheet", "storyboard", "best-frame", "per-chapter"),
    width: int(1, 32768),
    count: int(1, 256),
    singleAtSeconds: num(0, LIMIT),
  }),
  "video.clip": record({ start: num(0, LIMIT), end: num(0, LIMIT), width: int(1, 32768), fps: num(0.01, 240), format: oneOf("gif", "webp") }),
  "video.streams": record({ streamIndex: int(0, LIMIT) }),
  // The catalog's operations carry its module id "cleanup", as preset files store them.
  "cleanup.discover": record({
    recursive: flag,
    maxFiles: int(1, LIMIT),
    categories: record({ dedupe: flag, metadata: flag, loudness: flag, trimSilence: flag, rename: flag, junk: flag }),
    fileFilters: record({ includeAllFiles: flag, extensions: list(text) }),
  }),
  "cleanup.rename": record({
    template: record({ filenameTemplate: text, "folderTemplate?": text, "asciiOnly?": flag, "underscoreSpaces?": flag, "lowercase?": flag }),
  }),
  "cleanup.loudness": record({ target: loudnessTarget, targetLufs: num(-70, -5), reencode: flag }),
  "cleanup.metadata": record({ confidenceFloor: num(0, 1) }),
  "cleanup.pictures": record({ layout: oneOf("primary_category", "collection_folders") }),
} as const satisfies Record<string, SchemaNode>;

export type PresetOperation = keyof typeof presetSettingsSchema;

export const PRESET_OPERATIONS = Object.keys(presetSettingsSchema) as PresetOperation[];

/** The top-level settings keys of each tool, in their listed order. */
export function operationSettingsKeys(operation: PresetOperation): string[] {
  const root = presetSettingsSchema[operation] as SchemaNode;
  return root.kind === "record" ? root.fields.map((f) => f.name) : [];
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function fail(path: string, ending: string): never {
  throw new Error(path + ending);
}

function passes(value: unknown, node: SchemaNode, path: string): boolean {
  try {
    checkPresetSchema(value, node, path);
    return true;
  } catch {
    return false;
  }
}

/** Throws the first place where `value` leaves `node`'s shape; the message begins with the path. */
export function checkPresetSchema(value: unknown, node: SchemaNode, path = "settings"): void {
  switch (node.kind) {
    case "or":
      if (!node.alternatives.some((alt) => passes(value, alt, path))) fail(path, " has an invalid value.");
      return;
    case "oneOf":
      if (!node.values.includes(value as string | null)) fail(path, " has an unsupported value.");
      return;
    case "record": {
      if (!isObject(value)) fail(path, " must be an object.");
      for (const field of node.fields) {
        if (!field.optional && !Object.hasOwn(value, field.name)) fail(`${path}.${field.name}`, " is required.");
      }
      const byName = new Map(node.fields.map((f) => [f.name, f.node]));
      for (const key of Object.keys(value)) {
        if (!byName.has(key)) fail(`${path}.${key}`, " is unsupported.");
      }
      for (const key of Object.keys(value)) checkPresetSchema(value[key], byName.get(key)!, `${path}.${key}`);
      return;
    }
    case "map":
      if (!isObject(value)) fail(path, " must be an object.");
      for (const key of Object.keys(value)) checkPresetSchema(value[key], node.of, `${path}.${key}`);
      return;
    case "list":
      if (!Array.isArray(value) || value.length < node.min || value.length > MAX_LIST) fail(path, " has an invalid collection.");
      value.forEach((item, i) => checkPresetSchema(item, node.of, `${path}[${i}]`));
      return;
    case "number":
    case "integer":
      if (
        typeof value !== "number" ||
        !Number.isFinite(value) ||
        (node.kind === "integer" && !Number.isInteger(value)) ||
        value < node.min ||
        value > node.max
      ) {
        fail(path, " is out of range.");
      }
      return;
    case "flag":
      if (typeof value !== "boolean") fail(path, " must be a boolean.");
      return;
    case "text":
      if (typeof value !== "string") fail(path, " must be a string.");
      if (value.length > MAX_TEXT) fail(path, " is too long.");
      return;
  }
}
