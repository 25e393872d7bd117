// When watches run by themselves: a poll of the enabled folder watches every 5 s (plus the folder
// watches' own change events, debounced), and a check of interval watches every 15 s outside quiet
// hours. Timers and events only schedule; the engine serialises the runs.
import type { Watch, WatchTrigger } from "./model";
import { isQuietHours, startFolderWatch, type FolderWatchStarter, type StopFolderWatch } from "./scan";

export const WATCH_POLL_MS = 5000;
export const WATCH_INTERVAL_TICK_MS = 15000;
export const MIN_FOLDER_DEBOUNCE_MS = 250;

/** What the scheduler needs of the engine. */
export interface WatchdogSchedulerController {
  listWatches(): Watch[];
  getWatch(id: string): Watch | undefined;
  runNow(id: string, trigger: WatchTrigger): Promise<unknown>;
  isRunning?(id: string): boolean;
  subscribe(listener: () => void): () => void;
}

export interface WatchdogSchedulerOptions {
  controller: WatchdogSchedulerController;
  pollMs?: number;
  now?: () => Date;
  startWatch?: FolderWatchStarter;
}

type Timer = ReturnType<typeof setTimeout>;

interface FsWatchWish {
  folder: string;
  recursive: boolean;
  watchId: string;
}

export class WatchdogScheduler {
  readonly controller: WatchdogSchedulerController;
  readonly pollMs: number;
  readonly now: () => Date;
  readonly startWatch: FolderWatchStarter;
  pollTimer: ReturnType<typeof setInterval> | null = null;
  intervalTimer: ReturnType<typeof setInterval> | null = null;
  folderDebounce = new Map<string, Timer>();
  lastIntervalAt = new Map<string, number>();
  fsStops = new Map<string, StopFolderWatch>();
  unsubscribe: (() => void) | null = null;
  syncTail: Promise<void> = Promise.resolve();
  generation = 0;
  started = false;

  constructor(options: WatchdogSchedulerOptions) {
    this.controller = options.controller;
    this.pollMs = options.pollMs ?? WATCH_POLL_MS;
    this.now = options.now ?? (() => new Date());
    this.startWatch = options.startWatch ?? startFolderWatch;
  }

  start(): void {
    this.stop();
    this.started = true;
    this.generation += 1;
    this.unsubscribe = this.controller.subscribe(() => this.queueSyncFsWatches());
    this.pollTimer = setInterval(() => this.tickFolderWatches(), this.pollMs);
    this.intervalTimer = setInterval(() => void this.tickIntervals(), WATCH_INTERVAL_TICK_MS);
    this.queueSyncFsWatches();
    this.tickFolderWatches();
    void this.tickIntervals();
  }

  stop(): void {
    this.started = false;
    this.generation += 1;
    if (this.pollTimer !== null) clearInterval(this.pollTimer);
    if (this.intervalTimer !== null) clearInterval(this.intervalTimer);
    this.pollTimer = null;
    this.intervalTimer = null;
    for (const timer of this.folderDebounce.values()) clearTimeout(timer);
    this.folderDebounce.clear();
    for (const stop of this.fsStops.values()) stop();
    this.fsStops.clear();
    this.unsubscribe?.();
    this.unsubscribe = null;
  }

  enabledWatches(): Watch[] {
    return this.controller.listWatches().filter((w) => w.enabled);
  }

  isWatchRunning(id: string): boolean {
    return this.controller.isRunning?.(id) ?? false;
  }

  tickFolderWatches(): void {
    for (const watch of this.enabledWatches()) {
      if (watch.triggers.onNewFiles && !this.isWatchRunning(watch.id)) this.scheduleFolderRun(watch, { fromPoll: true });
    }
  }

  /** A folder event restarts the delay; the poll never postpones a pending run. */
  scheduleFolderRun(watch: Watch, options: { fromPoll?: boolean } = {}): void {
    if (this.isWatchRunning(watch.id)) return;
    const pending = this.folderDebounce.get(watch.id);
    if (pending !== undefined && options.fromPoll) return;
    if (pending !== undefined) clearTimeout(pending);
    const delay = Math.max(watch.folderWatch.debounceMs, MIN_FOLDER_DEBOUNCE_MS);
    const timer = setTimeout(() => {
      if (this.folderDebounce.get(watch.id) === timer) this.folderDebounce.delete(watch.id);
      if (this.isWatchRunning(watch.id)) return;
      void this.controller.runNow(watch.id, "folder").catch(() => {});
    }, delay);
    this.folderDebounce.set(watch.id, timer);
  }

  async tickIntervals(): Promise<void> {
    const at = this.now();
    const ms = at.getTime();
    for (const watch of this.enabledWatches()) {
      const interval = watch.triggers.intervalMs;
      if (interval === null || !(interval > 0)) continue;
      if (isQuietHours(at, watch.triggers.quietHours)) continue;
      if (this.isWatchRunning(watch.id)) continue;
      if (ms - (this.lastIntervalAt.get(watch.id) ?? 0) < interval) continue;
      this.lastIntervalAt.set(watch.id, ms);
      await this.controller.runNow(watch.id, "interval").catch(() => {});
    }
  }

  queueSyncFsWatches(): void {
    const generation = this.generation;
    const next = this.syncTail.then(() => this.syncFsWatches(generation));
    this.syncTail = next.catch(() => {});
  }

  async syncFsWatches(generation: number): Promise<void> {
    if (!this.started || generation !== this.generation) return;
    const wanted = new Map<string, FsWatchWish>();
    for (const watch of this.enabledWatches()) {
      if (!watch.triggers.onNewFiles) continue;
      for (const folder of watch.input.folders) {
        if (!folder.trim()) continue;
        const recursive = watch.input.recursive;
        wanted.set(`${watch.id}:${folder.toLowerCase()}:${recursive ? "1" : "0"}`, { folder, recursive, watchId: watch.id });
      }
    }
    for (const [key, stop] of [...this.fsStops]) {
      if (wanted.has(key)) continue;
      stop();
      this.fsStops.delete(key);
    }
    const stillWatching = (id: string) => {
      const w = this.controller.getWatch(id);
      return w !== undefined && w.enabled && w.triggers.onNewFiles;
    };
    for (const [key, wish] of wanted) {
      if (this.fsStops.has(key) || !this.controller.getWatch(wish.watchId)) continue;
      const stop = await this.startWatch(wish.folder, wish.recursive, () => {
        const watch = this.controller.getWatch(wish.watchId);
        if (watch && watch.enabled && watch.triggers.onNewFiles) this.scheduleFolderRun(watch);
      });
      if (!stop) continue;
      if (!this.started || generation !== this.generation || this.fsStops.has(key) || !stillWatching(wish.watchId)) {
        stop();
        continue;
      }
      this.fsStops.set(key, stop);
    }
  }
}
