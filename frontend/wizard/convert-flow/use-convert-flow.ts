// The convert flow: the state of a convert wizard kept in a flow store under the wizard's keys, and
// everything it does against its engine (folder scans, planning, conflicts, the run and its controls,
// presets and encoding overrides). A module's convert screen is this hook, its engine and its
// configuration, mounted by ConvertWizard.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useT } from "../../services/i18n-provider";
import { FlowState, saveLastRunSummary, useFlowKey, type FlowStore } from "../../flows/flow-store";
import type { PresetSettings } from "../../presets/presets";
import { formatCount } from "../../services/format";
import { firstSourceFolder, mergeSourceEntries, normalizeFolderKey, normalizePathKey, selectionSummary } from "../../services/paths";
import { applyConflictPolicies, decideRow, needsConflictPrompt, pendingConflictCount, type ManualDecision } from "../conflicts";
import { useShellDragDrop } from "../drop-zone";
import { type DuplicateInputGroup } from "../dropped-inputs-banner";
import { useConvertMode, useRegisterConvertModeSidebarSlot } from "../mode";
import { useSelfConvertGuard } from "../output-step";
import { applyOverridesToRows, type OverrideMap } from "../overrides";
import {
  CLEARED_RUN_STATE,
  CONVERT_FLOW_DEFAULTS,
  exclusionKey,
  isWizardSetupStep,
  lookupByFolder,
  simpleModeRedirect,
  type ConvertMode,
  type ConvertRunResult,
  type ConvertSourceEntry,
  type FolderScanProgress,
  type FolderScanStatus,
  type ReviewRow,
} from "../records";
import { buildResultColumns } from "../results-step";
import type { ResultRow } from "../records";
import { buildConflictColumns } from "../review-step";
import { inputFilesFilter, pickOutputFolder, pickSourceFiles, pickSourceFolder, sourceEntry, splitByFormat } from "../sources";
import type { ConvertFlowConfig } from "./config";
import { explorerTexts, useExplorerConvertBinding, type ExplorerConvertJob } from "../explorer-convert";
import { publishNotification } from "../../services/notifications";
import { convertLockLabel, engineLock } from "../../sidecar/engine-lock";
import { estimatePlanWork, planProgressPercent, planProgressText, type PlanPhaseProgress, type PlanWorkEstimate } from "../../sidecar/plan-estimate";
import { newAttemptId } from "./convert-adapter";
import type { ConvertEngine, HeldPlans, InterruptedRun, PlanAnswer, RetryScope } from "./engine";
import { APP_CLOSED } from "../../flows/flow-persistence";
import { exists as hostExists } from "../../host/plugins";
import { recheckReviewRows } from "../review-recheck";
import { useHeldConvertEngines, writeRunEnds } from "./held-engines";

/** Result rows asked of the engine at a time when a run's answer came without all of them. */
export const RESULT_WINDOW_ROWS = 500;

const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));

/** Rows asked of an engine's kept plan at a time. */
export const PLAN_PAGE_SIZE = 10_000;

/** Progress of a long step the page waits on: what it does, and how far it is when that is known. */
export interface StepProgress {
  label: string;
  completed?: number;
  total?: number;
  /** The engine's own words for where it is, shown in place of the label and counts. */
  detail?: string;
  /** The estimated share done, when the step has an estimate rather than counts. */
  percent?: number;
}

/**
 * A plan being made: when it began (the page's monotonic clock), its estimate, the engine's latest phase
 * and how many bytes of its answer have arrived.
 */
export interface PlanClock {
  startedAt: number;
  estimate: PlanWorkEstimate;
  phase: PlanPhaseProgress | null;
  receivedBytes?: number;
}

/**
 * What the planning screen shows while the engine plans: the estimated percentage (from the engine's
 * phase when it reports one, else from how much of its answer has arrived, else from the time against
 * the estimate) and, without a phase, the sentence with the time left.
 */
export function planningProgress(progress: StepProgress | null, clock: PlanClock, now: number): StepProgress {
  const elapsed = Math.max(0, now - clock.startedAt);
  const percent = planProgressPercent(elapsed, clock.estimate, clock.receivedBytes ?? 0, clock.phase);
  if (progress && clock.phase && clock.phase.total > 0) return { ...progress, percent };
  return { label: progress?.label ?? "Preparing the batch", detail: planProgressText(clock.estimate, elapsed, percent, clock.phase), percent };
}

const PREPARE_PHASES: Readonly<Record<string, string>> = {
  "scanning-sources": "Looking for files in the folders",
  "planning-rows": "Planning the outputs",
  preflight: "Checking the output folder",
};

/** The rows of a plan answer: those it holds, else every page of the engine's kept plan. */
export async function loadPlanRows(answer: PlanAnswer, plans: HeldPlans | undefined, onProgress: (loaded: number, total: number) => void): Promise<PlanAnswer["rows"]> {
  const total = answer.rowCount ?? answer.rows.length;
  if (!plans || !answer.planId || answer.rows.length >= total) return answer.rows;
  const rows = [...answer.rows];
  while (rows.length < total) {
    onProgress(rows.length, total);
    const page = await plans.rows({ planId: answer.planId, offset: rows.length, limit: Math.min(PLAN_PAGE_SIZE, total - rows.length) });
    // A page that brings nothing would leave the review short without a word: it is a failure.
    if (page.rows.length === 0) throw new Error(`The prepared list stopped after ${rows.length} of ${total} files. Prepare the batch again.`);
    rows.push(...page.rows);
  }
  onProgress(rows.length, total);
  return rows;
}


/**
 * Starts a run and waits until it is over: the engine reports the attempt's end (also to a wizard no
 * longer on screen), or the flow leaves the progress step (the run failed to start, or the user
 * stopped waiting on a silent engine).
 */
async function untilRunEnds(engine: Pick<ConvertEngine, "onEvent">, store: FlowStore, attemptId: string, start: () => Promise<void>): Promise<void> {
  let over = false;
  let wake = () => {};
  const end = () => {
    over = true;
    wake();
  };
  const offEvents = engine.onEvent((event, payload) => {
    if ((event === "batch-complete" || event === "run-failed") && (payload as { attemptId?: unknown } | null)?.attemptId === attemptId) end();
  });
  const offStep = store.subscribe("step", () => {
    if (store.get<string>("step", "") !== "progress") end();
  });
  try {
    await start();
    if (store.get<string>("step", "") !== "progress") over = true;
    if (!over) await new Promise<void>((resolve) => (wake = resolve));
  } finally {
    offEvents();
    offStep();
  }
}

