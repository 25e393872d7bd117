// The Watchdog engine: owns the watches while the application runs, saves and deletes them, enables
// and pauses them, and runs them one at a time for the whole application, each under its module's
// engine lock, keeping every watch's ledger and run history and reporting progress to the Jobs page.
import { captureAnalyticsEvent, readAnalyticsSettings } from "../analytics/analytics";
import { errorClassOf } from "../analytics/analytics-scrub";
import { watchdogState, type WatchdogStoreState } from "../flows/app-flows";
import type { FlowStore } from "../flows/flow-store";
import { isDesktopRuntime, stat } from "../host";
import { engineLock as defaultEngineLock, watchdogLockLabel, type EngineLock, type ReleaseEngine } from "../sidecar/engine-lock";
import { normalizePathKey } from "../services/paths";
import type { WatchBatchPlan, WatchEngine, WatchPlanRow } from "../modules/registry";
import { afterSuccess, engineUnavailableMessage, summarizeResultRows, type ProgressPayload, type SourceStatus, type WatchdogSourceActions, watchRequests } from "./conversions";
import {
  newUuid,
  nowIso,
  validateWatchForEnable,
  validateWatchForRun,
  type Watch,
  type WatchLedger,
  type WatchModule,
  type WatchRun,
  type WatchTrigger,
} from "./model";
import { keyedQueue, type WatchdogPersistence } from "./persistence";
import { isFileSettled, type WatchCandidate } from "./scan";
import { runHistory, type RunHistory } from "../flows/run-history";

export const INTERRUPTED_MESSAGE = "Run interrupted when the app closed.";
export const PROGRESS_FLUSH_MS = 250;

/**
 * The names an output of this plan row may have been written under: its own, and for a row renamed
 * beside an existing file ("name-copy(n).ext"), the name it renames away from and the earlier copies.
 */
export function plannedOutputNames(row: Pick<WatchPlanRow, "output" | "decision">): string[] {
  const output = row.output;
  if (!output) return [];
  const copy = row.decision === "rename" ? /^(.*)-copy\((\d+)\)(\.[^./\\]*)?$/.exec(output) : null;
  if (!copy) return [output];
  const [, stem, n, extension = ""] = copy;
  return [`${stem}${extension}`, ...Array.from({ length: Number(n) - 1 }, (_, i) => `${stem}-copy(${i + 1})${extension}`), output];
}

async function hostOutputTime(path: string): Promise<number | null> {
  if (!isDesktopRuntime()) return null;
  const info = await stat(path);
  return info.isFile && typeof info.mtime === "number" ? info.mtime : null;
}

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

export interface ReviewedRun {
  watch: Watch;
  candidates: WatchCandidate[];
}

type Outcome = "success" | "skipped" | "failure";

const sameJson = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);
const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error));
const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

// ---------------------------------------------------------------------------------------------------
// Ledger rules

export function isLedgerHandled(watch: Watch, ledger: WatchLedger, candidate: WatchCandidate): boolean {
  const entry = ledger[normalizePathKey(candidate.path)];
  if (!entry || entry.size !== candidate.size || entry.mtimeMs !== candidate.mtimeMs) return false;
  if (entry.lastStatus === "failed") return entry.attempts > watch.failure.maxRetries || entry.attempts >= watch.failure.poisonAfter;
  return true;
}

export function selectEligibleCandidates(watch: Watch, ledger: WatchLedger, candidates: readonly WatchCandidate[]): WatchCandidate[] {
  const out: WatchCandidate[] = [];
  for (const c of candidates) {
    if (out.length >= watch.maxFilesPerRun) break;
    if (!isLedgerHandled(watch, ledger, c)) out.push(c);
  }
  return out;
}

export function markInFlight(ledger: WatchLedger, candidates: readonly WatchCandidate[], time: string, runId?: string): WatchLedger {
  const next = { ...ledger };
  for (const c of candidates) {
    const key = normalizePathKey(c.path);
    const before = ledger[key];
    next[key] = {
      size: c.size,
      mtimeMs: c.mtimeMs,
      lastStatus: "in-flight",
      attempts: before?.attempts ?? 0,
      ...(before?.lastError !== undefined ? { lastError: before.lastError } : {}),
      updatedAt: time,
      ...(runId !== undefined ? { runId } : {}),
    };
  }
  return next;
}

