// The convert flow: the state of a convert wizard kept in a flow store under the wizard's keys, and
// everything it does against its engine, stage by stage (sources, plan and review, run, results, the
// file-manager job), with presets and encoding overrides. A module's convert screen is this hook, its
// engine and its configuration, mounted by ConvertWizard.
import { useCallback, useEffect, useMemo, useState } from "react";
import { FlowState, useFlowKey, type FlowStore } from "../../flows/flow-store";
import type { PresetSettings } from "../../presets/presets";
import { exists as hostExists } from "../../host/plugins";
import { useConvertMode, useRegisterConvertModeSidebarSlot } from "../mode";
import { useSelfConvertGuard } from "../output-step";
import { isWizardSetupStep, simpleModeRedirect, type ConvertMode, type ReviewRow } from "../records";
import type { ConvertFlowConfig } from "./config";
import type { ConvertEngine } from "./convert-engine-contract";
import { convertFlowSchema, type ConvertFlowContext } from "./flow-schema";
import { ENGINE_QUIET_MS } from "./run-result";
import { useExplorerConvertJob } from "./use-explorer-job";
import { useConvertPlan, useConvertReview } from "./use-plan-stage";
import { useConvertResults } from "./use-results-stage";
import { useConvertRetries, useConvertRun } from "./use-run-stage";
import { useConvertSources, useFolderScans, useFormatSelection } from "./use-sources-stage";

