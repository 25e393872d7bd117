// The convert wizard: the shared steps (source, output, review, progress, results) in the wizard frame,
// mounted over a convert flow (use-convert-flow.ts) and the module's configuration.
import { useMemo } from "react";
import { Button } from "../../kit/button";
import { DataTable } from "../../kit/data-table";
import { SettingsChoiceGroup, SettingsSectionCard } from "../../kit/page-components";
import { PresetControls } from "../../presets/preset-controls";
import { MediaPreview } from "../../preview";
import { useT } from "../../services/i18n-provider";
import { openFolderInNative } from "../../services/native";
import { applyConflictPolicies, CONFLICT_POLICY_CHOICES, SELF_CONVERT_POLICY_CHOICES } from "../conflicts";
import { collectDuplicateRows, DroppedInputsBanner, DUPLICATE_INPUT_COLUMNS, duplicateRowPaths } from "../dropped-inputs-banner";
import { WizardStepFrame, type WizardNavBarProps } from "../frame";
import { InputFormatFilter } from "../input-format-filter";
import { ConvertOperationProvider } from "../mode";
import { SetupOutputStep } from "../output-step";
import { PreviewFilePicker } from "../preview-file-picker";
import { ConvertProgressView, type WorkerSlotRow } from "../progress-view";
import {
  isWizardSetupStep,
  outputStepHint,
  reviewStepHint,
  sourceStepHint,
  translateStepLabels,
  wizardStepCaption,
  wizardStepIndex,
  wizardStepperSteps,
  type ReviewRow,
} from "../records";
import { ResultsStep } from "../results-step";
import { ReviewStep } from "../review-step";
import { SetupSourceStep } from "../source-step";
import { folderScanProgressPercent, folderScanStatusText } from "../sources";
import type { ConvertFlowConfig } from "./config";
import type { ConvertFlow } from "./use-convert-flow";

export interface ConvertWizardProps {
  flow: ConvertFlow;
  config: ConvertFlowConfig;
  /** Sources counted beside the flow's own (a plan seeded without them). */
  extraSourceCount?: number;
}

export function ConvertWizard({ flow, config, extraSourceCount = 0 }: ConvertWizardProps) {
  const t = useT();
  const {
    mode, step, setStep, sourceEntries, sourcePickerNote, removeSource, pickFiles, pickFolder, folderScans, discovered,
    isIncluded, setIncluded, searchFormats, setSearchFormats, supportedCount, scanPending, folderPaths, live, elapsedMs,
    outputPath, setOutputPath, outputPickerNote, outputFormats, setOutputFormats, chooseOutput, preserveStructure,
    setPreserveStructure, conflictPolicy, setConflictPolicy, selfPolicy, setSelfPolicy, isPreparingBatch, isStartingRun,
    reviewRows, setReviewRows, pending, startRun, sampleRow, setSampleRow, excludedPaths, parkedEncodings, setParkedEncodings,
    droppedCount, droppedInputs, onDisk, conflictColumns, workerStats, isPaused, progressIndex, runTotal, togglePause, cancel,
    isCancelling, progressPhase, runResult, resultColumns, expanded, setExpanded, leaveResults, runtimeError, selfGuard,
    guardedNext, presetSettings, applyPreset, previewFiles, shownPreview, setPreviewFile,
  } = flow;
  const INPUT_FORMATS = useMemo(() => Object.keys(config.inputFormats), [config]);
  const accepted = useMemo(() => Object.values(config.inputFormats).flat(), [config]);

  const presetControls = (
    <PresetControls operation={config.presetOperation} settings={presetSettings} onApply={applyPreset} disabled={isPreparingBatch || isStartingRun} />
  );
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
  const reviewTable = useMemo(
    () => ({
      formatDecisionLabel: config.formatDecisionLabel,
      formatEncodingSummary: config.formatEncodingSummary,
      isPreviewing: sampleRow !== null,
      onPreviewSample: (row: ReviewRow) => setSampleRow(row),
    }),
    [sampleRow, setSampleRow, config],
  );

  const steps = translateStepLabels(wizardStepperSteps(mode), t);
  let nav: WizardNavBarProps = {};
  let heading: { title: string; subtitle?: string } | undefined;
  let body: React.ReactNode = null;

  switch (step) {
    case "setup-source":
      nav = {
        hint: sourceStepHint(supportedCount, scanPending, config.module, t),
        next: {
          label: t("convert.nextOutput"),
          onClick: () => setStep("setup-output"),
          disabled: supportedCount === 0 || scanPending,
          busy: scanPending,
          busyLabel: t("convert.scanning"),
          blockingMessage: t("convert.scanningFiles"),
          blockingDetail: folderScanStatusText(folderPaths, folderScans, config.module, live, elapsedMs),
          blockingProgress: folderScanProgressPercent(folderPaths, folderScans, live, elapsedMs),
        },
      };
      body = (
        <SetupSourceStep
          title={config.texts.pickTitle}
          hideHero={false}
          acceptedFileTypes={accepted}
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
          emptyHelperHint={mode === "advanced" ? t("convert.pickAdvanced") : config.texts.pickSimpleHint}
          extras={
            mode === "advanced" ? (
              <InputFormatFilter
                formats={INPUT_FORMATS}
                selectedFormats={searchFormats}
                allSelected={searchFormats.length === INPUT_FORMATS.length}
                noneSelected={searchFormats.length === 0}
                description={config.inputFormatsDescription}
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
          presets={config.formatCards}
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
                  {config.formatCards.map((card) => (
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
          sourceEntryCount={sourceEntries.length + extraSourceCount}
          searchFormatsCount={accepted.length}
          listPanelDescription="Review the files and output names before starting."
          reviewTable={reviewTable}
          dialogSlot={config.sampleDialog?.({
            row: sampleRow,
            rows: reviewRows,
            excludedPaths,
            overrides: parkedEncodings,
            onClose: () => setSampleRow(null),
            onApply: (rows, parked) => {
              setReviewRows(rows);
              setParkedEncodings(parked);
            },
          })}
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
          gradientId={config.gradientId}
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
    <ConvertOperationProvider module={config.module} operation={config.operation}>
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
