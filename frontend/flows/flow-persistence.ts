// Flow persistence: each flow saves a chosen set of its keys to local storage and gets them back when
// the page starts, passed through a sanitiser that turns a run that was under way into a state the
// user can go on from. Saves are debounced (with a maximum wait, so a long run is saved while it
// runs) and flushed when the page goes away. A record that would be too large is trimmed, oldest
// rows first, and flagged, and all flow records together stay within a budget so that they never
// crowd the settings store out of local storage.
import { PageStorage } from "../services/settings-store";
import type { FlowStore } from "./flow-store";

type FlowId = string;

export const FLOW_FORMAT_VERSION = 1;
export const FLOW_SAVE_DEBOUNCE_MS = 400;
export const FLOW_SAVE_MAX_WAIT_MS = 5_000;
export const FLOW_RECORD_LIMIT = 500_000;
/** All flow records together, in characters: leaves most of the origin's storage to everything else. */
export const FLOW_STORAGE_BUDGET = 1_500_000;
export const LARGE_LIST_ROWS = 500;
/** Set in a saved record whose lists were shortened to fit; screens may say that older rows are gone. */
export const FLOW_TRIMMED_KEY = "persistedRowsTrimmed";

export type FlowRecord = Record<string, unknown>;

export interface FlowPersistenceRule {
  keys: readonly string[];
  sanitizeOnLoad(record: FlowRecord): FlowRecord;
}

/** Each saved flow's rule by flow id (the flow table's); flows without one are not saved. */
export type FlowRules = ReadonlyMap<string, FlowPersistenceRule>;

export function flowStorageKey(flowId: string): string {
  return `vorn-suite::flow::${flowId}:v${FLOW_FORMAT_VERSION}`;
}

export const isPlainObject = (v: unknown): v is FlowRecord => typeof v === "object" && v !== null && !Array.isArray(v);

export const CONVERT_PERSIST_KEYS = [
  "step", "sourceEntries", "outputPath", "excludedSourceFilePaths", "sourcePickerNote", "outputPickerNote", "searchFormats",
  "otherInputExtensions", "outputFormats", "outputChannelMode", "outputQuality", "outputEncodingByFormat", "reviewRows",
  "runResult", "lastRunSummary", "runCancelled", "resultItems", "progressIndex", "progressPhase", "progressSnapshot",
  "runTotalCount", "plannedRows", "loadedBatchSize", "runtimeError", "diskSpaceWarning", "diskSpaceAcknowledged",
  "prepareFindings", "folderScans", "runOperation", "lastCompletedOperation", "advanced", "presetExtras", "runAttemptId",
] as const;

/** The reason of a run the app closed on (a crash, a kill, the machine going down) while it ran. */
export const APP_CLOSED = "app-closed";

/**
 * A run that was under way when the page went away is interrupted: its result says so with what the
 * page had heard done, and names its attempt, by which the engine's own record of the run is found.
 */
export function interruptedRunResult(loaded: FlowRecord, attemptId: string): FlowRecord {
  const total = typeof loaded.runTotalCount === "number" ? loaded.runTotalCount : 0;
  const done = typeof loaded.progressIndex === "number" ? Math.min(loaded.progressIndex, total) : 0;
  return {
    summary: { totalCount: total, completedCount: done, failedCount: 0, skippedCount: 0, jobStartTime: "" },
    rows: [],
    hasMore: false,
    interruptedReason: APP_CLOSED,
    interruptedAttemptId: attemptId,
  };
}

