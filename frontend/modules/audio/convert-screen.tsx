// The audio module's Convert and Compress screens: the shared convert wizard over the audio engine.
// Compress keeps each file's own format and offers one quality for the whole batch.
import { useCallback, useMemo, useRef, type ReactNode } from "react";
import { DESKTOP_ONLY_MESSAGE } from "../../services/errors";
import { formatBytes } from "../../services/paths";
import { listFolderPaths } from "../../services/native";
import type { Translator } from "../../services/i18n";
import { useT } from "../../services/i18n-provider";
import { useAudioEngine, type AudioEngineApi } from "./audio-engine";
import { ConvertWizard, detectedWorkers } from "../../wizard/convert-flow/convert-wizard";
import { useConvertFlow } from "../../wizard/convert-flow/use-convert-flow";
import { useHeldConvertEngine } from "../../wizard/convert-flow/held-engines";
import type { FlowStore } from "../../flows/flow-store";
import { useFlowStore } from "../../flows/flow-store";
import { convertState } from "../../flows/convert-state";
import { AUDIO_INPUT_FORMATS, AUDIO_PRESET_DEFAULTS, audioConvertConfig } from "./convert-config";
import { audioConvertEngine } from "./convert-engine";
import { AudioPresetControlsForFlow, AudioPreviewPlayButton, encodingMapError, AudioPreviewProvider, FormatGuideButton, useNamedPresetAppliedListener } from "./controls";
import { audioConvertSettings, audioInputSettings, audioWorkerCount } from "./jobs/convert";
import type { ConvertRunResult } from "../../wizard/records";
import { sourceEntry } from "../../wizard/sources";
import { useMigrationHandoff } from "./migrate/convert-handoff";
import { receiveSourceHandoff, useAudioFlowEffects, useCompressQuality, useRememberedRunFolders, type AudioOperation } from "./use-audio-convert-wizard";
import { hasDefaultModule } from "../module-manifest";
import { AdditionalFormatsMenu } from "./additional-formats-menu";
import { AUDIO_ADDITIONAL_EXTENSIONS, audioFormatsLine } from "./input-formats";
import { Alert, AlertDescription, AlertTitle } from "../../kit/alert";
import { PathLink } from "../../kit/page-components";
import { formatCount } from "../../services/format";
import { includedSourceFiles, JobHistoryPanel, readSameNameGroups, RecentFolders, SameNameSiblingNotice, type SameNameGrouper } from "./source-panels";
import { AudioInlineSample, AudioOutputSettings, midiSettingsFor, readRunSettings, useInstalledSoundfonts, type InstalledSoundfonts } from "./output-settings";

/** Source rows play in one dock below the source list. */
const SOURCE_PLAYBACK = {
  renderPlay: (path: string) => <AudioPreviewPlayButton path={path} />,
  wrap: (step: React.ReactNode) => <AudioPreviewProvider>{step}</AudioPreviewProvider>,
};

export type { AudioOperation };
export { receiveSourceHandoff };

/** The run settings every row shares, from the wizard's preset settings. */
const RUN_CONTEXT_KEYS = ["outputQuality", "outputEncodingByFormat", "outputChannelMode", "loudnessNormalize", "loudnessTargetLufs", "trimSilence"] as const;

function runContext(extras: Record<string, unknown>, fonts: InstalledSoundfonts["fonts"]): Record<string, unknown> {
  return { ...Object.fromEntries(RUN_CONTEXT_KEYS.map((k) => [k, extras[k]])), midiSettings: midiSettingsFor(readRunSettings(extras), fonts) };
}

const AUDIO_INPUT_EXTENSIONS = Object.values(AUDIO_INPUT_FORMATS).flat();
/** A recent source is added again as a file when it names an audio file, else as a folder. */
const isAudioInput = (path: string) => AUDIO_INPUT_EXTENSIONS.some((ext) => path.toLowerCase().endsWith(ext));

