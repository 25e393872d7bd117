// The wizard harness: a convert flow kept in an in-memory flow store under the wizard's keys, driving
// the shared steps against the in-page sidecar. It is what the end-to-end suite drives; the audio,
// pictures and video modules build their own flows the same way.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { AUDIO_INPUT_GROUP_EXTENSIONS, AUDIO_INPUT_GROUPS } from "../../formats/formats.generated";
import { exists, mkdir, readDir, writeTextFile } from "../../host/plugins";
import { FlowStore, useFlowValue } from "../../sidecar/flow-store";
import { SettingsChoiceGroup } from "../../shell/page-components";
import { useT } from "../../shell/i18n-provider";
import { openFolderInNative } from "../../shell/native";
import { mergeSourceEntries, normalizePathKey, selectionSummary } from "../../shell/paths";
import { applyConflictPolicies, CONFLICT_POLICY_CHOICES, decideRow, needsConflictPrompt, pendingConflictCount, SELF_CONVERT_POLICY_CHOICES, type ManualDecision } from "../conflicts";
import { useShellDragDrop } from "../drop-zone";
import { WizardStepFrame, type WizardNavBarProps } from "../frame";
import { ConvertOperationProvider, useConvertMode, useRegisterConvertModeSidebarSlot } from "../mode";
import { ConvertProgressView, type WorkerSlotRow } from "../progress-view";
import {
  CLEARED_RUN_STATE,
  CONVERT_FLOW_DEFAULTS,
  DECISION_LABELS,
  exclusionKey,
  isWizardSetupStep,
  simpleModeRedirect,
  lookupByFolder,
  outputStepHint,
  reviewStepHint,
  sourceStepHint,
  translateStepLabels,
  wizardStepCaption,
  wizardStepIndex,
  wizardStepperSteps,
  type ConvertMode,
  type ConvertRunResult,
  type ConvertSourceEntry,
  type FolderScanProgress,
  type FolderScanStatus,
  type ReviewRow,
  type WorkerStats,
} from "../records";
import { buildResultColumns, ResultsStep } from "../results-step";
import { buildConflictColumns, ReviewStep } from "../review-step";
import { DataTable } from "../../kit/data-table";
import { Button } from "../../kit/button";
import { SettingsSectionCard } from "../../shell/page-components";
import { SetupOutputStep, useSelfConvertGuard, type FormatPresetCard } from "../output-step";
import { SetupSourceStep } from "../source-step";
import { folderScanProgressPercent, folderScanStatusText, pickOutputFolder, pickSourceFiles, pickSourceFolder } from "../sources";
import { FakeConvertSidecar, HarnessSidecarClient } from "./fake-sidecar";
import { MediaPreview } from "../../preview";
import { PresetControls } from "../../presets/preset-controls";
import type { PresetSettings } from "../../presets/presets";
import { collectDuplicateRows, DroppedInputsBanner, DUPLICATE_INPUT_COLUMNS, duplicateRowPaths, type DuplicateInputGroup } from "../dropped-inputs-banner";
import { InputFormatFilter } from "../input-format-filter";
import { PreviewFilePicker } from "../preview-file-picker";
import { applyOverridesToRows } from "../overrides";
import { DEFAULT_QUALITY, SamplePreviewDialog, type QualityRow } from "./sample-preview";

const FORMAT_CARDS: FormatPresetCard[] = [
  { id: "mp3", title: "MP3", subtitle: "Plays everywhere; small files.", recommended: true, formats: ["mp3"] },
  { id: "flac", title: "FLAC", subtitle: "Lossless; every detail kept.", formats: ["flac"] },
  { id: "ogg-vorbis", title: "Ogg Vorbis", subtitle: "Open format; good quality per byte.", formats: ["ogg-vorbis"] },
];

// The input formats the folder scans and the file count take (the audio input groups but the
// additional formats), with the extensions of each.
const INPUT_FORMAT_EXTENSIONS: Readonly<Record<string, readonly string[]>> = Object.fromEntries(
  AUDIO_INPUT_GROUPS.filter((g) => g !== "other").map((g) => [g, AUDIO_INPUT_GROUP_EXTENSIONS[g]]),
);
const INPUT_FORMATS = Object.keys(INPUT_FORMAT_EXTENSIONS);
/** The formats on by default: every one but MIDI. */
export const DEFAULT_SEARCH_FORMATS = INPUT_FORMATS.filter((f) => f !== "midi");
const ACCEPTED = Object.values(INPUT_FORMAT_EXTENSIONS).flat();
const extensionsOf = (formats: readonly string[]) => formats.flatMap((f) => INPUT_FORMAT_EXTENSIONS[f] ?? []);
const hasExtension = (path: string, extensions: readonly string[]) => extensions.some((e) => path.toLowerCase().endsWith(e));

