// Discover's runs over the catalog flow: the file filter, the detector presets, the selection of
// roots, index walks and detector scans with their progress and cancel, and merging scan results.
import { runHistory } from "../../flows/run-history";
import type { FlowStore } from "../../flows/flow-store";
import { formatCount } from "../../services/format";
import type { Translator } from "../../services/i18n";
import { publishNotification } from "../../services/notifications";
import { toUserErrorMessage } from "../../services/errors";
import { comparisonKey, identityKey, isAtOrBelow } from "./catalog-paths";
import { catalogEngineApi, type FilterPayload, type ListedScan, type CatalogEngineApi, type WalkPayload } from "./catalog-engine";
import { getCatalogDefaultCategories, loadCatalogSettings } from "./settings";
import type { CatalogRoot, CatalogScanResult, ResumableScan, ScanCategories } from "./types";
import { catalogErrorText } from "./catalog-messages";
import { catalogState } from "./flow-state";
import type { CatalogFileFilter } from "./file-filter";

export { CATALOG_FILE_CATEGORIES, DEFAULT_CATALOG_FILE_FILTER, categoryExtensions, type CatalogFileFilter } from "./file-filter";

export const isFilterValid = (f: CatalogFileFilter) => f.includeAllFiles || f.extensions.length > 0;
export const filterPayload = (f: CatalogFileFilter): FilterPayload => (f.includeAllFiles ? { includeAllFiles: true } : { extensions: [...f.extensions] });

/** Leading dots removed, lower case, no empty entries or repeats, sorted. */
export function normalizeExtensions(list: readonly string[]): string[] {
  return [...new Set(list.map((e) => e.trim().replace(/^\.+/, "").toLowerCase()).filter(Boolean))].sort();
}

type Switches = [boolean, boolean, boolean, boolean, boolean, boolean];
const switches = ([dedupe, junk, loudness, trimSilence, metadata, rename]: Switches): ScanCategories => ({ dedupe, junk, loudness, trimSilence, metadata, rename });
export const SCAN_PROFILES = [
  { id: "index", categories: switches([false, false, false, false, false, false]) },
  { id: "quick", categories: switches([false, true, false, false, true, true]) },
  { id: "standard", categories: switches([true, true, false, false, true, true]) },
  { id: "thorough", categories: switches([true, true, true, false, true, true]) },
] as const;

export const CATEGORY_KEYS = ["dedupe", "junk", "loudness", "trimSilence", "metadata", "rename"] as const;
export const sameCategories = (a: ScanCategories, b: ScanCategories) => CATEGORY_KEYS.every((k) => a[k] === b[k]);
export const matchingProfile = (c: ScanCategories) => SCAN_PROFILES.find((p) => sameCategories(p.categories, c))?.id ?? null;
export const isDetectorScan = (c: ScanCategories) => CATEGORY_KEYS.some((k) => c[k]);

export type DetectorCost = "slow" | "medium" | "fast";
export const SCAN_DETECTORS: readonly { key: keyof ScanCategories; cost: DetectorCost }[] = [
  { key: "dedupe", cost: "slow" },
  { key: "junk", cost: "fast" },
  { key: "loudness", cost: "slow" },
  { key: "trimSilence", cost: "medium" },
  { key: "metadata", cost: "fast" },
  { key: "rename", cost: "fast" },
];

/** The estimate of the costliest switched-on detector. */
export function scanEstimate(c: ScanCategories, t: Translator): string {
  const on = SCAN_DETECTORS.filter((d) => c[d.key]).map((d) => d.cost);
  return t(`catalog.estimate.${on.includes("slow") ? "slow" : on.includes("medium") ? "medium" : "fast"}`);
}

const SCAN_PHASES = ["search", "probe", "dedupe", "junk", "loudness", "trim_silence", "metadata", "catalog-index", "duplicate-analysis", "done", "starting", "cancelling"] as const;
type ScanPhase = (typeof SCAN_PHASES)[number];

/** The label and explanation of a run's phase; a phase the page does not know is shown by its name. */
export function scanPhaseText(phase: string, t: Translator): { label: string; explanation: string } {
  if (!(SCAN_PHASES as readonly string[]).includes(phase)) return { label: phase, explanation: "" };
  const id = phase as ScanPhase;
  return { label: t(`catalog.phase.${id}.label`), explanation: t(`catalog.phase.${id}.explanation`) };
}

