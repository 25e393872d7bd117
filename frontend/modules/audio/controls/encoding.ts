// The audio encoding rules, in one place for every screen that shows or checks an encoding: what each
// output format lets the user tune (`audioEncodingCapabilities`), the direct values a codec allows, how
// a stored per-format record is repaired, and the texts that describe a record or refuse a value.
// The output step's encoding rows, the review table's encoding column, the sample preview's slider
// and the preset check all read these.
import { translateEn, type Translator } from "../../../services/i18n";
import { AUDIO_OUTPUT_FORMAT_LABELS, type AudioOutputFormat } from "../../../formats/formats.generated";

export type RateControl = "vbr" | "cbr";

export interface AudioEncodingSettings {
  rateControl: RateControl;
  useDirectValue: boolean;
  qualityLevel: number;
  directValue: number;
}

export type EncodingMap = Readonly<Record<string, Partial<AudioEncodingSettings> | undefined>>;

export type CapabilityKind = "vbr-cbr" | "vbr-only" | "bitrate" | "compression";
export type DirectUnit = "kbps" | "q" | "level";

export interface EncodingCapability {
  kind: CapabilityKind;
  defaultRateControl: RateControl;
  min: number;
  max: number;
  step: number;
  unit: DirectUnit;
  defaultValue: number;
}

const cap = (kind: CapabilityKind, defaultRateControl: RateControl, min: number, max: number, step: number, unit: DirectUnit, defaultValue: number): EncodingCapability => ({
  kind,
  defaultRateControl,
  min,
  max,
  step,
  unit,
  defaultValue,
});

/** What each format lets the user tune; wav, aiff and m4a-alac have nothing. */
export const audioEncodingCapabilities: Readonly<Partial<Record<AudioOutputFormat, EncodingCapability>>> = {
  mp3: cap("vbr-cbr", "vbr", 32, 320, 8, "kbps", 128),
  "m4a-aac": cap("vbr-cbr", "cbr", 32, 512, 8, "kbps", 256),
  "ogg-vorbis": cap("vbr-only", "vbr", -1, 10, 0.1, "q", 4),
  "ogg-opus": cap("bitrate", "cbr", 16, 512, 8, "kbps", 64),
  opus: cap("bitrate", "cbr", 16, 512, 8, "kbps", 96),
  wma: cap("bitrate", "cbr", 32, 320, 8, "kbps", 128),
  ac3: cap("bitrate", "cbr", 96, 640, 32, "kbps", 384),
  mp2: cap("bitrate", "cbr", 32, 384, 8, "kbps", 192),
  flac: cap("compression", "vbr", 0, 12, 1, "level", 5),
};

export const encodingCapabilityFor = (format: string): EncodingCapability | null => (audioEncodingCapabilities as Record<string, EncodingCapability | undefined>)[format] ?? null;
export const encodableFormats = (formats: readonly string[]): string[] => formats.filter((f) => encodingCapabilityFor(f) !== null);
export const hasRateControlChoice = (format: string) => encodingCapabilityFor(format)?.kind === "vbr-cbr";
export const audioFormatLabel = (format: string) => (AUDIO_OUTPUT_FORMAT_LABELS as Record<string, string>)[format] ?? format.toUpperCase();

// ---- direct values ----

export type EncodingValueDomain =
  | { values: readonly number[]; unit: DirectUnit; defaultValue: number }
  | { min: number; max: number; step: number; unit: DirectUnit; defaultValue: number };

export const MP3_BITRATES_KBPS = [32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320] as const;
export const MP2_BITRATES_KBPS = [32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384] as const;
export const AC3_BITRATES_KBPS = [96, 112, 128, 160, 192, 224, 256, 320, 384, 448, 512, 576, 640] as const;
export const WMA_BITRATES_KBPS = [32, 48, 64, 80, 96, 112, 128, 160, 192, 256, 320] as const;

const list = (values: readonly number[], defaultValue: number): EncodingValueDomain => ({ values, unit: "kbps", defaultValue });
const range = (min: number, max: number, step: number, unit: DirectUnit, defaultValue: number): EncodingValueDomain => ({ min, max, step, unit, defaultValue });

