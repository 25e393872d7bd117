// The Jobs page's history: one row per recorded run, newest first, in the user's language. A past entry
// of the job list that describes the newest run of the same tool lends that row its actions (open the
// output, retry failed files, remove); past entries of work that is not recorded as runs stay rows of
// their own.
import type { ModuleManifest } from "../modules/registry";
import { countsText, type JobEntry } from "../flows/job-entries";
import type { RunRecord, RunStatus } from "../flows/run-history";
import type { Locale, Translator } from "../services/i18n";

export interface HistoryRow {
  /** The row as the page shows it. */
  job: JobEntry;
  /** The status of a recorded run; absent on a row of the job list's own. */
  runStatus?: RunStatus;
  /** When it ended ("Today 14:02", or the date); absent on a row of the job list's own. */
  when?: string;
  /** The job list's past entry whose actions the row offers. */
  actionsOf?: JobEntry;
}

const RUN_STATUS_KEYS = {
  complete: "jobList.status.complete",
  "complete-with-failures": "jobList.status.partial",
  cancelled: "jobList.status.cancelled",
  interrupted: "jobList.status.interrupted",
  failed: "jobList.status.failed",
} as const satisfies Record<RunStatus, string>;

export const runStatusText = (status: RunStatus, t: Translator) => t(RUN_STATUS_KEYS[status]);

const sameDay = (a: Date, b: Date) => a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();

/** "Today 14:02" for a time of today, else the date and time, in the locale's own style. */
export function whenText(at: number, now: number, locale: Locale, t: Translator): string {
  const when = new Date(at);
  if (sameDay(when, new Date(now))) return t("jobList.today", { time: new Intl.DateTimeFormat(locale, { hour: "2-digit", minute: "2-digit" }).format(when) });
  return new Intl.DateTimeFormat(locale, { year: "numeric", month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" }).format(when);
}

/** The tool's name as the sidebar writes it (the module's pill stands beside it). */
function titleOf(record: RunRecord, module: ModuleManifest, t: Translator): string {
  if (record.route === "/watchdog") return t("nav.watchdog");
  const route = module.routes.find((r) => r.path === record.route);
  return route ? (route.labelKey ? t(route.labelKey) : route.label) : module.shortName;
}

/** The history rows: the recorded runs of the listed modules, then the job list's past entries that no run stands for. */
export function historyRows(records: readonly RunRecord[], past: readonly JobEntry[], modules: readonly ModuleManifest[], t: Translator, locale: Locale, now: number): HistoryRow[] {
  const rows: HistoryRow[] = [];
  const lent = new Set<JobEntry>();
  for (const record of records) {
    if (record.status === undefined) continue; // still running: the running section shows it
    const module = modules.find((m) => m.id === record.moduleId);
    if (!module) continue;
    const counts = record.counts;
    const failed = record.status === "failed" || record.status === "complete-with-failures" || record.status === "interrupted";
    const metric = counts && counts.done + counts.failed + counts.skipped > 0 ? countsText(counts.done, counts.failed, counts.skipped, t) : undefined;
    const job: JobEntry = {
      id: `run:${record.id}`,
      bucket: "past",
      status: failed ? "failed" : "complete",
      moduleId: module.id,
      moduleName: module.shortName,
      moduleIcon: module.icon,
      accentColor: module.accentColor,
      title: titleOf(record, module, t),
      detail: record.error ?? record.output ?? runStatusText(record.status, t),
      ...(metric ? { metric } : {}),
      routePath: record.route,
    };
    // The newest run of a tool is the one its flow still describes.
    const entry = past.find((e) => e.routePath === record.route && !lent.has(e) && !rows.some((r) => r.job.routePath === record.route));
    if (entry) lent.add(entry);
    rows.push({ job, runStatus: record.status, when: whenText(record.endedAt ?? record.startedAt, now, locale, t), ...(entry ? { actionsOf: entry } : {}) });
  }
  const recordedRoutes = new Set(rows.map((r) => r.job.routePath));
  for (const entry of past) if (!lent.has(entry) && !recordedRoutes.has(entry.routePath)) rows.push({ job: entry });
  return rows;
}

/** Rows that ended today (job list rows count: they are this session's). */
export function endedToday(records: readonly RunRecord[], rows: readonly HistoryRow[], now: number): number {
  const today = new Date(now);
  const byId = new Map(records.map((r) => [`run:${r.id}`, r]));
  return rows.filter((row) => {
    const record = byId.get(row.job.id);
    return !record || sameDay(new Date(record.endedAt ?? record.startedAt), today);
  }).length;
}
