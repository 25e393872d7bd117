// The Watchdog's run bookkeeping: what the engine's parts share (its options, clock, flow store and
// listeners), each run's record in the watch's history and its row in the Jobs page's run history,
// the summary of the last run, the report of a failed one, and the run's progress as the page sees it.
import { captureAnalyticsEvent, readAnalyticsSettings } from "../analytics/analytics";
import { errorClassOf } from "../analytics/analytics-scrub";
import type { WatchdogStoreState } from "../flows/app-flows";
import type { FlowStore } from "../flows/flow-store";
import { runHistory, type RunHistory } from "../flows/run-history";
import type { EngineLock } from "../sidecar/engine-lock";
import type { WatchEngine } from "../modules/registry";
import type { ProgressPayload, WatchdogSourceActions } from "./conversions";
import { newUuid, type Watch, type WatchModule, type WatchRun, type WatchTrigger } from "./model";
import type { WatchdogPersistence } from "./persistence";
import type { WatchCandidate } from "./scan";

export const PROGRESS_FLUSH_MS = 250;

export interface WatchdogEngineOptions {
  persistence: WatchdogPersistence;
  scanner: { listCandidates(watch: Watch): Promise<WatchCandidate[]> };
  /** Each module's engine as its watch runs drive it (the provider takes them from the manifests); null when it is not there. */
  watchEngine?: (module: WatchModule) => WatchEngine | null | undefined;
  gate?: EngineLock;
  store?: FlowStore;
  sourceActions?: WatchdogSourceActions;
  now?: () => Date;
  /** The modification time of an output file in ms, null when it does not exist (default: the host's file status). */
  statOutput?: (path: string) => Promise<number | null>;
  /** Reports a failed run (default: the analytics event, only while analytics is active). */
  reportRunFailed?: (properties: Record<string, unknown>) => void;
  /** Where each run that takes files is kept for the Jobs page (default: the page's run history). */
  runHistory?: RunHistory;
}

/** What the engine's parts share: its options and clock, its watches, its flow store and its listeners. */
export interface WatchdogContext {
  readonly options: WatchdogEngineOptions;
  now(): Date;
  iso(): string;
  /** Whether the watch is deleted or being deleted: nothing more is saved for it. */
  isDeleted(id: string): boolean;
  watch(id: string): Watch | undefined;
  flow(record: Partial<WatchdogStoreState>): void;
  tell(): void;
}

export interface WatchdogRunSummary {
  watchId: string;
  watchName: string | null;
  status: WatchRun["status"];
  fileCount: number;
  successCount: number;
  failCount: number;
  finishedAt: string | undefined;
  errorSummary: string | null;
}

/** A run that ended before its files were recorded, carried out of the conversion as its record. */
export class FinishedRun extends Error {
  constructor(readonly run: WatchRun) {
    super(run.errorSummary ?? run.status);
  }
}

export class RunRecords {
  /** Each taking run's row in the run history, by the run's id. */
  readonly #historyIds = new Map<string, string>();
  #pendingProgress: { completed: number; total: number } | null = null;
  #progressTimer: ReturnType<typeof setInterval> | null = null;

  constructor(private readonly context: WatchdogContext) {}

  /** The record of a run that did not start because its watch was deleted. */
  cancelled(id: string, trigger: WatchTrigger): WatchRun {
    const time = this.context.iso();
    return { id: newUuid(), watchId: id, trigger, startedAt: time, finishedAt: time, status: "cancelled", fileCount: 0, successCount: 0, failCount: 0, errorSummary: "Watch was deleted." };
  }