export function sanitizeConvertFlow(loaded: FlowRecord): FlowRecord {
  const r: FlowRecord = {
    ...loaded,
    isPreparingBatch: false,
    isStartingRun: false,
    isCancellingConversion: false,
    isRetryingFailed: false,
    runStartedAt: null,
    isProgressPaused: false,
    pauseStartedAt: null,
    scanStatus: "idle",
    scanError: null,
  };
  if (isPlainObject(r.folderScans)) {
    r.folderScans = Object.fromEntries(Object.entries(r.folderScans).filter(([, v]) => isPlainObject(v) && v.state === "ready"));
  }
  if (Array.isArray(r.reviewRows) && r.reviewRows.length >= LARGE_LIST_ROWS) {
    const length = r.reviewRows.length;
    delete r.reviewRows;
    if (typeof r.runTotalCount !== "number" || r.runTotalCount <= 0) r.runTotalCount = length;
  }
  if (r.step === "progress" && typeof r.runAttemptId === "string" && r.runAttemptId) {
    r.step = "results";
    r.runResult = interruptedRunResult(r, r.runAttemptId);
    r.runCancelled = false;
  }
  if (r.step === "progress") {
    const planned = (Array.isArray(r.reviewRows) && r.reviewRows.length > 0) || (typeof r.runTotalCount === "number" && r.runTotalCount > 0);
    r.step = planned ? "review" : "setup-source";
  }
  if (r.step === "confirm") r.step = "review";
  // A review stored before the app closed is checked against the disk again when it is opened.
  if (r.step === "review") r.reviewRecheck = true;
  // A module's own output settings (encodings, channels, loudness): a record, read field by field.
  if ("presetExtras" in r && !isPlainObject(r.presetExtras)) delete r.presetExtras;
  if (typeof r.outputPickerNote === "string" && (r.outputPickerNote.startsWith("Output folder defaulted to match input:") || r.outputPickerNote.startsWith("Using last output folder:"))) {
    r.outputPickerNote = "";
  }
  return r;
}

export const COMPRESS_FLOW_PERSISTENCE: FlowPersistenceRule = {
  keys: ["step", "queuedLabel", "progressSnapshot", "lastRunSummary", "remainderNote", "skippedUnsupported"],
  sanitizeOnLoad: (loaded) => ({
    ...loaded,
    ...(loaded.step === "progress" || loaded.step === "queued" ? { step: "results" } : {}),
    isPreparingBatch: false,
    isStartingRun: false,
    isCancellingConversion: false,
    queuedLabel: "",
  }),
};

export const CONVERT_FLOW_PERSISTENCE: FlowPersistenceRule = { keys: CONVERT_PERSIST_KEYS, sanitizeOnLoad: sanitizeConvertFlow };

export function sanitizeAutomationFlow(loaded: FlowRecord): FlowRecord {
  if (!Array.isArray(loaded.jobs)) return { jobs: [] };
  const jobs = loaded.jobs
    .slice(0, 100)
    .filter((j): j is FlowRecord => isPlainObject(j) && typeof j.id === "string" && typeof j.mediaType === "string")
    .map((j) => (j.status === "queued" || j.status === "running" || j.status === "cancelling" ? { ...j, status: "interrupted" } : j));
  return { jobs };
}

export const AUTOMATION_FLOW_PERSISTENCE: FlowPersistenceRule = { keys: ["jobs"], sanitizeOnLoad: sanitizeAutomationFlow };

export const MEDIA_PLAYER_FLOW_PERSISTENCE: FlowPersistenceRule = {
  keys: ["scanStatus", "scanFoldersVisited", "scanFilesFound"],
  sanitizeOnLoad: (loaded) => ({ ...loaded, scanStatus: "idle", scanFoldersVisited: 0, scanFilesFound: 0 }),
};

export const WATCHDOG_FLOW_PERSISTENCE: FlowPersistenceRule = {
  keys: ["step", "activeWatchId", "activeWatchName", "activeModule", "runAttemptId", "progressSnapshot", "queuedLabel", "lastRunSummary"],
  sanitizeOnLoad: (loaded) => ({
    ...loaded,
    step: "idle",
    isPreparingBatch: false,
    isStartingRun: false,
    isCancellingConversion: false,
    progressSnapshot: null,
    runAttemptId: "",
    queuedLabel: "",
  }),
};

// --- load -----------------------------------------------------------------------------------------

export function loadFlowSnapshot(flowId: string): FlowRecord | undefined {
  if (typeof window === "undefined") return undefined;
  try {
    const key = flowStorageKey(flowId);
    const text = PageStorage.get(key);
    if (!text) return undefined;
    if (text.length >= FLOW_RECORD_LIMIT) {
      PageStorage.remove(key);
      return undefined;
    }
    const parsed: unknown = JSON.parse(text);
    return isPlainObject(parsed) ? parsed : undefined;
  } catch {
    return undefined;
  }
}

export function restoreFlowStores(stores: ReadonlyMap<string, FlowStore>, rules: FlowRules): void {
  for (const [id, store] of stores) {
    const rule = rules.get(id);
    if (!rule) continue;
    const record = loadFlowSnapshot(id);
    if (record) store.importSnapshot(rule.sanitizeOnLoad(record));
  }
}

