// The Watchdog's saved files: `watches.json`, one ledger and one run history per watch, below the
// application's data folder. Every file is replaced whole and crash-safe (a new file written to the
// disk, then renamed over the old one), so a crash leaves the old content or the new, never half.
// Two layers wrap the file store: writes for a deleted watch are dropped, and the operations on one
// file family run one after another.
import { exists, isDesktopRuntime, mkdir, readTextFile, removePath, renamePath, resolveDirectory, writeTextFile } from "../host";
import { appDataFolderName } from "../services/app-data";
import { RUN_HISTORY_LIMIT, isWatchId, normalizeWatch, normalizeWatchList, type Watch, type WatchLedger, type WatchRun } from "./model";

export class WatchdogCorruptStateError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "WatchdogCorruptStateError";
  }
}

export class WatchdogDiskUnavailableError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "WatchdogDiskUnavailableError";
  }
}

export interface WatchdogPersistence {
  loadWatches(): Promise<Watch[]>;
  saveWatches(watches: readonly Watch[]): Promise<void>;
  loadLedger(watchId: string): Promise<WatchLedger>;
  saveLedger(watchId: string, ledger: WatchLedger): Promise<void>;
  deleteLedger(watchId: string): Promise<void>;
  loadRuns(watchId: string): Promise<WatchRun[]>;
  appendRun(run: WatchRun): Promise<WatchRun[]>;
  replaceRuns(watchId: string, runs: readonly WatchRun[]): Promise<void>;
}

export interface WatchdogFileSystem {
  mkdir(path: string): Promise<void>;
  exists(path: string): Promise<boolean>;
  readText(path: string): Promise<string>;
  /** Writes the whole file; the data is on the disk when it resolves. */
  writeText(path: string, text: string): Promise<void>;
  rename(from: string, to: string): Promise<void>;
  /** Removes a file; never fails. */
  removeFile(path: string): Promise<void>;
}

export interface WatchdogFilePaths {
  root: string;
  watchesFile: string;
  ledgerDir: string;
  runsDir: string;
}

export function watchdogFilePaths(dataDir: string, folderName: string = appDataFolderName()): WatchdogFilePaths {
  const separator = dataDir.includes("\\") ? "\\" : "/";
  const root = [dataDir.replace(/[\\/]+$/, ""), folderName, "watchdog"].join(separator);
  return { root, watchesFile: `${root}${separator}watches.json`, ledgerDir: `${root}${separator}ledger`, runsDir: `${root}${separator}runs` };
}

export const hostWatchdogFileSystem: WatchdogFileSystem = {
  mkdir: (path) => mkdir(path, { recursive: true }),
  exists: (path) => exists(path),
  readText: (path) => readTextFile(path),
  writeText: (path, text) => writeTextFile(path, text, { sync: true }),
  rename: (from, to) => renamePath(from, to),
  removeFile: (path) => removePath(path).catch(() => {}),
};

function parentOf(path: string): string {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return cut > 0 ? path.slice(0, cut) : "";
}

/** New content to "<path>.tmp" (on the disk), then one rename over the target. */
export async function writeFileAtomically(fs: WatchdogFileSystem, path: string, text: string): Promise<void> {
  const parent = parentOf(path);
  if (parent) await fs.mkdir(parent);
  const temporary = `${path}.tmp`;
  await fs.writeText(temporary, text);
  await fs.rename(temporary, path);
}

async function readJson(fs: WatchdogFileSystem, path: string, notJson: string): Promise<unknown> {
  if (!(await fs.exists(path))) return undefined;
  const text = await fs.readText(path);
  try {
    return JSON.parse(text) as unknown;
  } catch {
    throw new WatchdogCorruptStateError(notJson);
  }
}

function watchListOf(value: unknown): unknown[] {
  if (Array.isArray(value)) return value;
  if (typeof value === "object" && value !== null && Array.isArray((value as { watches?: unknown }).watches)) return (value as { watches: unknown[] }).watches;
  throw new WatchdogCorruptStateError("Watchdog watches file does not contain a watch list.");
}

function ledgerOf(value: unknown): WatchLedger {
  if (typeof value !== "object" || value === null || Array.isArray(value)) throw new WatchdogCorruptStateError("Watchdog ledger file is not a ledger object.");
  return value as WatchLedger;
}

