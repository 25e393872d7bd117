// The convert wizard: the shared steps (source, output, review, progress, results) in the wizard frame,
// mounted over a convert flow (use-convert-flow.ts) and the module's configuration.
import { useEffect, useMemo, useState } from "react";
import { Button } from "../../kit/button";
import { CheckboxField } from "../../kit/checkbox-field";
import { DataTable } from "../../kit/data-table";
import { SettingsChoiceGroup, SettingsSectionCard } from "../../kit/page-components";
import { PresetControls } from "../../presets/preset-controls";
import { MediaPreview } from "../../preview";
import { formatCount } from "../../services/format";
import { APP_CLOSED } from "../../flows/flow-persistence";
import { useT } from "../../services/i18n-provider";
import { tryOpenFolder } from "../../services/native";
import { conflictPolicyChoices, selfConvertPolicyChoices } from "../conflicts";
import { collectDuplicateRows, DroppedInputsBanner, DUPLICATE_INPUT_COLUMNS, duplicateRowPaths } from "../dropped-inputs-banner";
import { WizardStepFrame, type WizardNavBarProps } from "../frame";
import { InputFormatFilter } from "../input-format-filter";
import { ConvertOperationProvider, type ConvertQualityControl } from "../mode";
import { QualityCard, SetupOutputHeading, SetupOutputStep, type FormatPresetCard } from "../output-step";
import { PreviewFilePicker } from "../preview-file-picker";
import { ConvertProgressView, type WorkerSlotRow } from "../progress-view";
import { selectionSummary } from "../../services/paths";
import {
  CONVERT_FLOW_DEFAULTS,
  isWizardSetupStep,
  outputStepHint,
  reviewStepHint,
  sourceStepHint,
  translateStepLabels,
  wizardStepCaption,
  wizardStepIndex,
  wizardStepperSteps,
  resultsInterruption,
  type ReviewRow,
} from "../records";
import { ResultsStep } from "../results-step";
import { DiskSpaceNotice, ReviewStep } from "../review-step";
import { SetupSourceHeading, SetupSourceStep } from "../source-step";
import { folderScanProgressPercent, folderScanStatusText, outputFolderNote, refusedInputsText } from "../sources";
import type { ConvertFlowConfig } from "./config";
import type { StepProgress } from "./plan-progress";
import { notStartedCount } from "./run-result";
import type { ConvertFlow } from "./use-convert-flow";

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

export interface ConvertWizardProps {
  flow: ConvertFlow;
  config: ConvertFlowConfig;
  /** Sources counted beside the flow's own (a plan seeded without them). */
  extraSourceCount?: number;
  /** The module's own settings in the output step, below the formats (in both modes). */
  outputSettings?: React.ReactNode;
  /** The compress operation's quality control. */
  quality?: ConvertQualityControl;
  /** The module's saved-presets panel in place of the shared one. */
  presetControls?: React.ReactNode;
  /** Shown beside the simple mode's "Output format" label (a guide to the formats). */
  formatLabelExtra?: React.ReactNode;
  /** Shown under the results' heading (what the run saved, say). */
  resultsExtra?: React.ReactNode;
  /** The results' "Export library playlists", after a run of files a library migration handed over. */
  migrationPlaylists?: { can: boolean; busy: boolean; onExport: () => void };
  /** The module's own output card in advanced mode, in place of the shared Formats card. */
  advancedOutput?: React.ReactNode;
  /** The module's own preview section below the output step, in place of the shared file preview. */
  outputPreview?: React.ReactNode;
  /** Why the module's output settings cannot be used yet (an encoding value the codec refuses, say): holds Next and shows as its hint, before the shared ones. */
  outputError?: string | null;
  /** A play button on each source file, and what holds the player they share (around the source step). */
  sourcePlayback?: { renderPlay(path: string): React.ReactNode; wrap(step: React.ReactNode): React.ReactNode };
  /**
   * What the simple mode's cards select, where that is not the flow's output formats themselves (a
   * module whose outputs are records of their own maps them to card ids); several cards may be chosen.
   */
  cardSelection?: { cards: FormatPresetCard[]; formats: readonly string[]; onChange: (formats: string[]) => void };
  /** The module's own panels on the source step: `advanced` above the input-format filter (advanced mode only), `after` below it in both modes. */
  sourceExtras?: { advanced?: React.ReactNode; after?: React.ReactNode };
  /** The drop card's line while the source step is empty (the formats a scan takes). */
  sourceHelper?: React.ReactNode;
  /** Chips after the input formats' own (the menu of the additional formats). */
  inputFormatChips?: React.ReactNode;
  /** "Home" on the source step, back to the launcher. */
  home?: () => void;
  /** The files the run converts at the same time, by the module's own settings; without it, one per core. */
  workers?: () => number;
}

