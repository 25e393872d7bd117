// The pictures module's Convert, Compress and Optimize for Web screens: the shared convert wizard over
// the picture engine, all three on the one "pictures.convert" store. Each operation keeps its own output
// setup: moving to another operation parks the current one's formats, settings and folder and brings
// back the other's (the sources stay). A run under way keeps its screen until it ends.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { useFlowKey, useFlowKeyOr, type FlowStore } from "../../flows/flow-store";
import { saveLastRunSummary } from "../../flows/run-state";
import { convertState } from "../../flows/convert-state";
import { listFolderPaths } from "../../services/native";
import { sourceFolders } from "../../services/paths";
import { PathLink } from "../../kit/page-components";
import { useT } from "../../services/i18n-provider";
import { convertLockLabel, engineLock } from "../../sidecar/engine-lock";
import { ConvertWizard, detectedWorkers } from "../../wizard/convert-flow/convert-wizard";
import { useConvertFlow } from "../../wizard/convert-flow/use-convert-flow";
import { useHeldConvertEngine } from "../../wizard/convert-flow/held-engines";
import { runControlTexts, type SampleDialogProps } from "../../wizard/convert-flow/config";
import { COMPRESS_OUTPUT_FORMATS, picturesConvertConfig } from "./convert-config";
import { picturesConvertEngine, type PictureEngineClient, type PictureOperation, type PictureRunResult } from "./convert-engine";
import { picturesEngineApi } from "./pictures-engine";
import { withoutOverridesOfChangedQualities } from "../../wizard/overrides";
import {
  defaultPictureAdvancedSettings,
  formatsWithQualityControl,
  OPTIMIZE_WEB_FORMAT,
  optimizeWebOutputFolder,
  optimizeWebSavingsText,
  optimizeWebSettings,
  PICTURE_INPUT_FORMATS,
  pictureFormatsSummary,
  readPictureAdvancedSettings,
  type PictureAdvancedSettings,
} from "./formats";
import { PictureOutputSettings, withFormatEncoding } from "./output-settings";
import { pictureThumbnailFallback, PicturePreviewProvider, PicturePreviewToggle, PictureRowPreview } from "./preview-dock";
import { compressPreviewType, PictureInlinePreview, PicturePreviewDialog, qualityTypesOfFiles } from "./preview-dialog";
import { loadRecord } from "../../kit/stored-record";
import { PicturesPresetControls, type PicturePresetSettings } from "./preset-controls";
import { pictureConvertSettingsSpec, type PictureConvertSettings } from "./settings";
import "./pictures.css";

/** Compress starts from firmer settings than Convert: each type a step smaller than its default. */
export function compressAdvancedSettings(conflict: PictureAdvancedSettings["conflict"]): PictureAdvancedSettings {
  const base = defaultPictureAdvancedSettings(conflict);
  const custom = (qualityValue: number) => ({ preset: "custom" as const, qualityValue, lossless: false });
  return { ...base, qualityByFormat: { jpeg: custom(8), png: custom(9), webp: custom(75), avif: custom(28), heic: custom(28), jxl: custom(3) }, quality: custom(8) };
}

interface OperationSetup {
  outputFormats: string[];
  advanced: PictureAdvancedSettings;
  outputPath: string;
}

/** An operation's setup before the user changed anything. */
export function freshSetup(operation: PictureOperation, settings: PictureConvertSettings): OperationSetup {
  if (operation === "optimize-web") return { outputFormats: [OPTIMIZE_WEB_FORMAT], advanced: optimizeWebSettings(), outputPath: "" };
  if (operation === "compress") return { outputFormats: [...COMPRESS_OUTPUT_FORMATS], advanced: compressAdvancedSettings(settings.defaultConflict), outputPath: "" };
  return { outputFormats: [settings.defaultOutputFormat], advanced: defaultPictureAdvancedSettings(settings.defaultConflict), outputPath: "" };
}

/** Runs a conversion under the pictures engine lock, unless its holder is this wizard or an Explorer job already. */
export async function guardedPictureRun(send: () => Promise<unknown>): Promise<unknown> {
  const holder = engineLock.holder("pictures");
  if (holder && (holder.owner === "wizard" || holder.owner === "explorer")) return send();
  const release = await engineLock.acquire("pictures", "wizard", convertLockLabel("pictures"));
  try {
    return await send();
  } finally {
    release();
  }
}

