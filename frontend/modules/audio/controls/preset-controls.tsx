// The saved-presets panel fitted to the audio convert and compress wizard: which settings a preset
// captures, and how loading one changes the running wizard. The wizard hands in its flow through the
// small `AudioPresetFlow` surface below.
import { useMemo } from "react";
import { PresetControls } from "../../../presets/preset-controls";
import { useT } from "../../../services/i18n-provider";
import type { PresetSettings } from "../../../presets/presets";
import { useAudioConvertSettings } from "../settings/hooks";
import type { AudioConvertSettings } from "../settings/stored-records";
import { encodingMapError, type AudioEncodingSettings } from "./encoding";
import { presetWorkflowSettings, sanitizeNamedPresetSettings } from "./named-presets";

export type WorkflowMode = "simple" | "advanced";

/** What the preset controls read from and set on the convert flow. */
export interface AudioPresetFlow {
  outputFormats: string[];
  outputQuality: number;
  outputEncodingByFormat: Record<string, AudioEncodingSettings>;
  outputChannelMode: string;
  loudnessNormalize: string;
  loudnessTargetLufs: number;
  trimSilence: string;
  preserveStructure: boolean;
  midiGain: number;
  selectedSoundfontId: string | null;
  searchFormats: string[];
  otherInputExtensions: string[];
  availableSoundfonts: readonly { id: string }[];
  step: string;
  /** Preparing a batch, starting a run or making a preview: loading a preset waits. */
  busy: boolean;
  setOutputFormats(formats: string[]): void;
  setOutputQuality(quality: number): void;
  setOutputEncodingByFormat(map: Record<string, AudioEncodingSettings>): void;
  setOutputChannelMode(mode: string): void;
  setLoudnessNormalize(profile: string): void;
  setLoudnessTargetLufs(lufs: number): void;
  setTrimSilence(mode: string): void;
  setPreserveStructure(keep: boolean): void;
  selectSoundfont(id: string | null): void;
  setMidiGain(gain: number): void;
  setSearchFormats(formats: string[]): void;
  setOtherInputExtensions(extensions: string[]): void;
  clearPresetPreviewOverrides(): void;
  setStep(step: string): void;
}


/** The settings an audio preset captures from the flow and the shared convert defaults. */
export function captureAudioPreset(flow: AudioPresetFlow, convert: AudioConvertSettings, mode: WorkflowMode, dryRun: boolean): PresetSettings {
  return {
    outputFormats: [...flow.outputFormats],
    outputQuality: flow.outputQuality,
    outputEncodingByFormat: { ...flow.outputEncodingByFormat },
    outputChannelMode: flow.outputChannelMode,
    loudnessNormalize: flow.loudnessNormalize,
    loudnessTargetLufs: flow.loudnessTargetLufs,
    trimSilence: flow.trimSilence,
    preserveStructure: flow.preserveStructure,
    midiGain: flow.midiGain,
    selectedSoundfontId: flow.selectedSoundfontId,
    workflow: { mode, dryRun, searchFormats: [...flow.searchFormats], otherInputExtensions: [...flow.otherInputExtensions], ...presetWorkflowSettings(convert) },
  };
}

/** Throws the message of a preset that cannot be loaded: an encoding outside its values, or a soundfont not installed. */
export function checkAudioPreset(settings: PresetSettings, installedSoundfontIds: readonly string[]): void {
  const s = settings as Record<string, unknown>;
  const problem = encodingMapError((s.outputFormats ?? []) as string[], (s.outputEncodingByFormat ?? {}) as Record<string, AudioEncodingSettings>,
    typeof s.outputQuality === "number" ? s.outputQuality : 6,
  );
  if (problem) throw new Error(problem);
  const soundfont = (s.selectedSoundfontId ?? null) as string | null;
  if (soundfont !== null && !installedSoundfontIds.includes(soundfont)) throw new Error("This preset needs a soundfont that is not installed.");
}

/**
 * Loads a preset into the flow. A check that fails throws its message and changes nothing: an encoding
 * outside its format's values, or a soundfont that is not installed (even when no MIDI file is among
 * the sources).
 */
