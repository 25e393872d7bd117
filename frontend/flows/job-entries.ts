// The job list's vocabulary: the entry a job kind adds to the list, the reading conventions every kind
// uses over its flow store, and the entries of the convert and compress flows that several modules share.
// Nothing here writes: the list is derived again after every store change.
import type { ComponentType } from "react";
import { formatCount } from "../services/format";
import { translateEn, type TranslationKey, type Translator } from "../services/i18n";
import { compressState, convertState, runControlState } from "./convert-state";
import type { FlowStore } from "./flow-store";
import { isFileListLoading, isRunBusy, isRunCancelled } from "./run-state";

/** A module icon: a lucide icon or any component taking a class name. */
export type ModuleIcon = ComponentType<{ className?: string; "aria-hidden"?: boolean }>;

/** What an entry shows of its module. */
export interface JobModule {
  id: string;
  shortName: string;
  /** The short name's key, when the module's name is said in the user's language. */
  nameKey?: TranslationKey;
  displayName: string;
  icon: ModuleIcon;
  accentColor: string;
}


export type JobBucket = "current" | "pending" | "past";
export type JobStatus = "running" | "pending" | "complete" | "failed";

export interface JobEntry {
  id: string;
  bucket: JobBucket;
  status: JobStatus;
  moduleId: string;
  moduleName: string;
  moduleIcon: ModuleIcon;
  accentColor: string;
  title: string;
  detail: string;
  metric?: string;
  progress?: number;
  runKey?: unknown;
  routePath: string;
  queuedForExecution?: true;
}

export interface JobBuckets {
  current: JobEntry[];
  pending: JobEntry[];
  past: JobEntry[];
  /** Work removed from the list that still runs in a sidecar: not shown, but counted when closing. */
  detached: JobEntry[];
}

// --- reading conventions ------------------------------------------------------------------------------

export type Rec = Record<string, unknown>;
export const rec = (v: unknown): Rec | null => (typeof v === "object" && v !== null ? (v as Rec) : null);
export const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);
export const text = (v: unknown): string | null => (typeof v === "string" && v.trim() !== "" ? v : null);
export const num = (v: unknown, fallback = 0): number => (typeof v === "number" && Number.isFinite(v) ? v : fallback);
export const clamp01 = (v: number) => Math.min(1, Math.max(0, v));
export const n = (v: number) => formatCount(v);
export const plural = (count: number, word: string) => (count === 1 ? word : `${word}s`);
export const baseName = (path: string) => {
  const last = path.split(/[/\\]/).pop() ?? "";
  return last === "" ? path : last;
};
export const capitalised = (s: string) => (s === "" ? s : s[0].toUpperCase() + s.slice(1));

/** "2 failed · 5 done", "5 done · 1 skipped" or "5 done", each count with the word its number takes. */
export function countsText(done: number, failed: number, skipped: number, t: Translator = translateEn): string {
  const part = (key: "jobList.count.done" | "jobList.count.failed" | "jobList.count.skipped", count: number) => t(key, { count, n: n(count) });
  if (failed > 0) return `${part("jobList.count.failed", failed)} · ${part("jobList.count.done", done)}`;
  if (skipped > 0) return `${part("jobList.count.done", done)} · ${part("jobList.count.skipped", skipped)}`;
  return part("jobList.count.done", done);
}

export function rowCounts(rows: unknown[], t: Translator = translateEn): { text: string; failed: number } {
  let failed = 0;
  let skipped = 0;
  for (const row of rows) {
    const status = rec(row)?.status;
    if (status === "failed") failed += 1;
    else if (status === "skipped") skipped += 1;
  }
  return { text: countsText(rows.length - failed - skipped, failed, skipped, t), failed };
}

export function summaryCounts(summary: Rec | null, t: Translator = translateEn): string | undefined {
  if (!summary) return undefined;
  const total = num(summary.totalCount);
  const done = num(summary.completedCount);
  const failed = num(summary.failedCount);
  const skipped = num(summary.skippedCount);
  if (total <= 0 && done + failed + skipped <= 0) return undefined;
  return countsText(done, failed, skipped, t);
}

export function plainCounts(result: Rec, t: Translator = translateEn): string | undefined {
  const done = num(result.completed);
  const failed = num(result.failed);
  const skipped = num(result.skipped);
  if (done + failed + skipped <= 0) return undefined;
  return countsText(done, failed, skipped, t);
}