/**
 * The operation the store's setup belongs to, switched to `operation` when the route changes: the
 * leaving operation's setup is parked and the arriving one's restored (or made fresh). Not while a run
 * is under way: then the running operation stays. The screen shown is always the store's operation, so
 * an arriving screen never writes its fixed formats over the setup that is about to be parked.
 */
export function useOperationSetup(store: FlowStore, operation: PictureOperation): PictureOperation {
  const [current, setCurrent] = useFlowKeyOr(convertState(store), "runOperation", operation);
  const [step] = useFlowKey(convertState(store), "step");
  const parked = useRef(new Map<PictureOperation, OperationSetup>());
  const running = step === "progress";
  useLayoutEffect(() => {
    if (running || current === operation) return;
    const settings = loadRecord(pictureConvertSettingsSpec);
    const state = convertState(store);
    parked.current.set(current, {
      outputFormats: state.get("outputFormats"),
      advanced: readPictureAdvancedSettings(state.get("advanced"), settings.defaultConflict),
      outputPath: state.get("outputPath"),
    });
    const next = parked.current.get(operation) ?? freshSetup(operation, settings);
    const leavesResults = step === "review" || step === "confirm" || step === "results";
    if (leavesResults) saveLastRunSummary(store);
    store.setMany({ ...next, runOperation: operation, ...(leavesResults ? { step: "setup-source", reviewRows: [], runResult: null, runtimeError: null } : {}) });
    setCurrent(operation);
  }, [operation, current, running, step, store, setCurrent]);
  return current;
}

/**
 * Optimize for Web writes into the "optimized" folder of its sources (`optimizeWebOutputFolder`) unless
 * told otherwise. The folder it suggested follows the sources as they change (a folder added later may
 * hold the first one, whose own "optimized" folder would then lie inside it); a folder the user typed or
 * picked is never replaced. Leaving Optimize for Web forgets the suggestion.
 */
export function useOptimizeWebOutputFolder({
  operation,
  step,
  outputPath,
  sourceEntries,
  setOutputPath,
}: {
  operation: PictureOperation;
  step: string;
  outputPath: string;
  sourceEntries: readonly { kind: "file" | "folder"; path: string }[];
  setOutputPath: (path: string) => void;
}) {
  const suggested = useRef<string | null>(null);
  useEffect(() => {
    if (operation !== "optimize-web") {
      suggested.current = null;
      return;
    }
    // Optimize for Web has no output step: the folder is suggested on the source step.
    if (step !== "setup-source") return;
    const folder = optimizeWebOutputFolder(sourceEntries);
    if (!folder) return;
    const current = outputPath.trim();
    if (current && current !== suggested.current) return;
    suggested.current = folder;
    if (folder !== outputPath) setOutputPath(folder);
  }, [operation, step, outputPath, sourceEntries, setOutputPath]);
}

export interface PicturesConvertScreenProps {
  operation: PictureOperation;
  client: PictureEngineClient;
  store: FlowStore;
}

/** The wizard's advanced settings from the flow store (Optimize for Web's fixed ones for its runs), and their stored defaults. */
function usePictureAdvanced(operation: PictureOperation, store: FlowStore) {
  const settings = useMemo(() => loadRecord(pictureConvertSettingsSpec), []);
  // Read as stored (a setup kept by an earlier version, a preset) and made whole by `readPictureAdvancedSettings`.
  const [storedAdvanced, setAdvanced] = useFlowKeyOr(convertState(store), "advanced", () => freshSetup(operation, settings).advanced);
  const advanced = useMemo(() => readPictureAdvancedSettings(storedAdvanced, settings.defaultConflict), [storedAdvanced, settings]);
  const live = useRef({ advanced, operation });
  live.current = { advanced: operation === "optimize-web" ? optimizeWebSettings() : advanced, operation };
  return { settings, advanced, setAdvanced, live };
}

type LiveSetup = ReturnType<typeof usePictureAdvanced>["live"];

