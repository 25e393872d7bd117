// The convert flow's plan and its review: the batch planned by the engine (with its progress while it
// plans), then the planned rows, their conflicts and the engine's findings, until the run starts.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useFlowKey } from "../../flows/flow-store";
import { flushTypedText } from "../../kit/input";
import { useT } from "../../services/i18n-provider";
import { normalizePathKey } from "../../services/paths";
import { estimatePlanWork } from "../../sidecar/plan-estimate";
import { applyConflictPolicies, decideRow, needsConflictPrompt, pendingConflictCount, type ManualDecision } from "../conflicts";
import type { useSelfConvertGuard } from "../output-step";
import { applyOverridesToRows, type OverrideMap } from "../overrides";
import type { ConvertMode, FolderScanProgress, ReviewRow } from "../records";
import { recheckReviewRows } from "../review-recheck";
import { buildConflictColumns } from "../review-step";
import { engineInputFormats, type ConvertFlowContext } from "./flow-schema";
import { loadPlanRows, planningProgress, PREPARE_PHASES, type PlanClock, type StepProgress } from "./plan-progress";

/** Files on disk beside a plan's conflicting outputs: a renamed output takes none of their names. */
export type FilesOnDisk = { current: { existsOnDisk: (path: string) => boolean } };

interface PlanInputs {
  mode: ConvertMode;
  inputFiles: { path: string; root?: string }[];
  searchFormats: readonly string[];
  otherInputExtensions: readonly string[];
  startRun: (rows: ReviewRow[]) => Promise<void>;
  planId: { current: string | undefined };
  heardAt: { current: number };
  setLive: (progress: FolderScanProgress) => void;
}

/** Plans the batch from the files the sources hold, showing how far the engine is while it plans. */
export function useConvertPlan({ state, engine, config }: ConvertFlowContext, inputs: PlanInputs) {
  const { mode, inputFiles, searchFormats, otherInputExtensions, startRun, planId, heardAt, setLive } = inputs;
  const [, setStep] = useFlowKey(state, "step");
  const [outputPath] = useFlowKey(state, "outputPath");
  const [outputFormats] = useFlowKey(state, "outputFormats");
  const [preserveStructure] = useFlowKey(state, "preserveStructure");
  const [conflictPolicy] = useFlowKey(state, "conflictPolicy");
  const [selfPolicy] = useFlowKey(state, "selfConvertPolicy");
  const [, setReviewRows] = useFlowKey(state, "reviewRows");
  const [isPreparingBatch, setPreparing] = useFlowKey(state, "isPreparingBatch");
  const [, setRuntimeError] = useFlowKey(state, "runtimeError");
  const [failuresAcknowledged, setFailuresAcknowledged] = useState(false);
  // Encodings parked for unticked files, put back on their rows when a plan lists them again.
  const [parkedEncodings, setParkedEncodings] = useState<OverrideMap>(() => new Map());
  const [prepareProgress, setPrepareProgress] = useState<StepProgress | null>(null);
  const planClock = useRef<PlanClock | null>(null);
  const [planNow, setPlanNow] = useState(0);
  // Files on disk beside the plan's conflicting outputs: a renamed output takes none of their names.
  const onDisk: FilesOnDisk = useRef<{ existsOnDisk: (path: string) => boolean }>({ existsOnDisk: () => false });
  const supportedCount = inputFiles.length;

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
    [engine, state, setLive, heardAt],
  );

  // While the engine plans, its estimate moves on with the clock.
  useEffect(() => {
    if (!isPreparingBatch) return;
    const timer = window.setInterval(() => setPlanNow(performance.now()), 250);
    return () => window.clearInterval(timer);
  }, [isPreparingBatch]);
  const shownPrepareProgress = planClock.current && isPreparingBatch ? planningProgress(prepareProgress, planClock.current, planNow) : prepareProgress;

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
      // A disk-space warning stands until the user accepts it in the review.
      const diskSpaceWarning = answer.diskSpaceWarning || null;
      state.setMany({ droppedInputs: answer.droppedInputs ?? [], droppedInputCount: answer.droppedCount ?? 0, prepareFindings: answer.findings ?? [], diskSpaceWarning, diskSpaceAcknowledged: diskSpaceWarning === null });
      setFailuresAcknowledged(false);
      const held = config.findings?.holdsStart(answer.findings ?? [], rows, false) ?? null;
      // Where the engine settled conflicts by the stored policies, what it left pending waits for the
      // user in the review of advanced mode; simple mode keeps both files.
      const engineSettled = config.conflictsFromEngine === true;
      // A batch started from its sources has no review to stop at: every conflict takes a free name, and
      // what the findings foretell is told per file in the results.
      const fromSources = config.startsFromSources !== undefined;
      const stop = fromSources
        ? rows.length === 0
        : (!engineSettled && needsConflictPrompt(rows, conflictPolicy, selfPolicy)) || rows.length === 0 || held !== null || diskSpaceWarning !== null;
      // Rows that came after the answer: the names beside their conflicting outputs are read now.
      const beside = planned.length > answer.rows.length && engine.filesBesideConflicts ? await engine.filesBesideConflicts(planned) : (answer.filesBesideConflicts ?? []);
      const taken = new Set(beside.map(normalizePathKey));
      onDisk.current = { existsOnDisk: (path) => taken.has(normalizePathKey(path)) };
      const settled = fromSources
        ? applyConflictPolicies(rows, "rename", "rename", onDisk.current)
        : engineSettled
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

  return { prepare, prepareProgress: shownPrepareProgress, onDisk, failuresAcknowledged, setFailuresAcknowledged, parkedEncodings, setParkedEncodings };
}

