// Flow stores: the observable key-value state of each long-running workflow, living above the routes
// so a run keeps its state while the user moves between pages (and, through flow persistence, across
// restarts). Also the app's own rows of the flow table (the modules bring theirs), the run-state
// helpers and the hooks screens read them with.
import { createContext, useCallback, useContext, useRef, useSyncExternalStore } from "react";
import { AUTOMATION_FLOW_PERSISTENCE, MEDIA_PLAYER_FLOW_PERSISTENCE, WATCHDOG_FLOW_PERSISTENCE, type FlowPersistenceRule } from "./flow-persistence";

type Listener = () => void;
type Updater<T> = (current: T) => T;

export class FlowStore {
  #values = new Map<string, unknown>();
  #keyListeners = new Map<string, Set<Listener>>();
  #anyListeners = new Set<Listener>();

  has(key: string): boolean {
    return this.#values.has(key);
  }

  get<T>(key: string, fallback: T): T {
    return this.#values.has(key) ? (this.#values.get(key) as T) : fallback;
  }

  /** Stores the next value (or the updater's result) when it differs from the current one by identity. */
  set<T>(key: string, valueOrUpdater: T | Updater<T>, fallback?: T): void {
    const current = this.get<T>(key, fallback as T);
    const next = typeof valueOrUpdater === "function" ? (valueOrUpdater as Updater<T>)(current) : valueOrUpdater;
    if (Object.is(next, current)) return;
    this.#values.set(key, next);
    this.#notify([key]);
  }

  /** Stores every changed entry, then tells each changed key's listeners and the any-change listeners once. */
  setMany(record: Record<string, unknown>): void {
    const changed: string[] = [];
    for (const [key, value] of Object.entries(record)) {
      const current = this.#values.has(key) ? this.#values.get(key) : undefined;
      if (Object.is(value, current)) continue; // a missing key counts as holding undefined
      this.#values.set(key, value);
      changed.push(key);
    }
    if (changed.length > 0) this.#notify(changed);
  }

