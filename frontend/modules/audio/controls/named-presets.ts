// Named convert defaults kept by the audio engine's preset store: what such a preset holds, how a stored
// one is checked before it changes the convert defaults, and the window event that tells an open
// convert wizard which output format an applied preset chose.
import { useEffect } from "react";
import type { AudioOutputFormat } from "../../../formats/formats.generated";
import { normalizeAudioOutputFormat } from "../output-formats";
import {
  CONFLICT_POLICIES,
  cpuPercentOf,
  folderOf,
  SELF_CONVERT_POLICIES,
  type AudioConvertSettings,
  type StoredConflictPolicy,
  type StoredSelfConvertPolicy,
} from "../settings/stored-records";

export interface AudioNamedPreset {
  id: string;
  name: string;
  outputFormat: string;
  settings: Record<string, unknown>;
  updatedAt: string | number;
}

/** The six convert defaults an operation preset's workflow carries (never the save folder). */
export function presetWorkflowSettings(s: AudioConvertSettings) {
  return {
    dedupeInputs: s.dedupeInputs,
    defaultConflictPolicy: s.defaultConflictPolicy,
    defaultSelfConvertPolicy: s.defaultSelfConvertPolicy,
    convertWorkerCpuPercent: s.convertWorkerCpuPercent,
    savePlayableValidationFailures: s.savePlayableValidationFailures,
    skipJunkDirectories: s.skipJunkDirectories,
  };
}

/** What a named preset keeps: the convert defaults and the save folder when one is set. */
export function buildNamedPresetSettings(s: AudioConvertSettings): Record<string, unknown> {
  return {
    dedupeInputs: s.dedupeInputs,
    savePlayableValidationFailures: s.savePlayableValidationFailures,
    defaultConflictPolicy: s.defaultConflictPolicy,
    defaultSelfConvertPolicy: s.defaultSelfConvertPolicy,
    convertWorkerCpuPercent: s.convertWorkerCpuPercent,
    ...(s.defaultOutputDir ? { defaultOutputDir: s.defaultOutputDir } : {}),
  };
}

/** The fields of any value that may change the convert defaults, each checked by the record's rule. */
export function sanitizeNamedPresetSettings(value: unknown): Partial<AudioConvertSettings> {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return {};
  const v = value as Record<string, unknown>;
  const out: Partial<AudioConvertSettings> = {};
  for (const field of ["dedupeInputs", "savePlayableValidationFailures", "skipJunkDirectories"] as const) {
    if (typeof v[field] === "boolean") out[field] = v[field] as boolean;
  }
  if (CONFLICT_POLICIES.includes(v.defaultConflictPolicy as StoredConflictPolicy)) out.defaultConflictPolicy = v.defaultConflictPolicy as StoredConflictPolicy;
  if (SELF_CONVERT_POLICIES.includes(v.defaultSelfConvertPolicy as StoredSelfConvertPolicy)) {
    out.defaultSelfConvertPolicy = v.defaultSelfConvertPolicy as StoredSelfConvertPolicy;
  }
  const cpu = cpuPercentOf(v.convertWorkerCpuPercent);
  if (cpu !== undefined) out.convertWorkerCpuPercent = cpu;
  const folder = folderOf(v.defaultOutputDir);
  if (folder !== undefined) out.defaultOutputDir = folder;
  return out;
}

export const NAMED_PRESET_APPLIED_EVENT = "vorn-audio-named-preset-applied";

export interface NamedPresetAppliedDetail {
  outputFormat?: string;
  outputFormats?: string[];
}

export function dispatchNamedPresetApplied(detail: NamedPresetAppliedDetail): void {
  if (typeof window === "undefined") return;
  window.dispatchEvent(new CustomEvent<NamedPresetAppliedDetail>(NAMED_PRESET_APPLIED_EVENT, { detail }));
}

/** The output formats an event asks for: its list when it has one, else its single format; none when empty. */
export function namedPresetFormats(detail: unknown): string[] | null {
  if (typeof detail !== "object" || detail === null) return null;
  const d = detail as NamedPresetAppliedDetail;
  const formats = Array.isArray(d.outputFormats) ? d.outputFormats : d.outputFormat ? [d.outputFormat] : [];
  const clean = formats.filter((f): f is string => typeof f === "string" && f !== "");
  return clean.length > 0 ? clean : null;
}

/**
 * Keeps the output formats of an applied named preset in the convert wizard's store, so that Convert
 * uses them whether or not it is shown: names the convert flow does not know are left out, and a
 * preset that names none changes nothing.
 */
export function storeNamedPresetFormats(store: { set(key: string, value: unknown): void }, detail: unknown): void {
  const formats = [...new Set((namedPresetFormats(detail) ?? []).map((f) => normalizeAudioOutputFormat(f)).filter((f): f is AudioOutputFormat => f !== undefined))];
  if (formats.length > 0) store.set("outputFormats", formats);
}

/** While mounted (the convert wizard), replaces the output formats when a named preset is applied. */
export function useNamedPresetAppliedListener(setOutputFormats: (formats: string[]) => void): void {
  useEffect(() => {
    const onApplied = (event: Event) => {
      const formats = namedPresetFormats((event as CustomEvent<unknown>).detail);
      if (formats) setOutputFormats(formats);
    };
    window.addEventListener(NAMED_PRESET_APPLIED_EVENT, onApplied);
    return () => window.removeEventListener(NAMED_PRESET_APPLIED_EVENT, onApplied);
  }, [setOutputFormats]);
}