export function useConvertFlow({
  store,
  engine,
  config,
  quietMs = ENGINE_QUIET_MS,
  exists = hostExists,
}: {
  store: FlowStore;
  engine: ConvertEngine;
  config: ConvertFlowConfig;
  quietMs?: number;
  /** Whether a file is on disk (the host's answer; a test's own). */
  exists?: (path: string) => Promise<boolean>;
}) {
  const defaults = useMemo(() => convertFlowSchema(config), [config]);
  const state = useMemo(() => new FlowState(store, defaults), [store, defaults]);
  const ctx: ConvertFlowContext = { store, state, engine, config, defaults };
  const [storedMode, setModeRaw] = useConvertMode();
  // A batch started from its sources has only the simple path.
  const fromSources = config.startsFromSources !== undefined;
  const mode: ConvertMode = fromSources ? "simple" : storedMode;
  const [step, setStep] = useFlowKey(state, "step");
  const [sourceEntries] = useFlowKey(state, "sourceEntries");
  const [sourcePickerNote] = useFlowKey(state, "sourcePickerNote");
  const [outputPath, setOutputPath] = useFlowKey(state, "outputPath");
  const [outputPickerNote] = useFlowKey(state, "outputPickerNote");
  const [preserveStructure, setPreserveStructure] = useFlowKey(state, "preserveStructure");
  const [outputFormats, setOutputFormats] = useFlowKey(state, "outputFormats");
  const [isPreparingBatch] = useFlowKey(state, "isPreparingBatch");
  const [isStartingRun] = useFlowKey(state, "isStartingRun");
  const [runTotal] = useFlowKey(state, "runTotalCount");
  const [progressIndex] = useFlowKey(state, "progressIndex");
  const [progressPhase] = useFlowKey(state, "progressPhase");
  const [workerStats] = useFlowKey(state, "workerStats");
  const [runResult] = useFlowKey(state, "runResult");
  const [runtimeError] = useFlowKey(state, "runtimeError");
  // Whether a run started since the last reset (an error before that wrote nothing).
  const [runStartedAt] = useFlowKey(state, "runStartedAt");
  // The run's pauses: the elapsed clock leaves them out.
  const [pausedDurationMs] = useFlowKey(state, "pausedDurationMs");
  const [pauseStartedAt] = useFlowKey(state, "pauseStartedAt");
  const runClock = useMemo(() => ({ startedAt: runStartedAt, pausedMs: pausedDurationMs, pauseStartedAt }), [runStartedAt, pausedDurationMs, pauseStartedAt]);
  const [conflictPolicy, setConflictPolicy] = useFlowKey(state, "conflictPolicy");
  const [selfPolicy, setSelfPolicy] = useFlowKey(state, "selfConvertPolicy");
  const [presetExtras, setPresetExtras] = useFlowKey(state, "presetExtras");
  const [droppedInputs] = useFlowKey(state, "droppedInputs");
  const [droppedCount] = useFlowKey(state, "droppedInputCount");
  // The review's dry-run box: the next start plans the outputs without writing them.
  const [dryRun, setDryRun] = useState(false);
  const [previewFile, setPreviewFile] = useState<string | null>(null);
  const [sampleRow, setSampleRow] = useState<ReviewRow | null>(null);

  const setMode = useCallback(
    (next: ConvertMode) => {
      setModeRaw(next);
      const redirect = simpleModeRedirect(state.get("step"), next);
      if (redirect) state.set("step", redirect);
    },
    [setModeRaw, state],
  );
  useRegisterConvertModeSidebarSlot(isWizardSetupStep(step) && !fromSources, mode, setMode);
  // Without an output step or a review, a stored step of either is the source step.
  useEffect(() => {
    if (fromSources && (step === "setup-output" || step === "review" || step === "confirm")) setStep("setup-source");
  }, [fromSources, step, setStep]);

  const formats = useFormatSelection(ctx, mode);
  const { searchFormats, otherInputExtensions } = formats;
  const scans = useFolderScans(ctx, searchFormats, otherInputExtensions);
  const sources = useConvertSources(ctx, searchFormats, otherInputExtensions, scans.discovered);
  const selfGuard = useSelfConvertGuard({ onChooseAnotherFolder: () => void sources.chooseOutput() });
  const run = useConvertRun(ctx, quietMs);
  const plan = useConvertPlan(ctx, { mode, inputFiles: sources.inputFiles, searchFormats, otherInputExtensions, startRun: run.startRun, planId: run.planId, heardAt: run.heardAt, setLive: scans.setLive });
  const review = useConvertReview(ctx, { prepare: plan.prepare, onDisk: plan.onDisk, failuresAcknowledged: plan.failuresAcknowledged, setFailuresAcknowledged: plan.setFailuresAcknowledged, chooseOutput: sources.chooseOutput, selfGuard, exists });
  const retries = useConvertRetries(ctx, run.heardAt);
  const results = useConvertResults(ctx, { planId: run.planId, clearDiscovered: () => scans.setDiscovered({}) });
  useExplorerConvertJob(ctx, { startRun: run.startRun, onDisk: plan.onDisk, setExpanded: results.setExpanded });

  const presetSettings = useMemo<PresetSettings>(
    () => ({
      outputFormats,
      ...config.presetDefaults,
      ...presetExtras,
      preserveStructure,
      workflow: {
        mode,
        dryRun: false,
        searchFormats,
        otherInputExtensions,
        defaultConflictPolicy: config.storedPolicy(conflictPolicy),
        defaultSelfConvertPolicy: config.storedPolicy(selfPolicy),
      },
    }),
    [outputFormats, presetExtras, preserveStructure, mode, searchFormats, otherInputExtensions, conflictPolicy, selfPolicy, config],
  );
  const applyPreset = (settings: PresetSettings) => {
    const { outputFormats: formats, preserveStructure: structure, workflow, ...extras } = settings;
    const flow = (workflow ?? {}) as Record<string, unknown>;
    state.setMany({
      // Preset settings are checked against the operation's schema when a preset is read.
      outputFormats: formats as string[],
      preserveStructure: structure as boolean,
      ...(Array.isArray(flow.searchFormats) ? { searchFormats: flow.searchFormats as string[] } : {}),
      ...(config.additionalFormatsGroup && Array.isArray(flow.otherInputExtensions) ? { otherInputExtensions: (flow.otherInputExtensions as unknown[]).filter((e): e is string => typeof e === "string") } : {}),
      conflictPolicy: config.readPolicy(flow.defaultConflictPolicy, conflictPolicy),
      selfConvertPolicy: config.readPolicy(flow.defaultSelfConvertPolicy, selfPolicy),
    });
    setPresetExtras({ ...config.presetDefaults, ...extras });
    if (flow.mode === "simple" || flow.mode === "advanced") setMode(flow.mode);
  };
  const previewFiles = sources.inputFiles.map((f) => f.path);
  const shownPreview = previewFile && previewFiles.includes(previewFile) ? previewFile : (previewFiles[0] ?? null);

  return {
    ...formats, ...retries, ...review,
    mode, step, setStep, sourceEntries, sourcePickerNote, refusedInputs: sources.refusedInputs, addSources: sources.appendSources, removeSource: sources.removeSource,
    pickFiles: sources.pickFiles, pickFolder: sources.pickFolder, isIncluded: sources.isIncluded, setIncluded: sources.setIncluded, excludedPaths: sources.excludedPaths, chooseOutput: sources.chooseOutput, folderScans: scans.folderScans, discovered: scans.discovered,
    supportedCount: sources.distinctInputCount, scanPending: scans.scanPending, folderPaths: scans.folderPaths, live: scans.live, elapsedMs: scans.elapsedMs,
    outputPath, setOutputPath, outputPickerNote, outputFormats, setOutputFormats, preserveStructure,
    setPreserveStructure, conflictPolicy, setConflictPolicy, selfPolicy, setSelfPolicy, isPreparingBatch, isStartingRun,
    startRun: run.startRun, sampleRow, setSampleRow, parkedEncodings: plan.parkedEncodings, setParkedEncodings: plan.setParkedEncodings,
    droppedCount, droppedInputs, onDisk: plan.onDisk, workerStats, isPaused: run.isPaused, progressIndex, runTotal, togglePause: run.togglePause, cancel: run.cancel,
    isCancelling: run.isCancelling, quietSeconds: run.quietSeconds, stopWaiting: run.stopWaiting, progressPhase, runResult, ...results, runtimeError, runStarted: runStartedAt !== null, runClock, selfGuard,
    presetSettings, applyPreset, previewFiles, shownPreview, setPreviewFile, prepareProgress: plan.prepareProgress,
    presetExtras, setPresetExtras, state, failuresAcknowledged: plan.failuresAcknowledged, setFailuresAcknowledged: plan.setFailuresAcknowledged, dryRun, setDryRun,
  };
}

export type ConvertFlow = ReturnType<typeof useConvertFlow>;