/** Under the results: the playlists a library migration wrote (or why not), else what Compress saved. */
function audioResultsExtra(migration: ReturnType<typeof useMigrationHandoff>, operation: AudioOperation, result: ConvertRunResult | null, t: Translator): ReactNode {
  return migration.exportError ? (
    <Alert variant="error">
      <AlertTitle>{t("error.title")}</AlertTitle>
      <AlertDescription>{migration.exportError}</AlertDescription>
    </Alert>
  ) : migration.exported ? (
    <Alert variant="success" role="status">
      <AlertTitle>{t("audio.migrate.playlistsWritten", { count: migration.exported.count, n: formatCount(migration.exported.count) })}</AlertTitle>
      <AlertDescription>
        {t("audio.migrate.playlistsFolder")}{" "}
        <PathLink path={migration.exported.folder} kind="folder">
          {migration.exported.folder}
        </PathLink>
      </AlertDescription>
    </Alert>
  ) : operation === "compress" ? (
    <CompressSavings result={result} />
  ) : undefined;
}

function AudioConvertWizard({ operation, client, store, navigate }: { operation: AudioOperation; client: AudioEngineApi; store: FlowStore; navigate?: (path: string) => void }) {
  const t = useT();
  const extras = useRef<Record<string, unknown>>({ ...AUDIO_PRESET_DEFAULTS });
  const soundfonts = useInstalledSoundfonts(client);
  const fonts = useRef(soundfonts.fonts);
  fonts.current = soundfonts.fonts;
  const quality = () => Number(extras.current.outputQuality ?? AUDIO_PRESET_DEFAULTS.outputQuality);
  // The engine lives as long as the page: a run goes on, and ends in its store, while other pages are shown.
  const engine = useHeldConvertEngine(
    operation === "compress" ? "audio.compress" : "audio.convert",
    client,
    store,
    { runContext: () => runContext(extras.current, fonts.current) },
    (live) => audioConvertEngine(client, { runContext: () => live().runContext(), runSettings: audioConvertSettings, inputSettings: audioInputSettings, otherInputExtensions: () => convertState(store).getOr("otherInputExtensions", [...AUDIO_ADDITIONAL_EXTENSIONS]), listFolder: listFolderPaths }),
  );
  const config = useMemo(
    () =>
      audioConvertConfig(operation, t, () => {
        const s = readRunSettings(extras.current);
        return { outputQuality: s.outputQuality, outputEncodingByFormat: s.outputEncodingByFormat };
      }),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [operation, t],
  );
  const flow = useConvertFlow({ store, engine, config });
  const migration = useMigrationHandoff(flow, client, operation === "convert");
  extras.current = { ...AUDIO_PRESET_DEFAULTS, ...flow.presetExtras };
  // A named preset applied in Settings replaces the wizard's output formats.
  useNamedPresetAppliedListener(flow.setOutputFormats);

  const convertSettings = useAudioFlowEffects(operation, client, flow);
  const recent = useRememberedRunFolders(flow);

  const { sourceEntries, discovered, isIncluded, searchFormats } = flow;
  const siblingCandidates = useMemo(
    () => (flow.step === "setup-source" && flow.mode === "advanced" ? includedSourceFiles(sourceEntries, discovered, isIncluded, searchFormats) : []),
    [flow.step, flow.mode, sourceEntries, discovered, isIncluded, searchFormats],
  );
  // The engine tells which same-named files a batch would convert once, by the batch's own rule.
  const groupSameName = useCallback<SameNameGrouper>(async (paths) => readSameNameGroups(await client.groupSameName({ paths })), [client]);
  const runSettings = readRunSettings(extras.current);
  const qualityControl = useCompressQuality(operation, quality(), flow.setPresetExtras, t);

  const { setStep, setParkedEncodings } = flow;
  const presetFlow = useMemo(
    () => ({ ...flow, setStep: (step: string) => setStep(step as typeof flow.step) }),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [flow.presetSettings, flow.applyPreset, flow.step, flow.isPreparingBatch, flow.isStartingRun, setStep],
  );
  return (
    <ConvertWizard
      flow={{ ...flow, leaveResults: migration.leaveResults }}
      config={config}
      workers={() => audioWorkerCount(detectedWorkers())}
      migrationPlaylists={{ can: migration.canExport, busy: migration.exporting, onExport: () => void migration.exportPlaylists() }}
      resultsExtra={audioResultsExtra(migration, operation, flow.runResult, t)}
      quality={qualityControl}
      presetControls={
        <AudioPresetControlsForFlow flow={presetFlow} compress={operation === "compress"} installedSoundfontIds={soundfonts.fonts.map((f) => f.id)} clearOverrides={() => setParkedEncodings(new Map())} />
      }
      formatLabelExtra={navigate ? <FormatGuideButton onOpen={() => navigate("/audio/quality-guide")} /> : undefined}
      advancedOutput={<AudioOutputSettings flow={flow} compress={operation === "compress"} soundfonts={soundfonts} />}
      outputPreview={
        // The inline sample: in compress always, in convert only in advanced mode.
        operation === "compress" || flow.mode === "advanced" ? <AudioInlineSample flow={flow} client={client} compress={operation === "compress"} soundfonts={soundfonts} /> : null
      }
      sourcePlayback={SOURCE_PLAYBACK}
      sourceHelper={audioFormatsLine(flow.searchFormats, flow.otherInputExtensions, t)}
      inputFormatChips={<AdditionalFormatsMenu selected={flow.otherInputExtensions} onChange={flow.setOtherInputExtensions} />}
      home={navigate && !hasDefaultModule() ? () => navigate("/") : undefined}
      sourceExtras={{
        advanced: (
          <SameNameSiblingNotice
            group={groupSameName}
            files={siblingCandidates}
            dedupeInputs={convertSettings.settings.dedupeInputs}
            setDedupeInputs={convertSettings.setDedupeInputs}
          />
        ),
        after: (
          <>
            <RecentFolders title={t("audio.recent.inputs")} items={recent.byKind("convert-input")} onChoose={(path) => flow.addSources([sourceEntry(isAudioInput(path) ? "file" : "folder", path)])} />
            <JobHistoryPanel client={client} operation={operation} isResuming={flow.isRetrying} resume={flow.resumeJob} />
          </>
        ),
      }}
      outputSettings={<RecentFolders title={t("audio.recent.outputs")} items={recent.byKind("convert-output")} onChoose={flow.setOutputPath} />}
      outputError={encodingMapError(flow.outputFormats, runSettings.outputEncodingByFormat, runSettings.outputQuality, flow.isPreparingBatch || flow.isStartingRun, t)}
    />
  );
}

