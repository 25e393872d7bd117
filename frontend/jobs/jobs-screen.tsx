// The jobs page: every workflow of the suite on one screen (what runs, what waits, what finished in
// this session), derived again after every change to any flow store, with each row's actions.
import {
  ActivityIcon,
  AlertTriangleIcon,
  ArrowRightIcon,
  CheckCircle2Icon,
  ClockIcon,
  EllipsisIcon,
  FolderIcon,
  FolderOpenIcon,
  Loader2Icon,
  PauseIcon,
  PlayIcon,
  PlusIcon,
  RotateCwIcon,
  ScrollTextIcon,
  SquareIcon,
  Trash2Icon,
  type LucideIcon,
} from "lucide-react";
import { Fragment, useCallback, useContext, useMemo, useState, useSyncExternalStore, type CSSProperties } from "react";
import { Button, Menu, MenuItem, MenuPopup, MenuSeparator, MenuTrigger, Tooltip, TooltipPopup, TooltipTrigger } from "../kit";
import { formatCount, mergeClassNames } from "../kit/utils";
import { isDesktopRuntime } from "../host";
import type { ModuleManifest } from "../modules/registry";
import { openAppDataFolder } from "../services/app-data";
import type { TranslationKey } from "../services/i18n";
import { useI18n, useT } from "../services/i18n-provider";
import { runHistory, type RunRecord, type RunStatus } from "../flows/run-history";
import { endedToday, historyRows, runStatusText, type HistoryRow } from "./history";
import { JobsContext } from "../flows/flow-store";
import type { JobStores } from "../flows/job-kind";
import { FLOW_IDS } from "../modules/flow-table";
import { jobActions, pauseAllRunningJobs, reportJobActionFailure, runJobAction, type JobAction, type JobActionContext, type JobActionId } from "./actions";
import { deriveJobs, type JobEntry, type JobStatus } from "./derive";
import "./jobs.css";

const ACTION_ICONS: Record<JobActionId, LucideIcon> = {
  pause: PauseIcon,
  resume: PlayIcon,
  stop: SquareIcon,
  retry: RotateCwIcon,
  delete: Trash2Icon,
  "open-input": FolderIcon,
  "open-output": FolderOpenIcon,
  "view-logs": ScrollTextIcon,
};

const STATUS_BADGES: Record<JobStatus, { icon: LucideIcon; label: TranslationKey }> = {
  running: { icon: Loader2Icon, label: "jobs.status.running" },
  pending: { icon: ClockIcon, label: "jobs.status.pending" },
  failed: { icon: AlertTriangleIcon, label: "jobs.status.failed" },
  complete: { icon: CheckCircle2Icon, label: "jobs.status.complete" },
};

/** The flow stores of the page's jobs provider. */
export function useJobStores(): JobStores {
  const context = useContext(JobsContext);
  if (!context) throw new Error("JobsScreen requires JobsProvider");
  return useMemo(() => (id: string) => context.getStore(id), [context]);
}

/** A counter that moves on every change of any of the job stores. */
function useStoresVersion(stores: JobStores): number {
  const [counter] = useState(() => {
    let version = 0;
    return {
      subscribe: (listener: () => void) => {
        const stops = FLOW_IDS.map((id) =>
          stores(id).subscribeAny(() => {
            version += 1;
            listener();
          }),
        );
        return () => stops.forEach((stop) => stop());
      },
      read: () => version,
    };
  });
  return useSyncExternalStore(counter.subscribe, counter.read, counter.read);
}

function useActionContext(): JobActionContext {
  const [isDesktop] = useState(isDesktopRuntime);
  const t = useT();
  return useMemo(() => ({ isDesktop, t }), [isDesktop, t]);
}

