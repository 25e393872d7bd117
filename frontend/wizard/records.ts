// The convert wizard's records (the store's own live in flows/convert-state.ts and are passed on from
// here) and the step model (stepper, captions, next-button hints, moving between steps). Shared by the
// audio, pictures and video flows.
import { MODULE_MEDIA_TYPES, type FormatModule } from "../formats/formats.generated";
import type { MediaType } from "../formats/media-kinds";
import { classifyFailureText } from "../services/errors";
import { translateEn, type TranslationKey, type Translator } from "../services/i18n";
import { normalizeFolderKey } from "../services/paths";
import { WIZARD_STEPS, type ConflictKind, type ConvertRunResult, type ResultStatus, type RunInterruptedReason, type WizardStep } from "../flows/convert-state";

export {
  CONVERT_FLOW_DEFAULTS,
  WIZARD_STEPS,
  type AudioRunSummary,
  type ConflictKind,
  type ConflictPolicy,
  type ConvertOperation,
  type ConvertRunResult,
  type ConvertSourceEntry,
  type FolderScanProgress,
  type FolderScanStatus,
  type ResultRow,
  type ResultStatus,
  type ReviewRow,
  type RowDecision,
  type RunInterruptedReason,
  type SelfConvertPolicy,
  type WizardStep,
  type WorkerSlotStats,
  type WorkerStats,
} from "../flows/convert-state";

export type ConvertMode = "simple" | "advanced";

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

export const RESULT_STATUS_RANK: Readonly<Record<ResultStatus, number>> = { failed: 0, skipped: 1, completed: 2 };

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
 * reason (a full disk, a denied folder, a cancel), else, for a run that had started, the background
 * helper, with the error as its text. An error before any run started (a file-manager job with nothing
 * to convert, a run that could not start) names no stopped helper: only its text is shown.
 */
export function resultsInterruption(
  result: ConvertRunResult | null | undefined,
  runtimeError: string | null | undefined,
  runStarted = true,
): { interruptedReason?: RunInterruptedReason; fatalMessage?: string } {
  if (result) return { interruptedReason: result.interruptedReason ?? (result.cancelled ? "cancel" : undefined), fatalMessage: result.fatalMessage };
  const fatal = runInterruptionFromFatal(runtimeError, false);
  if (!fatal.fatalMessage) return {};
  const classified = interruptionFromErrorText(fatal.fatalMessage);
  if (!runStarted) return classified ? { interruptedReason: classified, fatalMessage: fatal.fatalMessage } : { fatalMessage: fatal.fatalMessage };
  return { interruptedReason: classified ?? fatal.interruptedReason, fatalMessage: fatal.fatalMessage };
}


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


/** The nouns of the source step's hints, by media type: the files scanned for, and one file of them. */
const SOURCE_NOUNS: Readonly<Record<MediaType, { scanning: TranslationKey; file: TranslationKey }>> = {
  audio: { scanning: "convert.noun.audio", file: "convert.noun.audioFile" },
  image: { scanning: "convert.noun.images", file: "convert.noun.imageFile" },
  video: { scanning: "convert.noun.video", file: "convert.noun.videoFile" },
};

export function sourceStepHint(supportedFileCount: number, isScanning: boolean, module: FormatModule, translate: Translator = translateEn): string | null {
  // A module's files are of its media type (the pictures module's are images).
  const nouns = SOURCE_NOUNS[MODULE_MEDIA_TYPES[module]];
  if (isScanning) return translate("convert.hint.scanning", { noun: translate(nouns.scanning) });
  if (supportedFileCount <= 0) return translate("convert.hint.addFile", { noun: translate(nouns.file) });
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