  exportSnapshot(keys: readonly string[]): Record<string, unknown> {
    const out: Record<string, unknown> = {};
    for (const key of keys) if (this.#values.has(key)) out[key] = this.#values.get(key);
    return out;
  }

  importSnapshot(record: Record<string, unknown>): void {
    this.setMany(record);
  }

  subscribe(key: string, listener: Listener): () => void {
    let set = this.#keyListeners.get(key);
    if (!set) {
      set = new Set();
      this.#keyListeners.set(key, set);
    }
    set.add(listener);
    return () => {
      this.#keyListeners.get(key)?.delete(listener);
    };
  }

  subscribeAny(listener: Listener): () => void {
    this.#anyListeners.add(listener);
    return () => {
      this.#anyListeners.delete(listener);
    };
  }

  #notify(keys: readonly string[]): void {
    for (const key of keys) for (const listener of [...(this.#keyListeners.get(key) ?? [])]) listener();
    for (const listener of [...this.#anyListeners]) listener();
  }
}

/** The tag editor's progress keys, shared with the audio module so both sides spell them alike. */
export const METADATA_FLOW_KEYS = { writeProgress: "writeProgress", isWriting: "isWriting", scanned: "scanned", total: "total" } as const;

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const flag = (store: FlowStore, key: string) => store.get<unknown>(key, false) === true;
const busyFlags = (store: FlowStore) => flag(store, "isPreparingBatch") || flag(store, "isStartingRun") || flag(store, "isCancellingConversion");


export function isMetadataWriting(store: FlowStore): boolean {
  if (store.has(METADATA_FLOW_KEYS.isWriting)) return store.get<unknown>(METADATA_FLOW_KEYS.isWriting, false) === true;
  const progress = store.get<unknown>(METADATA_FLOW_KEYS.writeProgress, { completed: 0, total: 0 });
  const p = isObject(progress) ? progress : {};
  const total = typeof p.total === "number" ? p.total : 0;
  const completed = typeof p.completed === "number" ? p.completed : 0;
  return total > 0 && completed < total;
}


/** A flow as the flow table lists it: its id, the routes that show its job dot, its test of being at work. */
export interface FlowDefinition {
  id: string;
  routes: readonly string[];
  isActive(store: FlowStore): boolean;
  /** The id its analytics events carry, when not its own. */
  reportId?: string;
  /** The keys it keeps across restarts and how they are made safe to resume from; none: not saved. */
  persistence?: FlowPersistenceRule;
}

/** A convert flow is at work in its progress step and while it prepares, starts or cancels a run. */
export function convertActive(defaultStep: string) {
  return (store: FlowStore) => store.get<unknown>("step", defaultStep) === "progress" || busyFlags(store);
}

/** A compress flow is at work while queued, in progress, or preparing, starting or cancelling. */
export function compressActive(store: FlowStore): boolean {
  const step = store.get<unknown>("step", "idle");
  return step === "progress" || step === "queued" || busyFlags(store);
}

export function statusRunning(value: unknown): boolean {
  return isObject(value) && value.status === "running";
}

/** The app's own flows: the AI assistant's jobs (first in the table), the media player and the Watchdog (last). */
export const AUTOMATION_FLOW: FlowDefinition = {
  id: "automation",
  routes: ["/settings"],
  persistence: AUTOMATION_FLOW_PERSISTENCE,
  isActive: (s) => {
    const jobs = s.get<unknown>("jobs", []);
    return Array.isArray(jobs) && jobs.some((j) => isObject(j) && (j.status === "queued" || j.status === "running" || j.status === "cancelling"));
  },
};
export const MEDIA_PLAYER_FLOW: FlowDefinition = {
  id: "media.player",
  routes: ["/player"],
  persistence: MEDIA_PLAYER_FLOW_PERSISTENCE,
  isActive: (s) => s.get<unknown>("scanStatus", "idle") === "scanning",
};
export const WATCHDOG_FLOW: FlowDefinition = { id: "watchdog", routes: ["/watchdog"], persistence: WATCHDOG_FLOW_PERSISTENCE, isActive: compressActive };

// --- run state --------------------------------------------------------------------------------------

export function isRunCancelled(store: FlowStore): boolean {
  if (flag(store, "runCancelled")) return true;
  const result = store.get<unknown>("runResult", null);
  return isObject(result) && (result.cancelled === true || result.interruptedReason === "cancel");
}

export function isLiveConvertRun(store: FlowStore): boolean {
  return store.get<unknown>("step", "setup-source") === "progress" && !isRunCancelled(store);
}

export function isFileListLoading(store: FlowStore, entries?: readonly { kind?: unknown; path?: unknown }[]): boolean {
  const list = entries ?? store.get<unknown>("sourceEntries", []);
  if (!Array.isArray(list) || list.length === 0) return false;
  const status = store.get<unknown>("scanStatus", undefined);
  if (status === "scanning") return true;
  if (status === "ready" || status === "error") return false;
  const scans = store.get<unknown>("folderScans", {});
  const folderScans = isObject(scans) ? scans : {};
  return list.some(
    (e) =>
      isObject(e) &&
      e.kind === "folder" &&
      typeof e.path === "string" &&
      e.path.trim() !== "" &&
      isObject(folderScans[e.path]) &&
      (folderScans[e.path] as Record<string, unknown>).state === "pending",
  );
}

export function saveLastRunSummary(store: FlowStore): void {
  const result = store.get<unknown>("runResult", null);
  if (!isObject(result)) return;
  const summary: Record<string, unknown> = { cancelled: isRunCancelled(store) };
  if (isObject(result.summary)) {
    const s = result.summary;
    summary.summary = {
      totalCount: s.totalCount,
      completedCount: s.completedCount,
      failedCount: s.failedCount,
      skippedCount: s.skippedCount,
      ...(typeof s.jobStartTime === "string" ? { jobStartTime: s.jobStartTime } : {}),
    };
  } else {
    for (const key of ["jobStartTime", "completed", "failed", "skipped"]) if (result[key] !== undefined) summary[key] = result[key];
  }
  if (typeof result.interruptedReason === "string") summary.interruptedReason = result.interruptedReason;
  store.set("lastRunSummary", summary);
}

function cancelledFigures(store: FlowStore) {
  const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
  const runTotal = store.get<unknown>("runTotalCount", 0);
  const snapshot = store.get<unknown>("progressSnapshot", null);
  const snap = isObject(snapshot) ? snapshot : {};
  const reviewRows = store.get<unknown>("reviewRows", []);
  const total =
    finite(runTotal) && runTotal > 0 ? runTotal : finite(snap.total) && snap.total !== 0 ? snap.total : Array.isArray(reviewRows) ? reviewRows.length : 0;
  const rawCompleted = finite(snap.completed) && snap.completed !== 0 ? snap.completed : store.get<unknown>("progressIndex", 0);
  const completed = Math.min(total, Math.max(0, finite(rawCompleted) ? rawCompleted : 0));
  const skipped = Math.max(0, total - completed);
  const startedAt = store.get<unknown>("runStartedAt", null);
  const jobStartTime = new Date(typeof startedAt === "number" ? startedAt : Date.now()).toISOString();
  return { total, completed, skipped, jobStartTime };
}

const CANCELLED_RUN_RESET = {
  runCancelled: true,
  runtimeError: null,
  resultItems: [],
  step: "results",
  isCancellingConversion: false,
  isStartingRun: false,
  isRetryingFailed: false,
  runStartedAt: null,
  isProgressPaused: false,
  pauseStartedAt: null,
  pausedDurationMs: 0,
  workerStats: null,
};

/** Closes an audio run that the user stopped, from what the store knows. */
export function finalizeCancelledRun(store: FlowStore): void {
  const { total, completed, skipped, jobStartTime } = cancelledFigures(store);
  const previous = store.get<unknown>("runResult", null);
  const result: Record<string, unknown> = {
    summary: { totalCount: total, completedCount: completed, failedCount: 0, skippedCount: skipped, jobStartTime },
    rows: [],
    cancelled: true,
    interruptedReason: "cancel",
    successfulRowsOmitted: true,
    skippedRowsOmitted: true,
  };
  if (isObject(previous) && previous.jobId !== undefined) result.jobId = previous.jobId;
  store.setMany({ runResult: result, ...CANCELLED_RUN_RESET });
}

/** Closes a picture or video run that the user stopped. */
export function finalizeCancelledMediaRun(store: FlowStore): void {
  const { completed, skipped, jobStartTime } = cancelledFigures(store);
  store.setMany({
    runResult: { jobStartTime, completed, failed: 0, skipped, totalBytesIn: 0, totalBytesOut: 0, results: [] },
    ...CANCELLED_RUN_RESET,
  });
}

// --- context and hooks ------------------------------------------------------------------------------

export interface JobsContextValue {
  getStore(flowId: string): FlowStore;
  subscribeActive(listener: Listener): () => void;
  getActiveSnapshot(): ReadonlySet<string>;
}

export const JobsContext = createContext<JobsContextValue | null>(null);

/**
 * A flow store read through its schema: each key is one of the schema's, with the schema's value as its
 * default, so reads and writes are checked against the flow's state.
 */
export class FlowState<S extends Record<string, unknown>> {
  constructor(
    readonly store: FlowStore,
    readonly defaults: S,
  ) {}

  get<K extends keyof S & string>(key: K): S[K] {
    return this.store.get<S[K]>(key, this.defaults[key]);
  }

  set<K extends keyof S & string>(key: K, valueOrUpdater: S[K] | Updater<S[K]>): void {
    this.store.set<S[K]>(key, valueOrUpdater, this.defaults[key]);
  }

  setMany(values: Partial<S>): void {
    this.store.setMany(values);
  }
}

/** One key of a flow state as a React state pair, read from the store and re-rendered on its changes. */
export function useFlowKey<S extends Record<string, unknown>, K extends keyof S & string>(state: FlowState<S>, key: K): [S[K], (next: S[K] | Updater<S[K]>) => void] {
  return useFlowValue<S[K]>(state.store, key, state.defaults[key]);
}

export function useFlowValue<T>(store: FlowStore, key: string, initial: T | (() => T)): [T, (next: T | Updater<T>) => void] {
  const resolved = useRef<{ value: T } | null>(null);
  if (resolved.current === null) {
    const value = typeof initial === "function" ? (initial as () => T)() : initial;
    resolved.current = { value };
    if (!store.has(key)) store.set(key, value);
  }
  const fallback = resolved.current.value;
  const subscribe = useCallback((listener: Listener) => store.subscribe(key, listener), [store, key]);
  const read = useCallback(() => store.get<T>(key, fallback), [store, key, fallback]);
  const value = useSyncExternalStore(subscribe, read, read);
  const setValue = useCallback((next: T | Updater<T>) => store.set<T>(key, next, fallback), [store, key, fallback]);
  return [value, setValue];
}

const EMPTY_ROUTES: ReadonlySet<string> = new Set();
const noSubscription = () => () => {};
const emptySnapshot = () => EMPTY_ROUTES;

/** Routes with an active flow; re-read after every store change. */
export function useActiveJobRoutes(): ReadonlySet<string> {
  const context = useContext(JobsContext);
  return useSyncExternalStore(
    context ? context.subscribeActive : noSubscription,
    context ? context.getActiveSnapshot : emptySnapshot,
    context ? context.getActiveSnapshot : emptySnapshot,
  );
}

/** Builds the active-route snapshot for a set of stores; keeps its identity while its members stay. */
export function createActiveRoutes(stores: ReadonlyMap<string, FlowStore>, table: readonly FlowDefinition[]) {
  let dirty = true;
  let current: ReadonlySet<string> = EMPTY_ROUTES;
  const listeners = new Set<Listener>();
  const onChange = () => {
    dirty = true;
    for (const listener of [...listeners]) listener();
  };
  const unsubscribes = [...stores.values()].map((s) => s.subscribeAny(onChange));
  return {
    subscribeActive(listener: Listener) {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
    getActiveSnapshot(): ReadonlySet<string> {
      if (!dirty) return current;
      dirty = false;
      const next = new Set<string>();
      for (const flow of table) {
        const store = stores.get(flow.id);
        if (store && flow.isActive(store)) for (const route of flow.routes) next.add(route);
      }
      if (next.size !== current.size || [...next].some((r) => !current.has(r))) current = next;
      return current;
    },
    dispose() {
      unsubscribes.forEach((u) => u());
      listeners.clear();
    },
  };
}
