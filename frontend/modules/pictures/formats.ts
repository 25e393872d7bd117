// The pictures module's vocabulary: format ids and labels, the output formats the user can pick, each
// format's quality scale (and the helpers that clamp and describe a value on it), the advanced
// conversion settings with their defaults, and the fixed settings of Optimize for Web.
import { translateEn, type TranslationKey, type Translator } from "../../services/i18n";
import { formatCount } from "../../services/format";
import { formatBytes, joinPath, liesBelowFolder, parentDir, type SourceEntry } from "../../services/paths";
import {
  PICTURE_EXTENSION_FORMATS,
  PICTURE_FORMAT_LABELS,
  PICTURE_FORMATS,
  PICTURE_OUTPUT_FORMATS,
  PICTURE_RAW_FORMATS,
  type PictureFormat,
} from "../../formats/formats.generated";

export { PICTURE_EXTENSION_FORMATS, PICTURE_FORMATS, PICTURE_OUTPUT_FORMATS, PICTURE_RAW_FORMATS };

export const PICTURE_INPUT_FORMATS: readonly string[] = [...PICTURE_FORMATS, ...PICTURE_RAW_FORMATS];

export const isPictureFormat = (id: unknown): id is PictureFormat => typeof id === "string" && (PICTURE_FORMATS as readonly string[]).includes(id);
export const isPictureOutputFormat = (id: unknown): id is (typeof PICTURE_OUTPUT_FORMATS)[number] =>
  typeof id === "string" && (PICTURE_OUTPUT_FORMATS as readonly string[]).includes(id);

/** A format's label ("JPEG"); a RAW or unknown id in capitals ("CR2"). */
export function pictureFormatLabel(id: string): string {
  return isPictureFormat(id) ? PICTURE_FORMAT_LABELS[id] : id.toUpperCase();
}

/**
 * The source step's line naming the input formats a scan takes: a request for one when none is chosen
 * (even with the all-formats flag), "all supported images" when every one is, else their labels.
 */
export function pictureFormatsSummary(formats: readonly string[], allSelected: boolean, t: Translator = translateEn): string {
  if (formats.length === 0) return t("pictures.formats.none");
  if (allSelected) return t("pictures.formats.all");
  return t("pictures.formats.some", { formats: formats.map(pictureFormatLabel).join(", ") });
}

export type PictureOutputCategory = "common-web" | "photo-print" | "specialist";
export interface PictureCatalogEntry {
  id: PictureFormat;
  category: PictureOutputCategory;
  extension: string;
  /** What the format is for: the text `pictures.purpose.<id>`. */
  purpose: TranslationKey;
}
export const PICTURE_OUTPUT_CATEGORIES: readonly { id: PictureOutputCategory; title: TranslationKey }[] = [
  { id: "common-web", title: "pictures.category.common-web" },
  { id: "photo-print", title: "pictures.category.photo-print" },
  { id: "specialist", title: "pictures.category.specialist" },
];
const entry = (id: PictureFormat, category: PictureOutputCategory, extension: string): PictureCatalogEntry => ({ id, category, extension, purpose: `pictures.purpose.${id}` as TranslationKey });
export const PICTURE_OUTPUT_FORMAT_CATALOG: readonly PictureCatalogEntry[] = [
  entry("jpeg", "common-web", "jpg"),
  entry("png", "common-web", "png"),
  entry("webp", "common-web", "webp"),
  entry("avif", "common-web", "avif"),
  entry("gif", "common-web", "gif"),
  entry("heic", "photo-print", "heic"),
  entry("tiff", "photo-print", "tiff"),
  entry("jxl", "photo-print", "jxl"),
  entry("exr", "specialist", "exr"),
  entry("hdr", "specialist", "hdr"),
  entry("dds", "specialist", "dds"),
  entry("tga", "specialist", "tga"),
  entry("bmp", "specialist", "bmp"),
  entry("ppm", "specialist", "ppm"),
];

// --- Quality scales ---------------------------------------------------------------------------------