/** The direct values a format allows under a rate control; none for a format without settings. */
export function directValueDomain(format: string, rateControl: RateControl): EncodingValueDomain | null {
  switch (format) {
    case "mp3":
      return rateControl === "vbr" ? range(0, 9, 1, "q", 4) : list(MP3_BITRATES_KBPS, 128);
    case "m4a-aac":
      return rateControl === "vbr" ? range(0.1, 10, 0.1, "q", 2) : range(32, 512, 8, "kbps", 256);
    case "mp2":
      return list(MP2_BITRATES_KBPS, 192);
    case "ac3":
      return list(AC3_BITRATES_KBPS, 384);
    case "wma":
      return list(WMA_BITRATES_KBPS, 128);
  }
  const capability = encodingCapabilityFor(format);
  return capability ? range(capability.min, capability.max, capability.step, capability.unit, capability.defaultValue) : null;
}

export function domainBounds(domain: EncodingValueDomain): { min: number; max: number; step: number; defaultValue: number } {
  if ("values" in domain) return { min: domain.values[0], max: domain.values[domain.values.length - 1], step: 1, defaultValue: domain.defaultValue };
  return { min: domain.min, max: domain.max, step: domain.step, defaultValue: domain.defaultValue };
}

export const valuesNearlyEqual = (a: number, b: number) => Math.abs(a - b) <= 0.000001;

const onGrid = (value: number, step: number) => (step < 1 ? Math.round(value * 10) / 10 : Math.round(value));

export function isValueInDomain(domain: EncodingValueDomain, value: number): boolean {
  if (!Number.isFinite(value)) return false;
  if ("values" in domain) return domain.values.some((v) => valuesNearlyEqual(v, value));
  if (value < domain.min - 0.000001 || value > domain.max + 0.000001) return false;
  const steps = (value - domain.min) / domain.step;
  return valuesNearlyEqual(steps, Math.round(steps));
}

/** Every value of a domain, in order: the list, or the range's grid. */
function domainValues(domain: EncodingValueDomain): number[] {
  if ("values" in domain) return [...domain.values];
  const out: number[] = [];
  const count = Math.round((domain.max - domain.min) / domain.step);
  for (let i = 0; i <= count; i += 1) {
    const v = onGrid(domain.min + i * domain.step, domain.step);
    if (v <= domain.max + 0.000001) out.push(v);
  }
  return out;
}

/** The allowed value nearest to `value` (the earlier on a tie), on the domain's grid. */
export function snapToDomain(domain: EncodingValueDomain, value: number): number {
  if (!Number.isFinite(value)) return domain.defaultValue;
  if ("values" in domain) return domain.values.reduce((best, v) => (Math.abs(v - value) < Math.abs(best - value) ? v : best), domain.values[0]);
  const clamped = Math.min(domain.max, Math.max(domain.min, value));
  const snapped = onGrid(domain.min + Math.round((clamped - domain.min) / domain.step) * domain.step, domain.step);
  return Math.min(domain.max, Math.max(domain.min, snapped));
}

/** The next allowed value above (direction 1) or below (-1) the current one; the ends stay put. */
export function nextDomainValue(domain: EncodingValueDomain, value: number, direction: 1 | -1): number {
  const values = domainValues(domain);
  if (values.length === 0) return domain.defaultValue;
  if (!Number.isFinite(value)) return direction > 0 ? values[0] : values[values.length - 1];
  if (direction > 0) return values.find((v) => v > value && !valuesNearlyEqual(v, value)) ?? values[values.length - 1];
  return [...values].reverse().find((v) => v < value && !valuesNearlyEqual(v, value)) ?? values[0];
}

/** Moves a value by `delta`: list positions for a list, the value itself (snapped) for a range. */
export function stepDomainValue(domain: EncodingValueDomain, value: number, delta: number): number {
  if (!Number.isFinite(delta) || delta === 0) return Number.isFinite(value) ? value : domain.defaultValue;
  if ("values" in domain) {
    const direction: 1 | -1 = delta > 0 ? 1 : -1;
    let current = value;
    for (let i = 0; i < Math.max(1, Math.round(Math.abs(delta))); i += 1) {
      const next = nextDomainValue(domain, current, direction);
      if (Number.isFinite(current) && valuesNearlyEqual(next, current)) break;
      current = next;
    }
    return current;
  }
  return snapToDomain(domain, snapToDomain(domain, Number.isFinite(value) ? value : domain.defaultValue) + delta);
}

