// The results step: how the run ended, what to do next, the failure reasons one by one, and the
// per-file results table.
import type { Row } from "@tanstack/react-table";
import { CircleCheckIcon, CircleSlashIcon, TriangleAlertIcon } from "lucide-react";
import { useEffect, useMemo, useState, type ReactNode } from "react";
import { Alert, AlertDescription, AlertTitle } from "../kit/alert";
import { Badge, type BadgeVariant } from "../kit/badge";
import { Button } from "../kit/button";
import { DataTable, type DataTableColumn } from "../kit/data-table";
import { Dialog, DialogDescription, DialogFooter, DialogHeader, DialogPanel, DialogPopup, DialogTitle, DialogClose } from "../kit/dialog";
import { PathDisplayRoot, RelativePathLink } from "../kit/path-display";
import { formatCount, mergeClassNames } from "../kit/utils";
import { PathLink, SettingsSectionCard } from "../kit/page-components";
import { RESULT_STATUS_RANK, type ConvertMode, type ResultRow, type RunInterruptedReason } from "./records";
import { WIZARD_COLUMN_SIZES } from "./review-step";
import { useT } from "../services/i18n-provider";

export function interruptedHeadline(reason: RunInterruptedReason): string {
  switch (reason) {
    case "disk-space":
      return "Stopped early - out of disk space";
    case "permission":
      return "Stopped early - permission denied";
    case "cancel":
      return "Conversion cancelled";
    case "background-helper":
      return "Stopped - background helper ended";
    default:
      return "Stopped early";
  }
}

export function resultDetailText(row: Pick<ResultRow, "detail" | "status">): string {
  const detail = row.detail?.trim();
  if (detail) return detail;
  if (row.status === "completed") return "Conversion completed successfully.";
  if (row.status === "failed") return "The conversion failed.";
  return "The file was queued but never started.";
}

const files = (n: number) => (n === 1 ? "file" : "files");
const statusRank = (r: ResultRow) => RESULT_STATUS_RANK[r.status] ?? 3;

export function FailureReasonCell({
  row,
  children,
  triggerLabel = "Read full reason",
  navigation,
  showPreview = true,
  open,
  onOpenChange,
}: {
  row: ResultRow;
  children?: ReactNode;
  triggerLabel?: string;
  navigation?: ReactNode;
  showPreview?: boolean;
  open?: boolean;
  onOpenChange?: (open: boolean) => void;
}) {
  const [ownOpen, setOwnOpen] = useState(false);
  const [copy, setCopy] = useState<"idle" | "copied" | "failed">("idle");
  const isOpen = open ?? ownOpen;
  const setOpen = (v: boolean) => {
    setCopy("idle");
    if (onOpenChange) onOpenChange(v);
    else setOwnOpen(v);
  };
  const diagnostics = row.technicalDetail || row.detail;
  const copyDetails = async () => {
    try {
      await navigator.clipboard.writeText([row.inputFile, row.detail ?? "", diagnostics ?? ""].join("\n"));
      setCopy("copied");
    } catch {
      setCopy("failed");
    }
  };
  return (
    <span className="failure-reason-cell">
      {showPreview ? <span title={row.detail}>{children ?? row.detail}</span> : null}
      {row.status === "failed" && diagnostics ? (
        <>
          <Button variant="link" size="xs" onClick={() => setOpen(true)}>
            {triggerLabel}
          </Button>
          <Dialog open={isOpen} onOpenChange={setOpen}>
            <DialogPopup>
              <DialogHeader>
                <DialogTitle>Conversion failed</DialogTitle>
                <DialogDescription>{row.detail}</DialogDescription>
              </DialogHeader>
              <DialogPanel>
                <p className="ph-no-capture">{row.inputFile}</p>
                <pre className="failure-reason__diagnostics">{diagnostics}</pre>
                {navigation}
                {copy === "copied" ? <p role="status">Copied</p> : copy === "failed" ? <p role="status">Could not copy. Select the text above to copy it.</p> : null}
              </DialogPanel>
              <DialogFooter>
                <Button variant="outline" onClick={() => void copyDetails()}>
                  Copy details
                </Button>
                <DialogClose render={<Button />}>Close</DialogClose>
              </DialogFooter>
            </DialogPopup>
          </Dialog>
        </>
      ) : null}
    </span>
  );
}

