// The audio module's Convert and Compress screens: the shared convert wizard over the audio engine.
// Compress keeps each file's own format and offers one quality for the whole batch.
import { useCallback, useEffect, useMemo, useRef } from "react";
import { readDir } from "../../host/plugins";
import { DESKTOP_ONLY_MESSAGE } from "../../services/errors";
import { formatBytes, joinPath } from "../../services/paths";
import { useT } from "../../services/i18n-provider";
import { useAudioEngine, type AudioEngineApi } from "./engine";
import { ConvertWizard, detectedWorkers } from "../../wizard/convert-flow/convert-wizard";
import { useConvertFlow, type ConvertFlow } from "../../wizard/convert-flow/use-convert-flow";
import { useHeldConvertEngine } from "../../wizard/convert-flow/held-engines";
import type { ConvertQualityControl } from "../../wizard/mode";
import type { FlowStore } from "../../flows/flow-store";
import { useFlowStore } from "../../flows/flow-store";
import { AUDIO_INPUT_FORMATS, AUDIO_PRESET_DEFAULTS, audioConvertConfig, COMPRESS_OUTPUT_FORMATS } from "./convert-config";
import { audioConvertEngine } from "./convert-engine";
import { AudioPresetControlsForFlow, AudioPreviewPlayButton, encodingMapError, AudioPreviewProvider, FormatGuideButton, useNamedPresetAppliedListener } from "./controls";
import { audioConvertSettings, audioInputSettings, audioWorkerCount } from "./jobs/convert";
import { useAudioConvertSettings, useAudioRecentItems } from "./settings/hooks";
import { applyLoopTagAnswer, probeLoopTagsForReviewRow } from "./loop-tags";
import { type ConvertRunResult, type ReviewRow } from "../../wizard/records";
import { CLEARED_RUN_STATE } from "../../flows/run-state";
import { takeConvertSourceHandoff, type ConvertSourceHandoff } from "../../wizard/overrides";
import { sourceEntry } from "../../wizard/sources";
import { useMigrationHandoff } from "./migrate/convert-handoff";
import { hasDefaultModule } from "../module-manifest";
import { AdditionalFormatsMenu } from "./additional-formats-menu";
import { AUDIO_ADDITIONAL_EXTENSIONS, audioFormatsLine } from "./input-formats";
import { Alert, AlertDescription, AlertTitle } from "../../kit/alert";
import { PathLink } from "../../kit/page-components";
import { formatCount } from "../../services/format";
import { convertSourcePath, includedSourceFiles, JobHistoryPanel, readSameNameGroups, RecentFolders, SameNameSiblingNotice, type SameNameGrouper } from "./source-panels";
import { AudioInlineSample, AudioOutputSettings, midiSettingsFor, readRunSettings, useInstalledSoundfonts, type InstalledSoundfonts } from "./output-settings";

/** Source rows play in one dock below the source list. */
const SOURCE_PLAYBACK = {
  renderPlay: (path: string) => <AudioPreviewPlayButton path={path} />,
  wrap: (step: React.ReactNode) => <AudioPreviewProvider>{step}</AudioPreviewProvider>,
};

export type AudioOperation = "convert" | "compress";

/** The run settings every row shares, from the wizard's preset settings. */
const RUN_CONTEXT_KEYS = ["outputQuality", "outputEncodingByFormat", "outputChannelMode", "loudnessNormalize", "loudnessTargetLufs", "trimSilence"] as const;

function runContext(extras: Record<string, unknown>, fonts: InstalledSoundfonts["fonts"]): Record<string, unknown> {
  return { ...Object.fromEntries(RUN_CONTEXT_KEYS.map((k) => [k, extras[k]])), midiSettings: midiSettingsFor(readRunSettings(extras), fonts) };
}

const AUDIO_INPUT_EXTENSIONS = Object.values(AUDIO_INPUT_FORMATS).flat();
/** A recent source is added again as a file when it names an audio file, else as a folder. */
const isAudioInput = (path: string) => AUDIO_INPUT_EXTENSIONS.some((ext) => path.toLowerCase().endsWith(ext));