function runsOf(value: unknown): WatchRun[] {
  if (!Array.isArray(value)) throw new WatchdogCorruptStateError("Watchdog run history file is not a run list.");
  return value as WatchRun[];
}

const withRun = (runs: readonly WatchRun[], run: WatchRun) => [run, ...runs.filter((r) => r.id !== run.id)].slice(0, RUN_HISTORY_LIMIT);

/** The file store alone, without the two layers. */
export function createFileWatchdogStore(fs: WatchdogFileSystem, paths: WatchdogFilePaths): WatchdogPersistence {
  const separator = paths.root.includes("\\") ? "\\" : "/";
  // Only a UUID names a file: an id from an edited file cannot lead out of the Watchdog's folders.
  const fileOf = (dir: string, watchId: string) => {
    if (!isWatchId(watchId)) throw new Error("Watch id is not valid.");
    return `${dir}${separator}${watchId}.json`;
  };
  const ledgerFile = (id: string) => fileOf(paths.ledgerDir, id);
  const runsFile = (id: string) => fileOf(paths.runsDir, id);
  // No file holds a watch whose id is not a UUID: reading one finds nothing.
  const loadRuns = async (id: string) => {
    if (!isWatchId(id)) return [];
    const value = await readJson(fs, runsFile(id), "Watchdog run history file is not valid JSON.");
    return value === undefined ? [] : runsOf(value);
  };
  const writeRuns = (id: string, runs: readonly WatchRun[]) => writeFileAtomically(fs, runsFile(id), JSON.stringify(runs.slice(0, RUN_HISTORY_LIMIT)));
  return {
    async loadWatches() {
      const value = await readJson(fs, paths.watchesFile, "Watchdog watches file is not valid JSON.");
      return value === undefined ? [] : normalizeWatchList(watchListOf(value));
    },
    saveWatches: (watches) => writeFileAtomically(fs, paths.watchesFile, JSON.stringify({ schemaVersion: 1, watches }, null, 2)),
    async loadLedger(id) {
      if (!isWatchId(id)) return {};
      const value = await readJson(fs, ledgerFile(id), "Watchdog ledger file is not valid JSON.");
      return value === undefined ? {} : ledgerOf(value);
    },
    saveLedger: (id, ledger) => writeFileAtomically(fs, ledgerFile(id), JSON.stringify(ledger)),
    async deleteLedger(id) {
      if (!isWatchId(id)) return;
      await fs.removeFile(ledgerFile(id));
      await fs.removeFile(runsFile(id));
    },
    loadRuns,
    async appendRun(run) {
      const runs = withRun(await loadRuns(run.watchId), run);
      await writeRuns(run.watchId, runs);
      return runs;
    },
    replaceRuns: (id, runs) => writeRuns(id, runs),
  };
}

/** Writes for a deleted watch do nothing; a write under way when its watch is deleted is undone. */
export function guardDeletedWatches(inner: WatchdogPersistence): WatchdogPersistence {
  const deleted = new Set<string>();
  const undoIfDeleted = async (id: string) => {
    if (!deleted.has(id)) return false;
    await inner.deleteLedger(id).catch(() => {});
    return true;
  };
  return {
    loadWatches: () => inner.loadWatches(),
    saveWatches: (watches) => inner.saveWatches(watches),
    loadLedger: (id) => inner.loadLedger(id),
    loadRuns: (id) => inner.loadRuns(id),
    async saveLedger(id, ledger) {
      if (deleted.has(id)) return;
      await inner.saveLedger(id, ledger);
      await undoIfDeleted(id);
    },
    async replaceRuns(id, runs) {
      if (deleted.has(id)) return;
      await inner.replaceRuns(id, runs);
      await undoIfDeleted(id);
    },
    async appendRun(run) {
      if (deleted.has(run.watchId)) return [];
      const runs = await inner.appendRun(run);
      return (await undoIfDeleted(run.watchId)) ? [] : runs;
    },
    async deleteLedger(id) {
      deleted.add(id);
      await inner.deleteLedger(id);
    },
  };
}