export interface PictureQualityConstraint {
  kind: "qscale" | "compression" | "quality" | "crf" | "distance";
  min: number;
  max: number;
  step: number;
  defaultValue: number;
  lowerIsBetter: boolean;
  supportsLossless: boolean;
  controlLabel: string;
  valueSuffix: string;
}
const scale = (kind: PictureQualityConstraint["kind"], min: number, max: number, step: number, defaultValue: number, lowerIsBetter: boolean, supportsLossless: boolean, controlLabel: string, valueSuffix: string): PictureQualityConstraint => ({
  kind, min, max, step, defaultValue, lowerIsBetter, supportsLossless, controlLabel, valueSuffix,
});
export const PICTURE_QUALITY_CONSTRAINTS: Readonly<Record<string, PictureQualityConstraint>> = {
  jpeg: scale("qscale", 2, 31, 1, 6, true, false, "Quality (q:v)", "q:v"),
  png: scale("compression", 0, 9, 1, 6, false, false, "Compression", "level"),
  webp: scale("quality", 0, 100, 1, 85, false, true, "Quality", ""),
  avif: scale("crf", 0, 63, 1, 9, true, true, "CRF", "crf"),
  heic: scale("crf", 0, 51, 1, 8, true, true, "CRF", "crf"),
  jxl: scale("distance", 0, 15, 0.1, 2.3, true, true, "Distance", ""),
};
const TOLERANCE = 0.000001;

export type PicturePresetLevel = "low" | "medium" | "high" | "lossless" | "custom";
export interface PictureEncoding {
  preset: PicturePresetLevel;
  qualityValue: number;
  lossless: boolean;
  advanced?: Record<string, Record<string, string | number>>;
}
export const DEFAULT_PICTURE_ENCODING: Readonly<PictureEncoding> = Object.freeze({ preset: "high", qualityValue: 85, lossless: false });

export const pictureQualityConstraint = (format: string): PictureQualityConstraint | null => PICTURE_QUALITY_CONSTRAINTS[format] ?? null;
export const supportsLosslessPicture = (format: string) => pictureQualityConstraint(format)?.supportsLossless ?? false;
export const formatsWithQualityControl = (formats: readonly string[]) => formats.filter((f) => pictureQualityConstraint(f) !== null);

export function defaultPictureEncoding(format: string): PictureEncoding {
  const c = pictureQualityConstraint(format);
  return c ? { preset: "high", qualityValue: c.defaultValue, lossless: false } : { ...DEFAULT_PICTURE_ENCODING };
}

const oneDecimal = (n: number) => Math.round(n * 10) / 10;

/**
 * A value held to the format's range and step (a fractional step snaps to its grid, kept to one decimal
 * so 2.3 stays 2.3); a value that is not a number takes the format's default. A format without a scale
 * keeps the value rounded (85 when it is not a number).
 */
export function clampPictureQuality(format: string, value: number): number {
  const c = pictureQualityConstraint(format);
  const finite = typeof value === "number" && Number.isFinite(value);
  if (!c) return finite ? Math.round(value) : DEFAULT_PICTURE_ENCODING.qualityValue;
  if (!finite) return c.defaultValue;
  const held = Math.min(c.max, Math.max(c.min, value));
  if (c.step >= 1) return Math.round(held);
  return oneDecimal(c.min + Math.round((held - c.min) / c.step) * c.step);
}

/** Whether a typed value is one the format's scale holds as it is: in range and on the step. */
export function isValidPictureQuality(format: string, value: unknown): boolean {
  const c = pictureQualityConstraint(format);
  if (!c || typeof value !== "number" || !Number.isFinite(value)) return false;
  if (value < c.min - TOLERANCE || value > c.max + TOLERANCE) return false;
  if (c.step >= 1) return Number.isInteger(value);
  const steps = (value - c.min) / c.step;
  return Math.abs(steps - Math.round(steps)) <= TOLERANCE;
}

const PRESET_LEVELS: readonly PicturePresetLevel[] = ["low", "medium", "high", "lossless", "custom"];

/**
 * An encoding as the format can take it: the value clamped, lossless only where the format has it (and
 * then the preset says so); every other field is kept.
 */
export function normalizePictureEncoding(format: string, encoding: Partial<PictureEncoding> | null | undefined): PictureEncoding {
  const base = defaultPictureEncoding(format);
  if (!encoding || typeof encoding !== "object") return base;
  const lossless = encoding.lossless === true && supportsLosslessPicture(format);
  const preset = PRESET_LEVELS.includes(encoding.preset as PicturePresetLevel) ? (encoding.preset as PicturePresetLevel) : base.preset;
  return { ...encoding, qualityValue: clampPictureQuality(format, encoding.qualityValue as number), lossless, preset: lossless ? "lossless" : preset };
}

export function resolvePictureEncoding(format: string, qualityByFormat?: Readonly<Record<string, PictureEncoding>> | null): PictureEncoding {
  const stored = qualityByFormat?.[format];
  return stored ? normalizePictureEncoding(format, stored) : defaultPictureEncoding(format);
}