// The audio converter's preset settings beyond what the harness flow shows, as the module starts them.
const PRESET_DEFAULTS = {
  outputQuality: 6,
  outputEncodingByFormat: {},
  outputChannelMode: "source",
  loudnessNormalize: "off",
  loudnessTargetLufs: -14,
  trimSilence: "off",
  midiGain: 1,
  selectedSoundfontId: null,
} as const;
type PresetExtras = { -readonly [K in keyof typeof PRESET_DEFAULTS]: (typeof PRESET_DEFAULTS)[K] | unknown };
// The audio module stores the ask policy as "prompt".
const toStoredPolicy = (policy: string) => (policy === "ask" ? "prompt" : policy);
const fromStoredPolicy = (policy: unknown, fallback: string) => (policy === "prompt" ? "ask" : typeof policy === "string" ? policy : fallback);

// The harness planner hands free outputs in as "convert", which the shared labels leave to the module.
const formatDecisionLabel = (decision: string) => (decision === "convert" ? "Ready" : (DECISION_LABELS[decision] ?? decision));
const formatEncodingSummary = (row: ReviewRow) => `Quality ${(row as QualityRow).outputQuality ?? DEFAULT_QUALITY}/10`;

export interface HarnessOptions {
  fileMs?: number;
  refuseCancel?: boolean;
  /** Seed a plan of this many rows on the review step (a large batch). */
  bulkRows?: number;
}

export function createHarnessSidecar(options: HarnessOptions = {}) {
  const sidecar = new FakeConvertSidecar(
    {
      readDir: (p) => readDir(p),
      exists: (p) => exists(p),
      writeTextFile: (p, text) => writeTextFile(p, text),
      mkdir: (p) => mkdir(p, { recursive: true }),
    },
    { fileMs: options.fileMs, refuseCancel: options.refuseCancel },
  );
  return { sidecar, client: new HarnessSidecarClient(sidecar) };
}

function useKey<K extends keyof typeof CONVERT_FLOW_DEFAULTS>(store: FlowStore, key: K) {
  return useFlowValue<(typeof CONVERT_FLOW_DEFAULTS)[K]>(store, key, CONVERT_FLOW_DEFAULTS[key]);
}

export function bulkReviewRows(n: number): ReviewRow[] {
  return Array.from({ length: n }, (_, i) => {
    const album = `Album ${String(Math.floor(i / 20)).padStart(4, "0")}`;
    const track = `Track ${String(i % 20).padStart(2, "0")}`;
    return {
      id: `bulk-${i}`,
      inputFile: `/music/${album}/${track}.flac`,
      outputFile: `/out/${album}/${track}.mp3`,
      outputFormat: "mp3",
      conflictKind: "none",
      decision: "convert",
    };
  });
}