/** Fine and coarse nudges for ranges with a fractional step (Vorbis, AAC VBR). */
export function nudgeSteps(domain: EncodingValueDomain | null): { fine: number; coarse: number } | null {
  if (!domain || "values" in domain) return null;
  return domain.step > 0 && domain.step <= 0.999999 ? { fine: domain.step, coarse: 1 } : null;
}

// ---- the 1-10 quality scale ----

/** Half steps for Opus, Vorbis and AAC; whole steps for every other format. */
export function qualityStepFor(format: string): number {
  return ["opus", "ogg-opus", "ogg-vorbis", "m4a-aac"].includes(format) ? 0.5 : 1;
}

export function clampQualityLevel(value: number, step: number): number {
  const clamped = Math.min(10, Math.max(1, value));
  return step === 0.5 ? Math.round(clamped * 2) / 2 : Math.round(clamped);
}

export const isQualityLevelOnStep = (value: number, step: number) => Number.isFinite(value) && valuesNearlyEqual(value, clampQualityLevel(value, step));

/** Vorbis takes its own quality number (-1 to 10) on the sample slider instead of the 1-10 scale. */
export const usesVorbisQualityScale = (format: string) => {
  const capability = encodingCapabilityFor(format);
  return capability?.kind === "vbr-only" && capability.unit === "q";
};

export function qualitySliderRange(format: string): { min: number; max: number; step: number } {
  const capability = encodingCapabilityFor(format);
  if (capability && usesVorbisQualityScale(format)) return { min: capability.min, max: capability.max, step: capability.step };
  return { min: 1, max: 10, step: qualityStepFor(format) };
}

export function effectiveQualityValue(format: string, settings: AudioEncodingSettings | null | undefined, fallback: number): number {
  if (!settings) return fallback;
  if (usesVorbisQualityScale(format) && settings.useDirectValue && Number.isFinite(settings.directValue)) return settings.directValue;
  return Number.isFinite(settings.qualityLevel) ? settings.qualityLevel : fallback;
}

/** "6/10" or "7.5/10". */
export function formatQualityLevel(value: number): string {
  return `${Number.isInteger(value) ? value : value.toFixed(1)}/10`;
}

// ---- records ----

export function defaultAudioEncoding(format: string, quality = 6): AudioEncodingSettings {
  const capability = encodingCapabilityFor(format);
  if (!capability) return { rateControl: "vbr", useDirectValue: false, qualityLevel: quality, directValue: 128 };
  const domain = directValueDomain(format, capability.defaultRateControl);
  return { rateControl: capability.defaultRateControl, useDirectValue: false, qualityLevel: quality, directValue: domain ? domain.defaultValue : capability.defaultValue };
}

/** The record a format uses: its stored entry repaired field by field, else the defaults at the fallback quality. */
export function resolveAudioEncoding(format: string, map: EncodingMap | null | undefined, fallbackQuality: number): AudioEncodingSettings {
  const stored = map?.[format];
  if (!stored || typeof stored !== "object") return defaultAudioEncoding(format, fallbackQuality);
  const capability = encodingCapabilityFor(format);
  const quality = typeof stored.qualityLevel === "number" && Number.isFinite(stored.qualityLevel) ? clampQualityLevel(stored.qualityLevel, qualityStepFor(format)) : fallbackQuality;
  const direct = typeof stored.directValue === "number" && Number.isFinite(stored.directValue) ? stored.directValue : (capability?.defaultValue ?? 128);
  const rateControl = stored.rateControl === "vbr" || stored.rateControl === "cbr" ? stored.rateControl : (capability?.defaultRateControl ?? "vbr");
  return { rateControl, useDirectValue: Boolean(stored.useDirectValue), qualityLevel: quality, directValue: direct };
}

// ---- texts ----

export function directValueLabel(format: string, rateControl: RateControl): string {
  const unit = directValueDomain(format, rateControl)?.unit ?? encodingCapabilityFor(format)?.unit;
  return unit === "kbps" ? "Bitrate" : unit === "level" ? "Level" : "Value";
}

export function directValueUnitLabel(capability: EncodingCapability | null, rateControl: RateControl, format: string): string {
  const unit = directValueDomain(format, rateControl)?.unit ?? capability?.unit;
  if (unit === "kbps") return "kbps";
  if (unit === "level") return "level";
  return capability?.kind === "vbr-cbr" && rateControl === "vbr" ? "VBR q" : "quality";
}

