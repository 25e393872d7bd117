// Progress of the sidecars written into the flow stores: coalesced to one store write per frame, with
// a timer beside the frame so a hidden or minimised window keeps its stores current; events of an older
// run attempt, or of a run that is no longer live, are dropped.
import { humanizeErrorMessage, logAppError } from "../services/errors";
import type { GuardedAudioSidecarClient } from "../sidecar/audio-provider";
import type { SidecarClient } from "../sidecar/client";
import { FlowStore, isLiveConvertRun, isMetadataWriting, isRunCancelled } from "./flow-store";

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
  const storeAttempt = store.get<unknown>("runAttemptId", "");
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

/** Wires the audio client's events into the audio stores; returns the teardown. */
export function wireAudioProgress(
  client: GuardedAudioSidecarClient,
  stores: { convert: FlowStore; metadata: FlowStore; rip: FlowStore },
): () => void {
  const { convert, metadata, rip } = stores;
  let pending: { completed?: number; total?: number; phase?: string; workers?: unknown } = {};
  const progressTracker: AttemptTracker = { attemptId: null, sequence: 0 };
  const workerTracker: AttemptTracker = { attemptId: null, sequence: 0 };

  const flush = () => {
    const values = pending;
    pending = {};
    if (!isLiveConvertRun(convert)) return;
    const record: Record<string, unknown> = {};
    if (values.completed !== undefined) record.progressIndex = Math.max(num(convert.get("progressIndex", 0)) ?? 0, values.completed);
    if (values.total !== undefined) record.runTotalCount = values.total;
    if (values.phase !== undefined) record.progressPhase = values.phase;
    if (values.workers !== undefined) record.workerStats = values.workers;
    if (Object.keys(record).length > 0) convert.setMany(record);
  };
  const scheduler = createFlushScheduler(flush);
  const drop = () => {
    pending = {};
  };

  const onProgress = (payload: unknown) => {
    const p = isObject(payload) ? payload : {};
    if (!isLiveConvertRun(convert) || !acceptAttempt(convert, progressTracker, p)) return drop();
    const total = num(p.total);
    const completed = num(p.completed);
    if (completed !== undefined) pending.completed = total !== undefined ? Math.min(completed, total) : completed;
    if (total !== undefined) pending.total = total;
    if (typeof p.phase === "string" && p.phase !== "") pending.phase = p.phase;
    scheduler.schedule();
  };
  const onWorkers = (payload: unknown) => {
    const p = isObject(payload) ? payload : {};
    if (!isLiveConvertRun(convert) || !acceptAttempt(convert, workerTracker, p)) return drop();
    pending.workers = payload;
    scheduler.schedule();
  };
  const onVisible = () => {
    if (!pageHidden()) scheduler.flushNow();
  };

  const onFatal = (payload: unknown) => {
    logAppError("audio-sidecar-fatal", payload);
    const p = isObject(payload) ? payload : null;
    const text = p && ("detail" in p || "message" in p) ? String(p.detail ?? p.message ?? "") : "";
    const sentence = humanizeErrorMessage(text);
    const step = convert.get<unknown>("step", "setup-source");
    const convertBusy =
      convert.get<unknown>("isPreparingBatch", false) === true ||
      convert.get<unknown>("isStartingRun", false) === true ||
      convert.get<unknown>("isCancellingConversion", false) === true ||
      step === "progress";
    if (convertBusy && !isRunCancelled(convert)) convert.setMany({ runtimeError: sentence, step: "results" });
    if (isMetadataWriting(metadata)) metadata.set("errorMessage", sentence);
    const batch = rip.get<unknown>("batchRipState", null);
    const ripStep = rip.get<unknown>("step", "select-drive");
    if ((isObject(batch) && batch.running === true) || ripStep === "reading-disc" || ripStep === "ripping") rip.set("runtimeError", sentence);
  };

  const unsubscribes = [
    client.onProgress(onProgress),
    client.onWorkerStats(onWorkers),
    client.onRipProgress((p) => rip.set("progress", p)),
    client.onDvdRipProgress((p) => rip.set("dvdProgress", p)),
    client.onRipTrackComplete((payload) => {
      const track = isObject(payload) && isObject(payload.track) ? payload.track : null;
      if (!track) return;
      rip.set<unknown[]>("trackResults", (current) => {
        const list = Array.isArray(current) ? [...current] : [];
        const at = list.findIndex((t) => isObject(t) && t.number === track.number);
        if (at >= 0) list[at] = track;
        else list.push(track);
        return list;
      }, []);
    }),
    client.onMetadataWriteProgress((payload) => {
      const p = isObject(payload) ? payload : {};
      metadata.set("writeProgress", { completed: p.completed, total: p.total });
    }),
    client.onTagScanProgress((payload) => {
      const p = isObject(payload) ? payload : {};
      metadata.set("scanned", p.scanned);
      metadata.set("total", p.total);
    }),
    client.onBatchRipUpdate((p) => rip.set("batchRipState", p)),
    client.onFatalError(onFatal),
  ];
  document.addEventListener("visibilitychange", onVisible);
  return () => {
    scheduler.cancel();
    flush();
    document.removeEventListener("visibilitychange", onVisible);
    unsubscribes.forEach((u) => u());
  };
}