export interface ResultColumnOptions {
  renderPreview?: (row: ResultRow) => ReactNode;
  renderOutputCell?: (row: ResultRow) => ReactNode;
  renderDetail?: (row: ResultRow) => ReactNode;
  getStatusPresentation?: (row: ResultRow) => { label: string; variant: BadgeVariant };
  extraColumns?: DataTableColumn<ResultRow>[];
}

export function buildResultColumns(options: ResultColumnOptions = {}): DataTableColumn<ResultRow>[] {
  const byStatus = (a: Row<ResultRow>, b: Row<ResultRow>) => statusRank(a.original) - statusRank(b.original);
  const collator = new Intl.Collator(undefined, { sensitivity: "base", numeric: true });
  const columns: DataTableColumn<ResultRow>[] = [
    { id: "inputFile", header: "Input file", accessorFn: (r) => r.inputFile, ...WIZARD_COLUMN_SIZES.inputFile, cell: ({ row }) => <RelativePathLink path={row.original.inputFile} /> },
    {
      id: "outputFile",
      header: "Output file",
      accessorFn: (r) => r.outputFile,
      ...WIZARD_COLUMN_SIZES.outputFile,
      cell: ({ row }) => (options.renderOutputCell ? options.renderOutputCell(row.original) : row.original.outputFile ? <RelativePathLink path={row.original.outputFile} /> : null),
    },
  ];
  if (options.renderPreview) {
    const render = options.renderPreview;
    columns.push({
      id: "preview",
      header: "Preview",
      accessorFn: (r) => r.outputFile,
      ...WIZARD_COLUMN_SIZES.preview,
      sortFn: (a, b) => byStatus(a, b) || (a.original.outputFile < b.original.outputFile ? -1 : a.original.outputFile > b.original.outputFile ? 1 : 0),
      cell: ({ row }) => (row.original.status === "completed" ? render(row.original) : null),
    });
  }
  columns.push(
    {
      id: "status",
      header: "Status",
      accessorFn: (r) => r.status,
      ...WIZARD_COLUMN_SIZES.status,
      sortFn: byStatus,
      cell: ({ row }) => {
        const given = options.getStatusPresentation?.(row.original);
        if (given) return <Badge variant={given.variant}>{given.label}</Badge>;
        const s = row.original.status;
        return s === "completed" ? <Badge variant="success">Completed</Badge> : s === "skipped" ? <Badge variant="secondary">Skipped</Badge> : <Badge variant="destructive">Failed</Badge>;
      },
    },
    {
      id: "detail",
      header: "Detail",
      accessorFn: (r) => r.detail ?? "",
      ...WIZARD_COLUMN_SIZES.detail,
      sortFn: (a, b) => collator.compare(a.original.detail ?? "", b.original.detail ?? ""),
      cell: ({ row }) => <FailureReasonCell row={row.original}>{options.renderDetail ? options.renderDetail(row.original) : row.original.detail}</FailureReasonCell>,
    },
  );
  for (const extra of options.extraColumns ?? []) columns.push({ ...WIZARD_COLUMN_SIZES.resultActions, ...extra });
  return columns;
}

