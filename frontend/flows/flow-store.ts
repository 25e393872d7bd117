// Flow stores: the observable key-value state of each long-running workflow, living above the routes
// so a run keeps its state while the user moves between pages (and, through flow persistence, across
// restarts). Also a store's typed view through its schema (`FlowState`) and the hooks screens read them
// with; each flow's schema lives with the flow (flows/convert-state.ts, flows/app-flows.ts, the modules').
import { createContext, useCallback, useContext, useRef, useState, useSyncExternalStore } from "react";
import type { FlowPersistenceRule } from "./flow-persistence";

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

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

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

export function statusRunning(value: unknown): boolean {
  return isObject(value) && value.status === "running";
}

// --- context and hooks ------------------------------------------------------------------------------

export interface JobsContextValue {
  getStore(flowId: string): FlowStore;
  subscribeActive(listener: Listener): () => void;
  getActiveSnapshot(): ReadonlySet<string>;
}

export const JobsContext = createContext<JobsContextValue | null>(null);

/** The keys of a schema that hold yes or no. */
export type FlagKey<S> = { [K in keyof S & string]: S[K] extends boolean ? K : never }[keyof S & string];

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

  /** The key's value, or `fallback` (not the schema's default) while the store holds none. */
  getOr<K extends keyof S & string>(key: K, fallback: S[K]): S[K] {
    return this.store.get<S[K]>(key, fallback);
  }

  has(key: keyof S & string): boolean {
    return this.store.has(key);
  }

  /** Whether a yes/no key holds true (anything else a restored page left there reads as no). */
  flag(key: FlagKey<S>): boolean {
    return this.get(key) === true;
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

/** One key of a flow state as a React state pair whose first value, while the store holds none, is `initial`. */
export function useFlowKeyOr<S extends Record<string, unknown>, K extends keyof S & string>(state: FlowState<S>, key: K, initial: S[K] | (() => S[K])): [S[K], (next: S[K] | Updater<S[K]>) => void] {
  return useFlowValue<S[K]>(state.store, key, initial);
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

let declaredFlowIds: ReadonlySet<string> | null = null;

/** Names the flows there are: the flow table does as it loads (modules/flow-table.ts). */
export function declareFlowIds(ids: Iterable<string>): void {
  declaredFlowIds = new Set(ids);
}

/** Whether the id names a flow of the table (any id, while no table has been declared). */
export function isFlowId(value: string): boolean {
  return declaredFlowIds === null || declaredFlowIds.has(value);
}

export function unknownFlowError(flowId: string): Error {
  return new Error(`Unknown flow id: ${flowId}`);
}

/** The flow's store; outside a jobs provider, a private empty store owned by the calling component. */
export function useFlowStore(flowId: string): FlowStore {
  const context = useContext(JobsContext);
  const [own] = useState(() => new FlowStore());
  if (!isFlowId(flowId)) throw unknownFlowError(flowId);
  return context ? context.getStore(flowId) : own;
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