/** A value as the format shows it: one decimal on a fractional step, else a whole number. */
export function formatPictureQuality(format: string, value: number): string {
  const c = pictureQualityConstraint(format);
  return c && c.step < 1 ? value.toFixed(1) : String(Math.round(value));
}

/** "Quality (q:v 6)", "Compression 6", "Quality (CRF 9)", "Lossless", "Fixed encoding". */
export function pictureEncodingSummary(encoding: PictureEncoding | null, format: string | null, t: Translator = translateEn): string {
  const e = encoding ?? (format ? defaultPictureEncoding(format) : DEFAULT_PICTURE_ENCODING);
  if (e.lossless && (!format || supportsLosslessPicture(format))) return t("pictures.summary.lossless");
  if (!format) return t("pictures.summary.quality", { value: clampPictureQuality("webp", e.qualityValue) });
  const c = pictureQualityConstraint(format);
  if (!c) return t("pictures.summary.fixed");
  return t(`pictures.summary.${c.kind}` as TranslationKey, { value: formatPictureQuality(format, clampPictureQuality(format, e.qualityValue)) });
}

/** The slider runs from worse (left) to better (right) whatever way the format counts. */
export function qualityToSliderValue(format: string, value: number): number {
  const c = pictureQualityConstraint(format);
  if (!c) return value;
  const clamped = clampPictureQuality(format, value);
  if (!c.lowerIsBetter) return clamped;
  const mirrored = c.max + c.min - clamped;
  return c.step < 1 ? oneDecimal(mirrored) : Math.round(mirrored);
}
export function sliderValueToQuality(format: string, position: number): number {
  const c = pictureQualityConstraint(format);
  if (!c) return position;
  return clampPictureQuality(format, c.lowerIsBetter ? c.max + c.min - position : position);
}

/** The words at the slider's two ends: left is always the worse picture (or, for PNG, the faster write). */
export function pictureQualitySliderEnds(format: string, t: Translator = translateEn): { low: string; high: string } {
  const c = pictureQualityConstraint(format);
  if (c?.kind === "compression") return { low: t("pictures.slider.faster"), high: t("pictures.slider.smaller") };
  return { low: t("pictures.slider.low"), high: t("pictures.slider.high") };
}

/** The name of a format's quality control: the text `pictures.control.<kind>`. */
export const pictureControlLabel = (c: PictureQualityConstraint, t: Translator = translateEn) => t(`pictures.control.${c.kind}` as TranslationKey);

/** The unit a value is shown in ("q:v", "crf", "level"), or nothing. */
export const pictureValueSuffix = (c: PictureQualityConstraint, t: Translator = translateEn) => (c.valueSuffix === "level" ? t("pictures.unit.level") : c.valueSuffix);

export function pictureQualityHint(format: string, t: Translator = translateEn): string | null {
  const c = pictureQualityConstraint(format);
  if (!c) return null;
  if (c.kind === "compression") return t("pictures.hint.compression");
  if (!c.lowerIsBetter) return t("pictures.hint.higher");
  return t("pictures.hint.lower", { unit: pictureValueSuffix(c, t) || pictureControlLabel(c, t) });
}

/** The note under the quality rows naming the chosen formats that have no quality control. */
export function fixedEncodingNote(formats: readonly string[], t: Translator = translateEn): string | null {
  const fixed = formats.filter((f) => !pictureQualityConstraint(f)).map(pictureFormatLabel);
  if (fixed.length === 0) return null;
  const last = fixed[fixed.length - 1]!;
  const named =
    fixed.length === 1 ? last : fixed.length === 2 ? t("pictures.list.two", { first: fixed[0]!, last }) : t("pictures.list.many", { first: fixed.slice(0, -1).join(", "), last });
  return t("pictures.fixedEncoding", { count: fixed.length, formats: named });
}

// --- Advanced settings ------------------------------------------------------------------------------

export interface PictureResize {
  mode: "none" | "fit" | "fill" | "stretch" | "exact" | "percent";
  width?: number;
  height?: number;
  percent?: number;
  filter: "lanczos" | "bicubic" | "bilinear" | "neighbor";
  noUpscale: boolean;
}
export interface PictureMetadataPolicy {
  mode: "keep-all" | "strip-all" | "safe";
  preserveOrientationAfterRotate: boolean;
  stripGps: boolean;
  stripDeviceIdentity: boolean;
}
export interface PictureWatermark {
  enabled: boolean;
  position: string;
  opacity: number;
  marginPx: number;
  scalePercent: number;
  customX?: number;
  customY?: number;
  source?: Record<string, unknown>;
}
export interface PictureColorSettings {
  iccOut: "keep" | "convert-srgb" | "strip";
  warnOnGamutLoss: boolean;
}
export interface OutputRenameRule {
  template: string;
  lowercaseExt: boolean;
  enforceOutputDir: boolean;
}
export type PictureConflict = "ask" | "rename" | "overwrite" | "skip";
export interface PictureAdvancedSettings {
  resize: PictureResize;
  quality: PictureEncoding;
  qualityByFormat: Record<string, PictureEncoding>;
  metadata: PictureMetadataPolicy;
  watermark: PictureWatermark;
  color: PictureColorSettings;
  autoRotate: boolean;
  rename: OutputRenameRule;
  conflict: PictureConflict;
  preserveStructure: boolean;
}

