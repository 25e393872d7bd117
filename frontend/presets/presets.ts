// Operation presets: the checks every preset passes before it is saved, applied, exported or accepted,
// the portable preset file, and the page's calls to the preset library.
import { invoke, isDesktopRuntime, readTextFile, stat } from "../host";
import { openPathDialog, savePathDialog } from "../services/native";
import { checkPresetSchema, operationSettingsKeys, PRESET_OPERATIONS, presetSettingsSchema, type PresetOperation } from "./schema";

export { PRESET_OPERATIONS, presetSettingsSchema, checkPresetSchema, type PresetOperation };

export type PresetSettings = Record<string, unknown>;

export interface OperationPreset {
  id: string;
  name: string;
  description: string;
  revision: number;
  operation: PresetOperation;
  settings: PresetSettings;
}

export const PRESET_FILE_KIND = "vorn-suite-presets";

export interface PresetFile {
  kind: typeof PRESET_FILE_KIND;
  schemaVersion: 1;
  presets: OperationPreset[];
}

export type PresetLibraryRequest =
  | { action: "list" }
  | { action: "save"; preset: OperationPreset }
  | { action: "export"; filePath: string; preset: OperationPreset };

export const MAX_PRESET_FILE_BYTES = 1_048_576;
export const MAX_PRESET_BYTES = 65_536;
export const MAX_PRESETS_PER_FILE = 1000;
const MAX_DEPTH = 16;
const MAX_LIST = 256;

const PRESET_FIELDS = ["id", "name", "description", "revision", "operation", "settings"];
const FORBIDDEN_KEY = /^(__proto__|constructor|prototype|sessionid|planid|inputfile|outputfile|sourceentries|outputpath|outputroot)$|(token|password|secret)$/i;

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return Object.prototype.toString.call(value) === "[object Object]";
}

/** Orders keys by UTF-16 code units (the default string order), not by locale. */
function sortedKeys(value: Record<string, unknown>): string[] {
  return Object.keys(value).sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
}

/** A deep copy of `value` with object keys sorted; refuses keys that must never travel in a preset. */
export function normalizePresetSettings(value: unknown, depth = 0): unknown {
  if (depth > MAX_DEPTH) throw new Error("Preset settings are too deeply nested.");
  if (value === null || typeof value === "boolean" || typeof value === "string") return value;
  if (typeof value === "number" && Number.isFinite(value)) return value;
  if (Array.isArray(value) && value.length <= MAX_LIST) return value.map((item) => normalizePresetSettings(item, depth + 1));
  if (isPlainObject(value)) {
    const out: Record<string, unknown> = {};
    for (const key of sortedKeys(value)) {
      if (FORBIDDEN_KEY.test(key)) throw new Error(`Preset settings cannot contain ${key}.`);
      out[key] = normalizePresetSettings(value[key], depth + 1);
    }
    return out;
  }
  throw new Error("Preset settings must contain finite JSON values.");
}

interface DirectRange {
  min: number;
  max: number;
  step: number;
  allowed?: readonly number[];
}

const DIRECT_RANGES: Record<string, DirectRange> = {
  mp3: { min: 32, max: 320, step: 8, allowed: [32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320] },
  "m4a-aac": { min: 32, max: 512, step: 8 },
  "ogg-vorbis": { min: -1, max: 10, step: 0.1 },
  opus: { min: 16, max: 512, step: 8 },
  "ogg-opus": { min: 16, max: 512, step: 8 },
  flac: { min: 0, max: 12, step: 1 },
  wma: { min: 32, max: 320, step: 8, allowed: [32, 48, 64, 80, 96, 112, 128, 160, 192, 256, 320] },
  ac3: { min: 96, max: 640, step: 32, allowed: [96, 112, 128, 160, 192, 224, 256, 320, 384, 448, 512, 576, 640] },
  mp2: { min: 32, max: 384, step: 8, allowed: [32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384] },
};
const CBR_ONLY = new Set(["opus", "ogg-opus", "wma", "ac3", "mp2"]);
const EITHER_RATE = new Set(["mp3", "m4a-aac"]);
const HALF_STEPS = new Set(["opus", "ogg-opus", "ogg-vorbis", "m4a-aac"]);
const NO_DIRECT_VALUE = new Set(["wav", "aiff", "m4a-alac"]);

const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

