// The convert wizard's records, its flow-store keys with their defaults, and the step model (stepper,
// captions, next-button hints, moving between steps). Shared by the audio, pictures and video flows.
import { MODULE_MEDIA_TYPES } from "../formats/formats.generated";
import { isFormatModule } from "../formats/media-kinds";
import { classifyFailureText } from "../services/errors";
import { translateEn, type TranslationKey, type Translator } from "../services/i18n";
import { normalizeFolderKey } from "../services/paths";

export type ConvertMode = "simple" | "advanced";
export type ConvertOperation = "convert" | "compress" | "optimize-web";

export interface ConvertSourceEntry {
  kind: "file" | "folder";
  path: string;
  displayName: string;
}

export interface FolderScanStatus {
  state: "pending" | "ready" | "error";
  count?: number;
  message?: string;
}

export interface FolderScanProgress {
  inputPath: string;
  filesFound: number;
  phase: string;
  message?: string;
}

export type ConflictKind = "existing-output" | "same-type-in-place" | "duplicate-in-batch" | "none";
export type RowDecision = "pending" | "convert" | "overwrite" | "rename" | "skip";
export type ConflictPolicy = "ask" | "rename" | "overwrite" | "skip";
export type SelfConvertPolicy = "ask" | "rename" | "skip";

export interface ReviewRow {
  id: string;
  inputFile: string;
  outputFile: string;
  outputFormat: string;
  conflictKind: ConflictKind;
  decision: RowDecision | string;
  detail?: string;
  /** Why the row's source will fail (it cannot be read), as the engine found when planning. */
  problem?: string;
  [moduleField: string]: unknown;
}

export const CONFLICT_KIND_RANK: Readonly<Record<ConflictKind, number>> = {
  "existing-output": 0,
  "same-type-in-place": 1,
  "duplicate-in-batch": 2,
  none: 3,
};
export const DECISION_RANK: Readonly<Record<string, number>> = { pending: 0, skip: 1, overwrite: 2, rename: 3 };

const CONFLICT_KIND_KEYS: Readonly<Record<ConflictKind, TranslationKey>> = {
  "existing-output": "review.conflict.existingOutput",
  "same-type-in-place": "review.conflict.sameTypeInPlace",
  "duplicate-in-batch": "review.conflict.duplicateInBatch",
  none: "review.decision.ready",
};
const DECISION_KEYS: Readonly<Record<string, TranslationKey>> = {
  convert: "review.decision.ready",
  pending: "review.decision.pending",
  overwrite: "review.decision.overwrite",
  rename: "review.decision.rename",
  skip: "review.decision.skip",
};

/** A conflict's name in the user's language (an unknown kind as it is). */
export function conflictKindLabel(kind: string, t: Translator = translateEn): string {
  const key = CONFLICT_KIND_KEYS[kind as ConflictKind];
  return key ? t(key) : kind;
}

/** A row's decision in the user's language ("Ready" for a row that converts; an unknown one as it is). */
export function decisionLabel(decision: string, t: Translator = translateEn): string {
  const key = DECISION_KEYS[decision];
  return key ? t(key) : decision;
}

export function conflictRank(kind: string): number {
  return CONFLICT_KIND_RANK[kind as ConflictKind] ?? 4;
}
export function decisionRank(decision: string): number {
  return DECISION_RANK[decision] ?? 4;
}

export type ResultStatus = "completed" | "failed" | "skipped";
export interface ResultRow {
  id: string;
  inputFile: string;
  outputFile: string;
  outputFormat?: string;
  status: ResultStatus;
  detail?: string;
  technicalDetail?: string;
  quarantinedOutputFile?: string;
  /** The run never started the file (a cancel, a full drive): a resume converts it. */
  notStarted?: boolean;
}
export const RESULT_STATUS_RANK: Readonly<Record<ResultStatus, number>> = { failed: 0, skipped: 1, completed: 2 };

export interface WorkerSlotStats {
  slot: number;
  pid: number | null;
  currentFile?: string;
  currentOutputFormat?: string;
  cpuPct?: number;
}
export interface WorkerStats {
  totalCpuPct: number;
  workerSlotCount: number;
  activeWorkerCount: number;
  taskWorkerCount: number;
  completedCount: number;
  totalCount: number;
  filesPerSecond: number;
  etaSeconds: number;
  averageFileMs: number;
  slots: WorkerSlotStats[];
  attemptId?: string;
  sequence?: number;
}

export type RunInterruptedReason = "disk-space" | "permission" | "cancel" | "background-helper" | (string & {});

/** A runtime error that ended a run without batch results reads as the background helper stopping. */
export function runInterruptionFromFatal(
  runtimeError: string | null | undefined,
  hasBatchResults: boolean,
): { interruptedReason?: RunInterruptedReason; fatalMessage?: string } {
  if (runtimeError && runtimeError.trim() && !hasBatchResults) {
    return { interruptedReason: "background-helper", fatalMessage: runtimeError };
  }
  return {};
}