export function JobRowActions({ job, stores, onNavigate }: { job: JobEntry; stores: JobStores; onNavigate: (routePath: string) => void }) {
  const t = useT();
  const context = useActionContext();
  const [busy, setBusy] = useState(false);
  const actions = jobActions(job, stores, context);
  if (actions.length === 0) return null;
  const hasStop = actions.some((a) => a.id === "stop");
  const inline = actions.filter((a) => a.id === "pause" || a.id === "resume" || a.id === "stop" || a.id === "retry" || (a.id === "delete" && !hasStop));
  const menu = actions.filter((a) => !inline.includes(a));

  const run = async (action: JobAction) => {
    if (busy) return;
    setBusy(true);
    try {
      if (await runJobAction(action.id, job, stores, context)) onNavigate(job.routePath);
    } catch (error) {
      reportJobActionFailure(action.id, error);
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="jobs-row-actions">
      {inline.map((action) => {
        const Icon = ACTION_ICONS[action.id];
        return (
          <Button
            key={action.id}
            size="sm"
            variant="ghost"
            disabled={busy}
            aria-label={`${action.label} ${job.title}`}
            className={mergeClassNames("jobs-row-button", action.destructive ? "jobs-row-button--danger" : undefined)}
            onClick={() => void run(action)}
          >
            <Icon size={12} aria-hidden />
            {action.label}
          </Button>
        );
      })}
      {menu.length > 0 ? (
        <Menu>
          <MenuTrigger
            className="jobs-row-menu-trigger"
            disabled={busy}
            render={<Button size="sm" variant="ghost" className="jobs-row-button jobs-row-button--icon" aria-label={t("jobs.moreActionsFor", { title: job.title })} />}
          >
            <EllipsisIcon size={14} aria-hidden />
          </MenuTrigger>
          <MenuPopup align="end" className="jobs-row-menu">
            {menu.map((action, i) => {
              const Icon = ACTION_ICONS[action.id];
              const separate = action.destructive && i > 0 && !menu[i - 1].destructive;
              return (
                <Fragment key={action.id}>
                  {separate ? <MenuSeparator /> : null}
                  <MenuItem disabled={busy} className={action.destructive ? "jobs-row-menu-item--danger" : undefined} onClick={() => void run(action)}>
                    <Icon size={14} aria-hidden />
                    {action.label}
                  </MenuItem>
                </Fragment>
              );
            })}
          </MenuPopup>
        </Menu>
      ) : null}
    </div>
  );
}

function ModulePill({ job }: { job: JobEntry }) {
  const Icon = job.moduleIcon;
  return (
    <span className="jobs-app-pill">
      <Icon className="size-[11px]" aria-hidden />
      {job.moduleName}
    </span>
  );
}

function OpenButton({ job, onNavigate }: { job: JobEntry; onNavigate: (routePath: string) => void }) {
  const t = useT();
  return (
    <Button size="sm" variant="ghost" className="jobs-row-button" aria-label={t("jobs.openJob", { title: job.title })} onClick={() => onNavigate(job.routePath)}>
      {t("common.open")}
      <ArrowRightIcon size={12} aria-hidden />
    </Button>
  );
}

function StatusBadge({ status }: { status: JobStatus }) {
  const t = useT();
  const { icon: Icon, label } = STATUS_BADGES[status];
  return (
    <span className={`jobs-status jobs-status--${status}`}>
      <Icon size={10} aria-hidden />
      {t(label)}
    </span>
  );
}

const rowStyle = (job: JobEntry, extra?: Record<string, string>) => ({ "--module-accent": job.accentColor, ...extra }) as CSSProperties;
const rowClass = (kind: string, last: boolean) => mergeClassNames("jobs-row", `jobs-row--${kind}`, last ? "jobs-row--last" : undefined);

interface RowProps {
  job: JobEntry;
  last: boolean;
  index: number;
  stores: JobStores;
  onNavigate: (routePath: string) => void;
}

function RunningRow({ job, last, stores, onNavigate }: RowProps) {
  const t = useT();
  const percent = job.progress === undefined ? null : Math.round(job.progress * 100);
  return (
    <li className={rowClass("running", last)} style={rowStyle(job, { "--jobs-progress": `${percent ?? 0}%` })}>
      <ModulePill job={job} />
      <div className="jobs-row-main">
        <div className="jobs-running-title">
          <strong>{job.title}</strong>
          <span>
            {percent === null ? t("jobs.status.running") : `${percent}%`}
            {job.metric ? ` · ${job.metric}` : ""}
          </span>
        </div>
        <div className="jobs-row-detail ph-no-capture">{job.detail}</div>
        <div className="jobs-progress" role="progressbar" aria-label={t("jobs.progressOf", { title: job.title })} aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent ?? 0}>
          <span />
        </div>
      </div>
      <div className="jobs-row-end">
        <OpenButton job={job} onNavigate={onNavigate} />
        <JobRowActions job={job} stores={stores} onNavigate={onNavigate} />
      </div>
    </li>
  );
}