// --- save -----------------------------------------------------------------------------------------

/** Leaves out review rows of 500 or more and empties run results of 500 rows or more. */
export function trimFlowSnapshot(record: FlowRecord): FlowRecord {
  const out: FlowRecord = { ...record };
  if (Array.isArray(out.reviewRows) && out.reviewRows.length >= LARGE_LIST_ROWS) delete out.reviewRows;
  if (isPlainObject(out.runResult) && Array.isArray(out.runResult.rows) && out.runResult.rows.length >= LARGE_LIST_ROWS) {
    out.runResult = { ...out.runResult, rows: [], successfulRowsOmitted: true, skippedRowsOmitted: true };
  }
  return out;
}

/** Lists whose newest entries come first: their oldest rows are at the end. */
const NEWEST_FIRST = new Set(["jobs"]);

interface ListSlot {
  get(): unknown[];
  set(list: unknown[]): void;
  newestFirst: boolean;
}

function listSlots(record: FlowRecord): ListSlot[] {
  const slots: ListSlot[] = [];
  for (const [key, value] of Object.entries(record)) {
    if (Array.isArray(value)) {
      slots.push({ get: () => record[key] as unknown[], set: (l) => (record[key] = l), newestFirst: NEWEST_FIRST.has(key) });
    } else if (isPlainObject(value)) {
      for (const [inner, innerValue] of Object.entries(value)) {
        if (!Array.isArray(innerValue)) continue;
        slots.push({
          get: () => (record[key] as FlowRecord)[inner] as unknown[],
          set: (l) => (record[key] = { ...(record[key] as FlowRecord), [inner]: l }),
          newestFirst: false,
        });
      }
    }
  }
  return slots;
}

/**
 * The JSON text of `record` within `limit` characters: the longest lists lose their oldest rows (half
 * at a time) until it fits, and the record is flagged. Null when even empty lists do not fit.
 */
export function fitFlowRecord(record: FlowRecord, limit: number): string | null {
  let text = JSON.stringify(record);
  if (text.length < limit) return text;
  const copy: FlowRecord = { ...record, [FLOW_TRIMMED_KEY]: true };
  for (let round = 0; round < 64; round += 1) {
    const slots = listSlots(copy).filter((s) => s.get().length > 0);
    if (slots.length === 0) return null;
    const biggest = slots.reduce((a, b) => (JSON.stringify(b.get()).length > JSON.stringify(a.get()).length ? b : a));
    const list = biggest.get();
    const keep = Math.floor(list.length / 2);
    biggest.set(biggest.newestFirst ? list.slice(0, keep) : list.slice(list.length - keep));
    text = JSON.stringify(copy);
    if (text.length < limit) return text;
  }
  return null;
}

const failing = new Set<string>();

function warnOnce(flowId: string, message: string): void {
  if (failing.has(flowId)) return;
  failing.add(flowId);
  console.warn(`[flow-persistence] could not save "${flowId}" to localStorage; this flow will not survive restart. ${message}`);
}

/** Writes one flow's record; a failure frees its old record, so the rest of the page keeps its room. */
export function saveFlowSnapshot(flowId: string, record: FlowRecord | string): void {
  const key = flowStorageKey(flowId);
  try {
    PageStorage.set(key, typeof record === "string" ? record : JSON.stringify(record));
    failing.delete(flowId);
  } catch (error) {
    try {
      PageStorage.remove(key);
    } catch {
      // storage unavailable altogether
    }
    const message = typeof error === "object" && error !== null && "message" in error ? String(error.message) : String(error);
    warnOnce(flowId, message);
  }
}

