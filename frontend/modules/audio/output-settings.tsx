// The audio output step over the shared convert flow: the output card (formats, encodings, channels,
// loudness, silence), the MIDI options while MIDI files are among the sources, and the inline sample
// of one source with those settings. The settings are the flow's preset settings, so they are saved
// with the flow, captured by presets and sent with the run.
import { useT } from "../../services/i18n-provider";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { toUserErrorMessage } from "../../services/errors";
import type { AudioEngineApi } from "./audio-engine";
import type { ConvertFlow } from "../../wizard/convert-flow/use-convert-flow";
import { removeOverridesForFormat } from "../../wizard/overrides";
import { useLatestSampleRequest } from "../../wizard/sample-request";
import {
  AudioOutputFormatsCard,
  isMidiPath,
  MidiOptionsCard,
  resolveAudioEncoding,
  SamplePreviewDialog,
  samplePreviewItem,
  samplePreviewRequest,
  type AudioChannelMode,
  type AudioEncodingSettings,
  type EncodingMap,
  type LoudnessProfile,
  type SamplePreviewAnswer,
  type SoundfontChoice,
  type TrimSilence,
} from "./controls";
import { audioFormatLabel } from "./controls/encoding";

/** The installed soundfonts, as the engine lists them, and why they could not be listed. */
export interface InstalledSoundfonts {
  fonts: (SoundfontChoice & { path: string })[];
  error: string | null;
}

function readSoundfont(raw: unknown): (SoundfontChoice & { path: string }) | null {
  const f = raw as Record<string, unknown> | null;
  if (!f || typeof f.id !== "string" || typeof f.path !== "string") return null;
  return { id: f.id, path: f.path, name: typeof f.name === "string" ? f.name : f.id, bundled: f.bundled === true, sizeBytes: typeof f.sizeBytes === "number" ? f.sizeBytes : 0 };
}

export function useInstalledSoundfonts(client: AudioEngineApi): InstalledSoundfonts {
  const [state, setState] = useState<InstalledSoundfonts>({ fonts: [], error: null });
  useEffect(() => {
    let live = true;
    client.listSoundfonts().then(
      (answer) => {
        const fonts = [...(answer?.bundled ?? []), ...(answer?.user ?? [])].map(readSoundfont).filter((f): f is SoundfontChoice & { path: string } => f !== null);
        if (live) setState({ fonts, error: null });
      },
      (error: unknown) => {
        if (live) setState({ fonts: [], error: toUserErrorMessage(error) });
      },
    );
    return () => {
      live = false;
    };
  }, [client]);
  return state;
}

/** The output settings every row shares, read from the flow's preset settings. */
export interface AudioRunSettings {
  outputQuality: number;
  outputEncodingByFormat: EncodingMap;
  outputChannelMode: AudioChannelMode;
  loudnessNormalize: LoudnessProfile;
  loudnessTargetLufs: number;
  trimSilence: TrimSilence;
  midiGain: number;
  selectedSoundfontId: string | null;
}

export function readRunSettings(extras: Record<string, unknown>): AudioRunSettings {
  const choice = <T extends string>(value: unknown, allowed: readonly T[], fallback: T): T => (allowed.includes(value as T) ? (value as T) : fallback);
  const num = (value: unknown, fallback: number) => (typeof value === "number" && Number.isFinite(value) ? value : fallback);
  const map = extras.outputEncodingByFormat;
  return {
    outputQuality: num(extras.outputQuality, 6),
    outputEncodingByFormat: map && typeof map === "object" ? (map as EncodingMap) : {},
    outputChannelMode: choice(extras.outputChannelMode, ["source", "stereo", "mono"] as const, "source"),
    loudnessNormalize: choice(extras.loudnessNormalize, ["off", "streaming", "album", "voice"] as const, "off"),
    loudnessTargetLufs: num(extras.loudnessTargetLufs, -14),
    trimSilence: choice(extras.trimSilence, ["off", "edges"] as const, "off"),
    midiGain: num(extras.midiGain, 1),
    selectedSoundfontId: typeof extras.selectedSoundfontId === "string" ? extras.selectedSoundfontId : null,
  };
}

/**
 * Sets the encoding every file of a format shares; the encodings parked for unticked files of that
 * format are dropped, so that a file ticked again takes the format's new encoding.
 */
export function setSharedEncoding(flow: Pick<ConvertFlow, "setPresetExtras" | "setParkedEncodings">, format: string, encoding: unknown): void {
  flow.setPresetExtras((current) => ({ ...current, outputEncodingByFormat: { ...readRunSettings(current).outputEncodingByFormat, [format]: encoding } }));
  flow.setParkedEncodings((parked) => removeOverridesForFormat(parked, format));
}

/** The MIDI settings of a run or sample: the chosen soundfont's path (when it is installed) and the gain. */
export function midiSettingsFor(settings: AudioRunSettings, fonts: InstalledSoundfonts["fonts"]): { soundfontPath?: string; gain: number } {
  const font = fonts.find((f) => f.id === settings.selectedSoundfontId);
  return font ? { soundfontPath: font.path, gain: settings.midiGain } : { gain: settings.midiGain };
}