/** The picture engine as the wizard drives it (held as long as the page), and the wizard's pictures config. */
function usePicturesWizard(operation: PictureOperation, client: PictureEngineClient, store: FlowStore, live: LiveSetup) {
  const t = useT();
  // The engine lives as long as the page: a run goes on, and ends in its store, while other pages are shown.
  const engine = useHeldConvertEngine(`pictures.convert:${operation}`, client, store, live, (screen) =>
    picturesConvertEngine(client, {
      operation,
      advanced: () => screen().current.advanced,
      settings: () => loadRecord(pictureConvertSettingsSpec),
      listFolder: listFolderPaths,
      guardedRun: guardedPictureRun,
      controls: picturesEngineApi,
    }),
  );
  const sampleDialog = useCallback((props: SampleDialogProps) => <PicturePreviewDialog {...props} client={client} advanced={live.current.advanced} />, [client, live]);
  const thumbnails = useMemo(() => pictureThumbnailFallback((command, payload) => client.send(command, payload)), [client]);
  const config = useMemo(
    () => ({
      ...picturesConvertConfig(
        operation,
        {
          ...(operation === "optimize-web" ? { pickTitle: t("nav.optimizeForWeb"), pickSimpleHint: t("pictures.optimizeWeb") } : { pickTitle: t("convert.pickImages"), pickSimpleHint: t("convert.pickSimpleImages") }),
          outputDescription: t("convert.chooseOutputImages"),
          pickFilesTitle: "Select source images",
          ...runControlTexts(t),
        },
        () => live.current.advanced.qualityByFormat,
        sampleDialog,
        t,
      ),
      // Each converted picture of the results can be looked at in its row.
      resultColumns: () => ({ renderPreview: (row: { outputFile: string }) => <PictureRowPreview path={row.outputFile} fallback={thumbnails} /> }),
    }),
    [operation, t, sampleDialog, thumbnails, live],
  );
  // A Preview button on each source file, showing it in one dock below the list.
  const sourcePlayback = useMemo(
    () => ({
      renderPlay: (path: string) => <PicturePreviewToggle path={path} />,
      wrap: (step: React.ReactNode) => <PicturePreviewProvider fallback={thumbnails}>{step}</PicturePreviewProvider>,
    }),
    [thumbnails],
  );
  return { engine, config, sourcePlayback };
}

type PicturesFlow = ReturnType<typeof useConvertFlow>;

/**
 * The output step's sample: Compress samples one type of the batch at a time (its quality set in the
 * preview, the other types' in the card); advanced Convert samples any file as one of its output
 * formats, whose quality is then set in the preview rather than in the Encoding card.
 */
function useOutputSample(operation: PictureOperation, flow: PicturesFlow) {
  const [chosenPreviewType, setChosenPreviewType] = useState<string | null>(null);
  const compressTypes = operation === "compress" ? qualityTypesOfFiles(flow.previewFiles) : [];
  const convertSample = operation === "convert" && flow.mode === "advanced";
  const previewChoices = operation === "compress" ? compressTypes : convertSample ? formatsWithQualityControl(flow.outputFormats) : [];
  const previewType = compressPreviewType(previewChoices, chosenPreviewType) ?? (convertSample ? (flow.outputFormats[0] ?? null) : null);
  const encodingFormats = convertSample && previewType ? previewChoices.filter((f) => f !== previewType) : undefined;
  return { compressTypes, convertSample, previewChoices, previewType, encodingFormats, setChosenPreviewType };
}

/** Optimize for Web says where its copies go (its settings are fixed: no output step shows them), and that sources from several places all save under the first one's folder. */
function OptimizeNotes({ sourceEntries, outputPath, presetControls }: { sourceEntries: PicturesFlow["sourceEntries"]; outputPath: string; presetControls: React.ReactNode }) {
  const t = useT();
  const places = sourceFolders(sourceEntries).length;
  return (
    <>
      {sourceEntries.length > 0 ? (
        <div className="pictures-optimize-notes">
          <p>
            {t("pictures.optimize.savesNote")} {outputPath.trim() ? <PathLink kind="folder" path={outputPath} /> : null}
          </p>
          <p className="text-sm text-muted-foreground">
            {t("pictures.optimizeWeb")} {t("pictures.optimizeWebNote")}
          </p>
          {places > 1 ? <p role="note">{t("pictures.optimize.places", { n: places })}</p> : null}
        </div>
      ) : null}
      {presetControls}
    </>
  );
}

/** What the run saved: the two totals, then the share saved, each on a line of its own. */
function SavingsNote({ text }: { text: string }) {
  return (
    <div className="pictures-savings" data-testid="pictures-savings">
      {text.split("\n").map((line) => (
        <p key={line}>{line}</p>
      ))}
    </div>
  );
}

