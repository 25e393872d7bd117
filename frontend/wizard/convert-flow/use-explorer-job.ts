// File-manager jobs (convert only): the job replaces the wizard's sources, output folder and format,
// an unfinished setup is set aside under "parkedWizardDraft", and the batch runs with renamed
// outputs where a name is taken. The job holds the module's engine (owner "explorer") from before
// its folders are scanned until its run has ended or failed, and settles then.
import { useCallback, useRef } from "react";
import { useFlowKey } from "../../flows/flow-store";
import { publishNotification } from "../../services/notifications";
import { normalizePathKey, selectionSummary } from "../../services/paths";
import { convertLockLabel, engineLock } from "../../sidecar/engine-lock";
import { applyConflictPolicies } from "../conflicts";
import { explorerTexts, useExplorerConvertBinding, type ExplorerConvertJob } from "../explorer-convert";
import { type ReviewRow } from "../records";
import { CLEARED_RUN_STATE } from "../../flows/run-state";
import { sourceEntry } from "../sources";
import { newAttemptId } from "./convert-adapter";
import { defaultOtherExtensions, extensionsOf, hasExtension, type ConvertFlowContext } from "./flow-schema";
import { loadPlanRows } from "./plan-progress";
import type { FilesOnDisk } from "./use-plan-stage";
import { untilRunEnds } from "./run-result";

interface ExplorerJobInputs {
  startRun: (rows: ReviewRow[], options: { outputPath?: string; attemptId?: string; fileManagerJob?: boolean }) => Promise<void>;
  onDisk: FilesOnDisk;
  setExpanded: (expanded: boolean) => void;
}

/** Takes the file manager's convert jobs for this flow's module while the flow is on screen. */
export function useExplorerConvertJob({ store, state, engine, config }: ConvertFlowContext, { startRun, onDisk, setExpanded }: ExplorerJobInputs) {
  const [, setPreparing] = useFlowKey(state, "isPreparingBatch");
  const [, setRuntimeError] = useFlowKey(state, "runtimeError");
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
          state.set("parkedWizardDraft", { sourceEntries: draftSources, outputPath: state.get("outputPath"), outputFormats: state.get("outputFormats"), preserveStructure: state.get("preserveStructure") });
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
        await untilRunEnds(engine, store, attemptId, () => latest.current.startRun(settled, { outputPath: job.outputPath, attemptId, fileManagerJob: true }));
      } finally {
        release?.();
        setPreparing(false);
        explorerRunning.current = false;
      }
    },
    [config, state, store, engine, setPreparing, setRuntimeError, onDisk, setExpanded],
  );
  useExplorerConvertBinding(explorerModule, explorerIsBusy, explorerStart);
}
