// The review step: every planned output in a windowed table, the batch in four figures, and the
// conflict columns with their per-row choices.
import type { Row, Table } from "@tanstack/react-table";
import { useMemo, type ReactNode } from "react";
import { Alert, AlertDescription, AlertTitle } from "../kit/alert";
import { Badge } from "../kit/badge";
import { Button } from "../kit/button";
import { DataTable, type DataTableColumn } from "../kit/data-table";
import { PathDisplayRoot, RelativePathLink } from "../kit/path-display";
import { formatCount, mergeClassNames } from "../kit/utils";
import { SettingsSectionCard } from "../kit/page-components";
import type { ManualDecision } from "./conflicts";
import { CONFLICT_KIND_LABELS, DECISION_LABELS, conflictRank, decisionRank, type ConflictKind, type ReviewRow } from "./records";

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
const WILL_FAIL = "Damaged file";
const continued = <span className="review-input-continued" aria-hidden="true" />;

export function buildReviewColumns(options: ReviewTableOptions = {}): DataTableColumn<ReviewRow>[] {
  const formatLabel = options.formatOutputFormatLabel ?? ((f: string) => f.toUpperCase());
  const decisionLabel = options.formatDecisionLabel ?? ((d: string) => DECISION_LABELS[d] ?? "");
  const conflictLabel = options.formatConflictLabel ?? ((k: string) => CONFLICT_KIND_LABELS[k as ConflictKind] ?? k);
  const columns: DataTableColumn<ReviewRow>[] = [
    {
      id: "inputFile",
      header: "Input file",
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
      header: "Preview",
      accessorFn: (r) => r.inputFile,
      enableGlobalFilter: false,
      ...WIZARD_COLUMN_SIZES.preview,
      sortFn: textSort((r) => r.inputFile),
      meta: cls("review-col-preview"),
      cell: ({ row, table }) => {
        if (options.onPreviewSample) {
          return (
            <Button size="xs" variant="ghost" disabled={options.isPreviewing || row.original.decision === "skip"} onClick={() => options.onPreviewSample!(row.original)}>
              Preview
            </Button>
          );
        }
        return isFirstOfInputRun(table, row) ? options.renderPreview!(row.original) : null;
      },
    });
  }
  columns.push({
    id: "outputFile",
    header: "Output file",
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
      header: "Encoding",
      accessorFn: (r) => summary(r),
      ...WIZARD_COLUMN_SIZES.encoding,
      sortFn: textSort((r) => summary(r)),
      meta: cls("review-col-encoding"),
      cell: ({ row }) => summary(row.original) || "--",
    });
  }
  columns.push({
    id: "status",
    header: "Status",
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
): DataTableColumn<ReviewRow>[] {
  const byConflict = (a: Row<ReviewRow>, b: Row<ReviewRow>) => conflictRank(a.original.conflictKind) - conflictRank(b.original.conflictKind);
  return [
    { id: "inputFile", header: "Input file", accessorFn: (r) => r.inputFile, ...WIZARD_COLUMN_SIZES.inputFile, cell: ({ row }) => <RelativePathLink path={row.original.inputFile} /> },
    { id: "outputFile", header: "Output file", accessorFn: (r) => r.outputFile, ...WIZARD_COLUMN_SIZES.outputFile, cell: ({ row }) => <RelativePathLink path={row.original.outputFile} /> },
    {
      id: "conflict",
      header: options.conflictHeader ?? "What needs attention",
      accessorFn: (r) => CONFLICT_KIND_LABELS[r.conflictKind],
      ...WIZARD_COLUMN_SIZES.conflict,
      sortFn: byConflict,
      cell: ({ row }) => <Badge variant="warning">{CONFLICT_KIND_LABELS[row.original.conflictKind]}</Badge>,
    },
    {
      id: "actions",
      header: "Action",
      enableGlobalFilter: false,
      ...WIZARD_COLUMN_SIZES.actions,
      sortFn: byConflict,
      accessorFn: (r) => conflictRank(r.conflictKind),
      cell: ({ row }) => (
        <span className="conflict-actions">
          {row.original.conflictKind === "existing-output" ? (
            <Button size="xs" variant="outline" onClick={() => onDecide(row.original.id, "overwrite")}>
              Overwrite
            </Button>
          ) : null}
          <Button size="xs" variant="outline" onClick={() => onDecide(row.original.id, "rename")}>
            Rename
          </Button>
          <Button size="xs" variant="outline" onClick={() => onDecide(row.original.id, "skip")}>
            Skip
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
  emptyBannerTitle = "No matching files found",
  topSlot,
  dialogSlot,
  listPanelDescription = "Check source paths and destination names before you start.",
  plannedOutputCount = 0,
  isLoadingReviewRows = false,
  reviewRowsLoadProgress = null,
}: ReviewStepProps) {
  const { isPreviewing, onPreviewSample, renderPreview, formatOutputFormatLabel, formatEncodingSummary } = reviewTable;
  const builtColumns = useMemo(
    () => reviewColumns ?? buildReviewColumns({ ...reviewTable, isPreviewing, onPreviewSample, renderPreview, formatOutputFormatLabel, formatEncodingSummary }),
    // The columns are rebuilt only when an option that shapes them changes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [reviewColumns, isPreviewing, onPreviewSample, renderPreview, formatOutputFormatLabel, formatEncodingSummary],
  );
  const outputCount = Math.max(plannedOutputCount, reviewRowsLoadProgress?.total ?? 0, reviewRows.length);
  const empty = !isPreparingBatch && !isLoadingReviewRows && outputCount === 0;
  if (empty) {
    const text =
      sourceEntryCount === 0
        ? "Go back to the source step and add some files or a folder - there's nothing to convert yet."
        : searchFormatsCount === 0
          ? "No input formats are checked in the search filter. Go back and enable at least one."
          : "Either the folders you picked contain no matching files, or the search-format filter excluded them. Try widening the filter or picking different sources.";
    return (
      <div className="review-page review-page--empty">
        {topSlot}
        <Alert variant="warning">
          <AlertTitle>{emptyBannerTitle}</AlertTitle>
          <AlertDescription>{text}</AlertDescription>
        </Alert>
        {dialogSlot}
      </div>
    );
  }
  const loadingRows = isLoadingReviewRows || isPreparingBatch;
  const description =
    isLoadingReviewRows && reviewRowsLoadProgress
      ? `Loading file list… (${formatCount(reviewRowsLoadProgress.loaded)} / ${formatCount(reviewRowsLoadProgress.total)})`
      : listPanelDescription;
  return (
    <div className="review-page">
      {topSlot}
      <section className="review-summary" aria-label="Batch summary">
        <StatCard label="Output files" value={outputCount} tooltip="One output per source file and selected format" />
        <StatCard label="Conflicts" value={pendingRowsCount} tooltip="Existing files or names that match their source" attention={pendingRowsCount > 0} />
        <StatCard label="Output formats" value={outputFormatsCount} tooltip="Each selected format writes its own file" />
        <StatCard label="Parallel workers" value={reviewWorkerCount} tooltip="Files converting at the same time during the run" />
      </section>
      <SettingsSectionCard title="Output file list" description={description} className="review-list-card">
        <PathDisplayRoot paths={reviewDisplayPaths(reviewRows)}>
          <DataTable
            columns={builtColumns}
            data={reviewRows}
            getRowId={(r) => r.id}
            className="data-table--wizard-review"
            virtualizationThreshold={REVIEW_WINDOWING_THRESHOLD}
            enableColumnResizing={true}
            enableGlobalFilter={!loadingRows && reviewRows.length >= REVIEW_SEARCH_MIN_ROWS}
            globalFilterPlaceholder="Search files…"
            emptyMessage={loadingRows ? "Loading file list…" : "No output files listed yet."}
          />
        </PathDisplayRoot>
      </SettingsSectionCard>
      {dialogSlot}
    </div>
  );
}