export interface ResultsStepProps {
  completedCount: number;
  failedCount: number;
  skippedRowCount: number;
  notStartedCount?: number;
  resultRows: ResultRow[];
  resultRowsCount: number;
  resultColumns: DataTableColumn<ResultRow>[];
  isExpanded: boolean;
  onToggleExpanded: () => void;
  outputPath: string;
  mode: ConvertMode;
  onOpenFolder: () => void;
  /** False when the run's counts are not known (it was left while its engine was silent): no figures then. */
  countsKnown?: boolean;
  /** Why the last "Open folder" did not open it. */
  openFolderFailure?: string | null;
  onConvertMore: () => void;
  onRedoJob?: () => void;
  onReturnToBatch?: () => void;
  interruptedReason?: RunInterruptedReason;
  fatalMessage?: string | null;
  isDryRun?: boolean;
  canRetryFailed?: boolean;
  isRetryingFailed?: boolean;
  onRetryFailed?: () => void;
  canResumeIncomplete?: boolean;
  onResumeIncomplete?: () => void;
  heroTitleSlot?: ReactNode;
  heroSubtitleSlot?: ReactNode;
  heroExtraSlot?: ReactNode;
  canExportMigrationPlaylists?: boolean;
  isExportingMigrationPlaylists?: boolean;
  onExportMigrationPlaylists?: () => void;
  formatResultDetail?: (row: ResultRow) => string;
  perFileDetailsOmitted?: boolean;
  resultRowsPreviewTruncated?: boolean;
  onLoadMoreResultRows?: () => void;
  isLoadingMoreResultRows?: boolean;
}

/** The next window of a run's rows, for a result that came back without all of them. */
function LoadMoreButton({ busy, onClick }: { busy: boolean; onClick: () => void }) {
  const t = useT();
  return (
    <div className="results-load-more">
      <Button size="sm" variant="outline" disabled={busy} onClick={onClick}>
        {busy ? t("common.workingEllipsis") : t("common.loadMore")}
      </Button>
    </div>
  );
}