/** "Max files" as typed: empty, 0 or not a number is 100000; below 1 is 1; above the limit is the limit. */
export function maxFilesFromText(text: string): number {
  const n = Number(text);
  if (text.trim() === "" || !Number.isFinite(n) || n === 0) return 100000;
  return Math.min(5_000_000, Math.max(1, Math.floor(n)));
}

/** The flow keys of a run, read with their defaults. */
export function readRun(store: FlowStore) {
  const state = catalogState(store);
  return {
    paths: state.get("paths"),
    pathsConfigured: state.get("pathsConfigured"),
    recursive: state.get("recursive"),
    maxFiles: state.get("maxFiles"),
    categories: state.get("categories") ?? getCatalogDefaultCategories(),
    fileFilter: state.get("fileFilter"),
    libraryRoots: state.get("libraryRoots"),
    resumableScan: state.get("resumableScan"),
    mergeScans: state.get("mergeScans"),
    scanResult: state.get("scanResult"),
  };
}

const matchesRoot = (path: string, root: CatalogRoot) => comparisonKey(path) === comparisonKey(root.rootPath) || identityKey(path) === root.id;
const matchesAny = (path: string, roots: readonly CatalogRoot[]) => roots.some((r) => matchesRoot(path, r));

function resumableFrom(scan: ListedScan): ResumableScan {
  return { scanId: scan.id, rootPaths: scan.rootPaths, filesSeen: scan.filesSeen, lastDir: scan.lastDir, mode: scan.phase === "catalog-index" ? "catalog-index" : "cleanup" };
}

/** Discover's opening: the roots and the interrupted scan, and the selection that follows from them. */
export async function refreshDiscover(store: FlowStore, organize: CatalogEngineApi = catalogEngineApi): Promise<void> {
  let roots: CatalogRoot[];
  let scans: ListedScan[];
  try {
    [{ roots }, { scans }] = await Promise.all([organize.catalogListRoots({}), organize.catalogListScans({ resumableOnly: true })]);
  } catch {
    return; // the screen stays as it was
  }
  store.set("libraryRoots", roots);
  const { paths, pathsConfigured } = readRun(store);
  const matching = paths.filter((p) => matchesAny(p, roots));
  if (scans.length > 0) {
    const resumable = resumableFrom(scans[0]);
    store.setMany({
      resumableScan: resumable,
      paths: matching.length > 0 ? matching : resumable.rootPaths.filter((p) => matchesAny(p, roots)),
      pathsConfigured: true,
    });
  } else if (pathsConfigured || matching.length > 0) {
    store.set("paths", matching);
  } else {
    store.set(
      "paths",
      roots.filter((r) => r.online !== false).map((r) => r.rootPath),
    );
  }
}

/** Checking a root adds its path; unchecking removes every path that names it. */
export function toggleRoot(store: FlowStore, root: CatalogRoot, on: boolean): void {
  const paths = readRun(store).paths;
  const next = on ? (paths.some((p) => matchesRoot(p, root)) ? paths : [...paths, root.rootPath]) : paths.filter((p) => !matchesRoot(p, root));
  store.setMany({ paths: next, pathsConfigured: true });
}

/** The module root's "source removed": drops the root and every path below it from the selection. */
export function dropRemovedRoot(store: FlowStore, rootPath: string): void {
  store.set("paths", readRun(store).paths.filter((p) => !isAtOrBelow(p, rootPath)));
}

/** The time a scan has run, by the page's monotonic clock (never below zero). */
export function scanElapsedMs(startedAt: number, now: number): number {
  return Math.max(0, now - startedAt);
}

/**
 * The time a scan still needs at the pace it has gone so far; null while that pace says nothing yet
 * (the first seconds, or before a small share is done).
 */
export function scanTimeLeftMs(elapsedMs: number, fraction: number): number | null {
  if (!Number.isFinite(fraction) || fraction < 0.02 || elapsedMs < 2000) return null;
  if (fraction >= 1) return 0;
  return (elapsedMs * (1 - fraction)) / fraction;
}

