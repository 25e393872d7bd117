// The convert wizard's review step (and its confirm) as the frame draws it.
import { Button } from "../../kit/button";
import { CheckboxField } from "../../kit/checkbox-field";
import { DataTable } from "../../kit/data-table";
import { SettingsSectionCard } from "../../kit/page-components";
import { collectDuplicateRows, DroppedInputsBanner, DUPLICATE_INPUT_COLUMNS, duplicateRowPaths } from "../dropped-inputs-banner";
import type { WizardNavBarProps } from "../frame";
import { reviewStepHint } from "../records";
import { DiskSpaceNotice, ReviewStep } from "../review-step";
import type { StepView, WizardParts } from "./step-parts";

/** The review step (and its confirm): the planned rows, their conflicts and the disk-space notice, and Start. */
export function reviewStepView(parts: WizardParts): StepView {
  const { flow, config, extraSourceCount, workers, t, accepted, reviewTable } = parts;
  let nav: WizardNavBarProps = {};
  let heading: StepView["heading"];
  let body: React.ReactNode = null;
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
  return { nav, heading, stepHeading: null, body };
}