/** The convert flow's state: the wizard's keys and the flow's own choices, with their defaults. */
export function convertFlowSchema(config: ConvertFlowConfig) {
  return {
    ...CONVERT_FLOW_DEFAULTS,
    conflictPolicy: "rename",
    selfConvertPolicy: "rename",
    outputFormats: [...(config.defaultOutputFormats ?? [])],
    searchFormats: defaultSearchFormats(config),
    otherInputExtensions: defaultOtherExtensions(config),
    presetExtras: { ...config.presetDefaults } as Record<string, unknown>,
    droppedInputs: [] as DuplicateInputGroup[],
    droppedInputCount: 0,
    excludedSourceFilePaths: [] as string[],
    /** Files of the last addition that the converter does not take (not added). */
    refusedInputs: [] as string[],
    prepareFindings: [] as unknown[],
  };
}
export type ConvertFlowState = ReturnType<typeof convertFlowSchema>;

/** The input formats a folder scan takes by default. */
export function defaultSearchFormats(config: ConvertFlowConfig): string[] {
  return Object.keys(config.inputFormats).filter((f) => !config.inputFormatsOffByDefault?.includes(f) && f !== config.additionalFormatsGroup);
}

/** The additional extensions a new wizard takes: all of them (a file of them that the user adds is meant to be converted). */
export function defaultOtherExtensions(config: ConvertFlowConfig): string[] {
  return config.additionalFormatsGroup ? [...(config.inputFormats[config.additionalFormatsGroup] ?? [])] : [];
}

/** The extensions a selection takes: those of the chosen groups, then the chosen additional ones, each once. */
export function selectionExtensions(config: ConvertFlowConfig, formats: readonly string[], other: readonly string[]): string[] {
  const group = config.additionalFormatsGroup;
  const all = group ? [...extensionsOf(config, formats.filter((f) => f !== group)), ...other] : extensionsOf(config, formats);
  return [...new Set(all.map((e) => e.toLowerCase()).filter((e) => e !== ""))];
}

/** The input groups named to the engine: the chosen ones, and the additional group while any of its extensions is chosen. */
export function engineInputFormats(config: ConvertFlowConfig, formats: readonly string[], other: readonly string[]): string[] {
  const group = config.additionalFormatsGroup;
  if (!group) return [...formats];
  const major = formats.filter((f) => f !== group);
  return other.length > 0 ? [...major, group] : major;
}

export const extensionsOf = (config: ConvertFlowConfig, formats: readonly string[]) => formats.flatMap((f) => config.inputFormats[f] ?? []);
const hasExtension = (path: string, extensions: readonly string[]) => extensions.some((e) => path.toLowerCase().endsWith(e));

/** How long a running batch may go without a word from its engine before the progress view offers a way out. */
export const ENGINE_QUIET_MS = 30_000;

/** The result a run gets when the user stops waiting on an engine that went silent. */
export function abandonedRunResult(reported: number, total: number, startedAt: number | null): ConvertRunResult {
  return {
    summary: { totalCount: 0, completedCount: 0, failedCount: 0, skippedCount: 0, jobStartTime: new Date(startedAt ?? Date.now()).toISOString() },
    rows: [],
    hasMore: false,
    interruptedReason: "background-helper",
    fatalMessage: `The converter stopped answering after ${formatCount(Math.min(reported, total))} of ${formatCount(total)} ${total === 1 ? "file" : "files"}. Files it finished are in the output folder; Redo job runs the batch again.`,
  };
}

/**
 * The files of a run's result it never started: as the engine counts them, else (a run stopped early by
 * an engine that does not count them apart) its skipped files; and any file no count covers. A file
 * skipped on purpose (a compress that would not come out smaller, a conflict skipped) is done.
 */
export function notStartedCount(result: ConvertRunResult | null | undefined): number {
  const summary = result?.summary;
  if (!summary) return 0;
  const uncovered = Math.max(0, summary.totalCount - summary.completedCount - summary.failedCount - summary.skippedCount);
  if (typeof summary.notStartedCount === "number") return summary.notStartedCount + uncovered;
  const stoppedEarly = result.cancelled === true || (typeof result.interruptedReason === "string" && result.interruptedReason !== "");
  return (stoppedEarly ? summary.skippedCount : 0) + uncovered;
}

/** The files of a run's result not converted: the failed ones and those it never started. */
export function unfinishedCount(result: ConvertRunResult | null | undefined): number {
  return result?.summary ? result.summary.failedCount + notStartedCount(result) : 0;
}