/** "About 40 s" under two minutes, else "About 3 min". */
export function timeLeftText(ms: number, t: Translator): string {
  const seconds = Math.max(1, Math.ceil(ms / 1000));
  return seconds < 120 ? t("catalog.scan.aboutSeconds", { n: seconds }) : t("catalog.scan.aboutMinutes", { n: Math.ceil(seconds / 60) });
}

/** How the last run ended, for Discover (kept in the flow, so a screen shown again after the run still has it). */
export const SCAN_OUTCOME_KEY = "scanOutcome" as const;
/** Set when a detector scan finished: the screen that shows it then opens the review (and clears it). */
export const SCAN_REVIEW_PENDING_KEY = "scanReviewPending" as const;

/** Starts a scan; answers its row in the run history. */
function beginRun(store: FlowStore, route: string, output: string | undefined): string {
  store.setMany({ error: null, progress: null, isCancelling: false, isScanning: true, startedAt: performance.now(), lastScanCancelled: false, [SCAN_OUTCOME_KEY]: null, [SCAN_REVIEW_PENDING_KEY]: false });
  return runHistory.start({ moduleId: "cleanup", route, output });
}
/** Ends a scan; one the user stopped stays "cancelled" (its earlier result is not this scan's). */
function endRun(store: FlowStore, run: string, outcome: { files: number; cancelled: boolean }): void {
  store.setMany({ progress: null, isCancelling: false, isScanning: false, lastScanCancelled: outcome.cancelled });
  runHistory.end(run, { counts: { done: outcome.files, failed: 0, skipped: 0 }, cancelled: outcome.cancelled });
}
function failRun(store: FlowStore, run: string, message: string): void {
  store.setMany({ error: message, progress: null, isCancelling: false, isScanning: false });
  runHistory.end(run, { counts: { done: 0, failed: 0, skipped: 0 }, error: message });
}

async function resumableAfterCancel(store: FlowStore, organize: CatalogEngineApi, scanId: number | undefined, mode: ResumableScan["mode"]): Promise<void> {
  let next: ResumableScan | null = null;
  if (typeof scanId === "number") {
    try {
      const found = (await organize.catalogListScans({ resumableOnly: true })).scans.find((s) => s.id === scanId);
      next = found ? { ...resumableFrom(found), mode } : null;
    } catch {
      next = null;
    }
  }
  store.set("resumableScan", next);
}

function countFor(byRoot: Record<string, number>, path: string): number {
  if (typeof byRoot[path] === "number") return byRoot[path];
  const key = comparisonKey(path);
  const hit = Object.entries(byRoot).find(([root]) => comparisonKey(root) === key);
  return hit ? hit[1] : 0;
}

async function touchRoots(store: FlowStore, organize: CatalogEngineApi, counts: [string, number][]): Promise<void> {
  await Promise.all(
    counts.map(async ([rootPath, fileCount]) => {
      try {
        const { root } = await organize.catalogTouchScan({ rootPath, fileCount });
        store.set("libraryRoots", (roots: CatalogRoot[] = []) => [root, ...roots.filter((r) => r.id !== root.id && comparisonKey(r.rootPath) !== comparisonKey(root.rootPath))]);
      } catch {
        // the list catches up at the next opening
      }
    }),
  );
}

export interface RunOutcome {
  /** A plain completion line, or the truncation text (shown in a warning card). */
  notice: string | null;
  truncated: boolean;
}

function walkPayload(store: FlowStore, continuing: ResumableScan | null): WalkPayload {
  const run = readRun(store);
  return {
    paths: continuing ? continuing.rootPaths : run.paths,
    recursive: run.recursive,
    maxFiles: run.maxFiles,
    ...filterPayload(run.fileFilter),
    ...(continuing ? { continueScanId: continuing.scanId } : {}),
    ...(loadCatalogSettings().skipJunkDirectories ? {} : { skipJunkDirectories: false as const }),
  };
}