/** Wires a picture or video client's "convert-progress" and "worker-stats" into its convert store. */
export function wireMediaProgress(client: SidecarClient, store: FlowStore, options: { withItems: boolean }): () => void {
  let pending: { completed?: number; snapshot?: Record<string, unknown>; workers?: unknown; items: Record<string, unknown>[] } = { items: [] };
  const drop = () => {
    pending = { items: [] };
  };
  const flush = () => {
    const values = pending;
    drop();
    if (!isLiveConvertRun(store)) return;
    const record: Record<string, unknown> = {};
    if (values.completed !== undefined) record.progressIndex = Math.max(num(store.get("progressIndex", 0)) ?? 0, values.completed);
    if (values.snapshot !== undefined) record.progressSnapshot = values.snapshot;
    if (values.workers !== undefined) record.workerStats = values.workers;
    if (options.withItems && values.items.length > 0) {
      const stored = store.get<unknown>("resultItems", []);
      let list: unknown[] = Array.isArray(stored) ? [...stored] : [];
      const keyOf = (item: Record<string, unknown>) => `${String(item.input)}\u0000${item.output === undefined ? "" : String(item.output)}`;
      for (const item of values.items) {
        const key = keyOf(item);
        list = list.filter((entry) => !isObject(entry) || keyOf(entry) !== key);
        list.push(item);
      }
      record.resultItems = list.length > RESULT_ITEMS_LIMIT ? list.slice(-RESULT_ITEMS_LIMIT) : list;
    }
    if (Object.keys(record).length > 0) store.setMany(record);
  };
  const scheduler = createFlushScheduler(flush);
  const offProgress = client.on("convert-progress", (payload) => {
    if (!isLiveConvertRun(store)) return drop();
    const p = isObject(payload) ? payload : {};
    const total = num(p.total) ?? 0;
    const completed = Math.min(num(p.completed) ?? 0, total);
    pending.completed = completed;
    pending.snapshot = {
      completed,
      total,
      ...(p.currentInput !== undefined ? { currentInput: p.currentInput } : {}),
      ...(p.currentOutput !== undefined ? { currentOutput: p.currentOutput } : {}),
    };
    if (options.withItems && isObject(p.item)) pending.items.push(p.item);
    scheduler.schedule();
  });
  const offWorkers = client.on("worker-stats", (payload) => {
    if (!isLiveConvertRun(store)) return drop();
    pending.workers = payload;
    scheduler.schedule();
  });
  return () => {
    scheduler.cancel();
    flush();
    offProgress();
    offWorkers();
  };
}

/**
 * The catalog's scan progress: each "scan-progress" event is the cleanup flow's progress while a scan
 * runs and is not being cancelled (a late event after the scan ended would leave a progress card up).
 */
export function wireCatalogScanProgress(client: SidecarClient, store: FlowStore): () => void {
  return client.on("scan-progress", (payload) => {
    if (store.get<unknown>("isScanning", false) === true && store.get<unknown>("isCancelling", false) !== true) store.set("progress", payload);
  });
}
