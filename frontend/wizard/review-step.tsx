// The review step: every planned output in a windowed table, the batch in four figures, and the
// conflict columns with their per-row choices.
import type { Row, Table } from "@tanstack/react-table";
import { useMemo, type ReactNode } from "react";
import { Alert, AlertDescription, AlertTitle } from "../kit/alert";
import { Badge } from "../kit/badge";
import { Button } from "../kit/button";
import { CheckboxField } from "../kit/checkbox-field";
import { DataTable, type DataTableColumn } from "../kit/data-table";
import { PathDisplayRoot, RelativePathLink } from "../kit/path-display";
import { formatCount, mergeClassNames } from "../kit/utils";
import { SettingsSectionCard } from "../kit/page-components";
import type { ManualDecision } from "./conflicts";
import { translateEn, type Translator } from "../services/i18n";
import { useT } from "../services/i18n-provider";
import { conflictKindLabel, conflictRank, decisionLabel as decisionName, decisionRank, type ReviewRow } from "./records";

export const WIZARD_COLUMN_SIZES = {
  inputFile: { size: 220, minSize: 96, maxSize: 2400 },
  outputFile: { size: 280, minSize: 96, maxSize: 2400 },
  preview: { size: 96, minSize: 72, maxSize: 200 },
  encoding: { size: 168, minSize: 112, maxSize: 320 },
  status: { size: 150, minSize: 96, maxSize: 280 },
  conflict: { size: 160, minSize: 96, maxSize: 320 },
  detail: { size: 260, minSize: 96, maxSize: 2400 },
  actions: { size: 200, minSize: 120, maxSize: 360 },
  resultActions: { size: 100, minSize: 72, maxSize: 220 },
} as const;

export const REVIEW_WINDOWING_THRESHOLD = 50;
export const REVIEW_SEARCH_MIN_ROWS = 101;
const PATH_SAMPLE_ALL_LIMIT = 256;

export interface ReviewTableOptions {
  isPreviewing?: boolean;
  onPreviewSample?: (row: ReviewRow) => void;
  renderPreview?: (row: ReviewRow) => ReactNode;
  formatOutputFormatLabel?: (format: string) => string;
  formatDecisionLabel?: (decision: string) => string;
  formatConflictLabel?: (kind: string) => string;
  formatEncodingSummary?: (row: ReviewRow) => string;
}

// The shown position of each row, computed once per row model (sorting and filtering make a new one).
const shownPositions = new WeakMap<readonly Row<ReviewRow>[], Map<string, number>>();
function isFirstOfInputRun(table: Table<ReviewRow>, row: Row<ReviewRow>): boolean {
  const rows = table.getRowModel().rows;
  let positions = shownPositions.get(rows);
  if (!positions) {
    positions = new Map(rows.map((r, i) => [r.id, i]));
    shownPositions.set(rows, positions);
  }
  const index = positions.get(row.id) ?? 0;
  return index === 0 || rows[index - 1].original.inputFile !== row.original.inputFile;
}

const textSort = (get: (r: ReviewRow) => string) => (a: Row<ReviewRow>, b: Row<ReviewRow>) => {
  const x = get(a.original);
  const y = get(b.original);
  return x < y ? -1 : x > y ? 1 : 0;
};

export function reviewStatusSortKey(row: Pick<ReviewRow, "decision" | "conflictKind">): string {
  return `${decisionRank(row.decision)}:${conflictRank(row.conflictKind)}:${row.decision}:${row.conflictKind}`;
}

const cls = (name: string) => ({ headerClassName: name, cellClassName: name });
/** A row whose source the engine could not read when planning: it would fail in the run. */
const willFail = (r: ReviewRow) => typeof r.problem === "string" && r.problem !== "";
const continued = <span className="review-input-continued" aria-hidden="true" />;