/** An index walk of the selection (or of the interrupted scan it continues). */
export async function runIndexWalk(store: FlowStore, t: Translator, continuing: ResumableScan | null = null, organize: CatalogEngineApi = catalogEngineApi): Promise<RunOutcome> {
  const payload = walkPayload(store, continuing);
  const run = beginRun(store, "/cleanup/library", payload.paths[0]);
  try {
    const answer = await organize.catalogIndexWalk(payload);
    if (answer.cancelled && typeof answer.scanId === "number") await resumableAfterCancel(store, organize, answer.scanId, "catalog-index");
    else store.set("resumableScan", null);
    // A finished walk goes on to find the byte-identical copies among what the catalog now holds.
    const cancelled = answer.cancelled === true || catalogState(store).get("isCancelling");
    if (!cancelled) await analyzeDuplicates(organize);
    endRun(store, run, { files: answer.filesIndexed, cancelled });
    await touchRoots(store, organize, payload.paths.map((p) => [p, countFor(answer.filesIndexedByRoot ?? {}, p)]));
    if (answer.truncated) return ended(store, { truncated: true, notice: t("catalog.scan.indexTruncated", { limit: formatCount(payload.maxFiles), n: formatCount(answer.filesIndexed) }) });
    return ended(store, { truncated: false, notice: answer.cancelled ? null : t("catalog.scan.indexed", { count: answer.filesIndexed, n: formatCount(answer.filesIndexed) }) });
  } catch (error) {
    failRun(store, run, catalogErrorText(error, "catalog-index", t));
    return ended(store, { truncated: false, notice: null });
  }
}

/** A run's outcome, kept in the flow for the screen that shows it. */
function ended(store: FlowStore, outcome: RunOutcome): RunOutcome {
  store.set(SCAN_OUTCOME_KEY, outcome);
  return outcome;
}

/**
 * A finished detector scan, kept in the flow whatever page is shown: its result (merged into the earlier
 * one when asked), sent to the catalog, and the review marked as to be opened by the screen showing it.
 */
export function keepFinishedScan(store: FlowStore, result: CatalogScanResult, paths: string[], organize: CatalogEngineApi = catalogEngineApi): Promise<void> {
  const { mergeScans, scanResult: previous, categories } = readRun(store);
  const stored = mergeScans && previous ? mergeScanResults(previous, result) : result;
  store.setMany({ scanResult: stored, [SCAN_REVIEW_PENDING_KEY]: true });
  return syncScanToCatalog({ paths, scanResult: stored, merge: mergeScans, includeRename: categories.rename }, organize);
}

/**
 * A detector scan. Its end is written to the flow by the run itself, not by the screen that started it:
 * a finished one (not cancelled) is kept with `keepFinishedScan`, also while another page is shown.
 */
export async function runDetectorScan(store: FlowStore, t: Translator, continuing: ResumableScan | null = null, organize: CatalogEngineApi = catalogEngineApi): Promise<RunOutcome> {
  const payload = walkPayload(store, continuing);
  const categories = readRun(store).categories;
  const run = beginRun(store, "/cleanup/discover", payload.paths[0]);
  try {
    const result = await organize.scanFolder({ ...payload, categories });
    const cancelled = (result.warnings ?? []).some((w) => /cancel/i.test(w)) || catalogState(store).get("isCancelling");
    if (cancelled && typeof result.scanId === "number") await resumableAfterCancel(store, organize, result.scanId, "cleanup");
    else store.set("resumableScan", null);
    endRun(store, run, { files: result.filesScanned ?? (result.files ?? []).length, cancelled });
    const now = Date.now();
    const counts: [string, number][] = payload.paths.map((root) => [root, (result.files ?? []).filter((f) => isAtOrBelow(f.path, root)).length]);
    store.set("libraryRoots", (roots: CatalogRoot[] = []) => {
      const next = [...roots];
      for (const [root, fileCount] of counts) {
        const at = next.findIndex((r) => matchesRoot(root, r));
        if (at >= 0) next[at] = { ...next[at], fileCount, lastSeenAt: now };
        else next.push({ id: identityKey(root), label: root, rootPath: root, registeredAt: now, lastSeenAt: now, fileCount, online: true });
      }
      return next;
    });
    await touchRoots(store, organize, counts);
    if (!cancelled) void keepFinishedScan(store, result, payload.paths, organize);
    if (result.truncated)
      return ended(store, { truncated: true, notice: t("catalog.scan.scanTruncated", { limit: formatCount(payload.maxFiles), n: formatCount(result.filesScanned) }) });
    return ended(store, { truncated: false, notice: null });
  } catch (error) {
    failRun(store, run, catalogErrorText(error, "cleanup-scan", t));
    return ended(store, { truncated: false, notice: null });
  }
}

