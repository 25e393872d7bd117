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
import { translateEn, type Translator } from "../services/i18n";
import { useT } from "../services/i18n-provider";
import { RESULT_STATUS_RANK, type ConvertMode, type ResultRow, type RunInterruptedReason } from "./records";
import { WIZARD_COLUMN_SIZES } from "./review-step";

export function interruptedHeadline(reason: RunInterruptedReason, t: Translator = translateEn): string {
  switch (reason) {
    case "disk-space":
      return t("results.stoppedDiskSpace");
    case "permission":
      return t("results.stoppedPermission");
    case "cancel":
      return t("results.cancelled");
    case "background-helper":
      return t("results.stoppedHelper");
    default:
      return t("results.stoppedEarly");
  }
}

export function resultDetailText(row: Pick<ResultRow, "detail" | "status">, t: Translator = translateEn): string {
  const detail = row.detail?.trim();
  if (detail) return detail;
  if (row.status === "completed") return t("results.rowCompleted");
  if (row.status === "failed") return t("results.rowFailed");
  return t("results.rowNotStarted");
}

const statusRank = (r: ResultRow) => RESULT_STATUS_RANK[r.status] ?? 3;

export function FailureReasonCell({
  row,
  children,
  triggerLabel,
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
  const t = useT();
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
            {triggerLabel ?? t("results.readFullReason")}
          </Button>
          <Dialog open={isOpen} onOpenChange={setOpen}>
            <DialogPopup>
              <DialogHeader>
                <DialogTitle>{t("results.conversionFailed")}</DialogTitle>
                <DialogDescription>{row.detail}</DialogDescription>
              </DialogHeader>
              <DialogPanel>
                <p className="ph-no-capture">{row.inputFile}</p>
                <pre className="failure-reason__diagnostics">{diagnostics}</pre>
                {navigation}
                {copy === "copied" ? <p role="status">{t("results.copied")}</p> : copy === "failed" ? <p role="status">{t("results.copyFailed")}</p> : null}
              </DialogPanel>
              <DialogFooter>
                <Button variant="outline" onClick={() => void copyDetails()}>
                  {t("results.copyDetails")}
                </Button>
                <DialogClose render={<Button />}>{t("results.close")}</DialogClose>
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
  /** Writes the headers in the user's language. */
  t?: Translator;
}

function StatusCell({ status }: { status: ResultRow["status"] }) {
  const t = useT();
  return status === "completed" ? <Badge variant="success">{t("results.completed")}</Badge> : status === "skipped" ? <Badge variant="secondary">{t("results.skipped")}</Badge> : <Badge variant="destructive">{t("results.failed")}</Badge>;
}

export function buildResultColumns(options: ResultColumnOptions = {}): DataTableColumn<ResultRow>[] {
  const t = options.t ?? translateEn;
  const byStatus = (a: Row<ResultRow>, b: Row<ResultRow>) => statusRank(a.original) - statusRank(b.original);
  const collator = new Intl.Collator(undefined, { sensitivity: "base", numeric: true });
  const columns: DataTableColumn<ResultRow>[] = [
    { id: "inputFile", header: t("results.column.input"), accessorFn: (r) => r.inputFile, ...WIZARD_COLUMN_SIZES.inputFile, cell: ({ row }) => <RelativePathLink path={row.original.inputFile} /> },
    {
      id: "outputFile",
      header: t("results.column.output"),
      accessorFn: (r) => r.outputFile,
      ...WIZARD_COLUMN_SIZES.outputFile,
      cell: ({ row }) => (options.renderOutputCell ? options.renderOutputCell(row.original) : row.original.outputFile ? <RelativePathLink path={row.original.outputFile} /> : null),
    },
  ];
  if (options.renderPreview) {
    const render = options.renderPreview;
    columns.push({
      id: "preview",
      header: t("results.column.preview"),
      accessorFn: (r) => r.outputFile,
      ...WIZARD_COLUMN_SIZES.preview,
      sortFn: (a, b) => byStatus(a, b) || (a.original.outputFile < b.original.outputFile ? -1 : a.original.outputFile > b.original.outputFile ? 1 : 0),
      cell: ({ row }) => (row.original.status === "completed" ? render(row.original) : null),
    });
  }
  columns.push(
    {
      id: "status",
      header: t("results.column.status"),
      accessorFn: (r) => r.status,
      ...WIZARD_COLUMN_SIZES.status,
      sortFn: byStatus,
      cell: ({ row }) => {
        const given = options.getStatusPresentation?.(row.original);
        if (given) return <Badge variant={given.variant}>{given.label}</Badge>;
        return <StatusCell status={row.original.status} />;
      },
    },
    {
      id: "detail",
      header: t("results.column.detail"),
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
  /** False when no run reached the output folder (nothing to open or name as saved to). */
  outputWritten?: boolean;
  canRetryFailed?: boolean;
  isRetryingFailed?: boolean;
  onRetryFailed?: () => void;
  canResumeIncomplete?: boolean;
  onResumeIncomplete?: () => void;
  /** The resume button's own words (a run the app closed on), in place of the cancelled run's. */
  resumeLabel?: string;
  /** The run's own words where it is not a conversion (an optimization): cancelled, nothing done, and the done count. */
  wording?: ResultsWording;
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

export interface ResultsWording {
  cancelled: string;
  nothing: string;
  nothingSummary: string;
  done(count: string): string;
}

/** How the run ended, in words: the headline, its tone and icon, the counts line, and what counts as an issue. */
export function resultsOutcome(p: ResultsStepProps, t: Translator = translateEn) {
  const notStarted = p.notStartedCount ?? 0;
  const interrupted = p.interruptedReason !== undefined && p.interruptedReason !== null && p.interruptedReason !== "";
  const cancelled = p.interruptedReason === "cancel";
  const dry = p.isDryRun === true;
  const nothing = !dry && !interrupted && p.failedCount === 0 && p.completedCount === 0;
  const w = p.wording;
  const headline = dry
    ? t("results.dryRunComplete")
    : interrupted
      ? cancelled && w
        ? w.cancelled
        : interruptedHeadline(p.interruptedReason!, t)
      : p.failedCount > 0
        ? t("results.doneWithIssues")
        : nothing
          ? (w?.nothing ?? t("results.nothingConverted"))
          : t("results.allDone");
  // A cancelled run is not a success: it stopped before its files were done (a crossed circle, no tick).
  const tone: "warning" | "success" = interrupted || p.failedCount > 0 || nothing ? "warning" : "success";
  const Icon = tone === "success" ? CircleCheckIcon : interrupted && p.failedCount === 0 ? CircleSlashIcon : TriangleAlertIcon;
  const issues = cancelled ? p.failedCount : p.failedCount + notStarted;
  const summary = nothing
    ? (w?.nothingSummary ?? t("results.nothingConvertedSummary"))
    : [
        w ? w.done(formatCount(p.completedCount)) : t("results.countConverted", { n: formatCount(p.completedCount) }),
        p.failedCount > 0 ? ` · ${t("results.countFailed", { n: formatCount(p.failedCount) })}` : "",
        notStarted > 0 ? ` · ${t("results.countNotStarted", { n: formatCount(notStarted) })}` : "",
        p.skippedRowCount > 0 ? ` · ${t("results.countSkipped", { n: formatCount(p.skippedRowCount) })}` : "",
      ].join("");
  return { notStarted, cancelled, dry, headline, tone, Icon, issues, summary };
}

type Outcome = ReturnType<typeof resultsOutcome>;

/** The run's rows as the step shows them (failures first), the issue filter, and the failure being read. */
function useResultRows(p: ResultsStepProps, { cancelled, notStarted }: Outcome) {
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
  const paths = useMemo(() => rows.flatMap((r) => [r.inputFile, r.outputFile, r.quarantinedOutputFile ?? ""]).filter(Boolean), [rows]);
  return { rows, issueFilter, setIssueFilter, failedRows, current, setFailureIndex, tableRows, missing: rows.length < p.resultRowsCount, paths };
}

type ResultRowsState = ReturnType<typeof useResultRows>;

/** The per-file table (or, while its rows are still collected, what is known of them). */
function PerFilePanel({ p, o, r }: { p: ResultsStepProps; o: Outcome; r: ResultRowsState }) {
  const t = useT();
  if (p.perFileDetailsOmitted && r.rows.length === 0) {
    return (
      <Alert>
        <AlertTitle>{t("results.collecting")}</AlertTitle>
        <AlertDescription>
          {p.completedCount > 0 ? `${t("results.collectingConverted", { count: p.completedCount, n: formatCount(p.completedCount) })} ` : ""}
          {p.failedCount > 0 ? `${t("results.collectingFailed", { count: p.failedCount, n: formatCount(p.failedCount) })} ` : ""}
          {o.cancelled && o.notStarted > 0 ? t("results.collectingNotStarted", { count: o.notStarted, n: formatCount(o.notStarted) }) : ""}
        </AlertDescription>
      </Alert>
    );
  }
  const of = (shown: number) => ({ count: p.resultRowsCount, shown: formatCount(shown), n: formatCount(p.resultRowsCount) });
  const description = p.resultRowsPreviewTruncated
    ? t("results.previewRows", of(r.rows.length))
    : r.missing
      ? `${t("results.loadedRows", of(r.rows.length))}${p.isLoadingMoreResultRows ? "…" : ""}`
      : t("results.shownRows", of(r.tableRows.length));
  const filterLabel = r.issueFilter
    ? t("results.showAllFiles")
    : !o.cancelled && o.notStarted > 0
      ? t("results.failedAndNotStarted", { n: formatCount(o.issues) })
      : t("results.failedOnly", { n: formatCount(p.failedCount) });
  return (
    <SettingsSectionCard
      title={t("results.perFile")}
      description={description}
      headerActions={
        o.issues > 0 ? (
          <Button size="sm" variant="outline" onClick={() => r.setIssueFilter((v) => !v)}>
            {filterLabel}
          </Button>
        ) : undefined
      }
    >
      <PathDisplayRoot paths={r.paths}>
        <DataTable
          columns={p.resultColumns}
          data={r.tableRows}
          getRowId={(row) => row.id}
          className="data-table-shell--no-row-hover"
          virtualizationThreshold={50}
          enableColumnResizing={true}
          emptyMessage={t("results.noResults")}
          onScrollNearEnd={p.onLoadMoreResultRows}
          showTableMeta={r.missing}
          tableMetaSuffix={r.missing ? ` · ${t("results.loadedOf", { shown: formatCount(r.rows.length), n: formatCount(p.resultRowsCount) })}` : ""}
        />
      </PathDisplayRoot>
      {r.missing && p.onLoadMoreResultRows ? <LoadMoreButton busy={p.isLoadingMoreResultRows === true} onClick={p.onLoadMoreResultRows} /> : null}
    </SettingsSectionCard>
  );
}

/** The four figures of an advanced run's results. */
function ResultFigures({ p, notStarted }: { p: ResultsStepProps; notStarted: number }) {
  const t = useT();
  return (
    <div className={mergeClassNames("results-figures", notStarted > 0 && "results-figures--four")}>
      <div className="stat-card"><span className="stat-card__label">{t("results.completed")}</span><span className="stat-card__value">{p.completedCount}</span></div>
      <div className="stat-card"><span className="stat-card__label">{t("results.failed")}</span><span className="stat-card__value">{p.failedCount}</span></div>
      {notStarted > 0 ? <div className="stat-card"><span className="stat-card__label">{t("results.notStarted")}</span><span className="stat-card__value">{notStarted}</span></div> : null}
      <div className="stat-card"><span className="stat-card__label">{t("results.skipped")}</span><span className="stat-card__value">{p.skippedRowCount}</span></div>
    </div>
  );
}

/** The headline, the counts, and where the outputs were saved. */
function ResultsHero({ p, o, rowCount }: { p: ResultsStepProps; o: Outcome; rowCount: number }) {
  const t = useT();
  const Icon = o.Icon;
  return (
    <div className={mergeClassNames("results-hero", `results-hero--${o.tone}`)}>
      <Icon className="results-hero__icon" aria-hidden="true" />
      <h1 className="results-hero__title">{p.heroTitleSlot ?? o.headline}</h1>
      <p className="results-hero__summary">{p.heroSubtitleSlot ?? o.summary}</p>
      {p.heroExtraSlot ? <p>{p.heroExtraSlot}</p> : null}
      {p.fatalMessage ? <p className="results-hero__fatal">{p.fatalMessage}</p> : null}
      {o.cancelled && o.notStarted > 0 ? <p>{t("results.notConvertedCancelled", { count: o.notStarted, n: formatCount(o.notStarted) })}</p> : null}
      {o.cancelled && p.completedCount > 0 && p.perFileDetailsOmitted && rowCount === 0 ? (
        <p>{t("results.collectingList", { count: p.completedCount, n: formatCount(p.completedCount) })}</p>
      ) : null}
      {!o.dry && p.outputWritten !== false ? (
        <p className="results-hero__saved">
          {t("results.savedTo")}{" "}
          <PathLink path={p.outputPath} kind="folder">
            {p.outputPath}
          </PathLink>
        </p>
      ) : null}
    </div>
  );
}

/** What to do next: resume, open the folder, export playlists, redo, start over, retry, read the failures, details. */
function ResultsActions({ p, o, r }: { p: ResultsStepProps; o: Outcome; r: ResultRowsState }) {
  const t = useT();
  const resumeShown = (o.cancelled || p.interruptedReason === "app-closed") && p.canResumeIncomplete && !!p.onResumeIncomplete && !o.dry;
  return (
    <div className="results-actions">
      {resumeShown ? (
        <Button variant="proceed" disabled={p.isRetryingFailed} onClick={p.onResumeIncomplete}>
          {p.resumeLabel ?? (p.isRetryingFailed ? t("results.resuming") : t("results.resumeUnfinished", { n: formatCount(p.failedCount + o.notStarted) }))}
        </Button>
      ) : null}
      {!o.dry && p.outputWritten !== false ? (
        <Button variant={resumeShown ? "outline" : "proceed"} onClick={p.onOpenFolder}>
          {t("results.openFolder")}
        </Button>
      ) : null}
      {p.canExportMigrationPlaylists && p.onExportMigrationPlaylists && !o.dry ? (
        <Button variant="outline" disabled={p.isExportingMigrationPlaylists} onClick={p.onExportMigrationPlaylists}>
          {p.isExportingMigrationPlaylists ? t("results.exportingPlaylists") : t("results.exportPlaylists")}
        </Button>
      ) : null}
      {p.onRedoJob ? (
        <Button variant="outline" title={t("results.redoJobHint")} disabled={p.isRetryingFailed} onClick={p.onRedoJob}>
          {t("results.redoJob")}
        </Button>
      ) : null}
      {o.cancelled && p.onReturnToBatch ? (
        <Button variant="outline" onClick={p.onReturnToBatch}>
          {t("results.backToBatch")}
        </Button>
      ) : (
        <Button variant="outline" onClick={p.onConvertMore}>
          {t("results.startOver")}
        </Button>
      )}
      {!o.cancelled && p.failedCount > 0 && p.canRetryFailed && p.onRetryFailed && !o.dry ? (
        <Button variant="outline" disabled={p.isRetryingFailed} onClick={p.onRetryFailed}>
          {p.isRetryingFailed ? t("results.retrying") : t("results.retryFailed", { n: formatCount(p.failedCount) })}
        </Button>
      ) : null}
      {r.failedRows.length > 0 ? (
        <Button variant="outline" onClick={() => r.setFailureIndex(r.current ?? 0)}>
          {t("results.failureReasons", { n: formatCount(p.failedCount) })}
        </Button>
      ) : null}
      <Button variant="ghost" aria-expanded={p.isExpanded} onClick={p.onToggleExpanded}>
        {p.isExpanded ? t("results.hideDetails") : o.issues > 0 ? t("results.viewIssues", { n: formatCount(o.issues) }) : t("results.showDetails")}
      </Button>
    </div>
  );
}

/** The failure reasons one at a time, with previous and next. */
function FailureBrowser({ r }: { r: ResultRowsState }) {
  const t = useT();
  const current = r.current;
  if (current === null) return null;
  const navigation = (
    <div className="failure-browser">
      <Button size="xs" variant="outline" disabled={current === 0} onClick={() => r.setFailureIndex(current - 1)}>
        {t("results.previousFailure")}
      </Button>
      <span>{t("results.failureOf", { index: formatCount(current + 1), n: formatCount(r.failedRows.length) })}</span>
      <Button size="xs" variant="outline" disabled={current >= r.failedRows.length - 1} onClick={() => r.setFailureIndex(current + 1)}>
        {t("results.nextFailure")}
      </Button>
    </div>
  );
  return (
    <FailureReasonCell
      row={r.failedRows[current]}
      showPreview={false}
      navigation={navigation}
      open={true}
      onOpenChange={(open) => {
        if (!open) r.setFailureIndex(null);
      }}
    />
  );
}

export function ResultsStep(p: ResultsStepProps) {
  const t = useT();
  const o = resultsOutcome(p, t);
  const r = useResultRows(p, o);
  const panel = p.isExpanded ? <PerFilePanel p={p} o={o} r={r} /> : p.mode === "advanced" && p.countsKnown !== false ? <ResultFigures p={p} notStarted={o.notStarted} /> : null;
  return (
    <div className="results-step" data-tone={o.tone}>
      <ResultsHero p={p} o={o} rowCount={r.rows.length} />
      <ResultsActions p={p} o={o} r={r} />
      {p.openFolderFailure ? (
        <p role="status" className="results-open-folder-failure select-text">
          {p.openFolderFailure}
        </p>
      ) : null}
      <FailureBrowser r={r} />
      {panel}
    </div>
  );
}
