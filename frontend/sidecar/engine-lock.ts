// The engine lock: one holder and a first-in-first-out queue of waiters per module engine, so that
// one conversion at a time drives each sidecar. Lives as long as the page; nothing of it is saved.
//
// A waiter may give a time-out: when the engine is still held by then, the waiter leaves the queue and
// its caller fails with a sentence naming the holder, instead of waiting behind a hung run for ever.

export type EngineLockOwner = "wizard" | "explorer" | "metadata" | "watchdog" | "automation" | "compress";

export interface EngineLockHolder {
  module: string;
  owner: EngineLockOwner;
  label: string;
  key?: string;
}

export type ReleaseEngine = () => void;

export interface AcquireOptions {
  /** Longest wait in the queue, in ms; absent or null waits for as long as the engine is held. */
  timeoutMs?: number | null;
}

/** How long an interactive caller (a wizard's dry run or retry) waits for a busy engine. */
export const ENGINE_LOCK_WAIT_TIMEOUT_MS = 10 * 60_000;

interface Waiter {
  record: EngineLockHolder;
  grant: (release: ReleaseEngine) => void;
  timer: ReturnType<typeof setTimeout> | null;
}

interface ModuleLock {
  holder: EngineLockHolder | null;
  queue: Waiter[];
}

export class EngineLockTimeoutError extends Error {
  readonly holder: EngineLockHolder | undefined;
  constructor(label: string, holder: EngineLockHolder | undefined, waitedMs: number) {
    const minutes = Math.max(1, Math.round(waitedMs / 60_000));
    const who = holder ? holder.label : "Another task";
    super(`${label} could not start: ${who} kept the engine busy for more than ${minutes} minute${minutes === 1 ? "" : "s"}. Try again when it has finished.`);
    this.name = "EngineLockTimeoutError";
    this.holder = holder;
  }
}

const NOOP_RELEASE: ReleaseEngine = () => {};

const convertNames = new Map<string, string>();

/** Gives the modules' names to their engines' locks: the registry names every module it lists. */
export function nameEngineModules(modules: readonly { id: string; shortName: string }[]): void {
  for (const m of modules) convertNames.set(m.id, m.shortName);
}

/** The holder's name of a module's convert run ("Picture Convert"); a module the registry did not name goes by its id, capitalised. */
export function convertLockLabel(moduleId: string): string {
  return `${convertNames.get(moduleId) ?? moduleId.charAt(0).toUpperCase() + moduleId.slice(1)} Convert`;
}

export function watchdogLockLabel(watchName: string): string {
  return `Watchdog ${watchName}`;
}

export function createEngineLock() {
  const table = new Map<string, ModuleLock>();

  const lockOf = (module: string): ModuleLock => {
    let lock = table.get(module);
    if (!lock) {
      lock = { holder: null, queue: [] };
      table.set(module, lock);
    }
    return lock;
  };

  const grant = (record: EngineLockHolder): ReleaseEngine => {
    const lock = lockOf(record.module);
    lock.holder = record;
    let called = false;
    return () => {
      if (called) return;
      called = true;
      if (lock.holder !== record) return;
      lock.holder = null;
      const next = lock.queue.shift();
      if (next) {
        if (next.timer !== null) clearTimeout(next.timer);
        next.grant(grant(next.record));
      }
    };
  };

  const makeRecord = (module: string, owner: EngineLockOwner, label: string, key?: string): EngineLockHolder =>
    key === undefined ? { module, owner, label } : { module, owner, label, key };

  return {
    acquire(module: string, owner: EngineLockOwner, label: string, key?: string, options: AcquireOptions = {}): Promise<ReleaseEngine> {
      const record = makeRecord(module, owner, label, key);
      const lock = lockOf(module);
      if (!lock.holder) return Promise.resolve(grant(record));
      return new Promise<ReleaseEngine>((resolve, reject) => {
        const waiter: Waiter = { record, grant: resolve, timer: null };
        const timeoutMs = options.timeoutMs;
        if (typeof timeoutMs === "number" && timeoutMs >= 0) {
          waiter.timer = setTimeout(() => {
            const at = lock.queue.indexOf(waiter);
            if (at < 0) return;
            lock.queue.splice(at, 1);
            reject(new EngineLockTimeoutError(label, lock.holder ?? undefined, timeoutMs));
          }, timeoutMs);
        }
        lock.queue.push(waiter);
      });
    },

    tryAcquire(module: string, owner: EngineLockOwner, label: string): ReleaseEngine | undefined {
      const lock = lockOf(module);
      if (lock.holder) return undefined;
      return grant(makeRecord(module, owner, label));
    },

    isHeld(module: string): boolean {
      return table.get(module)?.holder != null;
    },

    holder(module: string): EngineLockHolder | undefined {
      return table.get(module)?.holder ?? undefined;
    },

    /** Removes matching waiters; each resumes with a release that does nothing. Returns how many. */
    dropQueued(module: string, filter: { owner?: string; key?: string } = {}): number {
      const lock = table.get(module);
      if (!lock) return 0;
      const matches = (w: Waiter) =>
        (!filter.owner || filter.owner === w.record.owner) && (!filter.key || filter.key === w.record.key);
      const dropped = lock.queue.filter(matches);
      lock.queue = lock.queue.filter((w) => !matches(w));
      for (const w of dropped) {
        if (w.timer !== null) clearTimeout(w.timer);
        w.grant(NOOP_RELEASE);
      }
      return dropped.length;
    },
  };
}

export type EngineLock = ReturnType<typeof createEngineLock>;

/**
 * Takes a module's engine for a wizard's run, unless a file-manager job holds it: that job's run is made
 * by the wizard itself, so it goes under the job's hold and its release does nothing.
 */
export function acquireForWizardRun(lock: EngineLock, module: string, label: string, options: AcquireOptions = {}): Promise<ReleaseEngine> {
  if (lock.holder(module)?.owner === "explorer") return Promise.resolve(NOOP_RELEASE);
  return lock.acquire(module, "wizard", label, undefined, options);
}

/** The page's one lock table. */
export const engineLock: EngineLock = createEngineLock();
