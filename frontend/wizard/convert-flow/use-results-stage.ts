// The convert flow's results: the rows of a run's result (loaded a window at a time when the engine kept
// them), a quarantined output restored, and the results left for a new batch.
import { useEffect, useMemo, useRef, useState } from "react";
import { useFlowKey } from "../../flows/flow-store";
import { useT } from "../../services/i18n-provider";
import { type ResultRow } from "../records";
import { CLEARED_RUN_STATE, saveLastRunSummary } from "../../flows/run-state";
import { buildResultColumns } from "../results-step";
import type { ConvertFlowContext } from "./flow-schema";
import { errorText, hasMoreRows, RESULT_WINDOW_ROWS } from "./run-result";

interface ResultsInputs {
  planId: { current: string | undefined };
  /** Forgets the files the folder scans found (the sources are cleared). */
  clearDiscovered: () => void;
}

/** A run's result as the results step shows it, and leaving it. */
export function useConvertResults({ store, state, engine, config, defaults }: ConvertFlowContext, { planId, clearDiscovered }: ResultsInputs) {
  const [runResult] = useFlowKey(state, "runResult");
  const [, setRuntimeError] = useFlowKey(state, "runtimeError");
  const [expanded, setExpanded] = useState(false);
  // The rows of the run's result loaded so far: the answer's, then windows fetched by its result id.
  const [resultRows, setResultRows] = useState<ResultRow[]>(() => state.get("runResult")?.rows ?? []);
  const [moreResultRows, setMoreResultRows] = useState(() => hasMoreRows(state.get("runResult")));
  const [isLoadingMoreResultRows, setLoadingMoreResultRows] = useState(false);
  const loadingMore = useRef(false);
  const [restoringRowIds, setRestoringRowIds] = useState<ReadonlySet<string>>(() => new Set());
  const t = useT();

  // A new result (a run's answer, a retry, start over) replaces the loaded rows; a row restored here
  // changes the result without dropping the windows loaded.
  const shownResult = useRef(runResult);
  useEffect(() => {
    if (shownResult.current === runResult) return;
    shownResult.current = runResult;
    setResultRows(runResult?.rows ?? []);
    setMoreResultRows(hasMoreRows(runResult));
  }, [runResult]);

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
  const restoreRef = useRef(restoreQuarantined);
  restoreRef.current = restoreQuarantined;
  const resultColumns = useMemo(
    () => buildResultColumns({ ...(config.resultColumns?.({ restoring: restoringRowIds, restore: (row) => void restoreRef.current(row) }) ?? {}), t }),
    [config, restoringRowIds, t],
  );

  const leaveResults = (keepSources: boolean) => {
    planId.current = undefined;
    // The run stays on the Jobs page after its results are left.
    saveLastRunSummary(store);
    state.setMany({ ...CLEARED_RUN_STATE, step: "setup-source", ...(keepSources ? {} : { sourceEntries: [], folderScans: {}, excludedSourceFilePaths: [], refusedInputs: [], sourcePickerNote: defaults.sourcePickerNote }) });
    if (!keepSources) clearDiscovered();
    setExpanded(false);
    // Start over after a file-manager job brings back the setup it set aside.
    const parked = state.get("parkedWizardDraft");
    if (!keepSources && parked && typeof parked === "object") {
      state.set("parkedWizardDraft", null);
      state.setMany({ folderScans: {}, ...parked });
    }
  };

  const resultRowsCanLoadMore = moreResultRows && !!runResult?.resultId && !!engine.resultWindow;
  return { resultRows, resultRowsCanLoadMore, loadMoreResultRows, isLoadingMoreResultRows, restoringRowIds, restoreQuarantined, resultColumns, expanded, setExpanded, leaveResults };
}
