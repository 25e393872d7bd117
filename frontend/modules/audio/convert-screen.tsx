// The audio module's Convert and Compress screens: the shared convert wizard over the audio engine.
// Compress keeps each file's own format and offers one quality for the whole batch.
import { useEffect, useMemo, useRef, useState } from "react";
import { readDir } from "../../host/plugins";
import { DESKTOP_ONLY_MESSAGE } from "../../services/errors";
import { joinPath } from "../../services/paths";
import { useT } from "../../services/i18n-provider";
import { useAudioClient, type GuardedAudioSidecarClient } from "../../sidecar/audio-provider";
import { ConvertWizard } from "../../wizard/convert-flow/convert-wizard";
import { useConvertFlow } from "../../wizard/convert-flow/use-convert-flow";
import type { ConvertQualityControl } from "../../wizard/mode";
import type { FlowStore } from "../../flows/flow-store";
import { useFlowStore } from "../flow-table";
import { AUDIO_PRESET_DEFAULTS, audioConvertConfig, COMPRESS_OUTPUT_FORMATS } from "./convert-config";
import { audioConvertEngine } from "./convert-engine";
import { AudioPresetControlsForFlow, FormatGuideButton, useNamedPresetAppliedListener } from "./controls";
import { audioConvertSettings } from "./jobs/convert";

export type AudioOperation = "convert" | "compress";

/** The run settings every row shares, from the wizard's preset settings. */
const RUN_CONTEXT_KEYS = ["outputQuality", "outputEncodingByFormat", "outputChannelMode", "loudnessNormalize", "loudnessTargetLufs", "trimSilence"] as const;

async function listFolder(folder: string): Promise<string[]> {
  return (await readDir(folder)).map((entry) => joinPath(folder, entry.name));
}

/** The ids of the installed soundfonts (a preset that names another one is refused). */
function useInstalledSoundfontIds(client: GuardedAudioSidecarClient): string[] {
  const [ids, setIds] = useState<string[]>([]);
  useEffect(() => {
    let live = true;
    client
      .listSoundfonts()
      .then((answer: { bundled?: { id?: unknown }[]; user?: { id?: unknown }[] }) => {
        const all = [...(answer?.bundled ?? []), ...(answer?.user ?? [])].map((f) => f.id).filter((id): id is string => typeof id === "string");
        if (live) setIds(all);
      })
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, [client]);
  return ids;
}

function AudioConvertWizard({ operation, client, store, navigate }: { operation: AudioOperation; client: GuardedAudioSidecarClient; store: FlowStore; navigate?: (path: string) => void }) {
  const t = useT();
  const extras = useRef<Record<string, unknown>>({ ...AUDIO_PRESET_DEFAULTS });
  const quality = () => Number(extras.current.outputQuality ?? AUDIO_PRESET_DEFAULTS.outputQuality);
  const engine = useMemo(
    () =>
      audioConvertEngine(client, {
        runContext: () => Object.fromEntries(RUN_CONTEXT_KEYS.map((k) => [k, extras.current[k]])),
        runSettings: audioConvertSettings,
        listFolder,
      }),
    [client],
  );
  const config = useMemo(
    () => audioConvertConfig(operation, { pickTitle: t("convert.pickAudio"), pickSimpleHint: t("convert.pickSimpleAudio") }, quality),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [operation, t],
  );
  const flow = useConvertFlow({ store, engine, config });
  extras.current = { ...AUDIO_PRESET_DEFAULTS, ...flow.presetExtras };
  const soundfonts = useInstalledSoundfontIds(client);
  // A named preset applied in Settings replaces the wizard's output formats.
  useNamedPresetAppliedListener(flow.setOutputFormats);

  // Compress writes each file in its own format: the batch offers every format and the engine picks.
  const { outputFormats, setOutputFormats } = flow;
  useEffect(() => {
    if (operation === "compress" && outputFormats.join() !== COMPRESS_OUTPUT_FORMATS.join()) setOutputFormats(COMPRESS_OUTPUT_FORMATS);
  }, [operation, outputFormats, setOutputFormats]);

  const { setPresetExtras } = flow;
  const level = quality();
  const qualityControl = useMemo<ConvertQualityControl | undefined>(
    () =>
      operation === "compress"
        ? {
            value: level,
            min: 1,
            max: 10,
            step: 1,
            suffix: "/10",
            description: "Higher keeps more quality; lower makes smaller files.",
            onChange: (value) => setPresetExtras((current) => ({ ...current, outputQuality: value })),
          }
        : undefined,
    [operation, level, setPresetExtras],
  );

  const { setStep, setParkedEncodings } = flow;
  const presetFlow = useMemo(
    () => ({ ...flow, setStep: (step: string) => setStep(step as typeof flow.step) }),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [flow.presetSettings, flow.applyPreset, flow.step, flow.isPreparingBatch, flow.isStartingRun, setStep],
  );
  return (
    <ConvertWizard
      flow={flow}
      config={config}
      quality={qualityControl}
      presetControls={
        <AudioPresetControlsForFlow flow={presetFlow} compress={operation === "compress"} installedSoundfontIds={soundfonts} clearOverrides={() => setParkedEncodings(new Map())} />
      }
      formatLabelExtra={navigate ? <FormatGuideButton onOpen={() => navigate("/audio/quality-guide")} /> : undefined}
    />
  );
}

export function AudioConvertScreen({ operation, navigate }: { operation: AudioOperation; navigate?: (path: string) => void }) {
  const { client } = useAudioClient(operation);
  const store = useFlowStore(operation === "compress" ? "audio.compress" : "audio.convert");
  if (!client) return <p className="p-6 text-sm text-muted-foreground">{DESKTOP_ONLY_MESSAGE}</p>;
  // One wizard per operation: the flows are separate stores with their own engines' listeners.
  return <AudioConvertWizard key={operation} operation={operation} client={client} store={store} navigate={navigate} />;
}