export function saveAllFlows(stores: ReadonlyMap<string, FlowStore>, rules: FlowRules): void {
  const texts: [FlowId, FlowRecord][] = [];
  for (const [id, store] of stores) {
    const rule = rules.get(id);
    if (!rule) continue;
    const record = store.exportSnapshot(rule.keys);
    // A flow that holds none of its saved keys has nothing to keep: no record is written for it.
    if (Object.keys(record).length === 0) continue;
    texts.push([id, trimFlowSnapshot(record)]);
  }
  const encoded = texts.map(([id, record]) => [id, record, JSON.stringify(record)] as const);
  // Each record under its own limit; then, while all of them together exceed the budget, the largest
  // one is fitted into half its size.
  const out = new Map<FlowId, string | null>(encoded.map(([id, record, text]) => [id, text.length < FLOW_RECORD_LIMIT ? text : fitFlowRecord(record, FLOW_RECORD_LIMIT)]));
  const total = () => [...out.values()].reduce((sum, t) => sum + (t?.length ?? 0), 0);
  for (let round = 0; round < 32 && total() > FLOW_STORAGE_BUDGET; round += 1) {
    const [largest] = [...out.entries()].sort((a, b) => (b[1]?.length ?? 0) - (a[1]?.length ?? 0))[0];
    const current = out.get(largest);
    if (!current || current.length < 1_000) break;
    out.set(largest, fitFlowRecord(JSON.parse(current) as FlowRecord, Math.floor(current.length / 2)));
  }
  for (const [id, text] of out) {
    if (text === null) {
      try {
        PageStorage.remove(flowStorageKey(id));
      } catch {
        // ignored
      }
      warnOnce(id, "The record is too large even without its lists.");
      written.delete(id);
    } else if (written.get(id) !== text || readStored(id) !== text) {
      saveFlowSnapshot(id, text);
      if (failing.has(id)) written.delete(id);
      else written.set(id, text);
    }
  }
}

// The text each flow's record was last written with: a save leaves a record that is still the same
// alone (a run's progress changes one flow, and every write is copied again into the storage's mirror).
const written = new Map<string, string>();

function readStored(flowId: string): string | null {
  try {
    return PageStorage.get(flowStorageKey(flowId));
  } catch {
    return null;
  }
}

let timer: ReturnType<typeof setTimeout> | null = null;
let firstPendingAt: number | null = null;
let installed: { stores: ReadonlyMap<string, FlowStore>; rules: FlowRules } | null = null;

function runSave(stores: ReadonlyMap<string, FlowStore>, rules: FlowRules): void {
  if (timer !== null) clearTimeout(timer);
  timer = null;
  firstPendingAt = null;
  saveAllFlows(stores, rules);
}

/** Saves 400 ms after the last change, but no later than 5 s after the first unsaved one. */
export function scheduleFlowSave(stores: ReadonlyMap<string, FlowStore>, rules: FlowRules): void {
  const now = Date.now();
  firstPendingAt ??= now;
  if (timer !== null) clearTimeout(timer);
  const wait = Math.max(0, Math.min(FLOW_SAVE_DEBOUNCE_MS, firstPendingAt + FLOW_SAVE_MAX_WAIT_MS - now));
  timer = setTimeout(() => runSave(stores, rules), wait);
}

/** Saves at once when a save is pending; does nothing otherwise. */
export function flushFlowSave(stores: ReadonlyMap<string, FlowStore>, rules: FlowRules): void {
  if (timer !== null) runSave(stores, rules);
}

/** Saves the pending changes of the installed stores now (the close guard calls this before the window goes). */
export function flushPendingFlowSaves(): void {
  if (installed) flushFlowSave(installed.stores, installed.rules);
}

export function installFlowPersistence(stores: ReadonlyMap<string, FlowStore>, rules: FlowRules): () => void {
  const current = { stores, rules };
  installed = current;
  const unsubscribes = [...stores.values()].map((s) => s.subscribeAny(() => scheduleFlowSave(stores, rules)));
  const flush = () => flushFlowSave(stores, rules);
  const onVisibility = () => {
    if (document.visibilityState === "hidden") flush();
  };
  window.addEventListener("beforeunload", flush);
  window.addEventListener("pagehide", flush);
  document.addEventListener("visibilitychange", onVisibility);
  return () => {
    window.removeEventListener("beforeunload", flush);
    window.removeEventListener("pagehide", flush);
    document.removeEventListener("visibilitychange", onVisibility);
    flush();
    unsubscribes.forEach((u) => u());
    if (installed === current) installed = null;
  };
}

/** Forgets the page-wide save state (tests only). */
export function resetFlowPersistenceForTests(): void {
  if (timer !== null) clearTimeout(timer);
  timer = null;
  firstPendingAt = null;
  failing.clear();
  written.clear();
  installed = null;
}