const showValue = (domain: EncodingValueDomain, value: number) => ("values" in domain || domain.step >= 1 ? String(Math.round(value)) : value.toFixed(1));

function formatName(format: string, rateControl: RateControl): string {
  return hasRateControlChoice(format) ? `${audioFormatLabel(format)} ${rateControl.toUpperCase()}` : audioFormatLabel(format);
}

export function directValueErrorText(format: string, rateControl: RateControl, value: number | null | undefined, t: Translator = translateEn): string {
  const domain = directValueDomain(format, rateControl);
  const name = formatName(format, rateControl);
  if (!domain) return t("audio.enc.enterValue", { name });
  const noun = t(domain.unit === "kbps" ? "audio.enc.noun.kbps" : domain.unit === "level" ? "audio.enc.noun.level" : "audio.enc.noun.quality");
  if (typeof value !== "number" || !Number.isFinite(value)) return t("audio.enc.enter", { name, noun });
  const shown = showValue(domain, value);
  if ("values" in domain) return t("audio.enc.badBitrate", { value: shown, name, allowed: domain.values.join(", ") });
  const use = domain.step === 1 ? t("audio.enc.use", { min: domain.min, max: domain.max }) : t("audio.enc.useSteps", { min: domain.min, max: domain.max, step: domain.step });
  return t("audio.enc.bad", { value: shown, name, noun, use });
}

/** The encoding column's text: "VBR | Quality 6/10", "96 kbps", "FLAC | Level 5", or "--" for untuned formats. */
export function encodingSummaryText(format: string, settings: AudioEncodingSettings = defaultAudioEncoding(format, 6), t: Translator = translateEn): string {
  const capability = encodingCapabilityFor(format);
  if (!capability) return "--";
  const quality = t("audio.enc.summaryQuality", { value: formatQualityLevel(settings.qualityLevel) });
  const level = () => t("audio.enc.summaryLevel", { value: settings.directValue });
  if (capability.kind === "compression") return `${audioFormatLabel(format)} | ${settings.useDirectValue ? level() : quality}`;
  const prefix = capability.kind === "vbr-cbr" ? `${settings.rateControl.toUpperCase()} | ` : "";
  if (!settings.useDirectValue) return prefix + quality;
  const domain = directValueDomain(format, settings.rateControl);
  const unit = domain?.unit ?? capability.unit;
  if (unit === "kbps") return `${prefix}${settings.directValue} kbps`;
  if (unit === "level") return `${prefix}${level()}`;
  return `${prefix}${t("audio.enc.summaryValue", { value: domain && "step" in domain && domain.step < 1 ? settings.directValue.toFixed(1) : settings.directValue })}`;
}


/** Null when every selected format in direct mode holds an allowed value; else the message to show. */
export function encodingMapError(formats: readonly string[], map: EncodingMap | null | undefined, fallbackQuality: number, skip = false, t: Translator = translateEn): string | null {
  if (skip) return null;
  for (const format of encodableFormats(formats)) {
    const resolved = resolveAudioEncoding(format, map, fallbackQuality);
    if (!resolved.useDirectValue) continue;
    const domain = directValueDomain(format, resolved.rateControl);
    if (!domain || !isValueInDomain(domain, resolved.directValue)) return t("audio.enc.mapError");
  }
  return null;
}

// ---- channels and loudness ----

export type AudioChannelMode = "source" | "stereo" | "mono";

export type LoudnessProfile = "off" | "streaming" | "album" | "voice";
export const LOUDNESS_PROFILE_TARGETS: Readonly<Record<Exclude<LoudnessProfile, "off">, number>> = { streaming: -14, album: -16, voice: -16 };
export const LOUDNESS_MIN_LUFS = -70;
export const LOUDNESS_MAX_LUFS = -5;
export const clampLoudnessTarget = (value: number) => Math.min(LOUDNESS_MAX_LUFS, Math.max(LOUDNESS_MIN_LUFS, value));
export type TrimSilence = "off" | "edges";

/** The number-field change reasons that apply a step at once. */
export const ENCODING_COMMIT_REASONS: readonly string[] = ["keyboard", "increment-press", "decrement-press", "wheel", "scrub"];