/** The rule for one entry of an audio preset's per-format encoding. */
export function checkAudioNativeEncoding(format: string, encoding: unknown): void {
  const e = isPlainObject(encoding) ? encoding : {};
  const { rateControl, useDirectValue, qualityLevel, directValue } = e;
  if (!finite(qualityLevel) || qualityLevel < 1 || qualityLevel > 10 || !finite(directValue) || typeof useDirectValue !== "boolean" || (rateControl !== "vbr" && rateControl !== "cbr")) {
    throw new Error("Invalid native encoding settings.");
  }
  const rateOk = CBR_ONLY.has(format) ? rateControl === "cbr" : EITHER_RATE.has(format) || rateControl === "vbr";
  if (!rateOk) throw new Error("Unsupported rate control for this format.");
  const steps = HALF_STEPS.has(format) ? qualityLevel * 2 : qualityLevel;
  if (!Number.isInteger(steps)) throw new Error("Unsupported encoder quality increment.");
  if (!NO_DIRECT_VALUE.has(format) && !Object.hasOwn(DIRECT_RANGES, format)) throw new Error("Unsupported encoding format.");
  if (!useDirectValue) return;
  let range: DirectRange | undefined;
  if (format === "mp3" && rateControl === "vbr") range = { min: 0, max: 9, step: 1 };
  else if (format === "m4a-aac" && rateControl === "vbr") range = { min: 0.1, max: 10, step: 0.1 };
  else range = DIRECT_RANGES[format];
  if (!range) throw new Error("This format does not support a direct encoding value.");
  const inRange = directValue >= range.min && directValue <= range.max;
  const onStep = range.allowed
    ? range.allowed.includes(directValue)
    : Math.abs((directValue - range.min) / range.step - Math.round((directValue - range.min) / range.step)) <= 0.000001;
  if (!inRange || !onStep) throw new Error("Unsupported native encoder value.");
}

/** Rules that span several fields of a tool's (normalised) settings. */
export function checkPresetCrossRules(operation: PresetOperation, settings: PresetSettings): void {
  const encodings = settings.outputEncodingByFormat;
  if (isPlainObject(encodings)) {
    for (const format of Object.keys(encodings)) checkAudioNativeEncoding(format, encodings[format]);
  }
  if (operation === "video.clip" && !((settings.end as number) > (settings.start as number))) {
    throw new Error("Clip end must follow its start.");
  }
  for (const key of ["outputFormats", "playlistFormats", "targets"]) {
    const values = settings[key];
    if (Array.isArray(values) && new Set(values.map((v) => JSON.stringify(v))).size !== values.length) {
      throw new Error("Preset selections must be unique.");
    }
  }
  if (Array.isArray(settings.outputTargets)) {
    const ids = settings.outputTargets.map((t) => (isPlainObject(t) ? t.id : undefined));
    if (new Set(ids).size !== ids.length) throw new Error("Video target IDs must be unique.");
  }
}

const utf8Length = (text: string) => new TextEncoder().encode(text).length;

/** The normalised preset, or an error whose message is meant for the user. */
export function validatePreset(value: unknown): OperationPreset {
  if (!isPlainObject(value)) throw new Error("Expected a preset object.");
  for (const key of Object.keys(value)) {
    if (!PRESET_FIELDS.includes(key)) throw new Error(`Unknown preset field: ${key}.`);
  }
  const { id, name, description, revision, operation, settings } = value;
  if (typeof id !== "string" || !/^[A-Za-z0-9_-]{1,128}$/.test(id)) {
    throw new Error("Preset ID must be 1-128 letters, numbers, hyphens or underscores.");
  }
  if (typeof name !== "string" || !name.trim() || name.length > 100) throw new Error("Preset name must be 1-100 characters.");
  if (typeof description !== "string" || description.length > 1000) {
    throw new Error("Preset description must be at most 1000 characters.");
  }
  if (typeof revision !== "number" || !Number.isInteger(revision) || revision < 1) {
    throw new Error("Preset revision must be a positive integer.");
  }
  if (typeof operation !== "string" || !(PRESET_OPERATIONS as string[]).includes(operation)) {
    throw new Error("Unsupported preset operation.");
  }
  const op = operation as PresetOperation;
  if (!isPlainObject(settings)) throw new Error("Preset settings must be an object.");
  const keys = operationSettingsKeys(op);
  if (Object.keys(settings).some((key) => !keys.includes(key))) {
    throw new Error("Preset contains settings unsupported by this operation.");
  }
  if (keys.some((key) => key !== "workflow" && !Object.hasOwn(settings, key))) {
    throw new Error("Preset is missing operation settings.");
  }
  const normalised = normalizePresetSettings(settings) as PresetSettings;
  checkPresetSchema(normalised, presetSettingsSchema[op], "settings");
  checkPresetCrossRules(op, normalised);
  const preset: OperationPreset = { id, name: name.trim(), description, revision, operation: op, settings: normalised };
  if (utf8Length(JSON.stringify(preset)) > MAX_PRESET_BYTES) throw new Error("Preset is larger than 64 KiB.");
  return preset;
}

/** Settings keys that hold a file path or an output template. */
const PATH_KEY = /(path|template)$/i;
const ABSOLUTE = /^([\\/]|[A-Za-z]:)/;

/**
 * A preset from a file is untrusted: no path or template in it may climb out of its folder with "..",
 * and an output template must stay relative to the chosen output folder. Absolute file paths (a
 * watermark image, a font) stay allowed: the load review shows them before they are applied.
 */