/** The reason a runtime error text stands for, when it is one of the classified failures. */
export function interruptionFromErrorText(text: string | null | undefined): RunInterruptedReason | null {
  return classifyFailureText(text);
}

/**
 * Why the results screen shows a run that ended with an error and no result of its own: the classified
 * reason (a full disk, a denied folder, a cancel), else the background helper, with the error as its text.
 */
export function resultsInterruption(
  result: ConvertRunResult | null | undefined,
  runtimeError: string | null | undefined,
): { interruptedReason?: RunInterruptedReason; fatalMessage?: string } {
  if (result) return { interruptedReason: result.interruptedReason ?? (result.cancelled ? "cancel" : undefined), fatalMessage: result.fatalMessage };
  const fatal = runInterruptionFromFatal(runtimeError, false);
  if (!fatal.fatalMessage) return {};
  return { interruptedReason: interruptionFromErrorText(fatal.fatalMessage) ?? fatal.interruptedReason, fatalMessage: fatal.fatalMessage };
}

export interface AudioRunSummary {
  totalCount: number;
  completedCount: number;
  failedCount: number;
  skippedCount: number;
  /** Of the skipped, those the run never started (a cancel, a full drive), when the engine counts them apart. */
  notStartedCount?: number;
  jobStartTime: string;
}
export interface ConvertRunResult {
  summary: AudioRunSummary;
  rows: ResultRow[];
  hasMore: boolean;
  cancelled?: boolean;
  interruptedReason?: RunInterruptedReason;
  /** Why the run ended, when it did not end by itself. */
  fatalMessage?: string;
  dryRun?: boolean;
  jobId?: string;
  /** Of a run the app closed on: the attempt that started it, by which its engine finds its record. */
  interruptedAttemptId?: string;
  /** The key of the engine's kept rows, when the answer holds only part of them (`hasMore`). */
  resultId?: string;
  successfulRowsOmitted?: boolean;
  skippedRowsOmitted?: boolean;
}

export type WizardStep = "setup-source" | "setup-output" | "review" | "confirm" | "progress" | "results";
export const WIZARD_STEPS: readonly WizardStep[] = ["setup-source", "setup-output", "review", "confirm", "progress", "results"];

export type StepperStepId = "source" | "output" | "review" | "confirm" | "done";
export interface StepperStep {
  id: StepperStepId;
  label: string;
}

const STEP_LABELS: Readonly<Record<StepperStepId, { label: string; key: TranslationKey }>> = {
  source: { label: "Source", key: "convert.step.source" },
  output: { label: "Output", key: "convert.step.output" },
  review: { label: "Review", key: "convert.step.review" },
  confirm: { label: "Confirm", key: "convert.step.confirm" },
  done: { label: "Done", key: "convert.step.done" },
};

/** The keys of a convert wizard's flow store, with the value each reads as while absent. */
export const CONVERT_FLOW_DEFAULTS = {
  step: "setup-source" as WizardStep,
  sourceEntries: [] as ConvertSourceEntry[],
  excludedSourceFilePaths: [] as string[],
  sourcePickerNote: "Choose files or folders to convert.",
  outputPath: "",
  outputPickerNote: "Pick the destination folder for converted files.",
  preserveStructure: true,
  outputFormats: [] as string[],
  folderScans: {} as Record<string, FolderScanStatus>,
  reviewRows: [] as ReviewRow[],
  plannedConflictCount: 0,
  diskSpaceWarning: null as string | null,
  diskSpaceAcknowledged: true,
  isPreparingBatch: false,
  isStartingRun: false,
  isCancellingConversion: false,
  isRetryingFailed: false,
  runStartedAt: null as number | null,
  pauseStartedAt: null as number | null,
  isProgressPaused: false,
  pausedDurationMs: 0,
  runTotalCount: 0,
  progressIndex: 0,
  progressPhase: "encoding",
  workerStats: null as WorkerStats | null,
  runResult: null as ConvertRunResult | null,
  runCancelled: false,
  runtimeError: null as string | null,
  runOperation: "convert" as ConvertOperation,
  /** The attempt of the last run started (kept across restarts, so an interrupted run can be found again). */
  runAttemptId: "",
};


// ---- step model ----

export function wizardStepperSteps(mode: ConvertMode): StepperStep[] {
  const ids: StepperStepId[] = mode === "advanced" ? ["source", "output", "review", "done"] : ["source", "output", "done"];
  return ids.map((id) => ({ id, label: STEP_LABELS[id].label }));
}

export function translateStepLabels(steps: readonly StepperStep[], translate?: Translator): StepperStep[] {
  if (!translate) return steps.map((s) => ({ ...s }));
  return steps.map((s) => {
    const known = STEP_LABELS[s.id];
    return { ...s, label: known ? translate(known.key) : s.label };
  });
}