export function ResultsStep(p: ResultsStepProps) {
  const notStarted = p.notStartedCount ?? 0;
  const interrupted = p.interruptedReason !== undefined && p.interruptedReason !== null && p.interruptedReason !== "";
  const cancelled = p.interruptedReason === "cancel";
  const dry = p.isDryRun === true;
  const nothing = !dry && !interrupted && p.failedCount === 0 && p.completedCount === 0;
  const headline = dry ? "Dry run complete" : interrupted ? interruptedHeadline(p.interruptedReason!) : p.failedCount > 0 ? "Done - with some issues" : nothing ? "Nothing was converted" : "All done!";
  const tone = cancelled && p.failedCount === 0 ? "success" : interrupted || p.failedCount > 0 || nothing ? "warning" : "success";
  const Icon = tone === "success" ? CircleCheckIcon : interrupted && p.failedCount === 0 ? CircleSlashIcon : TriangleAlertIcon;
  const issues = cancelled ? p.failedCount : p.failedCount + notStarted;
  const summary = nothing
    ? "The converter finished without touching any files. If no reason is shown below, this is a bug - please report it."
    : [
        `${formatCount(p.completedCount)} converted`,
        p.failedCount > 0 ? ` · ${formatCount(p.failedCount)} failed` : "",
        notStarted > 0 ? ` · ${formatCount(notStarted)} not started` : "",
        p.skippedRowCount > 0 ? ` · ${formatCount(p.skippedRowCount)} skipped` : "",
      ].join("");

  const rows = useMemo(() => {
    const formatted = p.formatResultDetail
      ? p.resultRows.map((r) => ({ ...r, technicalDetail: r.technicalDetail ?? r.detail, detail: p.formatResultDetail!(r) }))
      : [...p.resultRows];
    return formatted.map((r, i) => [r, i] as const).sort((a, b) => statusRank(a[0]) - statusRank(b[0]) || a[1] - b[1]).map(([r]) => r);
  }, [p.resultRows, p.formatResultDetail]);
  const [issueFilter, setIssueFilter] = useState(p.failedCount > 0);
  useEffect(() => setIssueFilter(p.failedCount > 0), [p.failedCount, p.resultRowsCount]);
  const failedRows = rows.filter((r) => r.status === "failed");
  const [failureIndex, setFailureIndex] = useState<number | null>(null);
  const current = failureIndex === null || failedRows.length === 0 ? null : Math.min(failureIndex, failedRows.length - 1);
  const tableRows = issueFilter ? rows.filter((r) => (cancelled ? r.status === "failed" : notStarted > 0 ? r.status !== "completed" : r.status === "failed")) : rows;
  const missing = rows.length < p.resultRowsCount;
  const paths = useMemo(() => rows.flatMap((r) => [r.inputFile, r.outputFile, r.quarantinedOutputFile ?? ""]).filter(Boolean), [rows]);

  let panel: ReactNode = null;
  if (p.isExpanded) {
    if (p.perFileDetailsOmitted && rows.length === 0) {
      panel = (
        <Alert>
          <AlertTitle>Collecting per-file results…</AlertTitle>
          <AlertDescription>
            {p.completedCount > 0 ? `${formatCount(p.completedCount)} ${p.completedCount === 1 ? "file was" : "files were"} converted before you stopped. The list will appear here shortly. ` : ""}
            {p.failedCount > 0 ? `${formatCount(p.failedCount)} failed ${files(p.failedCount)} will appear here once details finish loading. ` : ""}
            {cancelled && notStarted > 0 ? `${formatCount(notStarted)} remaining ${notStarted === 1 ? "file was" : "files were"} not started.` : ""}
          </AlertDescription>
        </Alert>
      );
    } else {
      const description = p.resultRowsPreviewTruncated
        ? `Showing ${formatCount(rows.length)} of ${formatCount(p.resultRowsCount)} ${files(p.resultRowsCount)} (preview). Full outputs are in the folder above.`
        : missing
          ? `${formatCount(rows.length)} of ${formatCount(p.resultRowsCount)} ${files(p.resultRowsCount)} loaded${p.isLoadingMoreResultRows ? "…" : ""}`
          : `${formatCount(tableRows.length)} of ${formatCount(p.resultRowsCount)} ${files(p.resultRowsCount)} shown`;
      panel = (
        <SettingsSectionCard
          title="Per-file results"
          description={description}
          headerActions={
            issues > 0 ? (
              <Button size="sm" variant="outline" onClick={() => setIssueFilter((v) => !v)}>
                {issueFilter ? "Show all files" : !cancelled && notStarted > 0 ? `Failed + not started (${formatCount(issues)})` : `Failed only (${formatCount(p.failedCount)})`}
              </Button>
            ) : undefined
          }
        >
          <PathDisplayRoot paths={paths}>
            <DataTable
              columns={p.resultColumns}
              data={tableRows}
              getRowId={(r) => r.id}
              className="data-table-shell--no-row-hover"
              virtualizationThreshold={50}
              enableColumnResizing={true}
              emptyMessage="No results yet."
              onScrollNearEnd={p.onLoadMoreResultRows}
              showTableMeta={missing}
              tableMetaSuffix={missing ? ` · ${formatCount(rows.length)} of ${formatCount(p.resultRowsCount)} loaded` : ""}
            />
          </PathDisplayRoot>
          {missing && p.onLoadMoreResultRows ? <LoadMoreButton busy={p.isLoadingMoreResultRows === true} onClick={p.onLoadMoreResultRows} /> : null}
        </SettingsSectionCard>
      );
    }
  } else if (p.mode === "advanced" && p.countsKnown !== false) {
    panel = (
      <div className={mergeClassNames("results-figures", notStarted > 0 && "results-figures--four")}>
        <div className="stat-card"><span className="stat-card__label">Completed</span><span className="stat-card__value">{p.completedCount}</span></div>
        <div className="stat-card"><span className="stat-card__label">Failed</span><span className="stat-card__value">{p.failedCount}</span></div>
        {notStarted > 0 ? <div className="stat-card"><span className="stat-card__label">Not started</span><span className="stat-card__value">{notStarted}</span></div> : null}
        <div className="stat-card"><span className="stat-card__label">Skipped</span><span className="stat-card__value">{p.skippedRowCount}</span></div>
      </div>
    );
  }

  const resumeShown = cancelled && p.canResumeIncomplete && !!p.onResumeIncomplete && !dry;
  const failureNav =
    current !== null ? (
      <div className="failure-browser">
        <Button size="xs" variant="outline" disabled={current === 0} onClick={() => setFailureIndex(current - 1)}>
          Previous failure
        </Button>
        <span>
          {formatCount(current + 1)} of {formatCount(failedRows.length)} loaded failures
        </span>
        <Button size="xs" variant="outline" disabled={current >= failedRows.length - 1} onClick={() => setFailureIndex(current + 1)}>
          Next failure
        </Button>
      </div>
    ) : null;

  return (
    <div className="results-step" data-tone={tone}>
      <div className={mergeClassNames("results-hero", `results-hero--${tone}`)}>
        <Icon className="results-hero__icon" aria-hidden="true" />
        <h1 className="results-hero__title">{p.heroTitleSlot ?? headline}</h1>
        <p className="results-hero__summary">{p.heroSubtitleSlot ?? summary}</p>
        {p.heroExtraSlot ? <p>{p.heroExtraSlot}</p> : null}
        {p.fatalMessage ? <p className="results-hero__fatal">{p.fatalMessage}</p> : null}
        {cancelled && notStarted > 0 ? <p>{`${formatCount(notStarted)} ${notStarted === 1 ? "file was" : "files were"} not converted because you cancelled.`}</p> : null}
        {cancelled && p.completedCount > 0 && p.perFileDetailsOmitted && rows.length === 0 ? (
          <p>{`Collecting the per-file list for the ${formatCount(p.completedCount)} ${files(p.completedCount)} that finished before you stopped…`}</p>
        ) : null}
        {!dry ? (
          <p className="results-hero__saved">
            Saved to{" "}
            <PathLink path={p.outputPath} kind="folder">
              {p.outputPath}
            </PathLink>
          </p>
        ) : null}
      </div>
      <div className="results-actions">
        {resumeShown ? (
          <Button variant="proceed" disabled={p.isRetryingFailed} onClick={p.onResumeIncomplete}>
            {p.isRetryingFailed ? "Resuming…" : `Resume unfinished (${formatCount(p.failedCount + notStarted)})`}
          </Button>
        ) : null}
        {!dry ? (
          <Button variant={resumeShown ? "outline" : "proceed"} onClick={p.onOpenFolder}>
            Open folder
          </Button>
        ) : null}
        {p.canExportMigrationPlaylists && p.onExportMigrationPlaylists && !dry ? (
          <Button variant="outline" disabled={p.isExportingMigrationPlaylists} onClick={p.onExportMigrationPlaylists}>
            {p.isExportingMigrationPlaylists ? "Exporting playlists…" : "Export library playlists"}
          </Button>
        ) : null}
        {p.onRedoJob ? (
          <Button variant="outline" title="Reopen the same sources and settings for review before converting again." disabled={p.isRetryingFailed} onClick={p.onRedoJob}>
            Redo job
          </Button>
        ) : null}
        {cancelled && p.onReturnToBatch ? (
          <Button variant="outline" onClick={p.onReturnToBatch}>
            Back to batch
          </Button>
        ) : (
          <Button variant="outline" onClick={p.onConvertMore}>
            Start over
          </Button>
        )}
        {!cancelled && p.failedCount > 0 && p.canRetryFailed && p.onRetryFailed && !dry ? (
          <Button variant="outline" disabled={p.isRetryingFailed} onClick={p.onRetryFailed}>
            {p.isRetryingFailed ? "Retrying…" : `Retry failed (${formatCount(p.failedCount)})`}
          </Button>
        ) : null}
        {failedRows.length > 0 ? (
          <Button variant="outline" onClick={() => setFailureIndex(current ?? 0)}>
            Failure reasons ({formatCount(p.failedCount)})
          </Button>
        ) : null}
        <Button variant="ghost" aria-expanded={p.isExpanded} onClick={p.onToggleExpanded}>
          {p.isExpanded ? "Hide details" : issues > 0 ? `View issues (${formatCount(issues)})` : "Show details"}
        </Button>
      </div>
      {p.openFolderFailure ? (
        <p role="status" className="results-open-folder-failure select-text">
          {p.openFolderFailure}
        </p>
      ) : null}
      {current !== null ? (
        <FailureReasonCell row={failedRows[current]} showPreview={false} navigation={failureNav} open={true} onOpenChange={(open) => { if (!open) setFailureIndex(null); }} />
      ) : null}
      {panel}
    </div>
  );
}