export function HarnessWizard({ store, client, options = {} }: { store: FlowStore; client: HarnessSidecarClient; options?: HarnessOptions }) {
  const t = useT();
  const [mode, setModeRaw] = useConvertMode();
  const [step, setStep] = useKey(store, "step");
  const [sourceEntries] = useKey(store, "sourceEntries");
  const [excluded, setExcluded] = useKey(store, "excludedSourceFilePaths");
  const [sourcePickerNote, setSourcePickerNote] = useKey(store, "sourcePickerNote");
  const [outputPath, setOutputPath] = useKey(store, "outputPath");
  const [outputPickerNote, setOutputPickerNote] = useKey(store, "outputPickerNote");
  const [preserveStructure, setPreserveStructure] = useKey(store, "preserveStructure");
  const [outputFormats, setOutputFormats] = useKey(store, "outputFormats");
  const [folderScans, setFolderScans] = useKey(store, "folderScans");
  const [reviewRows, setReviewRows] = useKey(store, "reviewRows");
  const [isPreparingBatch, setPreparing] = useKey(store, "isPreparingBatch");
  const [isStartingRun, setStarting] = useKey(store, "isStartingRun");
  const [isCancelling, setCancelling] = useKey(store, "isCancellingConversion");
  const [isPaused, setPaused] = useKey(store, "isProgressPaused");
  const [runTotal] = useKey(store, "runTotalCount");
  const [progressIndex] = useKey(store, "progressIndex");
  const [progressPhase] = useKey(store, "progressPhase");
  const [workerStats, setWorkerStats] = useKey(store, "workerStats");
  const [runResult] = useKey(store, "runResult");
  const [runtimeError, setRuntimeError] = useKey(store, "runtimeError");
  const [conflictPolicy, setConflictPolicy] = useFlowValue<string>(store, "conflictPolicy", "rename");
  const [selfPolicy, setSelfPolicy] = useFlowValue<string>(store, "selfConvertPolicy", "rename");
  const [searchFormats, setSearchFormats] = useFlowValue<string[]>(store, "searchFormats", DEFAULT_SEARCH_FORMATS);
  const [presetExtras, setPresetExtras] = useFlowValue<PresetExtras>(store, "presetExtras", { ...PRESET_DEFAULTS });
  const [droppedInputs] = useFlowValue<DuplicateInputGroup[]>(store, "droppedInputs", []);
  const [droppedCount] = useFlowValue<number>(store, "droppedInputCount", 0);
  const [previewFile, setPreviewFile] = useState<string | null>(null);
  const [sampleRow, setSampleRow] = useState<QualityRow | null>(null);
  // Qualities parked for unticked files, put back on their rows when a plan lists them again.
  const [parkedQualities, setParkedQualities] = useState<ReadonlyMap<string, unknown>>(() => new Map());
  const [discovered, setDiscovered] = useState<Record<string, string[]>>({});
  const [live, setLive] = useState<FolderScanProgress | null>(null);
  const [scanStartedAt, setScanStartedAt] = useState<number | null>(null);
  const [now, setNow] = useState(() => Date.now());
  const [expanded, setExpanded] = useState(false);
  const attempt = useRef("");
  // Files on disk beside the plan's conflicting outputs: a renamed output takes none of their names.
  const onDisk = useRef<{ existsOnDisk: (path: string) => boolean }>({ existsOnDisk: () => false });
  const selfGuard = useSelfConvertGuard({ onChooseAnotherFolder: () => void chooseOutput() });

  const setMode = useCallback(
    (next: ConvertMode) => {
      setModeRaw(next);
      const redirect = simpleModeRedirect(store.get("step", CONVERT_FLOW_DEFAULTS.step), next);
      if (redirect) store.set("step", redirect);
    },
    [setModeRaw, store],
  );
  useRegisterConvertModeSidebarSlot(isWizardSetupStep(step), mode, setMode);

  // Simple mode offers no input-format filter, so it scans for the default formats.
  useEffect(() => {
    if (mode === "simple" && searchFormats.join() !== DEFAULT_SEARCH_FORMATS.join()) setSearchFormats(DEFAULT_SEARCH_FORMATS);
  }, [mode, searchFormats, setSearchFormats]);

  // Other input formats mean other files in the folders: every folder is scanned again.
  const scannedFormats = useRef(searchFormats.join());
  useEffect(() => {
    if (scannedFormats.current === searchFormats.join()) return;
    scannedFormats.current = searchFormats.join();
    setFolderScans({});
    setDiscovered({});
  }, [searchFormats, setFolderScans]);

  // A large batch straight on the review step, for the windowing check.
  useEffect(() => {
    if (options.bulkRows && options.bulkRows > 0) {
      store.setMany({ reviewRows: bulkReviewRows(options.bulkRows), outputPath: "/out", outputFormats: ["mp3"], step: "review" });
    }
  }, [options.bulkRows, store]);

  // Sidecar events: scan progress and the run's progress, worker statistics and the end of the batch.
  useEffect(
    () =>
      client.onEvent((event, payload) => {
        const p = payload as Record<string, unknown>;
        if (event === "scan-files-progress") setLive(payload as FolderScanProgress);
        else if (event === "progress" && p.attemptId === attempt.current) {
          store.setMany({ progressIndex: Math.max(store.get("progressIndex", 0), Number(p.completed) || 0), progressPhase: "encoding" });
        } else if (event === "worker-stats" && (p as unknown as WorkerStats).attemptId === attempt.current) setWorkerStats(payload as WorkerStats);
        else if (event === "batch-complete" && p.attemptId === attempt.current) {
          const result = payload as ConvertRunResult;
          store.setMany({
            runResult: result,
            runCancelled: result.cancelled === true,
            isCancellingConversion: false,
            isProgressPaused: false,
            step: "results",
          });
        }
      }),
    [client, store, setWorkerStats],
  );

  // Folder scans: every folder source without a scan entry is scanned once.
  const scanning = useRef(new Set<string>());
  useEffect(() => {
    const toScan = sourceEntries.filter((e) => e.kind === "folder" && !lookupByFolder(folderScans, e.path) && !scanning.current.has(e.path)).map((e) => e.path);
    if (toScan.length === 0) return;
    toScan.forEach((f) => scanning.current.add(f));
    setScanStartedAt((s) => s ?? Date.now());
    void client
      .request<Record<string, { files?: string[]; error?: string }>>("scan-files", { folders: toScan, extensions: extensionsOf(store.get("searchFormats", DEFAULT_SEARCH_FORMATS)) })
      .then((answer) => {
        const scans: Record<string, FolderScanStatus> = {};
        const found: Record<string, string[]> = {};
        for (const folder of toScan) {
          const r = answer[folder];
          if (r?.files) {
            scans[folder] = { state: "ready", count: r.files.length };
            found[folder] = r.files;
          } else scans[folder] = { state: "error", message: r?.error ?? "The folder could not be read." };
        }
        setFolderScans((m) => ({ ...m, ...scans }));
        setDiscovered((m) => ({ ...m, ...found }));
      })
      .catch((error: unknown) => {
        const message = error instanceof Error ? error.message : String(error);
        setFolderScans((m) => ({ ...m, ...Object.fromEntries(toScan.map((f) => [f, { state: "error" as const, message }])) }));
      })
      .finally(() => toScan.forEach((f) => scanning.current.delete(f)));
  }, [sourceEntries, folderScans, client, setFolderScans, store]);

  const folderPaths = useMemo(() => sourceEntries.filter((e) => e.kind === "folder").map((e) => e.path), [sourceEntries]);
  const scanPending = folderPaths.some((f) => (lookupByFolder(folderScans, f)?.state ?? "pending") === "pending");
  useEffect(() => {
    if (!scanPending) {
      setScanStartedAt(null);
      setLive(null);
      return;
    }
    let frame = requestAnimationFrame(function tick() {
      setNow(Date.now());
      frame = requestAnimationFrame(tick);
    });
    return () => cancelAnimationFrame(frame);
  }, [scanPending]);
  const elapsedMs = scanStartedAt === null ? undefined : now - scanStartedAt;

  const excludedSet = useMemo(() => new Set(excluded), [excluded]);
  const isIncluded = useCallback((path: string) => !excludedSet.has(exclusionKey(path)), [excludedSet]);
  const setIncluded = useCallback(
    (paths: string[], included: boolean) =>
      setExcluded((list) => {
        const keys = new Set(list);
        for (const p of paths) {
          if (included) keys.delete(exclusionKey(p));
          else keys.add(exclusionKey(p));
        }
        return [...keys];
      }),
    [setExcluded],
  );

  const inputFiles = useMemo(() => {
    const files: { path: string; root?: string }[] = [];
    for (const entry of sourceEntries) {
      if (entry.kind === "file") {
        if (isIncluded(entry.path) && hasExtension(entry.path, extensionsOf(searchFormats))) files.push({ path: entry.path });
      } else for (const f of lookupByFolder(discovered, entry.path) ?? []) if (isIncluded(f)) files.push({ path: f, root: entry.path });
    }
    return files;
  }, [sourceEntries, discovered, isIncluded, searchFormats]);
  const supportedCount = inputFiles.length;

  const appendSources = useCallback(
    (added: ConvertSourceEntry[]) => {
      if (added.length === 0) return;
      const merged = mergeSourceEntries(store.get("sourceEntries", CONVERT_FLOW_DEFAULTS.sourceEntries), added) as ConvertSourceEntry[];
      store.setMany({ sourceEntries: merged, sourcePickerNote: selectionSummary(merged) });
    },
    [store],
  );
  useShellDragDrop(appendSources);

  const removeSource = (index: number) => {
    const removed = sourceEntries[index];
    const next = sourceEntries.filter((_, i) => i !== index);
    const scans = { ...folderScans };
    if (removed?.kind === "folder") delete scans[removed.path];
    store.setMany({ sourceEntries: next, sourcePickerNote: next.length ? selectionSummary(next) : CONVERT_FLOW_DEFAULTS.sourcePickerNote, folderScans: scans });
  };

  async function chooseOutput() {
    try {
      const picked = await pickOutputFolder({ memoryKey: "harness.convert.output-folder" });
      if (picked.path) store.setMany({ outputPath: picked.path, outputPickerNote: picked.note });
    } catch {
      setOutputPickerNote("Could not open the folder picker. Try again, or type the folder.");
    }
  }
  const pickFiles = () =>
    void pickSourceFiles({ memoryKey: "harness.convert.source-files" })
      .then(appendSources)
      .catch(() => setSourcePickerNote("Could not open the file picker. Try again, or drag files into the window."));
  const pickFolder = () =>
    void pickSourceFolder({ memoryKey: "harness.convert.source-folder" })
      .then(appendSources)
      .catch(() => setSourcePickerNote("Could not open the folder picker. Try again, or drag a folder into the window."));

  const startRun = async (rows: ReviewRow[]) => {
    const attemptId = `attempt-${Date.now().toString(36)}`;
    attempt.current = attemptId;
    const work = rows.filter((r) => r.decision !== "skip").length;
    store.setMany({ ...CLEARED_RUN_STATE, reviewRows: rows, isStartingRun: true, runTotalCount: work, progressPhase: "starting", runStartedAt: Date.now(), step: "progress" });
    try {
      await client.request("run-batch", { rows, outputPath, attemptId });
    } catch (error) {
      store.setMany({ runtimeError: error instanceof Error ? error.message : String(error), step: "review" });
    } finally {
      setStarting(false);
    }
  };

  const prepare = async () => {
    setPreparing(true);
    setRuntimeError(null);
    try {
      const answer = await client.request<{ rows: ReviewRow[]; droppedInputs?: DuplicateInputGroup[]; droppedCount?: number; filesBesideConflicts?: string[] }>("prepare-batch", {
        files: inputFiles,
        outputPath: outputPath.trim(),
        outputFormats,
        preserveStructure,
      });
      const rows = applyOverridesToRows(answer.rows as QualityRow[], parkedQualities, (row, quality) => ({ ...row, outputQuality: typeof quality === "number" ? quality : undefined }));
      store.setMany({ droppedInputs: answer.droppedInputs ?? [], droppedInputCount: answer.droppedCount ?? 0 });
      const stop = needsConflictPrompt(rows, conflictPolicy, selfPolicy) || rows.length === 0;
      const taken = new Set((answer.filesBesideConflicts ?? []).map(normalizePathKey));
      onDisk.current = { existsOnDisk: (path) => taken.has(normalizePathKey(path)) };
      const settled = stop ? rows : applyConflictPolicies(rows, conflictPolicy, selfPolicy, onDisk.current);
      setReviewRows(settled);
      if (mode === "simple" && !stop && pendingConflictCount(settled) === 0) await startRun(settled);
      else setStep("review");
    } catch (error) {
      setRuntimeError(error instanceof Error ? error.message : String(error));
    } finally {
      setPreparing(false);
    }
  };

  const cancel = async () => {
    setCancelling(true);
    try {
      await client.request("cancel-batch");
      // The run is shown as cancelled only when the sidecar's batch result says so.
    } catch (error) {
      store.setMany({ isCancellingConversion: false, runCancelled: false, runtimeError: `Could not cancel the run: ${error instanceof Error ? error.message : String(error)}` });
    }
  };
  const togglePause = async () => {
    const next = !isPaused;
    try {
      await client.request(next ? "pause-batch" : "resume-batch");
      setPaused(next);
    } catch (error) {
      setRuntimeError(error instanceof Error ? error.message : String(error));
    }
  };

  const leaveResults = (keepSources: boolean) => {
    store.setMany({ ...CLEARED_RUN_STATE, step: "setup-source", ...(keepSources ? {} : { sourceEntries: [], folderScans: {}, excludedSourceFilePaths: [], sourcePickerNote: CONVERT_FLOW_DEFAULTS.sourcePickerNote }) });
    if (!keepSources) setDiscovered({});
    setExpanded(false);
  };

  const presetSettings = useMemo<PresetSettings>(
    () => ({
      outputFormats,
      ...PRESET_DEFAULTS,
      ...presetExtras,
      preserveStructure,
      workflow: {
        mode,
        dryRun: false,
        searchFormats,
        otherInputExtensions: [],
        defaultConflictPolicy: toStoredPolicy(conflictPolicy),
        defaultSelfConvertPolicy: toStoredPolicy(selfPolicy),
      },
    }),
    [outputFormats, presetExtras, preserveStructure, mode, searchFormats, conflictPolicy, selfPolicy],
  );
  const applyPreset = (settings: PresetSettings) => {
    const { outputFormats: formats, preserveStructure: structure, workflow, ...extras } = settings;
    const flow = (workflow ?? {}) as Record<string, unknown>;
    store.setMany({
      outputFormats: formats,
      preserveStructure: structure,
      ...(Array.isArray(flow.searchFormats) ? { searchFormats: flow.searchFormats } : {}),
      conflictPolicy: fromStoredPolicy(flow.defaultConflictPolicy, conflictPolicy),
      selfConvertPolicy: fromStoredPolicy(flow.defaultSelfConvertPolicy, selfPolicy),
    });
    setPresetExtras({ ...PRESET_DEFAULTS, ...extras });
    if (flow.mode === "simple" || flow.mode === "advanced") setMode(flow.mode);
  };
  const presetControls = (
    <PresetControls operation="audio.convert" settings={presetSettings} onApply={applyPreset} disabled={isPreparingBatch || isStartingRun} />
  );

  const previewFiles = inputFiles.map((f) => f.path);
  const shownPreview = previewFile && previewFiles.includes(previewFile) ? previewFile : (previewFiles[0] ?? null);
  const previewPanel = (
    <section className="output-preview-panel" aria-label="Preview">
      <p className="setup-output__label">Preview</p>
      <div className="output-preview-panel__field">
        <label htmlFor="output-preview-file">File</label>
        <PreviewFilePicker id="output-preview-file" files={previewFiles} value={shownPreview} onValueChange={setPreviewFile} />
      </div>
      {shownPreview ? <MediaPreview path={shownPreview} /> : <p className="setup-output__note">Add a supported source file to preview it here.</p>}
    </section>
  );

  const excludedPaths = useMemo(() => Object.values(discovered).flat().filter((p) => !isIncluded(p)), [discovered, isIncluded]);
  const reviewTable = useMemo(
    () => ({ formatDecisionLabel, formatEncodingSummary, isPreviewing: sampleRow !== null, onPreviewSample: (row: ReviewRow) => setSampleRow(row as QualityRow) }),
    [sampleRow],
  );

  const pending = pendingConflictCount(reviewRows);
  const onDecide = useCallback((rowId: string, decision: ManualDecision) => setReviewRows((rows) => decideRow(rows, rowId, decision, onDisk.current)), [setReviewRows]);
  const conflictColumns = useMemo(() => buildConflictColumns(onDecide), [onDecide]);
  const resultColumns = useMemo(() => buildResultColumns(), []);

  const steps = translateStepLabels(wizardStepperSteps(mode), t);
  let nav: WizardNavBarProps = {};
  let heading: { title: string; subtitle?: string } | undefined;
  let body: React.ReactNode = null;
  const guardedNext = () => selfGuard.guardProceed(outputPath, sourceEntries, () => void prepare());

  switch (step) {
    case "setup-source":
      nav = {
        hint: sourceStepHint(supportedCount, scanPending, "audio", t),
        next: {
          label: t("convert.nextOutput"),
          onClick: () => setStep("setup-output"),
          disabled: supportedCount === 0 || scanPending,
          busy: scanPending,
          busyLabel: t("convert.scanning"),
          blockingMessage: t("convert.scanningFiles"),
          blockingDetail: folderScanStatusText(folderPaths, folderScans, "audio", live, elapsedMs),
          blockingProgress: folderScanProgressPercent(folderPaths, folderScans, live, elapsedMs),
        },
      };
      body = (
        <SetupSourceStep
          title={t("convert.pickAudio")}
          hideHero={false}
          acceptedFileTypes={ACCEPTED}
          sourceEntries={sourceEntries}
          sourcePickerNote={sourcePickerNote}
          removeSourceEntry={removeSource}
          pickSourceFiles={pickFiles}
          pickSourceFolder={pickFolder}
          folderScans={folderScans}
          folderDiscoveredFiles={discovered}
          isSourceFileIncluded={isIncluded}
          setSourceFilesIncluded={setIncluded}
          showFolderToolbar={mode === "advanced"}
          showFolderSearchInput={mode === "advanced"}
          emptyHelperHint={mode === "advanced" ? t("convert.pickAdvanced") : t("convert.pickSimpleAudio")}
          extras={
            mode === "advanced" ? (
              <InputFormatFilter
                formats={INPUT_FORMATS}
                selectedFormats={searchFormats}
                allSelected={searchFormats.length === INPUT_FORMATS.length}
                noneSelected={searchFormats.length === 0}
                description="Folder scans only pick up these audio formats."
                formatLabel={(format) => format.toUpperCase()}
                onToggle={(format) =>
                  setSearchFormats((list) => (list.includes(format) ? list.filter((f) => f !== format) : INPUT_FORMATS.filter((f) => f === format || list.includes(f))))
                }
                onSelectAll={() => setSearchFormats([...INPUT_FORMATS])}
                onClear={() => setSearchFormats([])}
              />
            ) : undefined
          }
        />
      );
      break;
    case "setup-output":
      nav = {
        hint: outputStepHint(outputPath, outputFormats.length > 0, isPreparingBatch || isStartingRun, t),
        back: { onClick: () => setStep("setup-source") },
        next: {
          label: mode === "advanced" ? "Review" : "Convert",
          onClick: guardedNext,
          disabled: !outputPath.trim() || outputFormats.length === 0 || isPreparingBatch || isStartingRun,
          busy: isPreparingBatch || isStartingRun,
          busyLabel: t("convert.preparing"),
          blockingDetail: t("convert.buildingList"),
        },
      };
      body = (
        <SetupOutputStep
          mode={mode}
          outputPath={outputPath}
          setOutputPath={setOutputPath}
          outputPickerNote={outputPickerNote}
          outputFormats={outputFormats}
          setOutputFormats={setOutputFormats}
          pickOutputFolder={() => void chooseOutput()}
          presets={FORMAT_CARDS}
          presetSelectionMode={mode === "advanced" ? "multi" : "single"}
          preserveStructure={preserveStructure}
          onPreserveStructureChange={setPreserveStructure}
          simplePostPanel={presetControls}
          trailingContent={previewPanel}
          advancedSlot={
            <>
              {presetControls}
              <SettingsSectionCard title="Formats" description="Each selected format writes its own file.">
                <div className="flex flex-wrap gap-2">
                  {FORMAT_CARDS.map((card) => (
                    <Button
                      key={card.id}
                      size="sm"
                      variant={outputFormats.includes(card.id) ? "default" : "outline"}
                      aria-pressed={outputFormats.includes(card.id)}
                      onClick={() => setOutputFormats(outputFormats.includes(card.id) ? outputFormats.filter((f) => f !== card.id) : [...outputFormats, card.id])}
                    >
                      {card.title}
                    </Button>
                  ))}
                </div>
              </SettingsSectionCard>
              <SettingsSectionCard title="If the output file already exists">
                <SettingsChoiceGroup name="conflict-policy" value={conflictPolicy} choices={CONFLICT_POLICY_CHOICES.map((c) => ({ value: c.value, label: c.label, description: c.hint }))} onChange={setConflictPolicy} />
              </SettingsSectionCard>
              <SettingsSectionCard title="If the output would be the source file">
                <SettingsChoiceGroup name="self-policy" value={selfPolicy} choices={SELF_CONVERT_POLICY_CHOICES.map((c) => ({ value: c.value, label: c.label, description: c.hint }))} onChange={setSelfPolicy} />
              </SettingsSectionCard>
            </>
          }
        />
      );
      break;
    case "review":
    case "confirm": {
      const hint = reviewStepHint(
        { isBusy: isStartingRun, isPreparing: isPreparingBatch, isApplyingConflictDecision: false, isEmpty: reviewRows.length === 0, pendingConflictCount: pending, needsDiskAck: false, needsRowFailureResolution: false, hasBlocker: false },
        t,
      );
      heading = { title: t("convert.reviewOutputs"), subtitle: pending > 0 ? t("convert.reviewConflicts") : t("convert.reviewStart") };
      nav = {
        hint,
        back: { onClick: () => setStep("setup-output"), disabled: isPreparingBatch },
        next: { label: t("convert.startConverting"), onClick: () => void startRun(reviewRows), disabled: hint !== null || isStartingRun, busy: isStartingRun, busyLabel: t("convert.starting") },
      };
      const pendingRows = pending > 0 ? reviewRows.filter((r) => r.decision === "pending") : [];
      body = (
        <ReviewStep
          reviewRows={reviewRows}
          pendingRowsCount={pending}
          outputFormatsCount={outputFormats.length}
          isPreparingBatch={isPreparingBatch}
          reviewWorkerCount={2}
          sourceEntryCount={sourceEntries.length + (options.bulkRows ?? 0)}
          searchFormatsCount={ACCEPTED.length}
          listPanelDescription="Review the files and output names before starting."
          reviewTable={reviewTable}
          dialogSlot={
            <SamplePreviewDialog
              row={sampleRow}
              rows={reviewRows}
              excludedPaths={excludedPaths}
              overrides={parkedQualities}
              client={client}
              onClose={() => setSampleRow(null)}
              onApply={(rows, parked) => {
                setReviewRows(rows);
                setParkedQualities(parked);
              }}
            />
          }
          topSlot={
            <>
              {droppedCount > 0 ? (
                <DroppedInputsBanner
                  droppedInputs={droppedInputs}
                  droppedCount={droppedCount}
                  description={<span>The same file was added more than once; it is converted once.</span>}
                  columns={DUPLICATE_INPUT_COLUMNS}
                  collectRows={collectDuplicateRows}
                  rowDisplayPaths={duplicateRowPaths}
                />
              ) : null}
              {pendingRows.length > 0 ? (
                <SettingsSectionCard
                  title="Conflicts"
                  description="Choose what happens to each output that collides."
                  headerActions={
                    <span className="flex gap-2">
                      <Button size="xs" variant="outline" onClick={() => setReviewRows((rows) => applyConflictPolicies(rows, "rename", "rename", onDisk.current))}>
                        Rename all
                      </Button>
                      <Button size="xs" variant="outline" onClick={() => setReviewRows((rows) => applyConflictPolicies(rows, "skip", "skip", onDisk.current))}>
                        Skip all
                      </Button>
                    </span>
                  }
                >
                  <DataTable columns={conflictColumns} data={pendingRows} getRowId={(r) => r.id} emptyMessage="No conflicts." virtualizationThreshold={50} />
                </SettingsSectionCard>
              ) : null}
            </>
          }
        />
      );
      break;
    }
    case "progress": {
      const lines: WorkerSlotRow[] = (workerStats?.slots ?? []).map((s) => {
        const row = s.currentFile ? reviewRows.find((r) => r.inputFile === s.currentFile && r.outputFormat === s.currentOutputFormat) : undefined;
        return { slot: s.slot + 1, hasTask: !!s.currentFile, isEncoding: !!s.currentFile, currentFile: s.currentFile, row };
      });
      body = (
        <ConvertProgressView
          canTogglePlayback={!isStartingRun}
          isProgressPaused={isPaused}
          progressIndex={progressIndex}
          reviewReadyCount={runTotal}
          progressValue={runTotal > 0 ? Math.min(1, progressIndex / runTotal) : 0}
          activeWorkerRows={lines}
          averageFilesPerSecond={0}
          lastStartedWorker={[...lines].reverse().find((l) => l.hasTask) ?? null}
          lastCompletedRow={null}
          onTogglePlayback={() => void togglePause()}
          onCancel={() => void cancel()}
          isCancelling={isCancelling}
          mode={mode}
          workerStats={workerStats}
          progressPhase={progressPhase}
          gradientId="harness-progress-ring"
        />
      );
      break;
    }
    case "results": {
      const result = runResult;
      const summary = result?.summary;
      const rows = result?.rows ?? [];
      const notStarted = summary ? Math.max(0, summary.totalCount - summary.completedCount - summary.failedCount - summary.skippedCount) : 0;
      body = (
        <ResultsStep
          completedCount={summary?.completedCount ?? 0}
          failedCount={summary?.failedCount ?? 0}
          skippedRowCount={summary?.skippedCount ?? 0}
          notStartedCount={notStarted}
          resultRows={rows}
          resultRowsCount={rows.length}
          resultColumns={resultColumns}
          isExpanded={expanded}
          onToggleExpanded={() => setExpanded((v) => !v)}
          outputPath={outputPath}
          mode={mode}
          interruptedReason={result?.interruptedReason}
          onOpenFolder={() => void openFolderInNative(outputPath).catch((error: unknown) => console.warn("[convert] could not open the folder", error))}
          onConvertMore={() => leaveResults(false)}
          onRedoJob={() => leaveResults(true)}
          onReturnToBatch={() => leaveResults(true)}
        />
      );
      break;
    }
  }

  const index = wizardStepIndex(step, mode);
  return (
    <ConvertOperationProvider module="audio" operation="convert">
      <WizardStepFrame
        step={step}
        runtimeError={runtimeError}
        chrome={{
          steps,
          activeIndex: index,
          caption: wizardStepCaption(step, mode, t),
          showStepper: mode === "advanced" && isWizardSetupStep(step),
          heading,
          nav: step === "progress" || step === "results" ? undefined : nav,
        }}
      >
        {body}
      </WizardStepFrame>
      {selfGuard.dialog}
    </ConvertOperationProvider>
  );
}