export function buildReviewColumns(options: ReviewTableOptions = {}, t: Translator = translateEn): DataTableColumn<ReviewRow>[] {
  const formatLabel = options.formatOutputFormatLabel ?? ((f: string) => f.toUpperCase());
  const decisionLabel = options.formatDecisionLabel ?? ((d: string) => decisionName(d, t));
  const conflictLabel = options.formatConflictLabel ?? ((k: string) => conflictKindLabel(k, t));
  const WILL_FAIL = t("review.damagedFile");
  const columns: DataTableColumn<ReviewRow>[] = [
    {
      id: "inputFile",
      header: t("results.column.input"),
      accessorFn: (r) => r.inputFile,
      ...WIZARD_COLUMN_SIZES.inputFile,
      sortFn: textSort((r) => r.inputFile),
      meta: cls("review-col-input"),
      cell: ({ row, table }) => (isFirstOfInputRun(table, row) ? <RelativePathLink path={row.original.inputFile} /> : continued),
    },
  ];
  if (options.onPreviewSample || options.renderPreview) {
    columns.push({
      id: "preview",
      header: t("results.column.preview"),
      accessorFn: (r) => r.inputFile,
      enableGlobalFilter: false,
      ...WIZARD_COLUMN_SIZES.preview,
      sortFn: textSort((r) => r.inputFile),
      meta: cls("review-col-preview"),
      cell: ({ row, table }) => {
        if (options.onPreviewSample) {
          return (
            <Button size="xs" variant="ghost" disabled={options.isPreviewing || row.original.decision === "skip"} onClick={() => options.onPreviewSample!(row.original)}>
              {t("results.column.preview")}
            </Button>
          );
        }
        return isFirstOfInputRun(table, row) ? options.renderPreview!(row.original) : null;
      },
    });
  }
  columns.push({
    id: "outputFile",
    header: t("results.column.output"),
    accessorFn: (r) => r.outputFile,
    ...WIZARD_COLUMN_SIZES.outputFile,
    sortFn: textSort((r) => r.outputFile),
    meta: cls("review-col-output"),
    cell: ({ row }) => (
      <span className="review-output-cell">
        <Badge variant="info" size="sm">
          {formatLabel(row.original.outputFormat)}
        </Badge>
        <RelativePathLink path={row.original.outputFile} />
      </span>
    ),
  });
  if (options.formatEncodingSummary) {
    const summary = options.formatEncodingSummary;
    columns.push({
      id: "encoding",
      header: t("review.column.encoding"),
      accessorFn: (r) => summary(r),
      ...WIZARD_COLUMN_SIZES.encoding,
      sortFn: textSort((r) => summary(r)),
      meta: cls("review-col-encoding"),
      cell: ({ row }) => summary(row.original) || "--",
    });
  }
  columns.push({
    id: "status",
    header: t("results.column.status"),
    accessorFn: (r) => (r.decision === "pending" ? conflictLabel(r.conflictKind) : willFail(r) ? WILL_FAIL : decisionLabel(r.decision)),
    ...WIZARD_COLUMN_SIZES.status,
    sortFn: textSort(reviewStatusSortKey),
    meta: cls("review-col-status"),
    cell: ({ row }) => {
      const r = row.original;
      if (r.decision === "pending") return <Badge variant="warning">{conflictLabel(r.conflictKind)}</Badge>;
      if (r.decision === "skip") return <Badge variant="secondary">{decisionLabel(r.decision)}</Badge>;
      if (willFail(r)) return <Badge variant="warning" title={r.problem}>{WILL_FAIL}</Badge>;
      return <Badge variant="success">{decisionLabel(r.decision)}</Badge>;
    },
  });
  return columns;
}

