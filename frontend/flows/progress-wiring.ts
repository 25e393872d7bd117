// Progress of the sidecars written into the flow stores: coalesced to one store write per frame, with
// a timer beside the frame so a hidden or minimised window keeps its stores current; events of an older
// run attempt, or of a run that is no longer live, are dropped.
import type { EngineClient } from "../sidecar/client";
import { convertState, type ConvertStoreState, type ProgressSnapshot } from "./convert-state";
import type { FlowStore } from "./flow-store";
import { isLiveConvertRun } from "./run-state";

export const FLUSH_FALLBACK_MS = 250;
export const HIDDEN_FLUSH_MS = 50;
export const RESULT_ITEMS_LIMIT = 500;

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const num = (v: unknown): number | undefined => (typeof v === "number" && Number.isFinite(v) ? v : undefined);
const pageHidden = () => typeof document !== "undefined" && document.visibilityState === "hidden";

/** One flush at a time: the next frame or a fallback timer (only a short timer while hidden). */
function createFlushScheduler(flush: () => void) {
  let frame: number | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const cancel = () => {
    if (frame !== null && typeof cancelAnimationFrame === "function") cancelAnimationFrame(frame);
    if (timer !== null) clearTimeout(timer);
    frame = null;
    timer = null;
  };
  const fire = () => {
    cancel();
    flush();
  };
  return {
    schedule() {
      if (frame !== null || timer !== null) return;
      if (pageHidden() || typeof requestAnimationFrame !== "function") {
        timer = setTimeout(fire, HIDDEN_FLUSH_MS);
        return;
      }
      frame = requestAnimationFrame(fire);
      timer = setTimeout(fire, FLUSH_FALLBACK_MS);
    },
    flushNow: fire,
    cancel,
  };
}

interface AttemptTracker {
  attemptId: string | null;
  sequence: number;
}

/** The attempt guard: true when the event belongs to the store's current attempt and is not a repeat. */
export function acceptAttempt(store: FlowStore, tracker: AttemptTracker, payload: Record<string, unknown>): boolean {
  const storeAttempt: unknown = convertState(store).get("runAttemptId");
  const attemptId = typeof payload.attemptId === "string" ? payload.attemptId : undefined;
  if (attemptId && typeof storeAttempt === "string" && storeAttempt !== "" && attemptId !== storeAttempt) return false;
  if (attemptId !== undefined && attemptId !== tracker.attemptId) {
    tracker.attemptId = attemptId;
    tracker.sequence = 0;
  }
  const sequence = num(payload.sequence);
  if (sequence !== undefined && attemptId !== undefined) {
    if (sequence <= tracker.sequence) return false;
    tracker.sequence = sequence;
  }
  return true;
}

/** What a module's run stores take of its engine's run events. */
export interface RunProgressOptions {
  /** The progress's total is the run's total count ("runTotalCount"). */
  totals?: boolean;
  /** The progress is also kept as a snapshot (completed, total, current input and output) for the jobs page. */
  snapshot?: boolean;
  /** The progress brings each finished file's result, kept as "resultItems". */
  withItems?: boolean;
}

interface PendingRun {
  /** The store's attempt when the values came: a run started since then takes none of them. */
  attemptId: unknown;
  completed?: number;
  total?: number;
  phase?: string;
  snapshot?: ProgressSnapshot;
  workers?: unknown;
  items: Record<string, unknown>[];
}

/**
 * The one writer of a run's progress keys ("progressIndex", "progressPhase", "workerStats", and with the
 * options the total, the snapshot and the result items) into the convert stores of a module; the convert
 * flow only reads them. An event goes to the store whose run is live and, when the event names its
 * attempt, whose attempt it is; writes are coalesced to one per frame.
 */