export function stepperStepOf(step: string): StepperStepId {
  switch (step) {
    case "setup-source":
      return "source";
    case "setup-output":
      return "output";
    case "review":
    case "confirm":
      return "review";
    case "progress":
    case "results":
      return "done";
    default:
      return "source";
  }
}

export function wizardStepIndex(step: string, mode: ConvertMode): number {
  const index = wizardStepperSteps(mode).findIndex((s) => s.id === stepperStepOf(step));
  return index < 0 ? 0 : index;
}

export function wizardStepCaption(step: string, mode: ConvertMode, translate: Translator = translateEn): string {
  const steps = translateStepLabels(wizardStepperSteps(mode), translate);
  const index = wizardStepIndex(step, mode);
  const label = step === "progress" ? translate("convert.step.converting") : steps[index].label;
  return translate("convert.stepCaption", { current: index + 1, total: steps.length, label });
}

export function isWizardSetupStep(step: string): boolean {
  return step === "setup-source" || step === "setup-output" || step === "review" || step === "confirm";
}

export function simpleModeRedirect(step: string, mode: ConvertMode): WizardStep | undefined {
  return mode === "simple" && (step === "review" || step === "confirm") ? "setup-output" : undefined;
}


export function sourceStepHint(
  supportedFileCount: number,
  isScanning: boolean,
  mediaKind: string = "audio",
  translate: Translator = translateEn,
): string | null {
  // The wizard passes its module id: a module's files are of its media type (the pictures module's are images).
  if (isFormatModule(mediaKind)) mediaKind = MODULE_MEDIA_TYPES[mediaKind];
  if (isScanning) {
    const noun = mediaKind === "image" ? "convert.noun.images" : mediaKind === "video" ? "convert.noun.video" : "convert.noun.audio";
    return translate("convert.hint.scanning", { noun: translate(noun) });
  }
  if (supportedFileCount <= 0) {
    const noun = mediaKind === "image" ? "convert.noun.imageFile" : mediaKind === "video" ? "convert.noun.videoFile" : "convert.noun.audioFile";
    return translate("convert.hint.addFile", { noun: translate(noun) });
  }
  return null;
}

export function outputStepHint(
  outputPath: string,
  hasValidOutputSelection: boolean,
  isBusy: boolean,
  translate: Translator = translateEn,
): string | null {
  if (isBusy) return null;
  const noFolder = outputPath.trim() === "";
  if (noFolder && !hasValidOutputSelection) return translate("convert.hint.folderAndFormat");
  if (noFolder) return translate("convert.hint.folder");
  if (!hasValidOutputSelection) return translate("convert.hint.format");
  return null;
}

export interface ReviewHintState {
  isBusy: boolean;
  isPreparing: boolean;
  isApplyingConflictDecision: boolean;
  isEmpty: boolean;
  pendingConflictCount: number;
  needsDiskAck: boolean;
  needsRowFailureResolution: boolean;
  hasBlocker: boolean;
}

export function reviewStepHint(state: ReviewHintState, translate: Translator = translateEn): string | null {
  if (state.isBusy) return null;
  if (state.isPreparing) return translate("convert.hint.waitList");
  if (state.isApplyingConflictDecision) return translate("convert.hint.waitConflicts");
  if (state.isEmpty) return translate("convert.hint.noFiles");
  if (state.pendingConflictCount > 0) return translate("convert.hint.pendingConflicts");
  if (state.needsDiskAck) return translate("convert.hint.disk");
  if (state.needsRowFailureResolution) return translate("convert.hint.rowFailures");
  if (state.hasBlocker) return translate("convert.hint.blockers");
  return null;
}

/** Where a restored flow opens: confirm becomes review, a run that can no longer be watched goes back. */
export function restoredWizardStep(step: unknown, reviewRowCount: number, runTotalCount: number): WizardStep {
  if (step === "confirm") return "review";
  if (step === "progress") return reviewRowCount > 0 || runTotalCount > 0 ? "review" : "setup-source";
  return WIZARD_STEPS.includes(step as WizardStep) ? (step as WizardStep) : "setup-source";
}

/** Map lookup by folder path: the exact key first, then any key with the same normalised folder form. */
export function lookupByFolder<T>(map: Readonly<Record<string, T>> | undefined, folder: string): T | undefined {
  if (!map) return undefined;
  if (Object.prototype.hasOwnProperty.call(map, folder)) return map[folder];
  const key = normalizeFolderKey(folder);
  for (const [k, v] of Object.entries(map)) if (normalizeFolderKey(k) === key) return v;
  return undefined;
}

/** The exclusion key of a discovered file: trimmed, forward slashes, lower-cased. */
export function exclusionKey(path: string): string {
  return path.trim().replace(/\\/g, "/").toLowerCase();
}