export function recordFileOutcome(watch: Watch, ledger: WatchLedger, path: string, candidate: WatchCandidate, outcome: Outcome, detail: string | undefined, time: string): void {
  const key = normalizePathKey(path);
  const attempts = ledger[key]?.attempts ?? 0;
  const base = { size: candidate.size, mtimeMs: candidate.mtimeMs, updatedAt: time };
  if (outcome === "success") ledger[key] = { ...base, lastStatus: "success", attempts };
  else if (outcome === "skipped") ledger[key] = { ...base, lastStatus: "skipped", attempts, ...(detail !== undefined ? { lastError: detail } : {}) };
  else {
    const next = attempts + 1;
    ledger[key] = { ...base, lastStatus: next >= watch.failure.poisonAfter ? "poison" : "failed", attempts: next, ...(detail !== undefined ? { lastError: detail } : {}) };
  }
}

export function markBaseline(ledger: WatchLedger, candidates: readonly WatchCandidate[], time: string): WatchLedger {
  const next = { ...ledger };
  for (const c of candidates) next[normalizePathKey(c.path)] = { size: c.size, mtimeMs: c.mtimeMs, lastStatus: "success", attempts: 0, updatedAt: time };
  return next;
}

export function dropFailedEntries(ledger: WatchLedger): WatchLedger {
  return Object.fromEntries(Object.entries(ledger).filter(([, e]) => e.lastStatus !== "failed" && e.lastStatus !== "poison"));
}

export function recoverInterruptedLedger(ledger: WatchLedger, time: string): WatchLedger {
  const next: WatchLedger = {};
  for (const [key, entry] of Object.entries(ledger)) {
    next[key] = entry.lastStatus === "in-flight" ? { ...entry, lastStatus: "failed", lastError: entry.lastError ?? INTERRUPTED_MESSAGE, updatedAt: time } : entry;
  }
  return next;
}

// ---------------------------------------------------------------------------------------------------

const LIST = "list";

/** A run that ended before its files were recorded, carried out of the conversion as its record. */
class FinishedRun extends Error {
  constructor(readonly run: WatchRun) {
    super(run.errorSummary ?? run.status);
  }
}
const RUN = "run";

interface RunContext {
  watch: Watch;
  trigger: WatchTrigger;
  reviewed?: ReviewedRun;
  operationId?: string;
}

export class WatchdogEngine {
  watches: Watch[] = [];
  readonly deletingWatchIds = new Set<string>();
  readonly cancelledWatchIds = new Set<string>();
  readonly runCounts = new Map<string, number>();
  readonly waitingApiOperations = new Map<string, string>();
  readonly cancelledApiOperations = new Set<string>();
  holdingWatchId: string | null = null;
  holdingApiOperation: string | null = null;
  pendingProgress: { completed: number; total: number } | null = null;
  progressTimer: ReturnType<typeof setInterval> | null = null;
  /** Each taking run's row in the run history, by the run's id. */
  readonly #historyIds = new Map<string, string>();
  readonly #listeners = new Set<() => void>();
  readonly #queue = keyedQueue();
  readonly #options: WatchdogEngineOptions;
  readonly #gate: EngineLock;

  constructor(options: WatchdogEngineOptions) {
    this.#options = options;
    this.#gate = options.gate ?? defaultEngineLock;
  }