/** "Cancel": shows the cancelling state at once; the run ends through its own answer. */
export async function cancelRun(store: FlowStore, t: Translator, organize: CatalogEngineApi = catalogEngineApi): Promise<void> {
  const p = catalogState(store).get("progress");
  store.setMany({
    isCancelling: true,
    progress: { phase: p?.phase ?? "probe", progress: p?.progress ?? 0, filesSeen: p?.filesSeen ?? 0, message: t("catalog.scan.cancellingMessage") },
  });
  try {
    await organize.cancelScan({ reason: "user requested" });
  } catch (error) {
    store.set("isCancelling", false);
    console.error("cancel failed", error);
    publishNotification({
      level: "warning",
      source: "cleanup-scan",
      message: t("catalog.scan.cancelFailed"),
      detail: toUserErrorMessage(error, "cleanup-scan"),
    });
  }
}

async function analyzeDuplicates(organize: CatalogEngineApi): Promise<void> {
  try {
    await organize.catalogAnalyzeDuplicates({});
  } catch (error) {
    console.error("duplicate analysis failed", error);
  }
}

/** Sent on the window once a finished scan is in the catalog: a review opened meanwhile read the catalog before it. */
export const CATALOG_SYNCED_EVENT = "vorn-cleanup:catalog-synced";

let syncsUnderway = 0;

/** True while a finished scan is still going into the catalog (a review read now would miss it). */
export function catalogSyncPending(): boolean {
  return syncsUnderway > 0;
}

/** Sends a finished scan to the catalog, then analyses its duplicates; a failure is only logged. Either way ends with CATALOG_SYNCED_EVENT. */
export async function syncScanToCatalog(
  request: { paths: string[]; scanResult: CatalogScanResult; merge: boolean; includeRename: boolean },
  organize: CatalogEngineApi = catalogEngineApi,
): Promise<void> {
  syncsUnderway += 1;
  try {
    await organize.catalogIndexScan(request);
    await organize.catalogAnalyzeDuplicates({});
  } catch (error) {
    console.error("catalog sync failed", error);
  } finally {
    syncsUnderway -= 1;
  }
  if (typeof window !== "undefined") window.dispatchEvent(new Event(CATALOG_SYNCED_EVENT));
}

function mergeByKey<T>(previous: readonly T[], next: readonly T[], key: (x: T) => string, nextWins: boolean): T[] {
  const map = new Map<string, T>();
  for (const item of previous) map.set(key(item), item);
  for (const item of next) if (nextWins || !map.has(key(item))) map.set(key(item), item);
  return [...map.values()];
}

/** A later scan merged into an earlier one: findings by path (the later wins), clusters by id (the earlier stays). */
export function mergeScanResults(previous: CatalogScanResult, next: CatalogScanResult): CatalogScanResult {
  const byPath = (x: { path: string }) => x.path;
  const files = mergeByKey(previous.files ?? [], next.files ?? [], byPath, true);
  return {
    ...next,
    startedAt: previous.startedAt,
    finishedAt: next.finishedAt,
    durationMs: (previous.durationMs ?? 0) + (next.durationMs ?? 0),
    filesScanned: files.length,
    truncated: Boolean(previous.truncated || next.truncated),
    warnings: [...new Set([...(previous.warnings ?? []), ...(next.warnings ?? [])])],
    files,
    clusters: mergeByKey(previous.clusters ?? [], next.clusters ?? [], (c) => c.id, false),
    junk: mergeByKey(previous.junk ?? [], next.junk ?? [], byPath, true),
    loudness: mergeByKey(previous.loudness ?? [], next.loudness ?? [], byPath, true),
    trimSilence: mergeByKey(previous.trimSilence ?? [], next.trimSilence ?? [], byPath, true),
    metadataProposals: mergeByKey(previous.metadataProposals ?? [], next.metadataProposals ?? [], byPath, true),
  };
}