export function checkImportedPaths(value: unknown, key = ""): void {
  if (typeof value === "string") {
    if (!PATH_KEY.test(key)) return;
    if (value.split(/[\\/]/).some((segment) => segment.trim() === "..")) {
      throw new Error("Preset file contains a path that leaves its folder.");
    }
    if (/template$/i.test(key) && ABSOLUTE.test(value.trim())) {
      throw new Error("Preset file contains an output template with an absolute path.");
    }
    return;
  }
  if (Array.isArray(value)) value.forEach((item) => checkImportedPaths(item, key));
  else if (isPlainObject(value)) for (const k of Object.keys(value)) checkImportedPaths(value[k], k);
}

/** A portable preset file, every preset validated, or an error whose message is meant for the user. */
export function validatePresetFile(value: unknown): PresetFile {
  if (!isPlainObject(value) || value.kind !== PRESET_FILE_KIND || value.schemaVersion !== 1 || !Array.isArray(value.presets)) {
    throw new Error("Unsupported preset file. Expected Vorn Suite presets version 1.");
  }
  if (Object.keys(value).some((key) => key !== "kind" && key !== "schemaVersion" && key !== "presets")) {
    throw new Error("Preset file contains unsupported fields.");
  }
  if (value.presets.length > MAX_PRESETS_PER_FILE) throw new Error("A preset file can contain at most 1000 presets.");
  const presets = value.presets.map((p) => {
    const preset = validatePreset(p);
    checkImportedPaths(preset.settings);
    return preset;
  });
  if (new Set(presets.map((p) => p.id)).size !== presets.length) throw new Error("Preset file contains duplicate IDs.");
  return { kind: PRESET_FILE_KIND, schemaVersion: 1, presets };
}

async function presetLibrary(request: PresetLibraryRequest, noDesktop: string): Promise<Record<string, unknown>> {
  if (!isDesktopRuntime()) throw new Error(noDesktop);
  let answer: unknown;
  try {
    answer = await invoke("preset_library", { request });
  } catch (error) {
    throw error instanceof Error ? error : new Error(String(error));
  }
  return isPlainObject(answer) ? answer : {};
}

/** The presets of all tools in the library. */
export async function listOperationPresets(): Promise<OperationPreset[]> {
  const answer = await presetLibrary({ action: "list" }, "Saved presets require the desktop app.");
  if (!Array.isArray(answer.presets)) throw new Error("The preset library sent no preset list.");
  return answer.presets.map(validatePreset);
}

/** Saves (or replaces, by id) one preset; returns it as stored. */
export async function saveOperationPreset(preset: OperationPreset): Promise<OperationPreset> {
  const answer = await presetLibrary({ action: "save", preset: validatePreset(preset) }, "Saving presets requires the desktop app.");
  return validatePreset(answer.preset);
}

/** Asks where to export a preset and has the preset service write it; false when no path was chosen. */
export async function exportOperationPreset(preset: OperationPreset): Promise<boolean> {
  if (!isDesktopRuntime()) throw new Error("Preset files require the desktop app.");
  const filePath = await savePathDialog({
    memoryKey: "presets.export",
    title: "Export preset",
    defaultPath: `${preset.id}.vornpreset.json`,
    filters: [{ name: "Vorn preset", extensions: ["json"] }],
  });
  if (!filePath) return false;
  const answer = await presetLibrary({ action: "export", filePath, preset: validatePreset(preset) }, "Preset files require the desktop app.");
  if (answer.exported !== true) throw new Error("Preset export was not confirmed.");
  return true;
}

/** Parses the text of a preset file (at most 1 MiB) into its validated presets. */
export function parsePresetFileText(text: string): OperationPreset[] {
  if (utf8Length(text) > MAX_PRESET_FILE_BYTES) throw new Error("Preset file exceeds 1 MiB.");
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch (error) {
    throw new Error(error instanceof Error ? error.message : String(error));
  }
  return validatePresetFile(parsed).presets;
}

/** Asks for a preset file and reads its presets in the page; null when no single file was chosen. */
export async function readPresetFile(): Promise<OperationPreset[] | null> {
  const chosen = await openPathDialog({
    memoryKey: "presets.import",
    title: "Import presets",
    filters: [{ name: "Vorn presets", extensions: ["json"] }],
  });
  const path = typeof chosen === "string" ? chosen : Array.isArray(chosen) && chosen.length === 1 ? chosen[0] : null;
  if (!path) return null;
  const info = await stat(path);
  // The size is checked before the file is read, and the text again in case the file grew meanwhile.
  if (typeof info.size !== "number" || info.size > MAX_PRESET_FILE_BYTES) throw new Error("Preset file exceeds 1 MiB.");
  return parsePresetFileText(await readTextFile(path));
}