function QueuedRow({ job, last, index, stores, onNavigate }: RowProps) {
  const t = useT();
  return (
    <li className={rowClass("queued", last)} style={rowStyle(job)}>
      <span className="jobs-row-index">{String(index + 1).padStart(2, "0")}</span>
      <ModulePill job={job} />
      <div className="jobs-row-main">
        <strong>{job.title}</strong>
        <div className="jobs-row-detail ph-no-capture">{job.detail}</div>
      </div>
      <span className="jobs-row-metric">{job.metric ?? t("jobs.next")}</span>
      <div className="jobs-row-end">
        <OpenButton job={job} onNavigate={onNavigate} />
        <JobRowActions job={job} stores={stores} onNavigate={onNavigate} />
      </div>
    </li>
  );
}

function RunStatusBadge({ status }: { status: RunStatus }) {
  const t = useT();
  const Icon = status === "complete" ? CheckCircle2Icon : status === "cancelled" ? SquareIcon : AlertTriangleIcon;
  const look = status === "complete" ? "complete" : status === "cancelled" ? "pending" : "failed";
  return (
    <span className={`jobs-status jobs-status--${look}`} data-run-status={status}>
      <Icon size={10} aria-hidden />
      {runStatusText(status, t)}
    </span>
  );
}

function PastRow({ row, last, stores, onNavigate }: { row: HistoryRow; last: boolean; stores: JobStores; onNavigate: (routePath: string) => void }) {
  const { job } = row;
  const t = useT();
  const failed = job.status === "failed";
  return (
    <li className={rowClass("past", last)} style={rowStyle(job)} onDoubleClick={() => onNavigate(job.routePath)}>
      <span className={`jobs-history-dot jobs-history-dot--${job.status}`} aria-hidden />
      <div className="jobs-history-job jobs-row-main">
        <div className="jobs-running-title">
          <ModulePill job={job} />
          <strong>{job.title}</strong>
        </div>
        <div className={mergeClassNames("jobs-row-detail ph-no-capture", failed ? "jobs-row-detail--error" : undefined)}>{job.detail}</div>
      </div>
      <span className="jobs-history-output">{job.metric ?? t("jobs.session")}</span>
      <span className="jobs-row-when">{row.when ?? t("jobList.thisSession")}</span>
      {row.runStatus ? <RunStatusBadge status={row.runStatus} /> : <StatusBadge status={job.status} />}
      <div className="jobs-row-end">
        <OpenButton job={job} onNavigate={onNavigate} />
        {row.actionsOf || !row.runStatus ? <JobRowActions job={row.actionsOf ?? job} stores={stores} onNavigate={onNavigate} /> : null}
      </div>
    </li>
  );
}

function Section({ kind, title, empty, children }: { kind: "running" | "queued" | "past"; title: string; empty: string; children: React.ReactNode[] }) {
  const t = useT();
  const headingId = `jobs-${kind}`;
  return (
    <section className="jobs-section" aria-labelledby={headingId}>
      <h2 className="jobs-section-header" id={headingId}>
        {title}
      </h2>
      <div className="jobs-panel">
        {children.length === 0 ? (
          <p className="jobs-empty">{empty}</p>
        ) : (
          <>
            {kind === "past" ? (
              <div className="jobs-history-header" aria-hidden>
                <span />
                <span>{t("jobs.column.job")}</span>
                <span>{t("jobs.column.output")}</span>
                <span>{t("jobs.column.when")}</span>
                <span>{t("jobs.column.status")}</span>
                <span />
              </div>
            ) : null}
            <ul className="jobs-list">{children}</ul>
          </>
        )}
      </div>
    </section>
  );
}

/** The recorded runs, re-read whenever one starts or ends. */
function useRunRecords(): readonly RunRecord[] {
  return useSyncExternalStore(
    useCallback((listener: () => void) => runHistory.subscribe(listener), []),
    () => runHistory.list(),
    () => runHistory.list(),
  );
}