async function listFolder(folder: string): Promise<string[]> {
  return (await readDir(folder)).map((entry) => joinPath(folder, entry.name));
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
    (live) => audioConvertEngine(client, { runContext: () => live().runContext(), runSettings: audioConvertSettings, inputSettings: audioInputSettings, otherInputExtensions: () => store.get<string[]>("otherInputExtensions", [...AUDIO_ADDITIONAL_EXTENSIONS]), listFolder }),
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

  // Files another module handed over ("Send keepers to Audio Convert") arrive once, as the sources.
  const { addSources, state: flowStore } = flow;
  useEffect(() => {
    if (operation !== "convert") return;
    receiveSourceHandoff(takeConvertSourceHandoff(), { addSources, state: flowStore });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Whether junk folders are skipped changes what a folder holds: every source folder is scanned again.
  const convertSettings = useAudioConvertSettings();
  const skipJunk = convertSettings.settings.skipJunkDirectories;
  const scannedWithSkipJunk = useRef(skipJunk);
  useEffect(() => {
    if (scannedWithSkipJunk.current === skipJunk) return;
    scannedWithSkipJunk.current = skipJunk;
    flowStore.setMany({ folderScans: {} });
  }, [skipJunk, flowStore]);

  // Compress writes each file in its own format: the batch offers every format and the engine picks.
  const { outputFormats, setOutputFormats } = flow;
  useEffect(() => {
    if (operation === "compress" && outputFormats.join() !== COMPRESS_OUTPUT_FORMATS.join()) setOutputFormats(COMPRESS_OUTPUT_FORMATS);
  }, [operation, outputFormats, setOutputFormats]);

  // Opening a row's sample asks whether its source carries loop tags its format would lose.
  const { sampleRow, state: flowState, setReviewRows } = flow;
  useEffect(() => {
    if (!sampleRow || sampleRow.decision === "skip") return;
    let live = true;
    void probeLoopTagsForReviewRow(client, sampleRow).then((has) => {
      if (!live || has === null) return;
      const findings = flowState.get("prepareFindings") as unknown;
      const applied = applyLoopTagAnswer(sampleRow.inputFile, has, flowState.get("reviewRows") as ReviewRow[], Array.isArray(findings) ? findings : []);
      setReviewRows(applied.rows);
      flowState.setMany({ prepareFindings: applied.findings });
    });
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [sampleRow?.id]);

  // The folders a run reads from and writes to are remembered once it starts, and offered again.
  const recent = useAudioRecentItems();
  const remember = useRef(recent.remember);
  remember.current = recent.remember;
  const ran = flow.step === "progress" || flow.step === "results";
  const ranFrom = convertSourcePath(flow.sourceEntries);
  const ranTo = flow.outputPath.trim();
  useEffect(() => {
    if (!ran) return;
    if (ranFrom) remember.current("convert-input", ranFrom);
    if (ranTo) remember.current("convert-output", ranTo);
  }, [ran, ranFrom, ranTo]);
  const { sourceEntries, discovered, isIncluded, searchFormats } = flow;
  const siblingCandidates = useMemo(
    () => (flow.step === "setup-source" && flow.mode === "advanced" ? includedSourceFiles(sourceEntries, discovered, isIncluded, searchFormats) : []),
    [flow.step, flow.mode, sourceEntries, discovered, isIncluded, searchFormats],
  );
  // The engine tells which same-named files a batch would convert once, by the batch's own rule.
  const groupSameName = useCallback<SameNameGrouper>(async (paths) => readSameNameGroups(await client.groupSameName({ paths })), [client]);
  const runSettings = readRunSettings(extras.current);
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
            description: t("audio.compressQualityHelp"),
            onChange: (value) => setPresetExtras((current) => ({ ...current, outputQuality: value })),
          }
        : undefined,
    [operation, level, setPresetExtras, t],
  );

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
      resultsExtra={
        migration.exportError ? (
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
          <CompressSavings result={flow.runResult} />
        ) : undefined
      }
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

/**
 * Files handed over by another module become the wizard's sources (replacing them when the hand-off
 * says so) and the wizard opens on its source step with the hand-off's note.
 */
export function receiveSourceHandoff(handoff: ConvertSourceHandoff | null, flow: Pick<ConvertFlow, "addSources" | "state">): void {
  if (!handoff || handoff.paths.length === 0) return;
  if (handoff.replace) flow.state.setMany({ ...CLEARED_RUN_STATE, sourceEntries: [], folderScans: {}, excludedSourceFilePaths: [], refusedInputs: [] });
  flow.addSources(
    handoff.paths.map((path) => sourceEntry("file", path)),
    handoff.replace ? { handedOver: true } : {},
  );
  const n = handoff.paths.length;
  flow.state.setMany({ step: "setup-source", sourcePickerNote: handoff.note ?? `${n.toLocaleString()} ${n === 1 ? "file" : "files"} loaded for convert.` });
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