interface ReviewInputs {
  prepare: (options?: { review?: boolean; outputPath?: string }) => Promise<void>;
  onDisk: FilesOnDisk;
  failuresAcknowledged: boolean;
  setFailuresAcknowledged: (acknowledged: boolean) => void;
  chooseOutput: () => Promise<string | null>;
  selfGuard: ReturnType<typeof useSelfConvertGuard>;
  exists: (path: string) => Promise<boolean>;
}

/** The review of a plan: its conflicts decided, the engine's findings, and the way on to the plan or the run. */
export function useConvertReview({ store, state, config }: ConvertFlowContext, inputs: ReviewInputs) {
  const { prepare, onDisk, failuresAcknowledged, setFailuresAcknowledged, chooseOutput, selfGuard, exists } = inputs;
  const [sourceEntries] = useFlowKey(state, "sourceEntries");
  const [reviewRows, setReviewRows] = useFlowKey(state, "reviewRows");
  const [findings] = useFlowKey(state, "prepareFindings");
  const [diskSpaceWarning] = useFlowKey(state, "diskSpaceWarning");
  const [diskSpaceAcknowledged, setDiskSpaceAcknowledged] = useFlowKey(state, "diskSpaceAcknowledged");
  const t = useT();

  // A review stored before the app closed is checked against the disk again once, when it is opened.
  useEffect(() => {
    if (!state.flag("reviewRecheck")) return;
    state.set("reviewRecheck", false);
    if (state.get("step") !== "review") return;
    const rows = state.get("reviewRows");
    void recheckReviewRows(rows, exists, t("convert.review.sourceGone")).then((checked) => {
      // Only onto the rows it checked (the user may have changed them meanwhile).
      if (checked.changed > 0 && state.get("reviewRows") === rows) setReviewRows(checked.rows);
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [store]);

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
    [setReviewRows, onDisk],
  );
  /** "Change output folder": the outputs of the review are planned again into the folder picked. */
  const changeOutputFolder = async () => {
    const picked = await chooseOutput();
    if (picked) selfGuard.guardProceed(picked, sourceEntries, () => void prepare({ review: true, outputPath: picked }));
  };
  const onDecide = useCallback((rowId: string, decision: ManualDecision) => setReviewRows((rows) => decideRow(rows, rowId, decision, onDisk.current)), [setReviewRows, onDisk]);
  const conflictColumns = useMemo(() => buildConflictColumns(onDecide, {}, t), [onDecide, t]);
  /** Plans into the folder the field holds now, whatever this render last saw of it. */
  const guardedNext = () => {
    flushTypedText();
    const folder = state.get("outputPath");
    selfGuard.guardProceed(folder, state.get("sourceEntries"), () => void prepare({ outputPath: folder }));
  };

  return { reviewRows, setReviewRows, findings, pending, findingsHold, dropFailingRows, decideAllPending, changeOutputFolder, conflictColumns, guardedNext, diskSpaceWarning, diskSpaceAcknowledged, setDiskSpaceAcknowledged };
}