/** The card (and MIDI options) of the advanced output step, editing the flow's preset settings. */
export function AudioOutputSettings({ flow, compress, soundfonts }: { flow: ConvertFlow; compress: boolean; soundfonts: InstalledSoundfonts }) {
  const settings = readRunSettings(flow.presetExtras);
  const { setPresetExtras, setOutputFormats, outputFormats } = flow;
  const set = useCallback((patch: Partial<AudioRunSettings>) => setPresetExtras((current) => ({ ...current, ...patch })), [setPresetExtras]);
  const hasMidi = flow.previewFiles.some(isMidiPath);
  return (
    <>
      <AudioOutputFormatsCard
        processingOnly={compress}
        outputFormats={outputFormats}
        toggleOutputFormat={(id) => setOutputFormats(outputFormats.includes(id) ? outputFormats.filter((f) => f !== id) : [...outputFormats, id])}
        outputChannelMode={settings.outputChannelMode}
        setOutputChannelMode={(outputChannelMode) => set({ outputChannelMode })}
        outputQuality={settings.outputQuality}
        outputEncodingByFormat={settings.outputEncodingByFormat}
        setFormatEncoding={(format, encoding) => setSharedEncoding(flow, format, encoding)}
        loudnessNormalize={settings.loudnessNormalize}
        setLoudnessNormalize={(loudnessNormalize) => set({ loudnessNormalize })}
        loudnessTargetLufs={settings.loudnessTargetLufs}
        setLoudnessTargetLufs={(loudnessTargetLufs) => set({ loudnessTargetLufs })}
        trimSilence={settings.trimSilence}
        setTrimSilence={(trimSilence) => set({ trimSilence })}
      />
      {hasMidi ? (
        <MidiOptionsCard
          availableSoundfonts={soundfonts.fonts}
          selectedSoundfontId={settings.selectedSoundfontId}
          selectSoundfont={(selectedSoundfontId) => set({ selectedSoundfontId })}
          midiGain={settings.midiGain}
          setMidiGain={(midiGain) => set({ midiGain })}
          soundfontError={soundfonts.error}
        />
      ) : null}
    </>
  );
}

/**
 * The output step's inline sample: one source (the user picks which) encoded for a few seconds with
 * the first chosen format and every current output setting; a new file, format or setting renders a
 * new sample. Its quality slider changes that format's encoding for the whole batch.
 */
export function AudioInlineSample({ flow, client, compress, soundfonts }: { flow: ConvertFlow; client: AudioEngineApi; compress: boolean; soundfonts: InstalledSoundfonts }) {
  const t = useT();
  const settings = readRunSettings(flow.presetExtras);
  const format = flow.outputFormats[0] ?? "";
  const { answer: preview, isPreviewing, error, run, dismiss: dismissPreview } = useLatestSampleRequest<SamplePreviewAnswer>();
  const latest = useRef(settings);
  latest.current = settings;
  const fonts = useRef(soundfonts.fonts);
  fonts.current = soundfonts.fonts;

  const previewItem = useCallback(
    async (item: { inputFile: string; outputFormat: string }): Promise<SamplePreviewAnswer | null> => {
      const s = latest.current;
      return run(
        async () => {
          const request = samplePreviewRequest({
            ...samplePreviewItem(item.inputFile, item.outputFormat),
            outputQuality: s.outputQuality,
            outputEncoding: resolveAudioEncoding(item.outputFormat, s.outputEncodingByFormat, s.outputQuality),
            outputChannelMode: s.outputChannelMode,
            loudnessNormalize: s.loudnessNormalize,
            loudnessTargetLufs: s.loudnessTargetLufs,
            trimSilence: s.trimSilence,
            ...(isMidiPath(item.inputFile) ? { midi: midiSettingsFor(s, fonts.current) } : {}),
          });
          return await client.previewConversion(request);
        },
        (answer) => (answer?.result?.status === "failed" ? (answer.result.detail ?? t("audio.sample.notMade")) : null),
      );
    },
    [client, t, run],
  );
  const settingsKey = useMemo(
    () => JSON.stringify({ ...settings, outputEncoding: format ? resolveAudioEncoding(format, settings.outputEncodingByFormat, settings.outputQuality) : null }),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [JSON.stringify(settings), format],
  );
  if (!format) return null;
  const encoding = resolveAudioEncoding(format, settings.outputEncodingByFormat, settings.outputQuality);
  const setEncoding = (next: AudioEncodingSettings) => setSharedEncoding(flow, format, next);
  return (
    <SamplePreviewDialog
      variant="inline"
      compress={compress}
      filePicker={{ files: flow.previewFiles, settingsKey, previewItem, dismissPreview }}
      isPreviewing={isPreviewing}
      preview={preview}
      error={error}
      outputFormat={format}
      formatLabel={audioFormatLabel(format)}
      encoding={encoding}
      fallbackQuality={settings.outputQuality}
      applyScope="this-file"
      applyScopeCounts={{ folder: 1, selected: 1, unselected: 0, all: 1 }}
      hasOverride={false}
      onApplyScopeChange={() => undefined}
      onEncodingChange={setEncoding}
      onRequestPreviewEncoding={async () => null}
      onCommitEncoding={setEncoding}
      onUseSetupDefault={() => undefined}
    />
  );
}