/** "done/total" and the completed share, when the total is known. */
export function fraction(done: number, total: number): { metric?: string; progress?: number } {
  return total > 0 ? { metric: `${n(done)}/${n(total)}`, progress: clamp01(done / total) } : {};
}

/** Preparing, starting or cancelling a run: a convert or compress flow's, or the Watchdog's. */
export const busyFlags = isRunBusy;

export type BusyState = "cancelling" | "preparing" | "starting" | "paused" | "running";

export function busyState(store: FlowStore, allowPaused: boolean): BusyState {
  const state = runControlState(store);
  if (state.flag("isCancellingConversion")) return "cancelling";
  if (state.flag("isPreparingBatch")) return "preparing";
  if (state.flag("isStartingRun")) return "starting";
  if (allowPaused && state.flag("isProgressPaused")) return "paused";
  return "running";
}

export function busyWord(store: FlowStore, allowPaused: boolean, t: Translator = translateEn): string {
  return t(`jobList.busy.${busyState(store, allowPaused)}`);
}

// --- entry builder -----------------------------------------------------------------------------------

export type EntryFields = Omit<JobEntry, "moduleId" | "moduleName" | "moduleIcon" | "accentColor">;

export class Emitter {
  readonly buckets: JobBuckets = { current: [], pending: [], past: [], detached: [] };
  /** `t` writes the entries' texts in the user's language. */
  constructor(
    readonly modules: readonly JobModule[],
    readonly t: Translator = translateEn,
  ) {}

  module(id: string): JobModule | undefined {
    return this.modules.find((m) => m.id === id);
  }

  push(module: JobModule, fields: EntryFields, name = module.nameKey ? this.t(module.nameKey) : module.shortName): void {
    const entry: JobEntry = { ...fields, moduleId: module.id, moduleName: name, moduleIcon: module.icon, accentColor: module.accentColor };
    for (const key of ["metric", "progress", "runKey", "queuedForExecution"] as const) if (entry[key] === undefined) delete entry[key];
    this.buckets[entry.bucket].push(entry);
  }
}

// --- convert flows ------------------------------------------------------------------------------------

export interface ConvertIdentity {
  convertId: string;
  /** The convert entry's title. */
  title: TranslationKey;
  route: string;
  compressId: string;
  compressRoute: string;
  /** The id and route its entries take while the flow optimizes for the web, when it can. */
  optimizeWeb?: { id: string; route: string };
}

export const files = (count: number, t: Translator = translateEn) => t("jobList.files", { count, n: n(count) });

