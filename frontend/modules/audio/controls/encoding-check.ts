// Whether a set of per-format encodings can be used: each selected format that takes a value in its
// codec's own unit must hold an allowed one (an MP3 CBR bitrate from the MP3 list, a FLAC level 0 to
// 12, ...). Used before a loaded preset changes the wizard.

export interface AudioEncodingSettings {
  rateControl: "vbr" | "cbr";
  useDirectValue: boolean;
  qualityLevel: number;
  directValue: number;
}

type Domain = { values: readonly number[] } | { min: number; max: number; step: number };

const range = (min: number, max: number, step: number): Domain => ({ min, max, step });
const MP3_BITRATES = [32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320];
const MP2_BITRATES = [32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384];
const AC3_BITRATES = [96, 112, 128, 160, 192, 224, 256, 320, 384, 448, 512, 576, 640];
const WMA_BITRATES = [32, 48, 64, 80, 96, 112, 128, 160, 192, 256, 320];

/** The default rate control of each format that can be tuned. */
const TUNABLE: Readonly<Record<string, "vbr" | "cbr">> = {
  mp3: "vbr", "m4a-aac": "cbr", "ogg-vorbis": "vbr", "ogg-opus": "cbr", opus: "cbr", wma: "cbr", ac3: "cbr", mp2: "cbr", flac: "vbr",
};

/** The direct values a format allows under a rate control; none for a format without settings. */
export function directValueDomain(format: string, rateControl: "vbr" | "cbr"): Domain | null {
  switch (format) {
    case "mp3":
      return rateControl === "vbr" ? range(0, 9, 1) : { values: MP3_BITRATES };
    case "m4a-aac":
      return rateControl === "vbr" ? range(0.1, 10, 0.1) : range(32, 512, 8);
    case "mp2":
      return { values: MP2_BITRATES };
    case "ac3":
      return { values: AC3_BITRATES };
    case "wma":
      return { values: WMA_BITRATES };
    case "ogg-vorbis":
      return range(-1, 10, 0.1);
    case "ogg-opus":
    case "opus":
      return range(16, 512, 8);
    case "flac":
      return range(0, 12, 1);
    default:
      return null;
  }
}

const near = (a: number, b: number) => Math.abs(a - b) <= 0.000001;

export function isValueInDomain(domain: Domain, value: number): boolean {
  if (!Number.isFinite(value)) return false;
  if ("values" in domain) return domain.values.some((v) => near(v, value));
  if (value < domain.min - 0.000001 || value > domain.max + 0.000001) return false;
  const steps = (value - domain.min) / domain.step;
  return near(steps, Math.round(steps));
}

/** Null when every selected format in direct mode holds an allowed value; else the message to show. */
export function encodingMapError(formats: readonly string[], map: Readonly<Record<string, Partial<AudioEncodingSettings>>> | null | undefined, skip = false): string | null {
  if (skip) return null;
  for (const format of formats) {
    const fallbackRate = TUNABLE[format];
    const stored = map?.[format];
    if (!fallbackRate || !stored || !stored.useDirectValue) continue;
    const rate = stored.rateControl === "vbr" || stored.rateControl === "cbr" ? stored.rateControl : fallbackRate;
    const domain = directValueDomain(format, rate);
    // A missing value takes the format's default, which is allowed.
    if (typeof stored.directValue !== "number" || !Number.isFinite(stored.directValue)) continue;
    if (domain && !isValueInDomain(domain, stored.directValue)) return "Enter a valid bitrate or quality for each selected format.";
  }
  return null;
}

// ---- the 1-10 quality scale and the sample dialog's slider ----

/** Whether a format has encoding settings at all (lossless PCM formats have none). */
export const hasEncodingSettings = (format: string) => format in TUNABLE;

/** Half steps for Opus, Vorbis and AAC; whole steps for every other format. */
export function qualityStepFor(format: string): number {
  return ["opus", "ogg-opus", "ogg-vorbis", "m4a-aac"].includes(format) ? 0.5 : 1;
}

export function clampQualityLevel(value: number, step: number): number {
  const clamped = Math.min(10, Math.max(1, value));
  return step === 0.5 ? Math.round(clamped * 2) / 2 : Math.round(clamped);
}

export const isQualityLevelOnStep = (value: number, step: number) => Number.isFinite(value) && near(value, clampQualityLevel(value, step));

/** Vorbis takes its own quality number (-1 to 10) on the slider instead of the 1-10 scale. */
export const usesVorbisQualityScale = (format: string) => format === "ogg-vorbis";

export function qualitySliderRange(format: string): { min: number; max: number; step: number } {
  return usesVorbisQualityScale(format) ? { min: -1, max: 10, step: 0.1 } : { min: 1, max: 10, step: qualityStepFor(format) };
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

/** The allowed value nearest to `value` (the earlier on a tie), rounded to the domain's grid. */
export function snapToDomain(domain: Domain, value: number, fallback: number): number {
  if (!Number.isFinite(value)) return fallback;
  if ("values" in domain) {
    return domain.values.reduce((best, v) => (Math.abs(v - value) < Math.abs(best - value) ? v : best), domain.values[0]);
  }
  const clamped = Math.min(domain.max, Math.max(domain.min, value));
  const raw = domain.min + Math.round((clamped - domain.min) / domain.step) * domain.step;
  const rounded = domain.step < 1 ? Math.round(raw * 10) / 10 : Math.round(raw);
  return Math.min(domain.max, Math.max(domain.min, rounded));
}
