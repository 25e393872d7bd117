// The convert wizard's run steps as the frame draws them: the progress of a run, and its results.
import { formatCount } from "../../services/format";
import { APP_CLOSED } from "../../flows/flow-persistence";
import { tryOpenFolder } from "../../services/native";
import { ConvertProgressView, averageFilesPerSecond, type WorkerSlotRow } from "../progress-view";
import { resultsInterruption } from "../records";
import { ResultsStep } from "../results-step";
import { notStartedCount } from "./run-result";
import type { StepView, WizardParts } from "./step-parts";

/** The progress step: the run's counts, its workers, pause and cancel. */
export function progressStepView(parts: WizardParts): StepView {
  const { flow, config } = parts;
  let body: React.ReactNode = null;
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
      averageFilesPerSecond={averageFilesPerSecond(flow.progressIndex, flow.runClock, Date.now())}
      lastStartedWorker={[...lines].reverse().find((l) => l.hasTask) ?? null}
      lastCompletedRow={null}
      onTogglePlayback={() => void flow.togglePause()}
      onCancel={() => void flow.cancel()}
      isCancelling={flow.isCancelling}
      mode={flow.mode}
      workerStats={flow.workerStats}
      progressPhase={flow.progressPhase}
      gradientId={config.gradientId}
      {...(config.runWording ? { encodingTitle: config.runWording.progressTitle } : {})}
      engineQuietSeconds={flow.quietSeconds}
      onStopWaiting={flow.stopWaiting}
      clock={flow.runClock}
    />
  );
  return { nav: {}, stepHeading: null, body };
}

/** The results step: the rows of the run, what it left out, and the folder to open. */
export function resultsStepView(parts: WizardParts): StepView {
  const { flow, config, resultsExtra, migrationPlaylists, t, folderFailure, setFolderFailure } = parts;
  let body: React.ReactNode = null;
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
  const ended = resultsInterruption(result, flow.runtimeError, flow.runStarted);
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
      outputWritten={!!result || flow.runStarted}
      {...(config.runWording ? { wording: config.runWording } : {})}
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
  return { nav: {}, stepHeading: null, body };
}