export function JobsScreen({ modules, onNavigate }: { modules: readonly ModuleManifest[]; onNavigate: (routePath: string) => void }) {
  const t = useT();
  const stores = useJobStores();
  const version = useStoresVersion(stores);
  const context = useActionContext();
  // eslint-disable-next-line react-hooks/exhaustive-deps -- the version stands for every store change
  const buckets = useMemo(() => deriveJobs(stores, modules, t), [stores, modules, version, t]);
  const [openingLogs, setOpeningLogs] = useState(false);
  const [pausingAll, setPausingAll] = useState(false);

  const openLogs = useCallback(async () => {
    setOpeningLogs(true);
    try {
      await openAppDataFolder();
    } catch (error) {
      reportJobActionFailure("logs", error);
    } finally {
      setOpeningLogs(false);
    }
  }, []);

  const pauseAll = useCallback(async () => {
    setPausingAll(true);
    try {
      await pauseAllRunningJobs(buckets.current, stores, context);
    } catch (error) {
      reportJobActionFailure("pause-all", error);
    } finally {
      setPausingAll(false);
    }
  }, [buckets, stores, context]);

  const records = useRunRecords();
  const { locale } = useI18n();
  // The time the rows are written against: a new one with every change of the list.
  const now = useMemo(() => Date.now(), [records, buckets]);
  const history = useMemo(() => historyRows(records, buckets.past, modules, t, locale, now), [records, buckets, modules, t, locale, now]);
  const failed = history.filter((row) => row.job.status === "failed").length;
  const pauseAllIds = useMemo(() => new Set(modules.flatMap((m) => m.pauseAllEntries ?? [])), [modules]);
  const canPauseAll = !pausingAll && buckets.current.some((job) => pauseAllIds.has(job.id));
  const tiles: [string, number, string][] = [
    [t("jobs.running"), buckets.current.length, "running"],
    [t("jobs.queued"), buckets.pending.length, "pending"],
    [t("jobs.doneToday"), endedToday(records, history, now), "complete"],
    [t("jobs.errors"), failed, "failed"],
  ];

  return (
    <div className="jobs-screen">
      <header className="jobs-header">
        <div className="jobs-header-wash" aria-hidden />
        <div className="jobs-header-row">
          <div>
            <div className="jobs-title-row">
              <ActivityIcon className="jobs-title-icon" aria-hidden />
              <h1>{t("jobs.title")}</h1>
            </div>
            <p className="jobs-subtitle">{t("jobs.subtitle")}</p>
          </div>
          <div className="jobs-header-actions">
            <Tooltip>
              <TooltipTrigger
                render={<Button variant="ghost" className="jobs-header-button" disabled={!context.isDesktop || openingLogs} onClick={() => void openLogs()} />}
              >
                <ScrollTextIcon aria-hidden />
                {t("jobs.logs")}
              </TooltipTrigger>
              <TooltipPopup>{context.isDesktop ? t("jobs.openLogs") : t("jobs.logsDesktopOnly")}</TooltipPopup>
            </Tooltip>
            <Button variant="ghost" className="jobs-header-button" disabled={!canPauseAll} onClick={() => void pauseAll()}>
              <PauseIcon aria-hidden />
              {t("jobs.pauseAll")}
            </Button>
            <Button variant="proceed" className="jobs-header-button jobs-header-button--primary" onClick={() => onNavigate("/")}>
              <PlusIcon aria-hidden />
              {t("jobs.newJob")}
            </Button>
          </div>
        </div>
        <div className="jobs-stats" role="group" aria-label={t("jobs.totals")}>
          {tiles.map(([label, count, kind]) => (
            <div key={kind} className={`jobs-stat jobs-stat--${kind}`}>
              <span className="jobs-stat-value">{formatCount(count)}</span>
              <span className="jobs-stat-label">{label}</span>
            </div>
          ))}
        </div>
      </header>
      <div className="jobs-content">
        <Section kind="running" title={t("jobs.running")} empty={t("jobs.nothingRunning")}>
          {buckets.current.map((job, index) => (
            <RunningRow key={job.id} job={job} index={index} last={index === buckets.current.length - 1} stores={stores} onNavigate={onNavigate} />
          ))}
        </Section>
        <Section kind="queued" title={t("jobs.upNext")} empty={t("jobs.noQueued")}>
          {buckets.pending.map((job, index) => (
            <QueuedRow key={job.id} job={job} index={index} last={index === buckets.pending.length - 1} stores={stores} onNavigate={onNavigate} />
          ))}
        </Section>
        <Section kind="past" title={t("jobs.history")} empty={t("jobs.noHistory")}>
          {history.map((row, index) => (
            <PastRow key={row.job.id} row={row} last={index === history.length - 1} stores={stores} onNavigate={onNavigate} />
          ))}
        </Section>
      </div>
    </div>
  );
}