export function buildConflictColumns(
  onDecide: (rowId: string, decision: ManualDecision) => void,
  options: { conflictHeader?: string } = {},
  t: Translator = translateEn,
): DataTableColumn<ReviewRow>[] {
  const byConflict = (a: Row<ReviewRow>, b: Row<ReviewRow>) => conflictRank(a.original.conflictKind) - conflictRank(b.original.conflictKind);
  return [
    { id: "inputFile", header: t("results.column.input"), accessorFn: (r) => r.inputFile, ...WIZARD_COLUMN_SIZES.inputFile, cell: ({ row }) => <RelativePathLink path={row.original.inputFile} /> },
    { id: "outputFile", header: t("results.column.output"), accessorFn: (r) => r.outputFile, ...WIZARD_COLUMN_SIZES.outputFile, cell: ({ row }) => <RelativePathLink path={row.original.outputFile} /> },
    {
      id: "conflict",
      header: options.conflictHeader ?? t("review.column.attention"),
      accessorFn: (r) => conflictKindLabel(r.conflictKind, t),
      ...WIZARD_COLUMN_SIZES.conflict,
      sortFn: byConflict,
      cell: ({ row }) => <Badge variant="warning">{conflictKindLabel(row.original.conflictKind, t)}</Badge>,
    },
    {
      id: "actions",
      header: t("review.column.action"),
      enableGlobalFilter: false,
      ...WIZARD_COLUMN_SIZES.actions,
      sortFn: byConflict,
      accessorFn: (r) => conflictRank(r.conflictKind),
      cell: ({ row }) => (
        <span className="conflict-actions">
          {row.original.conflictKind === "existing-output" ? (
            <Button size="xs" variant="outline" onClick={() => onDecide(row.original.id, "overwrite")}>
              {t("review.decision.overwriteAction")}
            </Button>
          ) : null}
          <Button size="xs" variant="outline" onClick={() => onDecide(row.original.id, "rename")}>
            {t("review.decision.renameAction")}
          </Button>
          <Button size="xs" variant="outline" onClick={() => onDecide(row.original.id, "skip")}>
            {t("review.decision.skipAction")}
          </Button>
        </span>
      ),
    },
  ];
}

/** The paths the path display root gets: all up to 256 rows, else every k-th row and the last. */
export function reviewDisplayPaths(rows: readonly Pick<ReviewRow, "inputFile" | "outputFile">[]): string[] {
  if (rows.length <= PATH_SAMPLE_ALL_LIMIT) return rows.flatMap((r) => [r.inputFile, r.outputFile]);
  const k = Math.max(1, Math.floor(rows.length / 64));
  const out: string[] = [];
  for (let i = 0; i < rows.length; i += k) out.push(rows[i].inputFile, rows[i].outputFile);
  const last = rows[rows.length - 1];
  out.push(last.inputFile, last.outputFile);
  return out;
}

export interface ReviewStepProps {
  reviewRows: ReviewRow[];
  pendingRowsCount: number;
  outputFormatsCount: number;
  reviewTable?: ReviewTableOptions;
  reviewColumns?: DataTableColumn<ReviewRow>[];
  isPreparingBatch: boolean;
  reviewWorkerCount: number;
  sourceEntryCount: number;
  searchFormatsCount: number;
  emptyBannerTitle?: string;
  topSlot?: ReactNode;
  dialogSlot?: ReactNode;
  listPanelDescription?: string;
  plannedOutputCount?: number;
  isLoadingReviewRows?: boolean;
  reviewRowsLoadProgress?: { loaded: number; total: number } | null;
}

function StatCard({ label, value, tooltip, attention = false }: { label: string; value: number; tooltip: string; attention?: boolean }) {
  return (
    <div className={mergeClassNames("stat-card", attention && "stat-card--attention")} title={tooltip}>
      <span className="stat-card__label">{label}</span>
      <span className="stat-card__value">{formatCount(value)}</span>
    </div>
  );
}