export function convertEntry(out: Emitter, module: JobModule, store: FlowStore, identity: ConvertIdentity): void {
  const { t } = out;
  const flow = convertState(store);
  const mode = flow.get("runOperation");
  const snapshot = rec(flow.get("progressSnapshot"));
  const reviewRows = list(flow.get("reviewRows"));
  const plannedRows = list(flow.get("plannedRows"));
  const sources = list(flow.get("sourceEntries"));
  const activeRows = reviewRows.filter((row) => rec(row)?.decision !== "skip");
  const runTotal = num(flow.get("runTotalCount"));
  const snapTotal = num(snapshot?.total);
  const total = snapTotal !== 0 ? snapTotal : plannedRows.length || activeRows.length || (runTotal > 0 ? runTotal : 0);
  const completed = snapshot ? num(snapshot.completed) : num(flow.get("progressIndex"));

  const runResult = rec(flow.get("runResult"));
  const resultItems = list(flow.get("resultItems"));
  const resultRows = resultItems.length > 0 ? resultItems : runResult ? list(runResult.rows !== undefined ? runResult.rows : runResult.results) : null;

  const shown = total > 0 ? total : sources.length;
  let id = identity.convertId;
  let route = identity.route;
  let title = t(identity.title);
  if (mode === "compress") {
    id = identity.compressId;
    route = identity.compressRoute;
    title = t("jobList.compress", { files: files(shown, t) });
  } else if (mode === "optimize-web" && identity.optimizeWeb) {
    id = identity.optimizeWeb.id;
    route = identity.optimizeWeb.route;
    title = t("jobList.optimizeWeb", { files: files(shown, t) });
  }
  const base = { id, title, routePath: route };
  const step = flow.get("step");
  const cancelled = isRunCancelled(store);

  if (busyFlags(store) || step === "progress") {
    const state = busyState(store, true);
    const word = t(`jobList.busy.${state}`);
    const input = text(snapshot?.currentInput);
    out.push(module, {
      ...base,
      bucket: "current",
      status: "running",
      detail: input && state !== "paused" ? `${word} · ${baseName(input)}` : word,
      runKey: flow.get("runStartedAt"),
      ...fraction(completed, total),
    });
    return;
  }
  const runtimeError = text(flow.get("runtimeError"));
  if (runtimeError) {
    out.push(module, { ...base, bucket: "past", status: "failed", detail: runtimeError, metric: resultRows && resultRows.length > 0 ? rowCounts(resultRows, t).text : undefined });
    return;
  }
  if (resultRows && resultRows.length > 0) {
    const counts = rowCounts(resultRows, t);
    out.push(module, { ...base, bucket: "past", status: counts.failed > 0 ? "failed" : "complete", detail: t(cancelled ? "jobList.cancelled" : "jobList.finished"), metric: counts.text });
    return;
  }
  if (runResult) {
    out.push(module, { ...base, ...pastRunEntry(runResult, cancelled, t) });
    return;
  }
  if (isFileListLoading(store)) {
    out.push(module, { ...base, bucket: "current", status: "running", detail: t("jobList.loadingFiles") });
    return;
  }
  const planned = plannedRows.length || activeRows.length || (runTotal > 0 ? runTotal : 0);
  if ((step === "review" || step === "confirm") && planned > 0) {
    out.push(module, { ...base, bucket: "pending", status: "pending", detail: t(step === "confirm" ? "jobList.readyToStart" : "jobList.needsReview"), metric: files(planned, t) });
    return;
  }
  if (sources.length > 0 && (step === "setup-source" || step === "setup-output")) {
    out.push(module, {
      ...base,
      bucket: "pending",
      status: "pending",
      detail: t(step === "setup-output" ? "jobList.chooseOutput" : "jobList.chooseSources"),
      metric: t("jobList.sources", { count: sources.length, n: n(sources.length) }),
    });
    return;
  }
  const last = rec(flow.get("lastRunSummary"));
  if (last) {
    const wasCancelled = last.cancelled === true || last.interruptedReason === "cancel";
    out.push(module, { ...base, ...pastRunEntry(last, wasCancelled, t) });
  }
}

/** The past entry of a finished run's record: failed when any file failed, with its counts. */
function pastRunEntry(run: Rec, cancelled: boolean, t: Translator) {
  const summary = rec(run.summary);
  const failed = summary ? num(summary.failedCount) : num(run.failed);
  return {
    bucket: "past" as const,
    status: failed > 0 ? ("failed" as const) : ("complete" as const),
    detail: t(cancelled ? "jobList.cancelled" : "jobList.finished"),
    metric: summary ? summaryCounts(summary, t) : plainCounts(run, t),
  };
}

// --- compress flows and the Watchdog share their shape ----------------------------------------------

export function summaryFailed(last: Rec): boolean {
  return last.status === "failed" || num(last.failCount) > 0;
}

export function successMetric(last: Rec): string | undefined {
  const fileCount = num(last.fileCount);
  return fileCount > 0 ? `${n(num(last.successCount))}/${n(fileCount)}` : undefined;
}

export function compressEntry(out: Emitter, module: JobModule, store: FlowStore, flowId: string, route: string): void {
  const { t } = out;
  const state = compressState(store);
  const snapshot = rec(state.get("progressSnapshot"));
  const last = rec(state.get("lastRunSummary"));
  const snapTotal = num(snapshot?.total);
  const count = snapTotal !== 0 ? snapTotal : num(last?.fileCount) || list(state.get("sourceEntries")).length;
  const completed = num(snapshot?.completed);
  const base = { id: flowId, title: t("jobList.compress", { files: files(count, t) }), routePath: route };
  const step = state.get("step");
  if (busyFlags(store) || step === "progress") {
    out.push(module, {
      ...base,
      bucket: "current",
      status: "running",
      detail: busyWord(store, false, t),
      ...fraction(completed, count),
    });
  } else if (step === "queued") {
    out.push(module, { ...base, bucket: "pending", status: "pending", detail: text(state.get("queuedLabel")) ?? t("jobList.waitingForConvert"), queuedForExecution: true });
  } else if (last) {
    const failed = summaryFailed(last);
    out.push(module, {
      ...base,
      id: `${flowId}.past`,
      bucket: "past",
      status: failed ? "failed" : "complete",
      detail: last.status === "cancelled" ? t("jobList.cancelled") : failed ? (text(last.errorSummary) ?? t("jobList.failed")) : t("jobList.finished"),
      metric: successMetric(last),
    });
  }
}