/** What a compress run saved over the files it wrote (the engine keeps a source no output undercut). */
export function CompressSavings({ result }: { result: ConvertRunResult | null }) {
  const t = useT();
  const totals = result as (ConvertRunResult & { totalBytesIn?: unknown; totalBytesOut?: unknown }) | null;
  if (!totals || result?.dryRun || typeof totals.totalBytesIn !== "number" || typeof totals.totalBytesOut !== "number") return null;
  const before = totals.totalBytesIn;
  const after = totals.totalBytesOut;
  return (
    <p className="audio-savings" data-testid="audio-savings">
      {before > 0
        ? t("audio.savings.saved", { saved: formatBytes(before - after), percent: Math.round(((before - after) / before) * 100), before: formatBytes(before), after: formatBytes(after) })
        : t("audio.savings.none")}
    </p>
  );
}

export function AudioConvertScreen({ operation, navigate }: { operation: AudioOperation; navigate?: (path: string) => void }) {
  const { client } = useAudioEngine(operation);
  const store = useFlowStore(operation === "compress" ? "audio.compress" : "audio.convert");
  if (!client) return <p className="p-6 text-sm text-muted-foreground">{DESKTOP_ONLY_MESSAGE}</p>;
  // One wizard per operation: the flows are separate stores with their own engines' listeners.
  return <AudioConvertWizard key={operation} operation={operation} client={client} store={store} navigate={navigate} />;
}