export function PicturesConvertScreen({ operation, client, store }: PicturesConvertScreenProps) {
  const t = useT();
  const { settings, advanced, setAdvanced, live } = usePictureAdvanced(operation, store);
  const { engine, config, sourcePlayback } = usePicturesWizard(operation, client, store, live);
  const flow = useConvertFlow({ store, engine, config });

  // Each operation's fixed formats: Compress keeps every picture's own, Optimize for Web writes WebP.
  const { outputFormats, setOutputFormats, outputPath, setOutputPath, sourceEntries, step } = flow;
  useEffect(() => {
    const fixed = operation === "compress" ? COMPRESS_OUTPUT_FORMATS : operation === "optimize-web" ? [OPTIMIZE_WEB_FORMAT] : null;
    if (fixed && outputFormats.join() !== fixed.join()) setOutputFormats(fixed);
  }, [operation, outputFormats, setOutputFormats]);
  useOptimizeWebOutputFolder({ operation, step, outputPath, sourceEntries, setOutputPath });

  // Optimize for Web's presets hold its fixed settings: those its runs are made with.
  const presetSettings = useMemo<PicturePresetSettings>(
    () => (operation === "optimize-web" ? { outputFormats: [OPTIMIZE_WEB_FORMAT], advanced: optimizeWebSettings() } : { outputFormats, advanced }),
    [operation, outputFormats, advanced],
  );
  const applyPreset = (preset: PicturePresetSettings) => {
    if (operation === "convert") setOutputFormats(preset.outputFormats);
    setAdvanced(readPictureAdvancedSettings(preset.advanced, settings.defaultConflict));
    flow.setParkedEncodings(new Map());
  };
  const presetControls = (
    <PicturesPresetControls operation={operation} settings={presetSettings} onApply={applyPreset} disabled={flow.isPreparingBatch || flow.isStartingRun || flow.sampleRow !== null} />
  );
  const { parkedEncodings, setParkedEncodings } = flow;
  // A type's quality changed for the whole batch replaces the qualities set for single files of that type.
  const updateAdvanced = useCallback(
    (update: (current: PictureAdvancedSettings) => PictureAdvancedSettings) => {
      const before = readPictureAdvancedSettings(convertState(store).get("advanced"), settings.defaultConflict);
      const next = update(before);
      setAdvanced(next);
      setParkedEncodings((parked) => withoutOverridesOfChangedQualities(parked, before, next));
    },
    [setAdvanced, settings, store, setParkedEncodings],
  );
  const sample = useOutputSample(operation, flow);
  const inlinePreview =
    (operation === "compress" || sample.convertSample) && sample.previewType ? (
      <PictureInlinePreview
        client={client}
        advanced={advanced}
        compress={operation === "compress"}
        outputFormatCount={outputFormats.length}
        hasSources={sourceEntries.length > 0}
        files={flow.previewFiles}
        choices={sample.previewChoices}
        format={sample.previewType}
        onFormatChange={sample.setChosenPreviewType}
        parked={parkedEncodings}
        onParkedChange={setParkedEncodings}
        onSharedEncoding={(format, encoding) => updateAdvanced((a) => withFormatEncoding(a, outputFormats, format, encoding))}
      />
    ) : null;
  const settingsCards = (
    <PictureOutputSettings
      operation={operation}
      compressTypes={{ types: sample.compressTypes, previewed: sample.previewType }}
      advancedMode={flow.mode === "advanced"}
      outputFormats={outputFormats}
      {...(sample.encodingFormats ? { encodingFormats: sample.encodingFormats } : {})}
      setOutputFormats={setOutputFormats}
      advanced={advanced}
      setAdvanced={updateAdvanced}
    />
  );
  const result = flow.runResult as PictureRunResult | null;
  const savings = result && operation !== "convert" ? optimizeWebSavingsText(result.totalBytesIn, result.totalBytesOut, t) : null;
  const formatsNote = operation === "optimize-web" ? undefined : pictureFormatsSummary(flow.searchFormats, PICTURE_INPUT_FORMATS.every((f) => flow.searchFormats.includes(f)), t);
  return (
    <ConvertWizard
      workers={() => loadRecord(pictureConvertSettingsSpec).maxConcurrentEncoders ?? detectedWorkers()}
      flow={flow}
      config={config}
      // Optimize for Web offers its presets with its sources; the others with their output settings.
      presetControls={operation === "optimize-web" ? <></> : presetControls}
      {...(operation === "optimize-web" ? { sourceExtras: { after: <OptimizeNotes sourceEntries={sourceEntries} outputPath={outputPath} presetControls={presetControls} /> } } : {})}
      {...(flow.mode === "advanced" && operation !== "compress" ? { advancedOutput: settingsCards } : { outputSettings: settingsCards })}
      {...(operation === "compress" || sample.convertSample ? { outputPreview: inlinePreview } : {})}
      sourceHelper={formatsNote}
      sourcePlayback={sourcePlayback}
      resultsExtra={savings ? <SavingsNote text={savings} /> : undefined}
    />
  );
}