  async record(watch: Watch, trigger: WatchTrigger, fields: Partial<WatchRun>): Promise<WatchRun> {
    const { context } = this;
    const { persistence } = context.options;
    const run: WatchRun = { id: newUuid(), watchId: watch.id, trigger, startedAt: context.iso(), status: "queued", fileCount: 0, successCount: 0, failCount: 0, ...fields };
    if (!context.isDeleted(watch.id)) {
      // An idle folder watch finds nothing every few seconds: one "nothing to do" record stands for a
      // whole stretch of them, so that they do not push the real runs out of the history.
      if (run.status === "skipped-empty") {
        const [newest] = await persistence.loadRuns(watch.id);
        if (newest?.status === "skipped-empty" && newest.trigger === trigger) run.id = newest.id;
      }
      await persistence.appendRun(run);
      if (run.status === "queued") this.#historyIds.set(run.id, this.#history().start({ moduleId: watch.module, route: "/watchdog", output: watch.output.folder }));
      context.tell();
    }
    return run;
  }

  async finish(queued: WatchRun, fields: Partial<WatchRun>): Promise<WatchRun> {
    const { context } = this;
    const run: WatchRun = { ...queued, ...fields, finishedAt: context.iso() };
    if (run.errorSummary === undefined) delete run.errorSummary;
    this.#closeHistory(run);
    if (!context.isDeleted(run.watchId)) {
      const watch = context.watch(run.watchId);
      if (run.status === "failed") this.#reportFailed(run, watch);
      await context.options.persistence.appendRun(run);
      const summary: WatchdogRunSummary = {
        watchId: run.watchId,
        watchName: watch?.name ?? null,
        status: run.status,
        fileCount: run.fileCount,
        successCount: run.successCount,
        failCount: run.failCount,
        finishedAt: run.finishedAt,
        errorSummary: run.errorSummary ?? null,
      };
      context.flow({ lastRunSummary: summary });
      context.tell();
    }
    return run;
  }

  /** Finishes the run and throws its record, for a run that ends inside the conversion. */
  async end(queued: WatchRun, fields: Partial<WatchRun>): Promise<never> {
    throw new FinishedRun(await this.finish(queued, fields));
  }

  #history(): RunHistory {
    return this.context.options.runHistory ?? runHistory;
  }

  /** Closes the run's row in the run history (runs that took no files have none). */
  #closeHistory(run: WatchRun): void {
    const id = this.#historyIds.get(run.id);
    if (id === undefined) return;
    this.#historyIds.delete(run.id);
    const done = Math.max(0, run.successCount);
    const failed = Math.max(0, run.failCount);
    const cancelled = run.status === "cancelled";
    this.#history().end(id, {
      counts: { done, failed, skipped: Math.max(0, run.fileCount - done - failed) },
      cancelled,
      error: run.status === "failed" ? (run.errorSummary ?? null) : null,
    });
  }

  #reportFailed(run: WatchRun, watch: Watch | undefined): void {
    const properties = { error_class: errorClassOf(run.errorSummary), module_id: watch?.module ?? "unknown", file_count: run.fileCount, fail_count: run.failCount };
    try {
      const { options } = this.context;
      if (options.reportRunFailed) options.reportRunFailed(properties);
      else captureAnalyticsEvent("watchdog.run_failed", properties, readAnalyticsSettings());
    } catch {
      // reporting never fails a run
    }
  }

  // The engine's progress events come fast: the newest is kept and written to the flow store at most
  // every PROGRESS_FLUSH_MS while a run holds its engine.

  noteProgress(payload: ProgressPayload): void {
    const completed = Number(payload.completed);
    const total = Number(payload.total);
    if (Number.isFinite(completed) && Number.isFinite(total)) this.#pendingProgress = { completed, total };
  }

  startProgressFlush(): void {
    this.stopProgressFlush();
    this.#progressTimer = setInterval(() => this.#flushProgress(), PROGRESS_FLUSH_MS);
  }

  stopProgressFlush(): void {
    if (this.#progressTimer !== null) clearInterval(this.#progressTimer);
    this.#progressTimer = null;
    this.#flushProgress();
  }

  #flushProgress(): void {
    if (!this.#pendingProgress) return;
    this.context.flow({ progressSnapshot: this.#pendingProgress });
    this.#pendingProgress = null;
  }
}