export function ReviewStep({
  reviewRows,
  pendingRowsCount,
  outputFormatsCount,
  reviewTable = {},
  reviewColumns,
  isPreparingBatch,
  reviewWorkerCount,
  sourceEntryCount,
  searchFormatsCount,
  emptyBannerTitle,
  topSlot,
  dialogSlot,
  listPanelDescription,
  plannedOutputCount = 0,
  isLoadingReviewRows = false,
  reviewRowsLoadProgress = null,
}: ReviewStepProps) {
  const t = useT();
  const { isPreviewing, onPreviewSample, renderPreview, formatOutputFormatLabel, formatEncodingSummary } = reviewTable;
  const builtColumns = useMemo(
    () => reviewColumns ?? buildReviewColumns({ ...reviewTable, isPreviewing, onPreviewSample, renderPreview, formatOutputFormatLabel, formatEncodingSummary }, t),
    // The columns are rebuilt only when an option that shapes them changes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [reviewColumns, isPreviewing, onPreviewSample, renderPreview, formatOutputFormatLabel, formatEncodingSummary, t],
  );
  const outputCount = Math.max(plannedOutputCount, reviewRowsLoadProgress?.total ?? 0, reviewRows.length);
  // The formats the plan writes: those of its rows once they are all here (a chosen format no input
  // can take writes nothing), else the chosen ones.
  const formatsInPlan = reviewRows.length > 0 && reviewRows.length >= outputCount ? new Set(reviewRows.map((r) => r.outputFormat)).size : outputFormatsCount;
  const empty = !isPreparingBatch && !isLoadingReviewRows && outputCount === 0;
  if (empty) {
    const text =
      sourceEntryCount === 0
        ? t("review.emptyNoSources")
        : searchFormatsCount === 0
          ? t("review.emptyNoFormats")
          : t("review.emptyNoMatches");
    return (
      <div className="review-page review-page--empty">
        {topSlot}
        <Alert variant="warning">
          <AlertTitle>{emptyBannerTitle ?? t("review.emptyTitle")}</AlertTitle>
          <AlertDescription>{text}</AlertDescription>
        </Alert>
        {dialogSlot}
      </div>
    );
  }
  const loadingRows = isLoadingReviewRows || isPreparingBatch;
  const description =
    isLoadingReviewRows && reviewRowsLoadProgress
      ? `${t("review.loadingList")} (${formatCount(reviewRowsLoadProgress.loaded)} / ${formatCount(reviewRowsLoadProgress.total)})`
      : (listPanelDescription ?? t("review.listDescription"));
  return (
    <div className="review-page">
      {topSlot}
      <section className="review-summary" aria-label={t("review.summary")}>
        <StatCard label={t("review.stat.outputFiles")} value={outputCount} tooltip={t("review.stat.outputFilesHint")} />
        <StatCard label={t("review.stat.conflicts")} value={pendingRowsCount} tooltip={t("review.stat.conflictsHint")} attention={pendingRowsCount > 0} />
        <StatCard label={t("review.stat.outputFormats")} value={formatsInPlan} tooltip={t("review.stat.outputFormatsHint")} />
        <StatCard label={t("review.stat.workers")} value={reviewWorkerCount} tooltip={t("review.stat.workersHint")} />
      </section>
      <SettingsSectionCard title={t("review.listTitle")} description={description} className="review-list-card">
        <PathDisplayRoot paths={reviewDisplayPaths(reviewRows)}>
          <DataTable
            columns={builtColumns}
            data={reviewRows}
            getRowId={(r) => r.id}
            className="data-table--wizard-review"
            virtualizationThreshold={REVIEW_WINDOWING_THRESHOLD}
            enableColumnResizing={true}
            enableGlobalFilter={!loadingRows && reviewRows.length >= REVIEW_SEARCH_MIN_ROWS}
            globalFilterPlaceholder={t("review.searchFiles")}
            emptyMessage={loadingRows ? t("review.loadingList") : t("review.noOutputs")}
          />
        </PathDisplayRoot>
      </SettingsSectionCard>
      {dialogSlot}
    </div>
  );
}

/** The engine's warning that the outputs may not fit on the save folder's drive; the run waits until it is accepted. */
export function DiskSpaceNotice({ warning, acknowledged, onAcknowledge }: { warning: string; acknowledged: boolean; onAcknowledge: (acknowledged: boolean) => void }) {
  const t = useT();
  return (
    <Alert variant="warning" data-testid="disk-space-warning">
      <AlertTitle>{t("review.diskSpaceTitle")}</AlertTitle>
      <AlertDescription>
        <p>{warning}</p>
        <CheckboxField variant="inline" label={t("review.diskSpaceAccept")} checked={acknowledged} onChange={(e) => onAcknowledge(e.target.checked)} />
      </AlertDescription>
    </Alert>
  );
}