  #now(): Date {
    return this.#options.now?.() ?? new Date();
  }

  #iso(): string {
    return nowIso(this.#now());
  }

  #isDeleted(id: string): boolean {
    return this.cancelledWatchIds.has(id) || this.deletingWatchIds.has(id);
  }

  #tell(): void {
    for (const listener of [...this.#listeners]) {
      try {
        listener();
      } catch {
        // a listener's fault is its own
      }
    }
  }

  #flow(record: Partial<WatchdogStoreState>): void {
    if (this.#options.store) watchdogState(this.#options.store).setMany(record);
  }

  #withWatchListLock<T>(op: () => Promise<T>): Promise<T> {
    return this.#queue(LIST, op);
  }

  #withWatchLock<T>(id: string, op: () => Promise<T>): Promise<T> {
    return this.#queue(`watch:${id}`, op);
  }

  #withWatchdogRunLock<T>(op: () => Promise<T>): Promise<T> {
    return this.#queue(RUN, op);
  }

  subscribe(listener: () => void): () => void {
    this.#listeners.add(listener);
    return () => {
      this.#listeners.delete(listener);
    };
  }

  listWatches(): Watch[] {
    return this.watches.map((w) => structuredClone(w));
  }

  getWatch(id: string): Watch | undefined {
    const w = this.watches.find((x) => x.id === id);
    return w ? structuredClone(w) : undefined;
  }

  isRunning(id: string): boolean {
    return (this.runCounts.get(id) ?? 0) > 0;
  }

  previewCandidates(watch: Watch): Promise<WatchCandidate[]> {
    return this.#options.scanner.listCandidates(watch);
  }

  listRuns(id: string): Promise<WatchRun[]> {
    return this.#options.persistence.loadRuns(id);
  }

  async hydrate(): Promise<void> {
    const { persistence } = this.#options;
    const watches = await persistence.loadWatches();
    const time = this.#iso();
    for (const watch of watches) {
      await persistence.saveLedger(watch.id, recoverInterruptedLedger(await persistence.loadLedger(watch.id), time));
      const runs = await persistence.loadRuns(watch.id);
      const repaired = runs.map((r) =>
        r.status === "queued" || (r.status as string) === "running" ? { ...r, status: "failed" as const, finishedAt: time, errorSummary: INTERRUPTED_MESSAGE } : r,
      );
      await persistence.replaceRuns(watch.id, repaired);
    }
    this.watches = watches;
    this.#tell();
  }

  saveWatch(watch: Watch, reviewed?: Watch): Promise<Watch> {
    return this.#withWatchListLock(async () => {
      if (this.#isDeleted(watch.id)) throw new Error("Watch is being deleted.");
      if (reviewed) {
        const stored = this.watches.find((w) => w.id === watch.id);
        if (!stored || !sameJson(stored, reviewed)) throw new Error("WATCH_CHANGED_REVIEW_AGAIN");
      }
      const saved: Watch = { ...structuredClone(watch), updatedAt: this.#iso() };
      const at = this.watches.findIndex((w) => w.id === saved.id);
      const next = at >= 0 ? this.watches.map((w, i) => (i === at ? saved : w)) : [...this.watches, saved];
      await this.#options.persistence.saveWatches(next);
      this.watches = next;
      this.#tell();
      return structuredClone(saved);
    });
  }

  async deleteWatch(id: string): Promise<void> {
    if (this.#isDeleted(id)) return;
    this.deletingWatchIds.add(id);
    let existed = false;
    let module: WatchModule | undefined;
    try {
      await this.#withWatchListLock(async () => {
        const watch = this.watches.find((w) => w.id === id);
        if (!watch) return;
        existed = true;
        module = watch.module;
        const next = this.watches.filter((w) => w.id !== id);
        await this.#options.persistence.saveWatches(next);
        this.cancelledWatchIds.add(id);
        this.watches = next;
      });
    } finally {
      this.deletingWatchIds.delete(id);
    }
    if (!existed || !module) return;
    this.#gate.dropQueued(module, { owner: "watchdog", key: id });
    let failure: unknown = null;
    try {
      await this.#options.persistence.deleteLedger(id);
    } catch (error) {
      failure = error;
    }
    if (this.holdingWatchId === id) await this.#cancelActiveEngine(module, "watch-deleted");
    this.#tell();
    if (failure !== null) throw new Error(`Watch deleted, but its saved activity could not be removed: ${messageOf(failure)}`);
  }

  async setEnabled(id: string, enabled: boolean, reviewed?: Watch): Promise<Watch> {
    if (this.#isDeleted(id)) throw new Error("Watch is being deleted.");
    if (!enabled) {
      const watch = this.watches.find((w) => w.id === id);
      if (!watch) throw new Error("Watch not found.");
      return this.saveWatch({ ...structuredClone(watch), enabled: false }, reviewed);
    }
    return this.#withWatchLock(id, async () => {
      if (this.#isDeleted(id)) throw new Error("Watch is being deleted.");
      const watch = this.watches.find((w) => w.id === id);
      if (!watch) throw new Error("Watch not found.");
      const validation = validateWatchForEnable(watch);
      if (!validation.canEnable) throw new Error(validation.errors[0] ?? "This watch is not ready to enable.");
      if (watch.existingFilesPolicy === "new-only") {
        const { persistence } = this.#options;
        const candidates = await this.previewCandidates(watch);
        const before = await persistence.loadLedger(id);
        await persistence.saveLedger(id, markBaseline(before, candidates, this.#iso()));
        try {
          return await this.saveWatch({ ...structuredClone(watch), enabled: true }, reviewed);
        } catch (error) {
          if (!this.#isDeleted(id)) await persistence.saveLedger(id, before);
          throw error;
        }
      }
      return this.saveWatch({ ...structuredClone(watch), enabled: true }, reviewed);
    });
  }

  resetWatchFailures(id: string): Promise<void> {
    return this.#rewriteLedger(id, dropFailedEntries);
  }

  clearWatchLedger(id: string): Promise<void> {
    return this.#rewriteLedger(id, () => ({}));
  }

  async #rewriteLedger(id: string, change: (ledger: WatchLedger) => WatchLedger): Promise<void> {
    await this.#withWatchLock(id, async () => {
      if (this.#isDeleted(id)) return;
      const { persistence } = this.#options;
      await persistence.saveLedger(id, change(await persistence.loadLedger(id)));
    });
    this.#tell();
  }

  #cancelledRun(id: string, trigger: WatchTrigger): WatchRun {
    const time = this.#iso();
    return { id: newUuid(), watchId: id, trigger, startedAt: time, finishedAt: time, status: "cancelled", fileCount: 0, successCount: 0, failCount: 0, errorSummary: "Watch was deleted." };
  }

  async #counted<T>(id: string, op: () => Promise<T>): Promise<T> {
    this.runCounts.set(id, (this.runCounts.get(id) ?? 0) + 1);
    this.#tell();
    try {
      return await op();
    } finally {
      const left = (this.runCounts.get(id) ?? 1) - 1;
      if (left > 0) this.runCounts.set(id, left);
      else this.runCounts.delete(id);
      this.#tell();
    }
  }

  async runNow(id: string, trigger: WatchTrigger = "manual"): Promise<WatchRun> {
    if (this.#isDeleted(id)) return this.#cancelledRun(id, trigger);
    return this.#counted(id, () => this.#withWatchLock(id, () => this.#withWatchdogRunLock(() => this.#executeRun(id, trigger))));
  }

  async previewApiRun(id: string): Promise<ReviewedRun> {
    const watch = this.watches.find((w) => w.id === id);
    if (!watch) throw new Error("Watch not found.");
    if (!watch.enabled || watch.triggers.allowApiTrigger !== true) throw new Error("WATCH_API_TRIGGER_DISABLED");
    const candidates = await this.#eligible(watch, "api");
    return { watch: structuredClone(watch), candidates: structuredClone(candidates) };
  }

  async runReviewedApi(id: string, reviewed: ReviewedRun, operationId: string): Promise<WatchRun> {
    this.waitingApiOperations.set(operationId, id);
    try {
      return await this.#counted(id, () => this.#withWatchLock(id, () => this.#withWatchdogRunLock(() => this.#executeRun(id, "api", reviewed, operationId))));
    } finally {
      this.waitingApiOperations.delete(operationId);
      this.cancelledApiOperations.delete(operationId);
    }
  }

  async cancelApiRun(id: string, operationId: string): Promise<void> {
    if (this.waitingApiOperations.get(operationId) !== id) throw new Error("WATCH_RUN_NOT_ACTIVE");
    this.cancelledApiOperations.add(operationId);
    if (this.holdingWatchId === id && this.holdingApiOperation === operationId) {
      const watch = this.watches.find((w) => w.id === id);
      if (watch) await this.#cancelActiveEngine(watch.module, "watchdog-api-cancel");
    }
  }

  async #cancelActiveEngine(module: WatchModule, reason = "watch-deleted"): Promise<void> {
    try {
      await this.#options.watchEngine?.(module)?.cancel(reason);
    } catch {
      // the run ends by itself
    }
  }

  /** The files a run of this trigger would take now: scanned, settled (automatic runs), not handled. */
  async #eligible(watch: Watch, trigger: WatchTrigger): Promise<WatchCandidate[]> {
    const candidates = await this.#options.scanner.listCandidates(watch);
    const ledger = await this.#options.persistence.loadLedger(watch.id);
    const nowMs = this.#now().getTime();
    const settled = trigger === "manual" ? candidates : candidates.filter((c) => isFileSettled(c, watch.folderWatch.settleMs, nowMs, ledger[normalizePathKey(c.path)]));
    return selectEligibleCandidates(watch, ledger, settled);
  }

  async #recordRun(watch: Watch, trigger: WatchTrigger, fields: Partial<WatchRun>): Promise<WatchRun> {
    const run: WatchRun = { id: newUuid(), watchId: watch.id, trigger, startedAt: this.#iso(), status: "queued", fileCount: 0, successCount: 0, failCount: 0, ...fields };
    if (!this.#isDeleted(watch.id)) {
      // An idle folder watch finds nothing every few seconds: one "nothing to do" record stands for a
      // whole stretch of them, so that they do not push the real runs out of the history.
      if (run.status === "skipped-empty") {
        const [newest] = await this.#options.persistence.loadRuns(watch.id);
        if (newest?.status === "skipped-empty" && newest.trigger === trigger) run.id = newest.id;
      }
      await this.#options.persistence.appendRun(run);
      if (run.status === "queued") this.#historyIds.set(run.id, (this.#options.runHistory ?? runHistory).start({ moduleId: watch.module, route: "/watchdog", output: watch.output.folder }));
      this.#tell();
    }
    return run;
  }

  /** Closes the run's row in the run history (runs that took no files have none). */
  #closeHistory(run: WatchRun): void {
    const id = this.#historyIds.get(run.id);
    if (id === undefined) return;
    this.#historyIds.delete(run.id);
    const done = Math.max(0, run.successCount);
    const failed = Math.max(0, run.failCount);
    const cancelled = run.status === "cancelled";
    (this.#options.runHistory ?? runHistory).end(id, {
      counts: { done, failed, skipped: Math.max(0, run.fileCount - done - failed) },
      cancelled,
      error: run.status === "failed" ? (run.errorSummary ?? null) : null,
    });
  }

  async #finishRun(queued: WatchRun, fields: Partial<WatchRun>): Promise<WatchRun> {
    const run: WatchRun = { ...queued, ...fields, finishedAt: this.#iso() };
    if (run.errorSummary === undefined) delete run.errorSummary;
    this.#closeHistory(run);
    if (!this.#isDeleted(run.watchId)) {
      const watch = this.watches.find((w) => w.id === run.watchId);
      if (run.status === "failed") this.#reportFailed(run, watch);
      await this.#options.persistence.appendRun(run);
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
      this.#flow({ lastRunSummary: summary });
      this.#tell();
    }
    return run;
  }

  #reportFailed(run: WatchRun, watch: Watch | undefined): void {
    const properties = { error_class: errorClassOf(run.errorSummary), module_id: watch?.module ?? "unknown", file_count: run.fileCount, fail_count: run.failCount };
    try {
      if (this.#options.reportRunFailed) this.#options.reportRunFailed(properties);
      else captureAnalyticsEvent("watchdog.run_failed", properties, readAnalyticsSettings());
    } catch {
      // reporting never fails a run
    }
  }

  async #executeRun(id: string, trigger: WatchTrigger, reviewed?: ReviewedRun, operationId?: string): Promise<WatchRun> {
    if (this.#isDeleted(id)) return this.#cancelledRun(id, trigger);
    const current = this.watches.find((w) => w.id === id);
    if (!current) throw new Error("Watch not found.");
    const watch = structuredClone(current);
    if (reviewed && (!watch.enabled || watch.triggers.allowApiTrigger !== true || !sameJson(watch, reviewed.watch))) throw new Error("WATCH_CHANGED_REVIEW_AGAIN");
    const validation = trigger === "manual" ? validateWatchForRun(watch) : validateWatchForEnable(watch);
    if (!validation.canEnable) return this.#recordRun(watch, trigger, { status: "failed", errorSummary: validation.errors[0] });
    if (trigger !== "manual" && !watch.enabled) {
      const time = this.#iso();
      return { id: newUuid(), watchId: id, trigger, startedAt: time, finishedAt: time, status: "skipped-empty", fileCount: 0, successCount: 0, failCount: 0 };
    }
    let files = await this.#eligible(watch, trigger);
    if (reviewed) {
      const wanted = new Set(reviewed.candidates.map((c) => `${c.path}\u0000${c.size}\u0000${c.mtimeMs}`));
      files = files.filter((c) => wanted.has(`${c.path}\u0000${c.size}\u0000${c.mtimeMs}`));
    }
    if (files.length === 0) return this.#recordRun(watch, trigger, { status: "skipped-empty" });

    const holder = this.#gate.holder(watch.module);
    const queuedReason = holder ? `Waiting: ${holder.label}` : undefined;
    const queued = await this.#recordRun(watch, trigger, { status: "queued", fileCount: files.length, ...(queuedReason ? { queuedReason } : {}) });
    this.#flow({
      step: "queued",
      activeRunId: queued.id,
      activeWatchId: watch.id,
      activeWatchName: watch.name,
      activeModule: watch.module,
      queuedLabel: queuedReason ?? "",
      isPreparingBatch: false,
      isStartingRun: false,
    });

    let release: ReleaseEngine | null = null;
    try {
      release = await this.#gate.acquire(watch.module, "watchdog", watchdogLockLabel(watch.name), id);
      const held = this.#gate.holder(watch.module);
      if (held?.key === id) {
        this.holdingWatchId = id;
        this.holdingApiOperation = operationId ?? null;
      }
      const attemptId = newUuid();
      this.#startProgressFlush();
      if (this.#isDeleted(id) || !this.watches.some((w) => w.id === id)) return await this.#finishRun(queued, { status: "cancelled", failCount: 0, errorSummary: "Watch was deleted." });
      if (operationId && this.cancelledApiOperations.has(operationId))
        return await this.#finishRun(queued, { status: "cancelled", failCount: 0, errorSummary: "Cancelled before conversion started." });
      if (reviewed) {
        try {
          const again = await this.previewApiRun(id);
          if (!sameJson(again.watch, reviewed.watch)) throw new Error("changed");
          const keep = new Set(reviewed.candidates.map((c) => `${c.path}\u0000${c.size}\u0000${c.mtimeMs}`));
          files = again.candidates.filter((c) => keep.has(`${c.path}\u0000${c.size}\u0000${c.mtimeMs}`));
        } catch {
          return await this.#finishRun(queued, { status: "failed", failCount: 0, errorSummary: "Watch settings changed while waiting. Review again." });
        }
        if (files.length === 0) return await this.#finishRun(queued, { status: "skipped-empty", fileCount: 0 });
      }
      return await this.#convert({ watch, trigger, reviewed, operationId }, files, queued, attemptId);
    } finally {
      this.#stopProgressFlush();
      if (this.holdingWatchId === id) {
        this.holdingWatchId = null;
        this.holdingApiOperation = null;
      }
      release?.();
      this.#flow({ step: "idle", activeRunId: null, isPreparingBatch: false, isStartingRun: false, isCancellingConversion: false, queuedLabel: "", progressSnapshot: null });
    }
  }

  #noteProgress(payload: ProgressPayload): void {
    const completed = Number(payload.completed);
    const total = Number(payload.total);
    if (Number.isFinite(completed) && Number.isFinite(total)) this.pendingProgress = { completed, total };
  }

  #flushProgress(): void {
    if (!this.pendingProgress) return;
    this.#flow({ progressSnapshot: this.pendingProgress });
    this.pendingProgress = null;
  }

  #startProgressFlush(): void {
    this.#stopProgressFlush();
    this.progressTimer = setInterval(() => this.#flushProgress(), PROGRESS_FLUSH_MS);
  }

  #stopProgressFlush(): void {
    if (this.progressTimer !== null) clearInterval(this.progressTimer);
    this.progressTimer = null;
    this.#flushProgress();
  }

  async #failEvery(watch: Watch, files: readonly WatchCandidate[], message: string): Promise<void> {
    if (this.#isDeleted(watch.id)) return;
    const { persistence } = this.#options;
    const ledger = await persistence.loadLedger(watch.id);
    const time = this.#iso();
    for (const f of files) recordFileOutcome(watch, ledger, f.path, f, "failure", message, time);
    await persistence.saveLedger(watch.id, ledger);
  }

  async #convert(context: RunContext, files: WatchCandidate[], queued: WatchRun, attemptId: string): Promise<WatchRun> {
    const { watch } = context;
    const engine = this.#options.watchEngine?.(watch.module);
    if (!engine) return this.#finishRun(queued, { status: "failed", failCount: 0, errorSummary: engineUnavailableMessage(watch.module) });
    const { persistence } = this.#options;
    const before = await persistence.loadLedger(watch.id);
    const interrupted = new Set(files.filter((f) => before[normalizePathKey(f.path)]?.lastError === INTERRUPTED_MESSAGE).map((f) => normalizePathKey(f.path)));
    // Which earlier run each interrupted file belongs to: a file it had finished counts for that run.
    const interruptedRuns = new Map<string, string>();
    for (const key of interrupted) if (before[key]?.runId) interruptedRuns.set(key, before[key].runId!);
    if (!this.#isDeleted(watch.id)) await persistence.saveLedger(watch.id, markInFlight(before, files, this.#iso(), queued.id));
    this.#flow({ step: "progress", isPreparingBatch: true, isStartingRun: false, progressSnapshot: { completed: 0, total: files.length }, runAttemptId: attemptId });
    const unsubscribe = engine.onProgress(attemptId, (payload) => this.#noteProgress(payload ?? {}));

    let statuses = new Map<string, SourceStatus>();
    let details = new Map<string, string>();
    const skippedByPrepare = new Map<string, string>();
    let recovered = new Set<string>();
    let skipRows: string[] = [];
    try {
      // With files of an interrupted run the plan's rows come back, to find the outputs it had finished.
      let prepare = await engine.plan(watch, files, { withRows: interrupted.size > 0 });
      // Same-name siblings the engine leaves out of the batch (lossless wins) are skipped, not failed.
      for (const dropped of prepare.droppedSources) skippedByPrepare.set(normalizePathKey(dropped), "Skipped: a same-name file in another format was converted.");
      if (interrupted.size > 0) ({ recovered, skipRows } = await this.#recoverInterrupted(prepare, files, interrupted));
      if (!engine.skipsRows && recovered.size > 0) {
        // An engine that cannot leave rows of a kept plan out plans again what is left, without the
        // files the interrupted run had finished.
        skipRows = [];
        const rest = files.filter((f) => !recovered.has(normalizePathKey(f.path)));
        if (rest.length === 0) return this.#recordFiles(watch, files, queued, statuses, details, skippedByPrepare, recovered, interruptedRuns);
        prepare = await engine.plan(watch, rest, { withRows: false });
      }
      const ready = prepare.readyRowCount;
      const pending = prepare.pendingConflictCount > 0;
      if (!(ready > 0) && !pending && (prepare.rowCount > 0 || skippedByPrepare.size > 0)) {
        // Every planned output is skipped by the watch's own settings (outputs that exist, a source
        // that would replace itself): the files are skipped, not failed and poisoned.
        for (const f of files) if (!skippedByPrepare.has(normalizePathKey(f.path))) skippedByPrepare.set(normalizePathKey(f.path), "Skipped by the watch's conflict settings.");
        statuses = new Map();
        details = new Map();
      } else if (!(ready > 0)) {
        const message = pending ? "Prepare left unresolved conflicts." : "No files were ready to convert.";
        await this.#failEvery(watch, files, message);
        return await this.#finishRun(queued, { status: "failed", fileCount: files.length, failCount: files.length, errorSummary: message });
      } else {
        const planId = prepare.planId;
        if (!planId) throw new Error("Prepare did not return a plan id.");
        ({ statuses, details } = await this.#runPrepared(context, files, queued, attemptId, planId, engine, skipRows));
      }
    } catch (error) {
      if (error instanceof FinishedRun) return error.run;
      const message = messageOf(error);
      await this.#failEvery(watch, files, message);
      return await this.#finishRun(queued, { status: "failed", fileCount: files.length, failCount: files.length, errorSummary: message });
    } finally {
      unsubscribe();
    }
    return this.#recordFiles(watch, files, queued, statuses, details, skippedByPrepare, recovered, interruptedRuns);
  }

  /**
   * Files of an interrupted run (the app closed while they were converting) whose every planned output
   * exists and is newer than the source were converted before the interruption: they are not
   * converted again (their rows are skipped) and count as converted.
   */
  async #recoverInterrupted(
    prepare: WatchBatchPlan,
    files: readonly WatchCandidate[],
    interrupted: ReadonlySet<string>,
  ): Promise<{ recovered: Set<string>; skipRows: string[] }> {
    const bySource = new Map<string, WatchPlanRow[]>();
    for (const row of prepare.rows) {
      if (!row.source || !row.id) continue;
      const key = normalizePathKey(row.source);
      if (interrupted.has(key)) bySource.set(key, [...(bySource.get(key) ?? []), row]);
    }
    const recovered = new Set<string>();
    const skipRows: string[] = [];
    const statOutput = this.#options.statOutput ?? hostOutputTime;
    for (const file of files) {
      const key = normalizePathKey(file.path);
      const own = bySource.get(key);
      if (!own || own.length === 0) continue;
      let done = true;
      for (const row of own) {
        let written = false;
        for (const output of plannedOutputNames(row)) {
          const time = await statOutput(output).catch(() => null);
          if (time !== null && time >= file.mtimeMs) written = true;
        }
        if (!written) done = false;
      }
      if (!done) continue;
      recovered.add(key);
      for (const row of own) skipRows.push(row.id);
    }
    return { recovered, skipRows };
  }

  /** Converts a prepared plan; a run that ends early (cancelled, deleted) throws its finished record. */
  async #runPrepared(
    context: RunContext,
    files: readonly WatchCandidate[],
    queued: WatchRun,
    attemptId: string,
    planId: string,
    engine: WatchEngine,
    skipRows: readonly string[],
  ): Promise<{ statuses: Map<string, SourceStatus>; details: Map<string, string> }> {
    const { watch, operationId } = context;
    const finish = async (fields: Partial<WatchRun>): Promise<never> => {
      throw new FinishedRun(await this.#finishRun(queued, fields));
    };
    if (operationId && this.cancelledApiOperations.has(operationId)) {
      await this.#failEvery(watch, files, "Conversion cancelled.");
      return finish({ status: "cancelled", failCount: files.length, errorSummary: "Cancelled before conversion started." });
    }
    this.#flow({ isPreparingBatch: false, isStartingRun: true });
    const answer = await engine.run(watch, planId, attemptId, skipRows);
    if (this.#isDeleted(watch.id)) return finish({ status: "cancelled", failCount: 0, errorSummary: "Watch was deleted." });
    // A cancelled run's files were not converted: each counts a failed attempt and is taken again.
    if (answer.cancelled) {
      await this.#failEvery(watch, files, "Conversion cancelled.");
      return finish({ status: "cancelled", failCount: files.length, errorSummary: "Conversion cancelled." });
    }
    const expected = watchRequests(watch.module).expectedOutputs(watch.output.plan);
    return summarizeResultRows(await answer.rows(), expected.count, expected.formats);
  }

  async #recordFiles(
    watch: Watch,
    files: readonly WatchCandidate[],
    queued: WatchRun,
    statuses: ReadonlyMap<string, SourceStatus>,
    details: ReadonlyMap<string, string>,
    skippedByPrepare: ReadonlyMap<string, string>,
    recovered: ReadonlySet<string> = new Set(),
    interruptedRuns: ReadonlyMap<string, string> = new Map(),
  ): Promise<WatchRun> {
    if (this.#isDeleted(watch.id)) return this.#finishRun(queued, { status: "cancelled", failCount: 0, errorSummary: "Watch was deleted." });
    const fresh = new Map<string, WatchCandidate>();
    if (watch.onSuccess.sourceAction !== "leave") for (const c of await this.#options.scanner.listCandidates(watch)) fresh.set(normalizePathKey(c.path), c);
    // Statuses are looked up with case and separators ignored.
    const loose = (path: string) => path.trim().replace(/\\/g, "/").toLowerCase();
    const byLoose = new Map<string, SourceStatus>();
    const detailByLoose = new Map<string, string>();
    for (const [k, s] of statuses) byLoose.set(loose(k), s);
    for (const [k, d] of details) detailByLoose.set(loose(k), d);
    const { persistence } = this.#options;
    const ledger = await persistence.loadLedger(watch.id);
    const time = this.#iso();
    let successes = 0;
    let failures = 0;
    let cleanupFailures = 0;
    // Files an interrupted run had finished count for that run (by its id), not for this one.
    const finishedEarlier = new Map<string, number>();
    for (const file of files) {
      const key = loose(file.path);
      const status = byLoose.get(key);
      const detail = detailByLoose.get(key);
      const dropped = skippedByPrepare.get(normalizePathKey(file.path));
      const earlierRun = status !== "completed" && recovered.has(normalizePathKey(file.path)) ? interruptedRuns.get(normalizePathKey(file.path)) : undefined;
      if (status === "completed" || recovered.has(normalizePathKey(file.path))) {
        recordFileOutcome(watch, ledger, file.path, file, "success", undefined, time);
        const problem = await afterSuccess(watch, file, fresh, this.#options.sourceActions, () => this.#isDeleted(watch.id));
        if (problem !== null) cleanupFailures += 1;
        else if (earlierRun !== undefined) finishedEarlier.set(earlierRun, (finishedEarlier.get(earlierRun) ?? 0) + 1);
        else successes += 1;
      } else if (status === "skipped" || (status === undefined && dropped)) {
        recordFileOutcome(watch, ledger, file.path, file, "skipped", detail ?? dropped, time);
      } else {
        recordFileOutcome(watch, ledger, file.path, file, "failure", detail ?? (status === undefined ? "Conversion result was missing." : "Conversion failed."), time);
        failures += 1;
      }
    }
    if (!this.#isDeleted(watch.id)) await persistence.saveLedger(watch.id, ledger);
    if (finishedEarlier.size > 0 && !this.#isDeleted(watch.id)) {
      const runs = await persistence.loadRuns(watch.id);
      await persistence.replaceRuns(
        watch.id,
        runs.map((r) => (finishedEarlier.has(r.id) ? { ...r, successCount: r.successCount + finishedEarlier.get(r.id)! } : r)),
      );
    }
    const failCount = failures + cleanupFailures;
    const parts: string[] = [];
    if (failures > 0) parts.push(`${plural(failures, "file", "files")} failed conversion.`);
    if (cleanupFailures > 0) parts.push(`${plural(cleanupFailures, "successful conversion", "successful conversions")} could not complete the source cleanup action.`);
    return this.#finishRun(queued, {
      status: failCount > 0 && successes === 0 ? "failed" : "succeeded",
      successCount: successes,
      failCount,
      ...(parts.length > 0 ? { errorSummary: parts.join(" ") } : {}),
    });
  }
}
