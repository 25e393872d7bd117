// The video module's defaults in local storage: field by field repaired when read, each change written
// at once; beside them the hints the settings panel shows (processor count, recommended encoders).
import { useMemo } from "react";
import { loadRecord, useStoredRecord, type RecordSpec } from "../../kit/stored-record";
import { isVideoContainer, type VideoContainer } from "./formats";

export type VideoConflictPolicy = "ask" | "rename" | "overwrite" | "skip";
export type VideoSelfConvertPolicy = "ask" | "rename" | "skip";

export interface VideoConvertSettings {
  maxConcurrentEncoders: number | null;
  ffmpegThreadsPerEncoder: number | null;
  defaultConflict: VideoConflictPolicy;
  defaultSelfConvert: VideoSelfConvertPolicy;
  defaultOutputContainer: VideoContainer;
  skipJunkDirectories: boolean;
}

export const VIDEO_CONVERT_SETTINGS_KEY = "vorn-video.convert-settings.v1";

export const VIDEO_CONVERT_SETTINGS_DEFAULTS: VideoConvertSettings = {
  maxConcurrentEncoders: null,
  ffmpegThreadsPerEncoder: null,
  defaultConflict: "rename",
  defaultSelfConvert: "ask",
  defaultOutputContainer: "mp4",
  skipJunkDirectories: true,
};

/** A count of 1 to 64, or null for automatic; anything else is undefined (the default stays). */
export function encoderCount(value: unknown): number | null | undefined {
  if (value === null) return null;
  if (typeof value !== "number" || !Number.isFinite(value)) return undefined;
  return Math.min(64, Math.max(1, Math.round(value)));
}

const oneOf = <T extends string>(value: unknown, allowed: readonly T[]): T | undefined => (allowed.includes(value as T) ? (value as T) : undefined);

export const videoConvertSettingsSpec: RecordSpec<VideoConvertSettings> = {
  key: VIDEO_CONVERT_SETTINGS_KEY,
  legacyKey: VIDEO_CONVERT_SETTINGS_KEY,
  defaults: () => ({ ...VIDEO_CONVERT_SETTINGS_DEFAULTS }),
  repair(stored) {
    const d = VIDEO_CONVERT_SETTINGS_DEFAULTS;
    const encoders = encoderCount(stored.maxConcurrentEncoders);
    const threads = encoderCount(stored.ffmpegThreadsPerEncoder);
    return {
      maxConcurrentEncoders: encoders === undefined ? d.maxConcurrentEncoders : encoders,
      ffmpegThreadsPerEncoder: threads === undefined ? d.ffmpegThreadsPerEncoder : threads,
      defaultConflict: oneOf(stored.defaultConflict, ["ask", "rename", "overwrite", "skip"] as const) ?? d.defaultConflict,
      defaultSelfConvert: oneOf(stored.defaultSelfConvert, ["ask", "rename", "skip"] as const) ?? d.defaultSelfConvert,
      defaultOutputContainer: isVideoContainer(stored.defaultOutputContainer) ? stored.defaultOutputContainer : d.defaultOutputContainer,
      skipJunkDirectories: typeof stored.skipJunkDirectories === "boolean" ? stored.skipJunkDirectories : d.skipJunkDirectories,
    };
  },
};

export const loadVideoConvertSettings = () => loadRecord(videoConvertSettingsSpec);

export function recommendedConcurrentEncoders(cpuCount: number): number {
  return Math.min(4, Math.max(1, Math.ceil(cpuCount / 4)));
}

export function useVideoConvertSettings() {
  const { value: settings, update, reset } = useStoredRecord(videoConvertSettingsSpec);
  return useMemo(() => {
    const cpuCount = typeof navigator !== "undefined" && navigator.hardwareConcurrency > 0 ? navigator.hardwareConcurrency : 4;
    const count = (v: number | null) => (v === null ? null : (encoderCount(v) ?? null));
    return {
      settings,
      hints: { cpuCount, recommended: recommendedConcurrentEncoders(cpuCount), recommendedThreadsPerEncoder: null },
      setMaxConcurrentEncoders: (v: number | null) => update({ maxConcurrentEncoders: count(v) }),
      setFfmpegThreadsPerEncoder: (v: number | null) => update({ ffmpegThreadsPerEncoder: count(v) }),
      setDefaultConflict: (v: VideoConflictPolicy) => update({ defaultConflict: v }),
      setDefaultSelfConvert: (v: VideoSelfConvertPolicy) => update({ defaultSelfConvert: v }),
      setDefaultOutputContainer: (v: VideoContainer) => update({ defaultOutputContainer: v }),
      setSkipJunkDirectories: (v: boolean) => update({ skipJunkDirectories: v }),
      reset: () => reset(),
    };
  }, [settings, update, reset]);
}