export const DEFAULT_PICTURE_RESIZE: Readonly<PictureResize> = Object.freeze({ mode: "none", filter: "lanczos", noUpscale: true });
export const DEFAULT_PICTURE_METADATA: Readonly<PictureMetadataPolicy> = Object.freeze({ mode: "keep-all", preserveOrientationAfterRotate: false, stripGps: false, stripDeviceIdentity: false });
export const DEFAULT_PICTURE_WATERMARK: Readonly<PictureWatermark> = Object.freeze({ enabled: false, position: "br", marginPx: 20, opacity: 0.6, scalePercent: 20 });
export const DEFAULT_PICTURE_COLOR: Readonly<PictureColorSettings> = Object.freeze({ iccOut: "keep", warnOnGamutLoss: true });
export const DEFAULT_OUTPUT_RENAME_RULE: Readonly<OutputRenameRule> = Object.freeze({ template: "{filename}.{ext}", lowercaseExt: true, enforceOutputDir: true });

export function defaultPictureAdvancedSettings(conflict: PictureConflict = "rename"): PictureAdvancedSettings {
  return {
    resize: { ...DEFAULT_PICTURE_RESIZE },
    quality: defaultPictureEncoding("jpeg"),
    qualityByFormat: { jpeg: defaultPictureEncoding("jpeg") },
    metadata: { ...DEFAULT_PICTURE_METADATA },
    watermark: { ...DEFAULT_PICTURE_WATERMARK },
    color: { ...DEFAULT_PICTURE_COLOR },
    autoRotate: true,
    rename: { ...DEFAULT_OUTPUT_RENAME_RULE },
    conflict,
    preserveStructure: true,
  };
}

export const OPTIMIZE_WEB_MAX_EDGE = 1920;
export const OPTIMIZE_WEB_FORMAT = "webp";
export const OPTIMIZE_WEB_FOLDER_NAME = "optimized";

/**
 * Where Optimize for Web saves without being told: an "optimized" folder in the first source folder, else
 * beside the first source file; null without sources (or for a file with no folder above it). A first
 * folder that lies inside another source folder gives way to the outermost one it lies in: the copies
 * never go down inside another source folder, whose scan would take them for pictures to optimize.
 */
export function optimizeWebOutputFolder(sourceEntries: readonly Pick<SourceEntry, "kind" | "path">[]): string | null {
  if (sourceEntries.length === 0) return null;
  const folders = sourceEntries.filter((e) => e.kind === "folder").map((e) => e.path);
  if (folders.length > 0) {
    let base = folders[0]!;
    for (let outer = folders.find((f) => liesBelowFolder(base, f)); outer; outer = folders.find((f) => liesBelowFolder(base, f))) base = outer;
    return joinPath(base, OPTIMIZE_WEB_FOLDER_NAME);
  }
  const file = sourceEntries.find((e) => e.kind === "file");
  const parent = file ? parentDir(file.path) : "";
  return parent ? joinPath(parent, OPTIMIZE_WEB_FOLDER_NAME) : null;
}

/**
 * What a run saved, as two lines: the sizes before and after, then the share saved (a batch that grew
 * saved 0%). Null unless both totals are numbers and there was something to start from.
 */
export function optimizeWebSavingsText(bytesIn: number, bytesOut: number, t: Translator = translateEn): string | null {
  if (!Number.isFinite(bytesIn) || !Number.isFinite(bytesOut) || bytesIn <= 0) return null;
  const percent = Math.round(Math.max(0, (bytesIn - bytesOut) / bytesIn) * 100);
  return `${formatBytes(bytesIn)} → ${formatBytes(bytesOut)}\n${t("pictures.optimize.saved", { percent })}`;
}

/** Optimize for Web's start button, by the number of pictures it will optimize. */
export function optimizeWebButtonLabel(count: number, t: Translator = translateEn): string {
  if (!(count > 0)) return t("nav.optimizeForWeb");
  return t("pictures.optimize.start", { count, n: formatCount(count) });
}