export function applyAudioPreset(
  flow: AudioPresetFlow,
  settings: PresetSettings,
  effects: { applyConvertPatch(patch: Partial<AudioConvertSettings>): void; onWorkflowApply?(mode: WorkflowMode, dryRun: boolean): void },
): void {
  checkAudioPreset(settings, flow.availableSoundfonts.map((f) => f.id));
  const s = settings as Record<string, unknown>;
  const formats = s.outputFormats as string[];
  const encodings = (s.outputEncodingByFormat ?? {}) as Record<string, AudioEncodingSettings>;
  const soundfont = (s.selectedSoundfontId ?? null) as string | null;

  flow.setOutputFormats([...formats]);
  flow.setOutputQuality(s.outputQuality as number);
  flow.setOutputEncodingByFormat({ ...encodings });
  flow.setOutputChannelMode(s.outputChannelMode as string);
  flow.setLoudnessNormalize(s.loudnessNormalize as string);
  flow.setLoudnessTargetLufs(s.loudnessTargetLufs as number);
  flow.setTrimSilence(s.trimSilence as string);
  flow.setPreserveStructure(s.preserveStructure as boolean);
  flow.selectSoundfont(soundfont);
  flow.setMidiGain(s.midiGain as number);
  const workflow = s.workflow as Record<string, unknown> | undefined;
  if (workflow) {
    flow.setSearchFormats([...((workflow.searchFormats as string[]) ?? [])]);
    flow.setOtherInputExtensions([...((workflow.otherInputExtensions as string[]) ?? [])]);
    const patch = sanitizeNamedPresetSettings(workflow);
    if (Object.keys(patch).length > 0) effects.applyConvertPatch(patch);
    effects.onWorkflowApply?.(workflow.mode === "simple" ? "simple" : "advanced", workflow.dryRun === true);
  }
  flow.clearPresetPreviewOverrides();
  if (flow.step === "review") flow.setStep("setup-output");
}

export interface AudioPresetControlsProps {
  flow: AudioPresetFlow;
  compress?: boolean;
  mode?: WorkflowMode;
  dryRun?: boolean;
  onWorkflowApply?: (mode: WorkflowMode, dryRun: boolean) => void;
}

/** Mounted by the convert and compress screens on their output step. */
export function AudioPresetControls({ flow, compress = false, mode = "advanced", dryRun = false, onWorkflowApply }: AudioPresetControlsProps) {
  const convert = useAudioConvertSettings();
  const settings = useMemo(() => captureAudioPreset(flow, convert.settings, mode, dryRun), [flow, convert.settings, mode, dryRun]);
  return (
    <AudioPresetPanel
      compress={compress}
      settings={settings}
      disabled={flow.busy}
      onApply={(next) => applyAudioPreset(flow, next, { applyConvertPatch: convert.applyPatch, onWorkflowApply })}
    />
  );
}

/** The shared panel with the audio operation and notice; switching between convert and compress gives a fresh one. */
function AudioPresetPanel({ compress, settings, disabled, onApply }: { compress: boolean; settings: PresetSettings; disabled: boolean; onApply(next: PresetSettings): void }) {
  const t = useT();
  const operation = compress ? "audio.compress" : "audio.convert";
  return <PresetControls key={operation} operation={operation} settings={settings} applyNotice={t("audio.presets.applyNotice")} disabled={disabled} onApply={onApply} />;
}

/** The part of the shared convert flow (which keeps the audio output settings among its preset settings) that presets use. */
export interface SharedPresetFlow {
  presetSettings: PresetSettings;
  applyPreset(settings: PresetSettings): void;
  step: string;
  setStep(step: string): void;
  isPreparingBatch: boolean;
  isStartingRun: boolean;
}

/** Loading a preset into the shared flow: checked first; a failed check throws and changes nothing. */
export function applySharedAudioPreset(
  flow: SharedPresetFlow,
  next: PresetSettings,
  effects: { installedSoundfontIds: readonly string[]; applyConvertPatch(patch: Partial<AudioConvertSettings>): void; clearOverrides?: () => void },
): void {
  checkAudioPreset(next, effects.installedSoundfontIds);
  flow.applyPreset(next);
  const patch = sanitizeNamedPresetSettings((next as Record<string, unknown>).workflow);
  if (Object.keys(patch).length > 0) effects.applyConvertPatch(patch);
  effects.clearOverrides?.();
  if (flow.step === "review") flow.setStep("setup-output");
}

/**
 * The same panel over the shared convert flow: the preset also captures the shared convert defaults,
 * and loading one is checked first, patches those defaults from its workflow, drops the encodings
 * parked by sample previews (`clearOverrides`) and sends a review back to the output step.
 */
export function AudioPresetControlsForFlow({
  flow,
  compress = false,
  installedSoundfontIds = [],
  clearOverrides,
}: {
  flow: SharedPresetFlow;
  compress?: boolean;
  installedSoundfontIds?: readonly string[];
  clearOverrides?: () => void;
}) {
  const convert = useAudioConvertSettings();
  const base = flow.presetSettings as Record<string, unknown>;
  const settings = useMemo<PresetSettings>(
    () => ({ ...base, workflow: { ...((base.workflow ?? {}) as Record<string, unknown>), ...presetWorkflowSettings(convert.settings) } }),
    [base, convert.settings],
  );
  return (
    <AudioPresetPanel
      compress={compress}
      settings={settings}
      disabled={flow.isPreparingBatch || flow.isStartingRun}
      onApply={(next) => applySharedAudioPreset(flow, next, { installedSoundfontIds, applyConvertPatch: convert.applyPatch, clearOverrides })}
    />
  );
}