/** More rows of a result can be fetched: the engine kept them under its result id. */
const hasMoreRows = (result: ConvertRunResult | null | undefined) => !!result?.resultId && result.hasMore === true;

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
  const [mode, setModeRaw] = useConvertMode();
  const [step, setStep] = useFlowKey(state, "step");
  const [sourceEntries] = useFlowKey(state, "sourceEntries");
  const [excluded, setExcluded] = useFlowKey(state, "excludedSourceFilePaths");
  const [sourcePickerNote, setSourcePickerNote] = useFlowKey(state, "sourcePickerNote");
  const [outputPath, setOutputPath] = useFlowKey(state, "outputPath");
  const [outputPickerNote, setOutputPickerNote] = useFlowKey(state, "outputPickerNote");
  const [preserveStructure, setPreserveStructure] = useFlowKey(state, "preserveStructure");
  const [outputFormats, setOutputFormats] = useFlowKey(state, "outputFormats");
  const [folderScans, setFolderScans] = useFlowKey(state, "folderScans");
  const [reviewRows, setReviewRows] = useFlowKey(state, "reviewRows");
  const [isPreparingBatch, setPreparing] = useFlowKey(state, "isPreparingBatch");
  const [isStartingRun, setStarting] = useFlowKey(state, "isStartingRun");
  const [isCancelling, setCancelling] = useFlowKey(state, "isCancellingConversion");
  const [isPaused, setPaused] = useFlowKey(state, "isProgressPaused");
  const [runTotal] = useFlowKey(state, "runTotalCount");
  const [progressIndex] = useFlowKey(state, "progressIndex");
  const [progressPhase] = useFlowKey(state, "progressPhase");
  const [workerStats] = useFlowKey(state, "workerStats");
  const [runResult] = useFlowKey(state, "runResult");
  // A new result (a run's answer, a retry, start over) replaces the loaded rows; a row restored here
  // changes the result without dropping the windows loaded.
  const shownResult = useRef(runResult);
  useEffect(() => {
    if (shownResult.current === runResult) return;
    shownResult.current = runResult;
    setResultRows(runResult?.rows ?? []);
    setMoreResultRows(hasMoreRows(runResult));
  }, [runResult]);
  const [runtimeError, setRuntimeError] = useFlowKey(state, "runtimeError");
  const [conflictPolicy, setConflictPolicy] = useFlowKey(state, "conflictPolicy");
  const [selfPolicy, setSelfPolicy] = useFlowKey(state, "selfConvertPolicy");
  const [searchFormats, setSearchFormats] = useFlowKey(state, "searchFormats");
  const [otherInputExtensions, setOtherInputExtensions] = useFlowKey(state, "otherInputExtensions");
  const [presetExtras, setPresetExtras] = useFlowKey(state, "presetExtras");
  const [droppedInputs] = useFlowKey(state, "droppedInputs");
  const [droppedCount] = useFlowKey(state, "droppedInputCount");
  const [findings] = useFlowKey(state, "prepareFindings");
  const [failuresAcknowledged, setFailuresAcknowledged] = useState(false);
  // The review's dry-run box: the next start plans the outputs without writing them.
  const [dryRun, setDryRun] = useState(false);
  const [previewFile, setPreviewFile] = useState<string | null>(null);
  const [sampleRow, setSampleRow] = useState<ReviewRow | null>(null);
  // Encodings parked for unticked files, put back on their rows when a plan lists them again.
  const [parkedEncodings, setParkedEncodings] = useState<OverrideMap>(() => new Map());
  const [discovered, setDiscovered] = useState<Record<string, string[]>>({});
  const [live, setLive] = useState<FolderScanProgress | null>(null);
  const [scanStartedAt, setScanStartedAt] = useState<number | null>(null);
  const [now, setNow] = useState(() => Date.now());
  const [expanded, setExpanded] = useState(false);
  const [prepareProgress, setPrepareProgress] = useState<StepProgress | null>(null);
  const planClock = useRef<PlanClock | null>(null);
  const [planNow, setPlanNow] = useState(0);
  const [isRetrying, setRetrying] = useState(false);
  // The rows of the run's result loaded so far: the answer's, then windows fetched by its result id.
  const [resultRows, setResultRows] = useState<ResultRow[]>(() => state.get("runResult")?.rows ?? []);
  const [moreResultRows, setMoreResultRows] = useState(() => hasMoreRows(state.get("runResult")));
  const [isLoadingMoreResultRows, setLoadingMoreResultRows] = useState(false);
  const loadingMore = useRef(false);
  const [restoringRowIds, setRestoringRowIds] = useState<ReadonlySet<string>>(() => new Set());
  // The engine's kept plan the review rows came from (a run may refer to it instead of listing them).
  const planId = useRef<string | undefined>(undefined);
  // When the running batch's engine last said anything (an event of the run or an answer to a control).
  const heardAt = useRef(0);
  const [quietSeconds, setQuietSeconds] = useState<number | null>(null);
  // Files on disk beside the plan's conflicting outputs: a renamed output takes none of their names.
  const onDisk = useRef<{ existsOnDisk: (path: string) => boolean }>({ existsOnDisk: () => false });
  const selfGuard = useSelfConvertGuard({ onChooseAnotherFolder: () => void chooseOutput() });

  const setMode = useCallback(
    (next: ConvertMode) => {
      setModeRaw(next);
      const redirect = simpleModeRedirect(state.get("step"), next);
      if (redirect) state.set("step", redirect);
    },
    [setModeRaw, state],
  );
  useRegisterConvertModeSidebarSlot(isWizardSetupStep(step), mode, setMode);

  // Simple mode offers no input-format filter, so it scans for the default formats.
  useEffect(() => {
    if (mode !== "simple") return;
    if (searchFormats.join() !== defaults.searchFormats.join()) setSearchFormats(defaults.searchFormats);
    if (otherInputExtensions.join() !== defaults.otherInputExtensions.join()) setOtherInputExtensions(defaults.otherInputExtensions);
  }, [mode, searchFormats, setSearchFormats, otherInputExtensions, setOtherInputExtensions, defaults]);

  // Once, when the wizard opens: a stored selection that names the additional group takes its
  // extensions one by one, and a wizard left with no output format takes the module's first ones.
  useEffect(() => {
    const group = config.additionalFormatsGroup;
    const formats = state.get("searchFormats");
    if (group && formats.includes(group)) {
      state.setMany({
        searchFormats: formats.filter((f) => f !== group),
        ...(state.get("otherInputExtensions").length === 0 ? { otherInputExtensions: defaultOtherExtensions(config) } : {}),
      });
    }
    if (config.defaultOutputFormats?.length && state.get("outputFormats").length === 0) state.set("outputFormats", [...config.defaultOutputFormats]);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [state]);

  // Other input formats mean other files in the folders: every folder is scanned again.
  const selectionKey = `${searchFormats.join()}|${otherInputExtensions.join()}`;
  const scannedFormats = useRef(selectionKey);
  useEffect(() => {
    if (scannedFormats.current === selectionKey) return;
    scannedFormats.current = selectionKey;
    setFolderScans({});
    setDiscovered({});
  }, [selectionKey, setFolderScans]);

  // The end of a run is written to the store by whoever holds the engine: the page, for an engine held
  // beyond this screen (so a run ends in its store while another page is shown), else this screen.
  const heldEngines = useHeldConvertEngines();
  useEffect(() => (heldEngines.holds(engine) ? undefined : writeRunEnds(engine, store)), [heldEngines, engine, store]);

  // Engine events: scan and planning progress.
  useEffect(
    () =>
      engine.onEvent((event, payload) => {
        const p = payload as Record<string, unknown>;
        if (event === "scan-files-progress") return setLive(payload as FolderScanProgress);
        const current = state.get("runAttemptId");
        if (current && p?.attemptId === current) heardAt.current = Date.now();
        if (event === "prepare-progress") {
          const phase = String(p.phase ?? "");
          const detail = typeof p.detail === "string" && p.detail ? { detail: p.detail } : {};
          setPrepareProgress({ label: PREPARE_PHASES[phase] ?? "Preparing the batch", completed: Number(p.completed) || 0, total: Number(p.total) || 0, ...detail });
          if (planClock.current) planClock.current.phase = { phase, completed: Number(p.completed) || 0, total: Number(p.total) || 0 };
        }
        if (event === "prepare-transfer" && planClock.current) planClock.current.receivedBytes = Number(p?.responseBytesReceived) || 0;
        // The run's progress and worker statistics reach the store through the module's engine wiring,
        // which keeps writing them while this wizard is off screen; the flow only reads them.
      }),
    [engine, state],
  );

  // While the engine plans, its estimate moves on with the clock.
  useEffect(() => {
    if (!isPreparingBatch) return;
    const timer = window.setInterval(() => setPlanNow(performance.now()), 250);
    return () => window.clearInterval(timer);
  }, [isPreparingBatch]);
  const shownPrepareProgress = planClock.current && isPreparingBatch ? planningProgress(prepareProgress, planClock.current, planNow) : prepareProgress;

  // A run whose engine goes quiet (while not paused) gets a way out after `quietMs`.
  useEffect(() => {
    setQuietSeconds(null);
    if (step !== "progress" || isPaused) return;
    heardAt.current = Math.max(heardAt.current, Date.now() - 1);
    const timer = window.setInterval(() => {
      const quiet = Date.now() - heardAt.current;
      setQuietSeconds(quiet >= quietMs ? Math.floor(quiet / 1000) : null);
    }, Math.min(1000, quietMs));
    return () => window.clearInterval(timer);
  }, [step, isPaused, quietMs]);

  // Folder scans: every folder source without a scan entry is scanned once.
  const scanning = useRef(new Set<string>());
  // The store keeps a folder's scan entry, but the files it found live with this screen: a screen that
  // takes over the sources (another operation of the same store, or the page opened again) scans a
  // folder it has no files of again, rather than plan without them.
  useEffect(() => {
    const unlisted = sourceEntries.filter(
      (e) => e.kind === "folder" && lookupByFolder(folderScans, e.path)?.state === "ready" && !lookupByFolder(discovered, e.path) && !scanning.current.has(e.path),
    );
    if (unlisted.length === 0) return;
    const again = new Set(unlisted.map((e) => normalizeFolderKey(e.path)));
    setFolderScans((m) => Object.fromEntries(Object.entries(m).filter(([folder]) => !again.has(normalizeFolderKey(folder)))));
  }, [sourceEntries, folderScans, discovered, setFolderScans]);
  useEffect(() => {
    const toScan = sourceEntries.filter((e) => e.kind === "folder" && !lookupByFolder(folderScans, e.path) && !scanning.current.has(e.path)).map((e) => e.path);
    if (toScan.length === 0) return;
    toScan.forEach((f) => scanning.current.add(f));
    setScanStartedAt((s) => s ?? Date.now());
    const chosen = state.get("searchFormats");
    const other = state.get("otherInputExtensions");
    void engine
      .scan({ folders: toScan, extensions: selectionExtensions(config, chosen, other), formats: engineInputFormats(config, chosen, other) })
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
  }, [sourceEntries, folderScans, engine, setFolderScans, state, config]);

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

  const selected = useMemo(() => selectionExtensions(config, searchFormats, otherInputExtensions), [config, searchFormats, otherInputExtensions]);
  const inputFiles = useMemo(() => {
    const files: { path: string; root?: string }[] = [];
    for (const entry of sourceEntries) {
      if (entry.kind === "file") {
        if (isIncluded(entry.path) && hasExtension(entry.path, selected)) files.push({ path: entry.path });
      } else for (const f of lookupByFolder(discovered, entry.path) ?? []) if (isIncluded(f)) files.push({ path: f, root: entry.path });
    }
    return files;
  }, [sourceEntries, discovered, isIncluded, selected]);
  const supportedCount = inputFiles.length;

  // Files of other formats are not added; the source step names them.
  const moduleExtensions = useMemo(() => extensionsOf(config, Object.keys(config.inputFormats)), [config]);
  const [refusedInputs] = useFlowKey(state, "refusedInputs");
  const appendSources = useCallback(
    (added: ConvertSourceEntry[], options: { handedOver?: boolean } = {}) => {
      if (added.length === 0) return;
      const { kept: known, refused } = splitByFormat(added, moduleExtensions);
      // Files of a format left out until it is chosen (MIDI) are not added while it is not; files handed
      // over by another screen are taken as they are.
      const unchosen = extensionsOf(config, (config.inputFormatsOffByDefault ?? []).filter((f) => !state.get("searchFormats").includes(f)));
      const kept = options.handedOver ? known : known.filter((e) => e.kind !== "file" || !hasExtension(e.path, unchosen));
      if (kept.length === 0) {
        const note = known.length > 0 ? config.texts.unchosenFormatNote : undefined;
        return state.setMany({ refusedInputs: refused, ...(note ? { sourcePickerNote: note } : {}) });
      }
      const merged = mergeSourceEntries(state.get("sourceEntries"), kept) as ConvertSourceEntry[];
      // A blank save folder becomes the first source's folder (else the module's default folder).
      const fill = !options.handedOver && config.defaultOutputFolder && !state.get("outputPath").trim();
      const output = fill ? (firstSourceFolder(merged) ?? config.defaultOutputFolder?.()?.trim() ?? "") : "";
      state.setMany({ sourceEntries: merged, sourcePickerNote: selectionSummary(merged), refusedInputs: refused, ...(fill ? { outputPath: output, outputPickerNote: "" } : {}) });
    },
    [state, moduleExtensions, config],
  );
  useShellDragDrop(appendSources);

  const removeSource = (index: number) => {
    const removed = sourceEntries[index];
    const next = sourceEntries.filter((_, i) => i !== index);
    const scans = { ...folderScans };
    if (removed?.kind === "folder") delete scans[removed.path];
    // The files unticked in a removed folder (or a removed file's own mark) go with it.
    const key = removed ? exclusionKey(removed.path).replace(/\/+$/, "") : "";
    const kept = excluded.filter((k) => (removed?.kind === "folder" ? !k.startsWith(`${key}/`) : k !== key));
    state.setMany({ sourceEntries: next, sourcePickerNote: next.length ? selectionSummary(next) : defaults.sourcePickerNote, folderScans: scans, excludedSourceFilePaths: kept });
  };

  /** Picks the output folder; answers the folder picked, or null. */
  async function chooseOutput(): Promise<string | null> {
    try {
      const picked = await pickOutputFolder({ memoryKey: `${config.memoryKey}.output-folder` });
      if (picked.path) {
        state.setMany({ outputPath: picked.path, outputPickerNote: picked.note });
        config.onOutputFolderPicked?.(picked.path);
      }
      return picked.path || null;
    } catch {
      setOutputPickerNote("Could not open the folder picker. Try again, or type the folder.");
      return null;
    }
  }
  const pickFiles = () =>
    void pickSourceFiles({ memoryKey: `${config.memoryKey}.source-files`, filters: inputFilesFilter(moduleExtensions) })
      .then(appendSources)
      .catch(() => setSourcePickerNote("Could not open the file picker. Try again, or drag files into the window."));
  const pickFolder = () =>
    void pickSourceFolder({ memoryKey: `${config.memoryKey}.source-folder` })
      .then(appendSources)
      .catch(() => setSourcePickerNote("Could not open the folder picker. Try again, or drag a folder into the window."));

  /**
   * Runs the reviewed rows, into the flow's output folder unless told another (an Explorer job's); a dry
   * run stays on the review until its result (nothing is written to watch).
   */
  const startRun = async (rows: ReviewRow[], options: { dryRun?: boolean; outputPath?: string; attemptId?: string } = {}) => {
    const runOutputPath = options.outputPath ?? outputPath;
    const attemptId = options.attemptId ?? newAttemptId();
    heardAt.current = Date.now();
    const work = rows.filter((r) => r.decision !== "skip").length;
    state.setMany({ ...CLEARED_RUN_STATE, reviewRows: rows, isStartingRun: true, runTotalCount: work, progressPhase: "starting", runStartedAt: Date.now(), runAttemptId: attemptId, ...(options.dryRun ? {} : { step: "progress" }) });
    try {
      await engine.run({ rows, outputPath: runOutputPath, attemptId, ...(planId.current ? { planId: planId.current } : {}), ...(options.dryRun ? { dryRun: true } : {}) });
    } catch (error) {
      state.setMany({ runtimeError: error instanceof Error ? error.message : String(error), step: "review" });
    } finally {
      setStarting(false);
    }
  };

  /** Plans the batch; with `review` it stays on the review whatever the mode (a plan made again from there). */
  const prepare = async (options: { review?: boolean; outputPath?: string } = {}) => {
    const target = (options.outputPath ?? outputPath).trim();
    setPreparing(true);
    setRuntimeError(null);
    setPrepareProgress({ label: "Preparing the batch" });
    const request = { files: inputFiles, outputPath: target, outputFormats, preserveStructure, inputFormats: engineInputFormats(config, searchFormats, otherInputExtensions), ...(mode === "simple" ? { dedupeInputs: true } : {}) };
    // The estimate is made from what the engine is sent (an engine that leaves the rows out of its answer
    // answers fast however many there are), with the number of files found in the sources.
    const estimate = engine.estimatePlan?.(request, supportedCount) ?? estimatePlanWork({ request: { ...request, inputFiles: inputFiles.map((f) => f.path) }, supportedFileCount: supportedCount });
    planClock.current = { startedAt: performance.now(), estimate, phase: null, receivedBytes: 0 };
    setPlanNow(planClock.current.startedAt);
    try {
      planId.current = undefined;
      const answer = await engine.plan(request).finally(() => {
        planClock.current = null;
      });
      const planned = await loadPlanRows(answer, engine.plans, (loaded, total) => setPrepareProgress({ label: "Loading the planned files", completed: loaded, total }));
      planId.current = answer.planId;
      const rows = config.applyEncoding ? applyOverridesToRows(planned, parkedEncodings, config.applyEncoding) : planned;
      state.setMany({ droppedInputs: answer.droppedInputs ?? [], droppedInputCount: answer.droppedCount ?? 0, prepareFindings: answer.findings ?? [] });
      setFailuresAcknowledged(false);
      const held = config.findings?.holdsStart(answer.findings ?? [], rows, false) ?? null;
      // Where the engine settled conflicts by the stored policies, what it left pending waits for the
      // user in the review of advanced mode; simple mode keeps both files.
      const engineSettled = config.conflictsFromEngine === true;
      const stop = (!engineSettled && needsConflictPrompt(rows, conflictPolicy, selfPolicy)) || rows.length === 0 || held !== null;
      // Rows that came after the answer: the names beside their conflicting outputs are read now.
      const beside = planned.length > answer.rows.length && engine.filesBesideConflicts ? await engine.filesBesideConflicts(planned) : (answer.filesBesideConflicts ?? []);
      const taken = new Set(beside.map(normalizePathKey));
      onDisk.current = { existsOnDisk: (path) => taken.has(normalizePathKey(path)) };
      const settled = engineSettled
        ? mode === "simple"
          ? applyConflictPolicies(rows, "rename", "rename", onDisk.current)
          : rows
        : stop
          ? rows
          : applyConflictPolicies(rows, conflictPolicy, selfPolicy, onDisk.current);
      setReviewRows(settled);
      if (mode === "simple" && !options.review && !stop && pendingConflictCount(settled) === 0) await startRun(settled);
      else setStep("review");
    } catch (error) {
      setRuntimeError(error instanceof Error ? error.message : String(error));
    } finally {
      setPreparing(false);
      setPrepareProgress(null);
    }
  };

  // File-manager jobs (convert only): the job replaces the wizard's sources, output folder and format,
  // an unfinished setup is set aside under "parkedWizardDraft", and the batch runs with renamed
  // outputs where a name is taken. The job holds the module's engine (owner "explorer") from before
  // its folders are scanned until its run has ended or failed, and settles then.
  const explorerModule = config.operation === "convert" ? config.module : undefined;
  const explorerRunning = useRef(false);
  const explorerIsBusy = useCallback(
    () =>
      explorerRunning.current ||
      state.get("isPreparingBatch") ||
      state.get("isStartingRun") ||
      state.get("step") === "progress" ||
      engineLock.isHeld(config.module),
    [state, config.module],
  );
  const latest = useRef({ startRun });
  latest.current = { startRun };
  const explorerStart = useCallback(
    async (job: ExplorerConvertJob) => {
      const known = (config.formatChoices ?? config.formatCards).some((c) => c.id === job.output.id);
      if (!known) throw new Error(`Explorer convert output is not a shipped ${config.module} type.`);
      explorerRunning.current = true;
      let release: (() => void) | undefined;
      try {
        release = await engineLock.acquire(config.module, "explorer", convertLockLabel(config.module), job.requestId);
        const draftSources = state.get("sourceEntries");
        if (draftSources.length > 0 && state.get("step") !== "results") {
          store.set("parkedWizardDraft", { sourceEntries: draftSources, outputPath: state.get("outputPath"), outputFormats: state.get("outputFormats"), preserveStructure: state.get("preserveStructure") });
          publishNotification({ level: "warning", source: "Convert", message: explorerTexts.parked(job.output.label) });
        }
        store.set("explorerConvertSession", { requestId: job.requestId, label: job.output.label });
        const entries = [...job.files.map((path) => sourceEntry("file", path)), ...job.folders.map((path) => sourceEntry("folder", path))];
        state.setMany({ ...CLEARED_RUN_STATE, sourceEntries: entries, sourcePickerNote: selectionSummary(entries), outputPath: job.outputPath, outputFormats: [job.output.id], preserveStructure: job.preserveStructure, folderScans: {}, excludedSourceFilePaths: [], refusedInputs: [], step: "setup-source", ...(config.additionalFormatsGroup ? { otherInputExtensions: defaultOtherExtensions(config) } : {}) });
        setRuntimeError(null);
        setPreparing(true);
        // The user picked these files in the file manager: every input group the module reads is taken.
        const formats = Object.keys(config.inputFormats);
        const extensions = extensionsOf(config, formats);
        const files: { path: string; root?: string }[] = job.files.filter((f) => hasExtension(f, extensions)).map((path) => ({ path }));
        if (job.folders.length > 0) {
          const scanned = await engine.scan({ folders: job.folders, extensions, formats });
          for (const folder of job.folders) for (const f of scanned[folder]?.files ?? []) files.push({ path: f, root: folder });
        }
        const answer = await engine.plan({ files, outputPath: job.outputPath, outputFormats: [job.output.id], preserveStructure: job.preserveStructure, inputFormats: formats, fileManagerJob: true });
        const rows = await loadPlanRows(answer, engine.plans, () => undefined);
        // Rows that came after the answer: the names beside their conflicting outputs are read now.
        const beside = rows.length > answer.rows.length && engine.filesBesideConflicts ? await engine.filesBesideConflicts(rows) : (answer.filesBesideConflicts ?? []);
        const taken = new Set(beside.map(normalizePathKey));
        onDisk.current = { existsOnDisk: (path) => taken.has(normalizePathKey(path)) };
        const settled = applyConflictPolicies(rows, "rename", "rename", onDisk.current);
        state.setMany({ conflictPolicy: "rename", selfConvertPolicy: "rename", reviewRows: settled, droppedInputs: answer.droppedInputs ?? [], droppedInputCount: answer.droppedCount ?? 0, prepareFindings: answer.findings ?? [] });
        setPreparing(false);
        if (settled.length === 0) {
          // Nothing in the hand-off converts: the results say so, naming the format asked for.
          state.setMany({ runtimeError: `No supported ${config.module} files to convert to ${job.output.id || "the selected type"}.`, step: "results" });
          setExpanded(true);
          return;
        }
        const attemptId = newAttemptId();
        await untilRunEnds(engine, store, attemptId, () => latest.current.startRun(settled, { outputPath: job.outputPath, attemptId }));
      } finally {
        release?.();
        setPreparing(false);
        explorerRunning.current = false;
      }
    },
    [config, state, store, engine, setPreparing, setRuntimeError],
  );
  useExplorerConvertBinding(explorerModule, explorerIsBusy, explorerStart);

  const result = runResult;
  const canRetry = !!engine.retry && !!result?.jobId && (result.summary?.failedCount ?? 0) > 0;
  // "Resume unfinished": the result's saved job still has files not converted (failed, or never started;
  // a file the run left as it was on purpose, such as a compress that would not come out smaller, is done).
  const unfinished = unfinishedCount(result);
  const canResume = !!engine.retry && !!result?.jobId && result.dryRun !== true && unfinished > 0;
  /**
   * Converts a saved job's files again as a new attempt: its failed ones, or with "all-incomplete" every
   * one not finished. The wizard shows the run only once the engine has taken it: a retry the engine
   * refuses stays on the screen it was asked from, and is no run of its own in the Jobs history.
   */
  const rerunJob = async (jobId: string, scope: RetryScope, total: number): Promise<boolean> => {
    if (!engine.retry || isRetrying || state.get("isStartingRun") || state.get("isPreparingBatch")) return false;
    const before = { runResult: state.get("runResult"), step: state.get("step"), runAttemptId: state.get("runAttemptId") };
    const attemptId = newAttemptId();
    heardAt.current = Date.now();
    setRetrying(true);
    state.setMany({ runAttemptId: attemptId, runtimeError: null });
    try {
      await engine.retry({ jobId, attemptId, scope });
      const ended = (state.get("runResult") as (ConvertRunResult & { attemptId?: unknown }) | null)?.attemptId === attemptId;
      if (state.get("runAttemptId") === attemptId && !ended)
        state.setMany({ ...CLEARED_RUN_STATE, runAttemptId: attemptId, runTotalCount: total, progressPhase: "starting", runStartedAt: Date.now(), step: "progress" });
      return true;
    } catch (error) {
      // A retry that could not start leaves the screen it was started from.
      state.setMany({ runAttemptId: before.runAttemptId, runResult: before.runResult, runtimeError: errorText(error), step: before.runResult ? "results" : before.step });
      return false;
    } finally {
      setRetrying(false);
    }
  };
  const retryFailed = async () => {
    if (result?.jobId) await rerunJob(result.jobId, "failed", result.summary.failedCount);
  };
  /** Resumes a saved job: every file of it not converted yet (from the results, or from the jobs kept by the engine). */
  const resumeJob = async (jobId: string, remaining?: number) =>
    rerunJob(jobId, "all-incomplete", remaining ?? (result?.jobId === jobId ? unfinished : 0));

  /** The next window of the result's rows (none while one loads, or when the engine has no more). */
  const loadMoreResultRows = async () => {
    const current = state.get("runResult");
    const resultId = current?.resultId;
    if (loadingMore.current || !moreResultRows || !resultId || !engine.resultWindow) return;
    loadingMore.current = true;
    setLoadingMoreResultRows(true);
    try {
      const page = await engine.resultWindow({ resultId, offset: resultRows.length, limit: RESULT_WINDOW_ROWS });
      // The answer of a result that was replaced meanwhile is dropped.
      if (state.get("runResult")?.resultId !== resultId) return;
      setResultRows((rows) => {
        const have = new Set(rows.map((r) => r.id));
        return [...rows, ...page.rows.filter((r) => !have.has(r.id))];
      });
      setMoreResultRows(page.hasMore);
    } catch (error) {
      setRuntimeError(errorText(error));
    } finally {
      loadingMore.current = false;
      setLoadingMoreResultRows(false);
    }
  };

  // A result whose answer held none of its rows (a resumed job's, every success left out) shows its first
  // window once its details open, instead of an empty table under "Load more".
  const loadMoreRef = useRef(loadMoreResultRows);
  loadMoreRef.current = loadMoreResultRows;
  useEffect(() => {
    if (expanded && resultRows.length === 0 && moreResultRows) void loadMoreRef.current();
  }, [expanded, resultRows.length, moreResultRows]);

  /** "Restore": a rejected output kept in quarantine is put in its place, and its row counts as converted. */
  const restoreQuarantined = async (row: ResultRow) => {
    const quarantined = row.quarantinedOutputFile;
    if (!quarantined || !engine.restore || restoringRowIds.has(row.id)) return;
    setRuntimeError(null);
    setRestoringRowIds((ids) => new Set(ids).add(row.id));
    try {
      const jobId = state.get("runResult")?.jobId;
      const answer = await engine.restore({ quarantinedOutputFile: quarantined, outputFile: row.outputFile, ...(jobId ? { jobId } : {}), rowId: row.id });
      const restored = (r: ResultRow): ResultRow => {
        if (r.id !== row.id) return r;
        const { quarantinedOutputFile: _moved, ...rest } = r;
        return { ...rest, outputFile: answer.outputFile, status: "completed", detail: answer.detail };
      };
      const wasFailed = (resultRows.find((r) => r.id === row.id) ?? row).status === "failed";
      const current = state.get("runResult");
      if (current) {
        const summary = wasFailed ? { ...current.summary, completedCount: current.summary.completedCount + 1, failedCount: Math.max(0, current.summary.failedCount - 1) } : current.summary;
        const next = { ...current, summary, rows: current.rows.map(restored) };
        shownResult.current = next;
        state.set("runResult", next);
      }
      setResultRows((rows) => rows.map(restored));
    } catch (error) {
      setRuntimeError(errorText(error));
    } finally {
      setRestoringRowIds((ids) => {
        const next = new Set(ids);
        next.delete(row.id);
        return next;
      });
    }
  };

  // A review stored before the app closed is checked against the disk again once, when it is opened.
  useEffect(() => {
    if (store.get<unknown>("reviewRecheck", false) !== true) return;
    store.set("reviewRecheck", false);
    if (state.get("step") !== "review") return;
    const rows = state.get("reviewRows");
    void recheckReviewRows(rows, exists, t("convert.review.sourceGone")).then((checked) => {
      // Only onto the rows it checked (the user may have changed them meanwhile).
      if (checked.changed > 0 && state.get("reviewRows") === rows) setReviewRows(checked.rows);
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [store]);

  // A run the app closed on: the engine's record of it (what finished, what did not), and its resume,
  // which converts only what it had not finished.
  const interruptedAttempt = result?.interruptedReason === APP_CLOSED ? (result.interruptedAttemptId ?? "") : "";
  const [interruptedRun, setInterruptedRun] = useState<InterruptedRun | null>(null);
  useEffect(() => {
    setInterruptedRun(null);
    if (!interruptedAttempt || !engine.runs) return;
    let live = true;
    engine.runs.find(interruptedAttempt).then(
      (run) => {
        if (!live || !run) return;
        setInterruptedRun(run);
        const shown = state.get("runResult");
        if (shown?.interruptedAttemptId === interruptedAttempt)
          state.set("runResult", { ...shown, summary: { ...shown.summary, totalCount: run.total, completedCount: run.finished } });
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [interruptedAttempt, engine, state]);
  const resumeInterrupted = async () => {
    if (!engine.runs || !interruptedRun || !result) return;
    const attemptId = newAttemptId();
    heardAt.current = Date.now();
    setRetrying(true);
    state.setMany({ ...CLEARED_RUN_STATE, reviewRows: state.get("reviewRows"), runAttemptId: attemptId, runTotalCount: interruptedRun.total, progressPhase: "starting", runStartedAt: Date.now(), step: "progress" });
    try {
      await engine.runs.resume({ runId: interruptedRun.runId, attemptId });
    } catch (error) {
      state.setMany({ runResult: result, runtimeError: error instanceof Error ? error.message : String(error), step: "results" });
    } finally {
      setRetrying(false);
    }
  };

  const cancel = async () => {
    // A run another tool holds (the Watchdog's, a compress) is not this wizard's to stop.
    const holder = engineLock.holder(config.module);
    if (config.texts.cancelElsewhere && holder && (holder.owner === "watchdog" || holder.owner === "compress")) {
      publishNotification({ level: "warning", source: "Convert", message: config.texts.cancelElsewhere });
      return;
    }
    setCancelling(true);
    try {
      await engine.cancel();
      heardAt.current = Date.now();
      // The run is shown as cancelled only when the sidecar's batch result says so.
    } catch (error) {
      state.setMany({ isCancellingConversion: false, runCancelled: false, runtimeError: `Could not cancel the run: ${error instanceof Error ? error.message : String(error)}` });
    }
  };
  const togglePause = async () => {
    const next = !isPaused;
    try {
      await (next ? engine.pause() : engine.resume());
      heardAt.current = Date.now();
      setPaused(next);
    } catch (error) {
      setRuntimeError(error instanceof Error ? error.message : String(error));
    }
  };

  // Stops waiting on a silent engine: the run ends here with what is known, and a late word from the
  // engine about it is ignored. The engine is still asked to stop, in case it only lost its voice.
  const stopWaiting = () => {
    void engine.cancel().catch(() => undefined);
    state.setMany({
      runAttemptId: "",
      runResult: abandonedRunResult(state.get("progressIndex"), state.get("runTotalCount"), state.get("runStartedAt")),
      isCancellingConversion: false,
      isProgressPaused: false,
      step: "results",
    });
  };

  const leaveResults = (keepSources: boolean) => {
    planId.current = undefined;
    // The run stays on the Jobs page after its results are left.
    saveLastRunSummary(store);
    state.setMany({ ...CLEARED_RUN_STATE, step: "setup-source", ...(keepSources ? {} : { sourceEntries: [], folderScans: {}, excludedSourceFilePaths: [], refusedInputs: [], sourcePickerNote: defaults.sourcePickerNote }) });
    if (!keepSources) setDiscovered({});
    setExpanded(false);
    // Start over after a file-manager job brings back the setup it set aside.
    const parked = store.get<Record<string, unknown> | null>("parkedWizardDraft", null);
    if (!keepSources && parked && typeof parked === "object") {
      store.set("parkedWizardDraft", null);
      state.setMany({ folderScans: {}, ...parked });
    }
  };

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
  const previewFiles = inputFiles.map((f) => f.path);
  const shownPreview = previewFile && previewFiles.includes(previewFile) ? previewFile : (previewFiles[0] ?? null);
  const excludedPaths = useMemo(() => Object.values(discovered).flat().filter((p) => !isIncluded(p)), [discovered, isIncluded]);
  const pending = pendingConflictCount(reviewRows);
  const findingsHold = config.findings?.holdsStart(findings, reviewRows, failuresAcknowledged) ?? null;
  /** "Drop from batch": the rows whose files will fail are skipped. */
  const dropFailingRows = () => {
    const failing = config.findings?.failingRowIds(findings) ?? new Set<string>();
    if (failing.size === 0) return;
    setReviewRows((rows) => rows.map((r) => (failing.has(r.id) ? { ...r, conflictKind: "none", decision: "skip" } : r)));
    setFailuresAcknowledged(false);
  };
  /** One decision for every output still waiting on a conflict (an output never overwrites its own source). */
  const decideAllPending = useCallback(
    (decision: "rename" | "skip" | "overwrite") => setReviewRows((rows) => applyConflictPolicies(rows, decision, decision, onDisk.current)),
    [setReviewRows],
  );
  /** "Change output folder": the outputs of the review are planned again into the folder picked. */
  const changeOutputFolder = async () => {
    const picked = await chooseOutput();
    if (picked) selfGuard.guardProceed(picked, sourceEntries, () => void prepare({ review: true, outputPath: picked }));
  };
  const onDecide = useCallback((rowId: string, decision: ManualDecision) => setReviewRows((rows) => decideRow(rows, rowId, decision, onDisk.current)), [setReviewRows]);
  const t = useT();
  const conflictColumns = useMemo(() => buildConflictColumns(onDecide, {}, t), [onDecide, t]);
  const restoreRef = useRef(restoreQuarantined);
  restoreRef.current = restoreQuarantined;
  const resultColumns = useMemo(
    () => buildResultColumns({ ...(config.resultColumns?.({ restoring: restoringRowIds, restore: (row) => void restoreRef.current(row) }) ?? {}), t }),
    [config, restoringRowIds, t],
  );
  const guardedNext = () => selfGuard.guardProceed(outputPath, sourceEntries, () => void prepare());

  return {
    mode, step, setStep, sourceEntries, sourcePickerNote, refusedInputs, addSources: appendSources, removeSource, pickFiles, pickFolder, folderScans, discovered,
    isIncluded, setIncluded, searchFormats, setSearchFormats, otherInputExtensions, setOtherInputExtensions, supportedCount, scanPending, folderPaths, live, elapsedMs,
    outputPath, setOutputPath, outputPickerNote, outputFormats, setOutputFormats, chooseOutput, preserveStructure,
    setPreserveStructure, conflictPolicy, setConflictPolicy, selfPolicy, setSelfPolicy, isPreparingBatch, isStartingRun,
    reviewRows, setReviewRows, pending, startRun, sampleRow, setSampleRow, excludedPaths, parkedEncodings, setParkedEncodings,
    droppedCount, droppedInputs, onDisk, conflictColumns, workerStats, isPaused, progressIndex, runTotal, togglePause, cancel,
    isCancelling, quietSeconds, stopWaiting, progressPhase, runResult, resultColumns, expanded, setExpanded, leaveResults, runtimeError, selfGuard,
    guardedNext, presetSettings, applyPreset, previewFiles, shownPreview, setPreviewFile, prepareProgress: shownPrepareProgress, canRetry, isRetrying,
    retryFailed, interruptedRun, resumeInterrupted, canResume, resumeJob, resultRows, resultRowsCanLoadMore: moreResultRows && !!runResult?.resultId && !!engine.resultWindow,
    loadMoreResultRows, isLoadingMoreResultRows, restoringRowIds, restoreQuarantined, presetExtras, setPresetExtras, state, findings, findingsHold, failuresAcknowledged, setFailuresAcknowledged,
    dropFailingRows, decideAllPending, changeOutputFolder, dryRun, setDryRun,
  };
}

export type ConvertFlow = ReturnType<typeof useConvertFlow>;