export function runProgressWriter(stores: readonly FlowStore[], options: RunProgressOptions = {}) {
  const pending = new Map<FlowStore, PendingRun>();
  const trackers = new Map<FlowStore, { progress: AttemptTracker; workers: AttemptTracker }>();
  const trackerOf = (store: FlowStore) => {
    let t = trackers.get(store);
    if (!t) trackers.set(store, (t = { progress: { attemptId: null, sequence: 0 }, workers: { attemptId: null, sequence: 0 } }));
    return t;
  };
  // The values waiting for a store's next write; those of an attempt the store has left are dropped.
  const pendingOf = (store: FlowStore) => {
    const attemptId: unknown = convertState(store).get("runAttemptId");
    let p = pending.get(store);
    if (!p || p.attemptId !== attemptId) pending.set(store, (p = { attemptId, items: [] }));
    return p;
  };
  const keyOf = (item: Record<string, unknown>) => `${String(item.input)}\u0000${item.output === undefined ? "" : String(item.output)}`;

  const flush = () => {
    const all = [...pending];
    pending.clear();
    for (const [store, values] of all) {
      const state = convertState(store);
      if (!isLiveConvertRun(store) || state.get("runAttemptId") !== values.attemptId) continue;
      const record: Partial<ConvertStoreState> = {};
      if (values.completed !== undefined) record.progressIndex = Math.max(num(state.get("progressIndex")) ?? 0, values.completed);
      if (values.total !== undefined && options.totals) record.runTotalCount = values.total;
      if (values.phase !== undefined) record.progressPhase = values.phase;
      if (values.snapshot !== undefined) record.progressSnapshot = values.snapshot;
      // The engine's statistics record as it came (its fields are read one by one where shown).
      if (values.workers !== undefined) record.workerStats = values.workers as ConvertStoreState["workerStats"];
      if (values.items.length > 0) {
        const stored: unknown = state.get("resultItems");
        let list: Record<string, unknown>[] = Array.isArray(stored) ? [...stored] : [];
        for (const item of values.items) {
          const key = keyOf(item);
          list = list.filter((entry) => !isObject(entry) || keyOf(entry) !== key);
          list.push(item);
        }
        record.resultItems = list.length > RESULT_ITEMS_LIMIT ? list.slice(-RESULT_ITEMS_LIMIT) : list;
      }
      if (Object.keys(record).length > 0) state.setMany(record);
    }
  };
  const scheduler = createFlushScheduler(flush);
  const liveStores = (p: Record<string, unknown>, tracker: "progress" | "workers") =>
    stores.filter((store) => isLiveConvertRun(store) && acceptAttempt(store, trackerOf(store)[tracker], p));
  const onVisible = () => {
    if (!pageHidden()) scheduler.flushNow();
  };
  if (typeof document !== "undefined") document.addEventListener("visibilitychange", onVisible);

  return {
    progress(payload: unknown) {
      const p = isObject(payload) ? payload : {};
      for (const store of stores) if (!isLiveConvertRun(store)) pending.delete(store);
      const targets = liveStores(p, "progress");
      if (targets.length === 0) return;
      const total = num(p.total);
      const reported = num(p.completed);
      const completed = reported !== undefined && total !== undefined ? Math.min(reported, total) : reported;
      for (const store of targets) {
        const values = pendingOf(store);
        if (completed !== undefined) values.completed = completed;
        if (total !== undefined) values.total = total;
        values.phase = typeof p.phase === "string" && p.phase !== "" ? p.phase : "encoding";
        if (options.snapshot)
          values.snapshot = {
            completed: completed ?? 0,
            total: total ?? 0,
            ...(p.currentInput !== undefined ? { currentInput: p.currentInput } : {}),
            ...(p.currentOutput !== undefined ? { currentOutput: p.currentOutput } : {}),
          };
        if (options.withItems && isObject(p.item)) values.items.push(p.item);
      }
      scheduler.schedule();
    },
    workers(payload: unknown) {
      const p = isObject(payload) ? payload : {};
      const targets = liveStores(p, "workers");
      if (targets.length === 0) return;
      for (const store of targets) pendingOf(store).workers = payload;
      scheduler.schedule();
    },
    stop() {
      scheduler.cancel();
      flush();
      if (typeof document !== "undefined") document.removeEventListener("visibilitychange", onVisible);
    },
  };
}

/** Wires a picture or video client's "convert-progress" and "worker-stats" into its convert stores. */
export function wireMediaProgress(client: EngineClient, stores: readonly FlowStore[], options: { withItems: boolean }): () => void {
  const writer = runProgressWriter(stores, { snapshot: true, withItems: options.withItems });
  const off = [client.on("convert-progress", writer.progress), client.on("worker-stats", writer.workers)];
  return () => {
    writer.stop();
    off.forEach((f) => f());
  };
}

/**
 * Wires a convert engine's own "progress" and "worker-stats" events into its stores: for a wizard whose
 * engine no module wiring hears (the fixture pages' stand-in engine).
 */
export function wireEngineProgress(
  engine: { onEvent(listener: (event: string, payload: unknown) => void): () => void },
  stores: readonly FlowStore[],
  options: RunProgressOptions = {},
): () => void {
  const writer = runProgressWriter(stores, options);
  const off = engine.onEvent((event, payload) => {
    if (event === "progress") writer.progress(payload);
    else if (event === "worker-stats") writer.workers(payload);
  });
  return () => {
    writer.stop();
    off();
  };
}
