// The convert wizard: the shared steps (source, output, review, progress, results) in the wizard frame,
// mounted over a convert flow (use-convert-flow.ts) and the module's configuration.
import { useEffect, useMemo, useState } from "react";
import { PresetControls } from "../../presets/preset-controls";
import { MediaPreview } from "../../preview";
import { formatCount } from "../../services/format";
import { useT } from "../../services/i18n-provider";
import { WizardStepFrame } from "../frame";
import { ConvertOperationProvider } from "../mode";
import { PreviewFilePicker } from "../preview-file-picker";
import {
  isWizardSetupStep,
  translateStepLabels,
  wizardStepCaption,
  wizardStepIndex,
  wizardStepperSteps,
  type ReviewRow,
  type WizardStep,
} from "../records";
import type { StepProgress } from "./plan-progress";
import { reviewStepView } from "./review-step-view";
import { progressStepView, resultsStepView } from "./run-step-views";
import { outputStepView, sourceStepView } from "./setup-step-views";
import type { ConvertWizardProps, StepView, WizardParts } from "./step-parts";

export type { ConvertWizardProps } from "./step-parts";

/** Each step's view; the confirm step is the review's. */
const STEP_VIEWS: Readonly<Record<WizardStep, (parts: WizardParts) => StepView>> = {
  "setup-source": sourceStepView,
  "setup-output": outputStepView,
  review: reviewStepView,
  confirm: reviewStepView,
  progress: progressStepView,
  results: resultsStepView,
};

/** The machine's processor count (8 when the page cannot tell). */
export const detectedWorkers = () => (typeof navigator !== "undefined" && navigator.hardwareConcurrency > 0 ? navigator.hardwareConcurrency : 8);

/** A long step's progress as the blocking overlay shows it: its text, and a percentage when counted. */
export function stepProgressText(progress: StepProgress | null, fallback: string): { detail: string; percent?: number } {
  if (!progress) return { detail: fallback };
  const { label, completed, total } = progress;
  if (progress.percent !== undefined) {
    const counts = total && total > 0 ? `${label}: ${formatCount(Math.min(completed ?? 0, total))} of ${formatCount(total)}` : `${label}…`;
    return { detail: progress.detail ?? counts, percent: progress.percent };
  }
  if (progress.detail) return { detail: progress.detail, ...(total && total > 0 ? { percent: Math.min(99, ((completed ?? 0) * 100) / total) } : {}) };
  if (!total || total <= 0) return { detail: `${label}…` };
  return { detail: `${label}: ${formatCount(Math.min(completed ?? 0, total))} of ${formatCount(total)}`, percent: Math.min(100, ((completed ?? 0) * 100) / total) };
}


export function ConvertWizard({ flow, config, extraSourceCount = 0, outputSettings, quality, presetControls: modulePresets, formatLabelExtra, cardsNote, resultsExtra, migrationPlaylists, advancedOutput, outputPreview, sourcePlayback, outputError = null, cardSelection, sourceExtras, sourceHelper, inputFormatChips, home, workers = detectedWorkers }: ConvertWizardProps) {
  const t = useT();
  // The additional group's extensions are chosen one by one (its own chips), not as a chip of the filter.
  const INPUT_FORMATS = useMemo(() => Object.keys(config.inputFormats).filter((f) => f !== config.additionalFormatsGroup), [config]);
  const ADDITIONAL = useMemo(() => (config.additionalFormatsGroup ? (config.inputFormats[config.additionalFormatsGroup] ?? []) : []), [config]);
  const formatLabel = (format: string) => config.inputFormatLabels?.[format] ?? format.toUpperCase();
  const accepted = useMemo(() => Object.values(config.inputFormats).flat(), [config]);
  // Why "Open folder" did not open it, naming the folder; a new run's results start without it.
  const [folderFailure, setFolderFailure] = useState<string | null>(null);
  useEffect(() => setFolderFailure(null), [flow.runResult]);

  const presetControls = (
    <>
      {modulePresets ?? <PresetControls operation={config.presetOperation} settings={flow.presetSettings} onApply={flow.applyPreset} disabled={flow.isPreparingBatch || flow.isStartingRun} />}
      {outputSettings}
    </>
  );
  const formatChoices: readonly { id: string; label: string; description?: string }[] = config.formatChoices ?? config.formatCards.map((card) => ({ id: card.id, label: card.title }));
  const preparing = stepProgressText(flow.prepareProgress, t("convert.buildingList"));
  const previewPanel = (
    <section className="output-preview-panel" aria-label={t("results.column.preview")}>
      <p className="setup-output__label">{t("results.column.preview")}</p>
      <div className="output-preview-panel__field">
        <label htmlFor="output-preview-file">{t("output.previewFile")}</label>
        <PreviewFilePicker id="output-preview-file" files={flow.previewFiles} value={flow.shownPreview} onValueChange={flow.setPreviewFile} />
      </div>
      {flow.shownPreview ? <MediaPreview path={flow.shownPreview} engineFallback={config.previewFallback} /> : <p className="setup-output__note">{t("output.previewEmpty")}</p>}
    </section>
  );
  const reviewTable = useMemo(
    () => ({
      formatEncodingSummary: config.formatEncodingSummary,
      isPreviewing: flow.sampleRow !== null,
      // A row's sample is offered only where the module has a dialog to play it.
      ...(config.sampleDialog ? { onPreviewSample: (row: ReviewRow) => flow.setSampleRow(row) } : {}),
    }),
    [flow.sampleRow, flow.setSampleRow, config],
  );

  const steps = translateStepLabels(wizardStepperSteps(flow.mode), t);

  const parts: WizardParts = {
    flow,
    config,
    extraSourceCount,
    outputSettings,
    quality,
    modulePresets,
    formatLabelExtra,
    cardsNote,
    resultsExtra,
    migrationPlaylists,
    advancedOutput,
    outputPreview,
    sourcePlayback,
    outputError,
    cardSelection,
    sourceExtras,
    sourceHelper,
    inputFormatChips,
    home,
    workers,
    t,
    INPUT_FORMATS,
    ADDITIONAL,
    formatLabel,
    accepted,
    folderFailure,
    setFolderFailure,
    presetControls,
    formatChoices,
    preparing,
    previewPanel,
    reviewTable,
  };
  const { nav, heading, stepHeading, body } = STEP_VIEWS[flow.step](parts);

  const index = wizardStepIndex(flow.step, flow.mode);
  return (
    <ConvertOperationProvider module={config.module} operation={config.operation} quality={quality} compressTexts={config.compressTexts}>
      <WizardStepFrame
        step={flow.step}
        runtimeError={flow.runtimeError}
        chrome={{
          steps,
          activeIndex: index,
          caption: wizardStepCaption(flow.step, flow.mode, t),
          showStepper: flow.mode === "advanced" && isWizardSetupStep(flow.step),
          heading,
          stepHeading,
          nav: flow.step === "progress" || flow.step === "results" ? undefined : nav,
        }}
      >
        {body}
      </WizardStepFrame>
      {flow.selfGuard.dialog}
    </ConvertOperationProvider>
  );
}