export function ConvertWizard({ flow, config, extraSourceCount = 0, outputSettings, quality, presetControls: modulePresets, formatLabelExtra, resultsExtra, migrationPlaylists, advancedOutput, outputPreview, sourcePlayback, outputError = null, cardSelection, sourceExtras, sourceHelper, inputFormatChips, home, workers = detectedWorkers }: ConvertWizardProps) {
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
  let nav: WizardNavBarProps = {};
  let heading: { title: string; subtitle?: string } | undefined;
  // The source and output steps word their own heading; the frame draws it, so the step's actions
  // follow it for the keyboard.
  let stepHeading: React.ReactNode = null;
  let body: React.ReactNode = null;

  switch (flow.step) {
    case "setup-source":
      nav = {
        hint: sourceStepHint(flow.supportedCount, flow.scanPending, config.module, t),
        ...(home ? { back: { label: t("common.home"), onClick: home } } : {}),
        next: {
          label: t("convert.nextOutput"),
          onClick: () => flow.setStep("setup-output"),
          disabled: flow.supportedCount === 0 || flow.scanPending,
          busy: flow.scanPending,
          busyLabel: t("convert.scanning"),
          blockingMessage: t("convert.scanningFiles"),
          blockingDetail: folderScanStatusText(flow.folderPaths, flow.folderScans, config.module, flow.live, flow.elapsedMs, t),
          blockingProgress: folderScanProgressPercent(flow.folderPaths, flow.folderScans, flow.live, flow.elapsedMs),
        },
      };
      stepHeading = (
        <SetupSourceHeading
          title={config.texts.pickTitle}
          filled={flow.sourceEntries.length > 0}
          hint={flow.mode === "advanced" ? t("convert.pickAdvanced") : config.texts.pickSimpleHint}
        />
      );
      body = (
        <SetupSourceStep
          renderFilePlayAction={sourcePlayback?.renderPlay}
          title={config.texts.pickTitle}
          hideHero={true}
          acceptedFileTypes={accepted}
          acceptedFormatsHelper={
            // Files of a format left out until chosen (MIDI) were not added: the empty step says why.
            flow.sourceEntries.length === 0 && config.texts.unchosenFormatNote && flow.sourcePickerNote === config.texts.unchosenFormatNote ? (
              <span role="status">{flow.sourcePickerNote}</span>
            ) : (
              sourceHelper
            )
          }
          sourceEntries={flow.sourceEntries}
          sourcePickerNote={
            // The stored note is English; the two notes the flow writes itself are said in the user's language.
            flow.sourcePickerNote === CONVERT_FLOW_DEFAULTS.sourcePickerNote ? t("sources.chooseToConvert") : flow.sourcePickerNote.startsWith("Selected: ") ? selectionSummary(flow.sourceEntries, t) : flow.sourcePickerNote
          }
          refusedNote={refusedInputsText(flow.refusedInputs, INPUT_FORMATS.map(formatLabel), t)}
          removeSourceEntry={flow.removeSource}
          pickSourceFiles={flow.pickFiles}
          pickSourceFolder={flow.pickFolder}
          folderScans={flow.folderScans}
          folderDiscoveredFiles={flow.discovered}
          isSourceFileIncluded={flow.isIncluded}
          setSourceFilesIncluded={flow.setIncluded}
          showFolderToolbar={flow.mode === "advanced"}
          showFolderSearchInput={flow.mode === "advanced"}
          extras={
            flow.mode === "advanced" ? (
              <>
              {sourceExtras?.advanced}
              <InputFormatFilter
                formats={INPUT_FORMATS}
                selectedFormats={flow.searchFormats}
                allSelected={INPUT_FORMATS.every((f) => flow.searchFormats.includes(f)) && ADDITIONAL.every((e) => flow.otherInputExtensions.includes(e))}
                noneSelected={flow.searchFormats.length === 0 && flow.otherInputExtensions.length === 0}
                description={config.inputFormatsDescription}
                formatLabel={formatLabel}
                onToggle={(format) =>
                  flow.setSearchFormats((list) => (list.includes(format) ? list.filter((f) => f !== format) : INPUT_FORMATS.filter((f) => f === format || list.includes(f))))
                }
                onSelectAll={() => {
                  flow.setSearchFormats([...INPUT_FORMATS]);
                  if (ADDITIONAL.length > 0) flow.setOtherInputExtensions([...ADDITIONAL]);
                }}
                onClear={() => {
                  flow.setSearchFormats([]);
                  if (ADDITIONAL.length > 0) flow.setOtherInputExtensions([]);
                }}
                trailingChips={inputFormatChips}
              />
              {sourceExtras?.after}
              </>
            ) : sourceExtras?.after
          }
        />
      );
      if (sourcePlayback) body = sourcePlayback.wrap(body);
      break;
    case "setup-output": {
      const outputTexts = config.texts.outputDescription ? { advancedDescription: config.texts.outputDescription } : {};
      nav = {
        hint: outputError ?? outputStepHint(flow.outputPath, flow.outputFormats.length > 0, flow.isPreparingBatch || flow.isStartingRun, t),
        back: { onClick: () => flow.setStep("setup-source") },
        next: {
          label: flow.mode === "advanced" ? t("previewCard.review") : (config.convertLabel?.(flow.supportedCount) ?? t("nav.convert")),
          onClick: flow.guardedNext,
          disabled: outputError !== null || !flow.outputPath.trim() || flow.outputFormats.length === 0 || flow.isPreparingBatch || flow.isStartingRun,
          busy: flow.isPreparingBatch || flow.isStartingRun,
          busyLabel: t("convert.preparing"),
          blockingDetail: preparing.detail,
          blockingProgress: preparing.percent,
        },
      };
      stepHeading = <SetupOutputHeading mode={flow.mode} {...outputTexts} />;
      body = (
        <SetupOutputStep
          mode={flow.mode}
          hideHeader={true}
          outputPath={flow.outputPath}
          setOutputPath={flow.setOutputPath}
          outputPickerNote={outputFolderNote(flow.outputPickerNote, CONVERT_FLOW_DEFAULTS.outputPickerNote, flow.outputPath, t)}
          outputFormats={cardSelection?.formats ?? flow.outputFormats}
          setOutputFormats={cardSelection?.onChange ?? flow.setOutputFormats}
          pickOutputFolder={() => void flow.chooseOutput()}
          presets={cardSelection?.cards ?? config.formatCards}
          presetSelectionMode={flow.mode === "advanced" || cardSelection ? "multi" : "single"}
          preserveStructure={flow.preserveStructure}
          onPreserveStructureChange={flow.setPreserveStructure}
          simplePostPanel={presetControls}
          simplePresetLabelExtra={formatLabelExtra}
          trailingContent={outputPreview === undefined ? previewPanel : outputPreview}

          advancedSlot={
            <>
              {presetControls}
              {config.operation === "compress" ? <QualityCard /> : null}
              {advancedOutput ?? (config.operation === "compress" ? null : (
              <SettingsSectionCard title={t("review.formatsTitle")} description={t("review.formatsDescription")}>
                <div className="flex flex-wrap gap-2">
                  {formatChoices.map((choice) => (
                    <Button
                      key={choice.id}
                      size="sm"
                      variant={flow.outputFormats.includes(choice.id) ? "default" : "outline"}
                      aria-pressed={flow.outputFormats.includes(choice.id)}
                      title={choice.description}
                      onClick={() => flow.setOutputFormats(flow.outputFormats.includes(choice.id) ? flow.outputFormats.filter((f) => f !== choice.id) : [...flow.outputFormats, choice.id])}
                    >
                      {choice.label}
                    </Button>
                  ))}
                </div>
              </SettingsSectionCard>
              ))}
              {config.conflictsFromEngine ? null : (
                <>
                  <SettingsSectionCard title={t("policy.existsTitle")}>
                    <SettingsChoiceGroup name="conflict-policy" value={flow.conflictPolicy} choices={conflictPolicyChoices("ask", t).map((c) => ({ value: c.value, label: c.label, description: c.hint }))} onChange={flow.setConflictPolicy} />
                  </SettingsSectionCard>
                  <SettingsSectionCard title={t("policy.sourceTitle")}>
                    <SettingsChoiceGroup name="self-policy" value={flow.selfPolicy} choices={selfConvertPolicyChoices("ask", t).map((c) => ({ value: c.value, label: c.label, description: c.hint }))} onChange={flow.setSelfPolicy} />
                  </SettingsSectionCard>
                </>
              )}
            </>
          }
        />
      );
      break;
    }
    case "review":
    case "confirm": {
      const hint = reviewStepHint(
        { isBusy: flow.isStartingRun, isPreparing: flow.isPreparingBatch, isApplyingConflictDecision: false, isEmpty: flow.reviewRows.length === 0, pendingConflictCount: flow.pending, needsDiskAck: flow.diskSpaceWarning !== null && !flow.diskSpaceAcknowledged, needsRowFailureResolution: flow.findingsHold === "row-failures", hasBlocker: flow.findingsHold === "blocker" },
        t,
      );
      heading = {
        title: t("convert.reviewOutputs"),
        subtitle:
          flow.pending > 0 ? t("convert.reviewConflicts") : flow.mode === "advanced" ? t("convert.reviewAdvanced") : flow.diskSpaceWarning !== null ? t("convert.reviewDisk") : t("convert.reviewStart"),
      };
      const dry = config.dryRun === true && flow.dryRun;
      const testRun = flow.mode === "simple";
      nav = {
        hint,
        back: { onClick: () => flow.setStep("setup-output"), disabled: flow.isPreparingBatch },
        ...(config.dryRun
          ? {
              startSlot: (
                <CheckboxField
                  variant="inline"
                  label={flow.mode === "simple" ? t("output.testRun") : t("output.dryRun")}
                  tooltip={t("output.dryRunHint")}
                  checked={flow.dryRun}
                  disabled={flow.isStartingRun}
                  onChange={(e) => flow.setDryRun(e.target.checked)}
                />
              ),
            }
          : {}),
        next: {
          label: dry ? t(testRun ? "output.startTestRun" : "output.startDryRun") : t("convert.startConverting"),
          onClick: () => void flow.startRun(flow.reviewRows, { dryRun: dry }),
          disabled: hint !== null || flow.isStartingRun,
          busy: flow.isStartingRun,
          busyLabel: t("convert.starting"),
          ...(dry ? { blockingMessage: t(testRun ? "output.startingTestRun" : "output.startingDryRun"), blockingDetail: t("output.buildingPlanned") } : {}),
        },
      };
      const pendingRows = flow.pending > 0 ? flow.reviewRows.filter((r) => r.decision === "pending") : [];
      body = (
        <ReviewStep
          reviewRows={flow.reviewRows}
          pendingRowsCount={flow.pending}
          outputFormatsCount={new Set(flow.outputFormats).size}
          isPreparingBatch={flow.isPreparingBatch}
          reviewWorkerCount={Math.max(1, Math.min(workers(), flow.reviewRows.filter((r) => r.decision !== "skip").length))}
          sourceEntryCount={flow.sourceEntries.length + extraSourceCount}
          searchFormatsCount={accepted.length}
          listPanelDescription={t("review.listDescriptionConvert")}
          reviewTable={reviewTable}
          dialogSlot={config.sampleDialog?.({
            row: flow.sampleRow,
            rows: flow.reviewRows,
            excludedPaths: flow.excludedPaths,
            overrides: flow.parkedEncodings,
            onClose: () => flow.setSampleRow(null),
            onApply: (rows, parked) => {
              flow.setReviewRows(rows);
              flow.setParkedEncodings(parked);
            },
          })}
          topSlot={
            <>
              {config.findings?.notice({
                findings: flow.findings,
                rows: flow.reviewRows,
                mode: flow.mode,
                settings: flow.presetExtras,
                pendingConflictCount: flow.pending,
                onDecideAllPending: flow.decideAllPending,
                onChangeOutputFolder: () => void flow.changeOutputFolder(),
                failuresAcknowledged: flow.failuresAcknowledged,
                onAcknowledge: () => flow.setFailuresAcknowledged(true),
                onDrop: flow.dropFailingRows,
              })}
              {flow.diskSpaceWarning !== null ? (
                <DiskSpaceNotice warning={flow.diskSpaceWarning} acknowledged={flow.diskSpaceAcknowledged} onAcknowledge={flow.setDiskSpaceAcknowledged} />
              ) : null}
              {flow.droppedCount > 0 ? (
                <DroppedInputsBanner
                  droppedInputs={flow.droppedInputs}
                  droppedCount={flow.droppedCount}
                  description={<span>{config.texts.droppedInputs ? config.texts.droppedInputs(flow.droppedInputs.length) : t("output.duplicateInput")}</span>}
                  columns={DUPLICATE_INPUT_COLUMNS}
                  collectRows={collectDuplicateRows}
                  rowDisplayPaths={duplicateRowPaths}
                />
              ) : null}
              {pendingRows.length > 0 ? (
                <SettingsSectionCard
                  title={t("review.stat.conflicts")}
                  description={t("review.conflictsDescription")}
                  headerActions={
                    <span className="flex gap-2">
                      <Button size="xs" variant="outline" onClick={() => flow.decideAllPending("rename")}>
                        {t("review.renameAll")}
                      </Button>
                      <Button size="xs" variant="outline" onClick={() => flow.decideAllPending("skip")}>
                        {t("review.skipAll")}
                      </Button>
                    </span>
                  }
                >
                  <DataTable columns={flow.conflictColumns} data={pendingRows} getRowId={(r) => r.id} emptyMessage={t("review.noConflicts")} virtualizationThreshold={50} />
                </SettingsSectionCard>
              ) : null}
            </>
          }
        />
      );
      break;
    }
    case "progress": {
      const lines: WorkerSlotRow[] = (flow.workerStats?.slots ?? []).map((s) => {
        const row = s.currentFile ? flow.reviewRows.find((r) => r.inputFile === s.currentFile && r.outputFormat === s.currentOutputFormat) : undefined;
        return { slot: s.slot + 1, hasTask: !!s.currentFile, isEncoding: !!s.currentFile, currentFile: s.currentFile, row };
      });
      body = (
        <ConvertProgressView
          canTogglePlayback={!flow.isStartingRun}
          isProgressPaused={flow.isPaused}
          progressIndex={flow.progressIndex}
          reviewReadyCount={flow.runTotal}
          progressValue={flow.runTotal > 0 ? Math.min(1, flow.progressIndex / flow.runTotal) : 0}
          activeWorkerRows={lines}
          averageFilesPerSecond={0}
          lastStartedWorker={[...lines].reverse().find((l) => l.hasTask) ?? null}
          lastCompletedRow={null}
          onTogglePlayback={() => void flow.togglePause()}
          onCancel={() => void flow.cancel()}
          isCancelling={flow.isCancelling}
          mode={flow.mode}
          workerStats={flow.workerStats}
          progressPhase={flow.progressPhase}
          gradientId={config.gradientId}
          engineQuietSeconds={flow.quietSeconds}
          onStopWaiting={flow.stopWaiting}
        />
      );
      break;
    }
    case "results": {
      const result = flow.runResult;
      const summary = result?.summary;
      const rows = flow.resultRows;
      const omitted = result?.successfulRowsOmitted === true || result?.skippedRowsOmitted === true;
      // Files the run never started: counted by the engine where it does, else what no count covers.
      const notStarted = notStartedCount(result);
      const uncovered = summary ? Math.max(0, summary.totalCount - summary.completedCount - summary.failedCount - summary.skippedCount) : 0;
      // The skipped files that were not started are counted as such, not as skipped.
      const counted = notStarted - uncovered;
      // A run the app closed on: what its engine's record says finished, and what is left to resume.
      const appClosed = result?.interruptedReason === APP_CLOSED;
      // A run that ended with an error and no result (a helper that stopped, a file-manager job with
      // nothing to convert) says why, rather than reading as a run that converted nothing.
      const ended = resultsInterruption(result, flow.runtimeError);
      const closedRun = flow.interruptedRun;
      const closedLeft = closedRun ? closedRun.total - closedRun.finished : 0;
      const closedSummary = closedRun
        ? t("convert.interrupted.summary", { finished: formatCount(closedRun.finished), total: formatCount(closedRun.total), left: formatCount(closedLeft) })
        : t("convert.interrupted.unknown");
      body = (
        <ResultsStep
          completedCount={summary?.completedCount ?? 0}
          failedCount={summary?.failedCount ?? 0}
          skippedRowCount={Math.max(0, (summary?.skippedCount ?? 0) - counted)}
          notStartedCount={notStarted}
          resultRows={rows}
          resultRowsCount={summary?.totalCount ?? rows.length}
          perFileDetailsOmitted={rows.length === 0 && (summary?.totalCount ?? 0) > 0 && omitted && !result?.resultId}
          resultRowsPreviewTruncated={rows.length > 0 && omitted && !result?.resultId}
          {...(flow.resultRowsCanLoadMore ? { onLoadMoreResultRows: () => void flow.loadMoreResultRows() } : {})}
          isLoadingMoreResultRows={flow.isLoadingMoreResultRows}
          resultColumns={flow.resultColumns}
          {...(config.resultDetail ? { formatResultDetail: config.resultDetail } : {})}
          isExpanded={flow.expanded}
          onToggleExpanded={() => flow.setExpanded((v) => !v)}
          outputPath={flow.outputPath}
          mode={flow.mode}
          interruptedReason={ended.interruptedReason}
          isDryRun={result?.dryRun === true}
          heroTitleSlot={appClosed ? t("convert.interrupted.title") : undefined}
          heroSubtitleSlot={appClosed ? closedSummary : ended.fatalMessage}
          heroExtraSlot={resultsExtra}
          countsKnown={!ended.fatalMessage && (!appClosed || closedRun !== null)}
          canResumeIncomplete={appClosed ? closedRun !== null && closedRun.finished < closedRun.total : flow.canResume}
          onResumeIncomplete={() => void (appClosed ? flow.resumeInterrupted() : result?.jobId ? flow.resumeJob(result.jobId) : undefined)}
          resumeLabel={appClosed ? (flow.isRetrying ? t("convert.interrupted.resuming") : t("convert.interrupted.resume", { left: formatCount(closedLeft) })) : undefined}
          onOpenFolder={() => void tryOpenFolder(flow.outputPath).then(setFolderFailure)}
          openFolderFailure={folderFailure}
          canRetryFailed={flow.canRetry}
          isRetryingFailed={flow.isRetrying}
          onRetryFailed={() => void flow.retryFailed()}
          onConvertMore={() => flow.leaveResults(false)}
          onRedoJob={() => flow.leaveResults(true)}
          onReturnToBatch={() => flow.leaveResults(true)}
          canExportMigrationPlaylists={migrationPlaylists?.can}
          isExportingMigrationPlaylists={migrationPlaylists?.busy}
          onExportMigrationPlaylists={migrationPlaylists?.onExport}
        />
      );
      break;
    }
  }

  const index = wizardStepIndex(flow.step, flow.mode);
  return (
    <ConvertOperationProvider module={config.module} operation={config.operation} quality={quality}>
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
