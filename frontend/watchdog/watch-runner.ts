// The Watchdog engine, the watch runner: owns the watches while the application runs, saves and deletes them, enables
// and pauses them, and runs them one at a time for the whole application, each under its module's
// engine lock. A run's conversion is the batch conversion's (batch-conversion.ts), its records and
// progress the run records' (run-records.ts), and the files it takes the ledger's rules (ledger.ts).
import { watchdogState, type WatchdogStoreState } from "../flows/app-flows";
import { engineLock as defaultEngineLock, watchdogLockLabel, type EngineLock, type ReleaseEngine } from "../sidecar/engine-lock";
import { normalizePathKey } from "../services/paths";
import { BatchConversion } from "./batch-conversion";
import { clearedLedger, dropFailedEntries, INTERRUPTED_MESSAGE, markBaseline, recoverInterruptedLedger, selectEligibleCandidates } from "./ledger";
import { newUuid, nowIso, validateWatchForEnable, validateWatchForRun, type Watch, type WatchLedger, type WatchModule, type WatchRun, type WatchTrigger } from "./model";
import { keyedQueue } from "./persistence";
import { RunRecords, type WatchdogContext, type WatchdogEngineOptions } from "./run-records";
import { isFileSettled, type WatchCandidate } from "./scan";

export type { WatchdogEngineOptions, WatchdogRunSummary } from "./run-records";

export interface ReviewedRun {
  watch: Watch;
  candidates: WatchCandidate[];
}

const LIST = "list";
const RUN = "run";

const sameJson = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);
const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error));
/** A file as a reviewed run names it: its path, size and modification time. */
const fileKey = (c: WatchCandidate) => `${c.path}\u0000${c.size}\u0000${c.mtimeMs}`;

export class WatchdogEngine {
  watches: Watch[] = [];
  readonly deletingWatchIds = new Set<string>();
  readonly cancelledWatchIds = new Set<string>();
  readonly runCounts = new Map<string, number>();
  readonly waitingApiOperations = new Map<string, string>();
  readonly cancelledApiOperations = new Set<string>();
  holdingWatchId: string | null = null;
  holdingApiOperation: string | null = null;
  readonly #listeners = new Set<() => void>();
  readonly #queue = keyedQueue();
  readonly #options: WatchdogEngineOptions;
  readonly #gate: EngineLock;
  readonly #records: RunRecords;
  readonly #conversion: BatchConversion;

  constructor(options: WatchdogEngineOptions) {
    this.#options = options;
    this.#gate = options.gate ?? defaultEngineLock;
    const context: WatchdogContext = {
      options,
      now: () => this.#now(),
      iso: () => this.#iso(),
      isDeleted: (id) => this.#isDeleted(id),
      watch: (id) => this.watches.find((w) => w.id === id),
      flow: (record) => this.#flow(record),
      tell: () => this.#tell(),
    };
    this.#records = new RunRecords(context);
    this.#conversion = new BatchConversion(context, this.#records);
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
    return this.#rewriteLedger(id, clearedLedger);
  }

  async #rewriteLedger(id: string, change: (ledger: WatchLedger) => WatchLedger): Promise<void> {
    await this.#withWatchLock(id, async () => {
      if (this.#isDeleted(id)) return;
      const { persistence } = this.#options;
      await persistence.saveLedger(id, change(await persistence.loadLedger(id)));
    });
    this.#tell();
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
    if (this.#isDeleted(id)) return this.#records.cancelled(id, trigger);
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

  async #executeRun(id: string, trigger: WatchTrigger, reviewed?: ReviewedRun, operationId?: string): Promise<WatchRun> {
    if (this.#isDeleted(id)) return this.#records.cancelled(id, trigger);
    const current = this.watches.find((w) => w.id === id);
    if (!current) throw new Error("Watch not found.");
    const watch = structuredClone(current);
    if (reviewed && (!watch.enabled || watch.triggers.allowApiTrigger !== true || !sameJson(watch, reviewed.watch))) throw new Error("WATCH_CHANGED_REVIEW_AGAIN");
    const validation = trigger === "manual" ? validateWatchForRun(watch) : validateWatchForEnable(watch);
    if (!validation.canEnable) return this.#records.record(watch, trigger, { status: "failed", errorSummary: validation.errors[0] });
    if (trigger !== "manual" && !watch.enabled) {
      const time = this.#iso();
      return { id: newUuid(), watchId: id, trigger, startedAt: time, finishedAt: time, status: "skipped-empty", fileCount: 0, successCount: 0, failCount: 0 };
    }
    let files = await this.#eligible(watch, trigger);
    if (reviewed) {
      const wanted = new Set(reviewed.candidates.map(fileKey));
      files = files.filter((c) => wanted.has(fileKey(c)));
    }
    if (files.length === 0) return this.#records.record(watch, trigger, { status: "skipped-empty" });
    return this.#queueAndRun(watch, trigger, files, reviewed, operationId);
  }

  /** Records the run queued, waits for the module's engine, and converts the files while holding it. */
  async #queueAndRun(watch: Watch, trigger: WatchTrigger, files: WatchCandidate[], reviewed?: ReviewedRun, operationId?: string): Promise<WatchRun> {
    const { id } = watch;
    const holder = this.#gate.holder(watch.module);
    const queuedReason = holder ? `Waiting: ${holder.label}` : undefined;
    const queued = await this.#records.record(watch, trigger, { status: "queued", fileCount: files.length, ...(queuedReason ? { queuedReason } : {}) });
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
      this.#records.startProgressFlush();
      const cancelledEarly = () => !!operationId && this.cancelledApiOperations.has(operationId);
      if (this.#isDeleted(id) || !this.watches.some((w) => w.id === id)) return await this.#records.finish(queued, { status: "cancelled", failCount: 0, errorSummary: "Watch was deleted." });
      if (cancelledEarly()) return await this.#records.finish(queued, { status: "cancelled", failCount: 0, errorSummary: "Cancelled before conversion started." });
      if (reviewed) {
        try {
          const again = await this.previewApiRun(id);
          if (!sameJson(again.watch, reviewed.watch)) throw new Error("changed");
          const keep = new Set(reviewed.candidates.map(fileKey));
          files = again.candidates.filter((c) => keep.has(fileKey(c)));
        } catch {
          return await this.#records.finish(queued, { status: "failed", failCount: 0, errorSummary: "Watch settings changed while waiting. Review again." });
        }
        if (files.length === 0) return await this.#records.finish(queued, { status: "skipped-empty", fileCount: 0 });
      }
      return await this.#conversion.convert({ watch, files, queued, attemptId, cancelledEarly });
    } finally {
      this.#records.stopProgressFlush();
      if (this.holdingWatchId === id) {
        this.holdingWatchId = null;
        this.holdingApiOperation = null;
      }
      release?.();
      this.#flow({ step: "idle", activeRunId: null, isPreparingBatch: false, isStartingRun: false, isCancellingConversion: false, queuedLabel: "", progressSnapshot: null });
    }
  }
}
