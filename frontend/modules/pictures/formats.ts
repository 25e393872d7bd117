// The pictures module's vocabulary: format ids and labels, the output formats the user can pick, each
// format's quality scale (and the helpers that clamp and describe a value on it), the advanced
// conversion settings with their defaults, and the fixed settings of Optimize for Web.
import { translateEn, type TranslationKey, type Translator } from "../../services/i18n";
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
export const PICTURE_EXTENSIONS: readonly string[] = Object.keys(PICTURE_EXTENSION_FORMATS);
export const PICTURE_FILE_ACCEPT = PICTURE_EXTENSIONS.map((e) => `.${e}`).join(",");

export const isPictureFormat = (id: unknown): id is PictureFormat => typeof id === "string" && (PICTURE_FORMATS as readonly string[]).includes(id);
export const isPictureOutputFormat = (id: unknown): id is (typeof PICTURE_OUTPUT_FORMATS)[number] =>
  typeof id === "string" && (PICTURE_OUTPUT_FORMATS as readonly string[]).includes(id);

/** A format's label ("JPEG"); a RAW or unknown id in capitals ("CR2"). */
export function pictureFormatLabel(id: string): string {
  return isPictureFormat(id) ? PICTURE_FORMAT_LABELS[id] : id.toUpperCase();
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
  jpeg: scale("qscale", 2, 31, 1, 6, true, false, "Quality level", "q:v"),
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

/** A value held to the format's range and step; a value that is not a number takes the default. */
export function clampPictureQuality(format: string, value: number): number {
  const c = pictureQualityConstraint(format);
  if (!c) return value;
  if (!Number.isFinite(value)) return c.defaultValue;
  const held = Math.min(c.max, Math.max(c.min, value));
  const steps = Math.round((held - c.min) / c.step);
  // Decimal steps (0.1) are rounded to the step's digits so that 2.3 stays 2.3.
  const digits = Math.max(0, -Math.floor(Math.log10(c.step)));
  return Number((c.min + steps * c.step).toFixed(digits));
}

export function isValidPictureQuality(format: string, value: unknown): boolean {
  const c = pictureQualityConstraint(format);
  if (typeof value !== "number" || !Number.isFinite(value)) return false;
  if (!c) return true;
  if (value < c.min - TOLERANCE || value > c.max + TOLERANCE) return false;
  const steps = (value - c.min) / c.step;
  return Math.abs(steps - Math.round(steps)) < TOLERANCE * 1000;
}

const PRESET_LEVELS: readonly PicturePresetLevel[] = ["low", "medium", "high", "lossless", "custom"];

/** An encoding as the format can take it: the value clamped, lossless only where the format has it. */
export function normalizePictureEncoding(format: string, encoding: Partial<PictureEncoding> | null | undefined): PictureEncoding {
  const base = defaultPictureEncoding(format);
  if (!encoding || typeof encoding !== "object") return base;
  const c = pictureQualityConstraint(format);
  const value = typeof encoding.qualityValue === "number" ? encoding.qualityValue : base.qualityValue;
  const out: PictureEncoding = {
    preset: PRESET_LEVELS.includes(encoding.preset as PicturePresetLevel) ? (encoding.preset as PicturePresetLevel) : base.preset,
    qualityValue: c ? clampPictureQuality(format, value) : value,
    lossless: encoding.lossless === true && supportsLosslessPicture(format),
  };
  if (encoding.advanced && typeof encoding.advanced === "object") out.advanced = encoding.advanced;
  return out;
}

export function resolvePictureEncoding(format: string, qualityByFormat?: Readonly<Record<string, PictureEncoding>> | null): PictureEncoding {
  const stored = qualityByFormat?.[format];
  return stored ? normalizePictureEncoding(format, stored) : defaultPictureEncoding(format);
}

/** "Quality 85", "CRF 9 · lossless", "Fixed encoding". */
export function pictureEncodingSummary(encoding: PictureEncoding | null, format: string | null, t: Translator = translateEn): string {
  const c = format ? pictureQualityConstraint(format) : null;
  if (!c) return t("pictures.summary.fixed");
  const e = normalizePictureEncoding(format!, encoding);
  if (e.lossless) return t("pictures.summary.lossless");
  return `${pictureControlLabel(c, t)} ${e.qualityValue}${c.valueSuffix && c.kind !== "qscale" && c.kind !== "crf" ? ` ${c.valueSuffix}` : ""}`;
}

/** The slider runs from worse (left) to better (right) whatever way the format counts. */
export function qualityToSliderValue(format: string, value: number): number {
  const c = pictureQualityConstraint(format);
  if (!c) return value;
  return c.lowerIsBetter ? c.max + c.min - value : value;
}
export const sliderValueToQuality = (format: string, position: number) => clampPictureQuality(format, qualityToSliderValue(format, position));

export function pictureQualitySliderEnds(format: string, t: Translator = translateEn): { low: string; high: string } {
  const c = pictureQualityConstraint(format);
  if (c?.kind === "compression") return { low: t("pictures.slider.faster"), high: t("pictures.slider.smaller") };
  return { low: t("pictures.slider.smallerFile"), high: t("pictures.slider.betterQuality") };
}

/** The name of a format's quality control: the text `pictures.control.<kind>`. */
export const pictureControlLabel = (c: PictureQualityConstraint, t: Translator = translateEn) => t(`pictures.control.${c.kind}` as TranslationKey);

export function pictureQualityHint(format: string, t: Translator = translateEn): string | null {
  const c = pictureQualityConstraint(format);
  if (!c) return null;
  if (c.kind === "compression") return t("pictures.hint.compression");
  if (!c.lowerIsBetter) return t("pictures.hint.higher");
  return t(`pictures.hint.lower.${c.kind}` as TranslationKey);
}

/** The note under the quality rows naming the chosen formats that have no quality control. */
export function fixedEncodingNote(formats: readonly string[], t: Translator = translateEn): string | null {
  const fixed = formats.filter((f) => !pictureQualityConstraint(f));
  if (fixed.length === 0) return null;
  return t("pictures.fixedEncoding", { count: fixed.length, formats: fixed.map(pictureFormatLabel).join(", ") });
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
