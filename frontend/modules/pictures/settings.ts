// The pictures module's stored defaults, one record in the page's local storage repaired field by field
// when read, and the encoder-count hints the settings panel shows.
import { useMemo } from "react";
import { useStoredRecord, type RecordSpec } from "../../kit/stored-record";
import { isPictureFormat, type PictureConflict } from "./formats";

export type PictureSelfConvert = "ask" | "rename" | "skip";
export interface PictureConvertSettings {
  maxConcurrentEncoders: number | null;
  ffmpegThreadsPerEncoder: number | null;
  defaultConflict: PictureConflict;
  defaultSelfConvert: PictureSelfConvert;
  defaultOutputFormat: string;
  skipJunkDirectories: boolean;
}

export const DEFAULT_PICTURE_CONVERT_SETTINGS: Readonly<PictureConvertSettings> = Object.freeze({
  maxConcurrentEncoders: null,
  ffmpegThreadsPerEncoder: null,
  defaultConflict: "rename",
  defaultSelfConvert: "ask",
  defaultOutputFormat: "jpeg",
  skipJunkDirectories: true,
});

/** 1..64 rounded; null (automatic) for null; anything else is not a count. */
export function encoderCount(v: unknown): number | null | undefined {
  if (v === null) return null;
  if (typeof v !== "number" || !Number.isFinite(v)) return undefined;
  return Math.max(1, Math.min(64, Math.round(v)));
}

const CONFLICTS: readonly PictureConflict[] = ["ask", "rename", "overwrite", "skip"];
const SELF: readonly PictureSelfConvert[] = ["ask", "rename", "skip"];

/**
 * The stored record as the module uses it: each field taken when it holds one of its values, else its
 * default; anything that is not a record gives the defaults. The default output format may be any
 * picture format, not only the ones the settings panel offers.
 */
export function sanitizePictureConvertSettings(stored: unknown): PictureConvertSettings {
  const d = DEFAULT_PICTURE_CONVERT_SETTINGS;
  if (typeof stored !== "object" || stored === null || Array.isArray(stored)) return { ...d };
  const s = stored as Record<string, unknown>;
  const encoders = encoderCount(s.maxConcurrentEncoders);
  const threads = encoderCount(s.ffmpegThreadsPerEncoder);
  return {
    maxConcurrentEncoders: encoders === undefined ? d.maxConcurrentEncoders : encoders,
    ffmpegThreadsPerEncoder: threads === undefined ? d.ffmpegThreadsPerEncoder : threads,
    defaultConflict: CONFLICTS.includes(s.defaultConflict as PictureConflict) ? (s.defaultConflict as PictureConflict) : d.defaultConflict,
    defaultSelfConvert: SELF.includes(s.defaultSelfConvert as PictureSelfConvert) ? (s.defaultSelfConvert as PictureSelfConvert) : d.defaultSelfConvert,
    defaultOutputFormat: isPictureFormat(s.defaultOutputFormat) ? s.defaultOutputFormat : d.defaultOutputFormat,
    skipJunkDirectories: typeof s.skipJunkDirectories === "boolean" ? s.skipJunkDirectories : d.skipJunkDirectories,
  };
}

export const pictureConvertSettingsSpec: RecordSpec<PictureConvertSettings> = {
  key: "vorn-pictures.convert-settings.v1",
  legacyKey: "vorn-pictures.convert-settings",
  defaults: () => ({ ...DEFAULT_PICTURE_CONVERT_SETTINGS }),
  repair: sanitizePictureConvertSettings,
};

export const normalizeWorkerCount = (x: unknown) => (typeof x === "number" && Number.isFinite(x) ? Math.max(1, Math.floor(x)) : 1);
export const detectedCpuCount = () => (typeof navigator !== "undefined" && navigator.hardwareConcurrency > 0 ? navigator.hardwareConcurrency : 4);

export function usePictureConvertSettings() {
  const { value: settings, update, reset } = useStoredRecord(pictureConvertSettingsSpec);
  return useMemo(() => {
    const cpuCount = detectedCpuCount();
    return {
      settings,
      hints: { cpuCount, recommended: normalizeWorkerCount(cpuCount), recommendedThreadsPerEncoder: 1 },
      setMaxConcurrentEncoders: (n: number | null) => update({ maxConcurrentEncoders: encoderCount(n) ?? null }),
      setFfmpegThreadsPerEncoder: (n: number | null) => update({ ffmpegThreadsPerEncoder: encoderCount(n) ?? null }),
      setDefaultConflict: (v: PictureConflict) => update({ defaultConflict: v }),
      setDefaultSelfConvert: (v: PictureSelfConvert) => update({ defaultSelfConvert: v }),
      setDefaultOutputFormat: (v: string) => {
        if (isPictureFormat(v)) update({ defaultOutputFormat: v });
      },
      setSkipJunkDirectories: (v: boolean) => update({ skipJunkDirectories: v }),
      reset: () => reset(),
    };
  }, [settings, update, reset]);
}