/** Promise chains by key: an operation starts when the one before it on its key has ended, however it ended. */
export function keyedQueue() {
  const tails = new Map<string, Promise<unknown>>();
  return <T>(key: string, operation: () => Promise<T>): Promise<T> => {
    const result = (tails.get(key) ?? Promise.resolve()).then(operation, operation);
    const tail = result.then(
      () => undefined,
      () => undefined,
    );
    tails.set(key, tail);
    void tail.then(() => {
      if (tails.get(key) === tail) tails.delete(key);
    });
    return result;
  };
}

/** One queue for the watch list and one per watch id: each operation waits for the one before it. */
export function serializePersistence(inner: WatchdogPersistence): WatchdogPersistence {
  const queued = keyedQueue();
  const LIST = "\u0000watches";
  return {
    loadWatches: () => queued(LIST, () => inner.loadWatches()),
    saveWatches: (watches) => queued(LIST, () => inner.saveWatches(watches)),
    loadLedger: (id) => queued(id, () => inner.loadLedger(id)),
    saveLedger: (id, ledger) => queued(id, () => inner.saveLedger(id, ledger)),
    deleteLedger: (id) => queued(id, () => inner.deleteLedger(id)),
    loadRuns: (id) => queued(id, () => inner.loadRuns(id)),
    appendRun: (run) => queued(run.watchId, () => inner.appendRun(run)),
    replaceRuns: (id, runs) => queued(id, () => inner.replaceRuns(id, runs)),
  };
}

export const layeredPersistence = (inner: WatchdogPersistence) => serializePersistence(guardDeletedWatches(inner));

/** The same interface and layers over lists held in memory (outside the desktop shell, and in tests). */
export function createMemoryWatchdogPersistence(initial: readonly Watch[] = []): WatchdogPersistence & { readonly ledgers: Map<string, WatchLedger>; readonly runs: Map<string, WatchRun[]> } {
  let watches = initial.map((w) => normalizeWatch(structuredClone(w)));
  const ledgers = new Map<string, WatchLedger>();
  const runs = new Map<string, WatchRun[]>();
  const store: WatchdogPersistence = {
    loadWatches: async () => structuredClone(watches),
    saveWatches: async (list) => {
      watches = list.map((w) => normalizeWatch(structuredClone(w)));
    },
    loadLedger: async (id) => structuredClone(ledgers.get(id) ?? {}),
    saveLedger: async (id, ledger) => {
      ledgers.set(id, structuredClone(ledger));
    },
    deleteLedger: async (id) => {
      ledgers.delete(id);
      runs.delete(id);
    },
    loadRuns: async (id) => structuredClone(runs.get(id) ?? []),
    appendRun: async (run) => {
      const list = withRun(runs.get(run.watchId) ?? [], structuredClone(run));
      runs.set(run.watchId, list);
      return structuredClone(list);
    },
    replaceRuns: async (id, list) => {
      runs.set(id, structuredClone(list.slice(0, RUN_HISTORY_LIMIT)));
    },
  };
  return Object.assign(layeredPersistence(store), { ledgers, runs });
}

export interface OpenPersistenceDeps {
  isDesktop?: () => boolean;
  dataDir?: () => Promise<unknown>;
  fs?: WatchdogFileSystem;
  folderName?: string;
}

export async function openWatchdogPersistence(deps: OpenPersistenceDeps = {}): Promise<WatchdogPersistence> {
  if (!(deps.isDesktop ?? isDesktopRuntime)()) return createMemoryWatchdogPersistence();
  const fs = deps.fs ?? hostWatchdogFileSystem;
  try {
    const dataDir = await (deps.dataDir ?? (() => resolveDirectory("data")))();
    if (typeof dataDir !== "string" || dataDir.trim().length === 0) throw new Error("Watchdog data directory is unavailable");
    const paths = watchdogFilePaths(dataDir, deps.folderName);
    await fs.mkdir(paths.root);
    await fs.mkdir(paths.ledgerDir);
    await fs.mkdir(paths.runsDir);
    return layeredPersistence(createFileWatchdogStore(fs, paths));
  } catch (error) {
    const cause = error instanceof Error ? error.message : String(error);
    throw new WatchdogDiskUnavailableError(`Watchdog could not open its saved files: ${cause}`);
  }
}