/** Optimize for Web's fixed settings, made fresh for each use. */
export function optimizeWebSettings(): PictureAdvancedSettings {
  const quality: PictureEncoding = { preset: "custom", qualityValue: 80, lossless: false };
  return {
    resize: { mode: "fit", width: OPTIMIZE_WEB_MAX_EDGE, height: OPTIMIZE_WEB_MAX_EDGE, filter: "lanczos", noUpscale: true },
    quality,
    qualityByFormat: { webp: { ...quality } },
    metadata: { mode: "strip-all", preserveOrientationAfterRotate: false, stripGps: true, stripDeviceIdentity: true },
    watermark: { ...DEFAULT_PICTURE_WATERMARK },
    color: { iccOut: "convert-srgb", warnOnGamutLoss: true },
    autoRotate: true,
    rename: { ...DEFAULT_OUTPUT_RENAME_RULE },
    conflict: "rename",
    preserveStructure: true,
  };
}

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const pick = <T extends string>(v: unknown, allowed: readonly T[], fallback: T): T => (allowed.includes(v as T) ? (v as T) : fallback);
const bool = (v: unknown, fallback: boolean) => (typeof v === "boolean" ? v : fallback);
const within = (v: unknown, min: number, max: number): number | undefined => (typeof v === "number" && Number.isFinite(v) && v >= min && v <= max ? v : undefined);

/**
 * Advanced settings read back from the flow store (or any stored copy): each field repaired on its own,
 * so a stored plan keeps every setting it was made with and a damaged field takes its default.
 */
export function readPictureAdvancedSettings(stored: unknown, fallbackConflict: PictureConflict = "rename"): PictureAdvancedSettings {
  const d = defaultPictureAdvancedSettings(fallbackConflict);
  if (!isRecord(stored)) return d;
  const r = isRecord(stored.resize) ? stored.resize : {};
  const resize: PictureResize = {
    mode: pick(r.mode, ["none", "fit", "fill", "stretch", "exact", "percent"] as const, "none"),
    filter: pick(r.filter, ["lanczos", "bicubic", "bilinear", "neighbor"] as const, "lanczos"),
    noUpscale: bool(r.noUpscale, true),
  };
  const width = within(r.width, 1, 32768);
  const height = within(r.height, 1, 32768);
  const percent = within(r.percent, 0.01, 10000);
  if (width !== undefined) resize.width = Math.round(width);
  if (height !== undefined) resize.height = Math.round(height);
  if (percent !== undefined) resize.percent = percent;
  const byFormat: Record<string, PictureEncoding> = {};
  if (isRecord(stored.qualityByFormat))
    for (const [format, enc] of Object.entries(stored.qualityByFormat)) if (isPictureFormat(format) && isRecord(enc)) byFormat[format] = normalizePictureEncoding(format, enc);
  const m = isRecord(stored.metadata) ? stored.metadata : {};
  const c = isRecord(stored.color) ? stored.color : {};
  const n = isRecord(stored.rename) ? stored.rename : {};
  return {
    resize,
    quality: isRecord(stored.quality) ? (stored.quality as unknown as PictureEncoding) : d.quality,
    qualityByFormat: Object.keys(byFormat).length ? byFormat : d.qualityByFormat,
    metadata: {
      mode: pick(m.mode, ["keep-all", "strip-all", "safe"] as const, "keep-all"),
      preserveOrientationAfterRotate: bool(m.preserveOrientationAfterRotate, false),
      stripGps: bool(m.stripGps, false),
      stripDeviceIdentity: bool(m.stripDeviceIdentity, false),
    },
    watermark: isRecord(stored.watermark) ? ({ ...d.watermark, ...stored.watermark } as PictureWatermark) : d.watermark,
    color: { iccOut: pick(c.iccOut, ["keep", "convert-srgb", "strip"] as const, "keep"), warnOnGamutLoss: bool(c.warnOnGamutLoss, true) },
    autoRotate: bool(stored.autoRotate, true),
    rename: {
      template: typeof n.template === "string" && n.template.length > 0 && n.template.length <= 4096 ? n.template : d.rename.template,
      lowercaseExt: bool(n.lowercaseExt, true),
      enforceOutputDir: bool(n.enforceOutputDir, true),
    },
    conflict: pick(stored.conflict, ["ask", "rename", "overwrite", "skip"] as const, fallbackConflict),
    preserveStructure: bool(stored.preserveStructure, true),
  };
}
