// The job list: derived, whenever it is needed, from the state each workflow already keeps in its flow
// store. Nothing here writes: callers derive again after every store change.
import { formatCount } from "../kit/utils";
import type { ModuleIcon, ModuleManifest } from "../modules/registry";
import { isFileListLoading, isMetadataWriting, isRunCancelled, type FlowStore, type JobStores } from "../sidecar/flow-store";

export type JobBucket = "current" | "pending" | "past";
export type JobStatus = "running" | "pending" | "complete" | "failed";

export interface JobEntry {
  id: string;
  bucket: JobBucket;
  status: JobStatus;
  moduleId: string;
  moduleName: string;
  moduleIcon: ModuleIcon;
  accentColor: string;
  title: string;
  detail: string;
  metric?: string;
  progress?: number;
  runKey?: unknown;
  routePath: string;
  queuedForExecution?: true;
}

export interface JobBuckets {
  current: JobEntry[];
  pending: JobEntry[];
  past: JobEntry[];
  /** Work removed from the list that still runs in a sidecar: not shown, but counted when closing. */
  detached: JobEntry[];
}

// --- reading conventions ------------------------------------------------------------------------------

type Rec = Record<string, unknown>;
const rec = (v: unknown): Rec | null => (typeof v === "object" && v !== null ? (v as Rec) : null);
const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);
const text = (v: unknown): string | null => (typeof v === "string" && v.trim() !== "" ? v : null);
const num = (v: unknown, fallback = 0): number => (typeof v === "number" && Number.isFinite(v) ? v : fallback);
const clamp01 = (v: number) => Math.min(1, Math.max(0, v));
const n = (v: number) => formatCount(v);
export const plural = (count: number, word: string) => (count === 1 ? word : `${word}s`);
const baseName = (path: string) => {
  const last = path.split(/[/\\]/).pop() ?? "";
  return last === "" ? path : last;
};
const capitalised = (s: string) => (s === "" ? s : s[0].toUpperCase() + s.slice(1));
const flag = (store: FlowStore, key: string) => store.get<unknown>(key, false) === true;
const value = (store: FlowStore, key: string): unknown => store.get<unknown>(key, undefined);

export function countsText(done: number, failed: number, skipped: number): string {
  if (failed > 0) return `${n(failed)} failed · ${n(done)} done`;
  if (skipped > 0) return `${n(done)} done · ${n(skipped)} skipped`;
  return `${n(done)} done`;
}

function rowCounts(rows: unknown[]): { text: string; failed: number } {
  let failed = 0;
  let skipped = 0;
  for (const row of rows) {
    const status = rec(row)?.status;
    if (status === "failed") failed += 1;
    else if (status === "skipped") skipped += 1;
  }
  return { text: countsText(rows.length - failed - skipped, failed, skipped), failed };
}

function summaryCounts(summary: Rec | null): string | undefined {
  if (!summary) return undefined;
  const total = num(summary.totalCount);
  const done = num(summary.completedCount);
  const failed = num(summary.failedCount);
  const skipped = num(summary.skippedCount);
  if (total <= 0 && done + failed + skipped <= 0) return undefined;
  return countsText(done, failed, skipped);
}

function plainCounts(result: Rec): string | undefined {
  const done = num(result.completed);
  const failed = num(result.failed);
  const skipped = num(result.skipped);
  if (done + failed + skipped <= 0) return undefined;
  return countsText(done, failed, skipped);
}

/** "done/total" and the completed share, when the total is known. */
function fraction(done: number, total: number): { metric?: string; progress?: number } {
  return total > 0 ? { metric: `${n(done)}/${n(total)}`, progress: clamp01(done / total) } : {};
}

const busyFlags = (store: FlowStore) => flag(store, "isPreparingBatch") || flag(store, "isStartingRun") || flag(store, "isCancellingConversion");

function busyWord(store: FlowStore, allowPaused: boolean): string {
  if (flag(store, "isCancellingConversion")) return "Cancelling";
  if (flag(store, "isPreparingBatch")) return "Preparing";
  if (flag(store, "isStartingRun")) return "Starting";
  if (allowPaused && flag(store, "isProgressPaused")) return "Paused";
  return "Running";
}

// --- entry builder -----------------------------------------------------------------------------------

type EntryFields = Omit<JobEntry, "moduleId" | "moduleName" | "moduleIcon" | "accentColor">;

class Emitter {
  readonly buckets: JobBuckets = { current: [], pending: [], past: [], detached: [] };
  constructor(readonly modules: readonly ModuleManifest[]) {}

  module(id: string): ModuleManifest | undefined {
    return this.modules.find((m) => m.id === id);
  }

  push(module: ModuleManifest, fields: EntryFields, name = module.shortName): void {
    const entry: JobEntry = { ...fields, moduleId: module.id, moduleName: name, moduleIcon: module.icon, accentColor: module.accentColor };
    for (const key of ["metric", "progress", "runKey", "queuedForExecution"] as const) if (entry[key] === undefined) delete entry[key];
    this.buckets[entry.bucket].push(entry);
  }
}

// --- AI assistant jobs ---------------------------------------------------------------------------------

function automationJobs(out: Emitter, store: FlowStore): void {
  for (const raw of list(store.get<unknown>("jobs", []))) {
    const job = rec(raw);
    if (!job) continue;
    const module = typeof job.mediaType === "string" ? out.module(job.mediaType) : undefined;
    if (!module) continue;
    const running = job.status === "queued" || job.status === "running" || job.status === "cancelling";
    const statusText = job.status === "interrupted" ? "Completion could not be confirmed. Check output files before retrying." : String(job.status);
    out.push(
      module,
      {
        id: `automation:${String(job.id)}`,
        bucket: running ? "current" : "past",
        status: running ? "running" : job.status === "completed" ? "complete" : "failed",
        title: "AI assistant conversion",
        detail: `${String(job.count)} planned files. ${statusText}`,
        routePath: "/settings",
      },
      module.displayName,
    );
  }
}

// --- convert flows ------------------------------------------------------------------------------------

interface ConvertIdentity {
  convertId: string;
  title: string;
  route: string;
  compressId: string;
  compressRoute: string;
  optimizeWeb: boolean;
}

const CONVERT_IDENTITY: Record<"audio" | "pictures" | "video", ConvertIdentity> = {
  audio: { convertId: "audio.convert", title: "Audio conversion", route: "/audio/convert", compressId: "audio.compress", compressRoute: "/audio/compress", optimizeWeb: false },
  pictures: { convertId: "pictures.convert", title: "Picture conversion", route: "/pictures/convert", compressId: "pictures.compress", compressRoute: "/pictures/compress", optimizeWeb: true },
  video: { convertId: "video.convert", title: "Video conversion", route: "/video/convert", compressId: "video.compress", compressRoute: "/video/compress", optimizeWeb: false },
};

const files = (count: number) => `${n(count)} file${count === 1 ? "" : "s"}`;

function convertEntry(out: Emitter, module: ModuleManifest, store: FlowStore, identity: ConvertIdentity): void {
  const mode = store.get<unknown>("runOperation", "convert");
  const snapshot = rec(value(store, "progressSnapshot"));
  const reviewRows = list(value(store, "reviewRows"));
  const plannedRows = list(value(store, "plannedRows"));
  const sources = list(value(store, "sourceEntries"));
  const activeRows = reviewRows.filter((row) => rec(row)?.decision !== "skip");
  const runTotal = num(value(store, "runTotalCount"));
  const snapTotal = num(snapshot?.total);
  const total = snapTotal !== 0 ? snapTotal : plannedRows.length || activeRows.length || (runTotal > 0 ? runTotal : 0);
  const completed = snapshot ? num(snapshot.completed) : num(value(store, "progressIndex"));

  const runResult = rec(value(store, "runResult"));
  const resultItems = list(value(store, "resultItems"));
  const resultRows = resultItems.length > 0 ? resultItems : runResult ? list(runResult.rows !== undefined ? runResult.rows : runResult.results) : null;

  const shown = total > 0 ? total : sources.length;
  let id = identity.convertId;
  let route = identity.route;
  let title = identity.title;
  if (mode === "compress") {
    id = identity.compressId;
    route = identity.compressRoute;
    title = `Compress: ${files(shown)}`;
  } else if (mode === "optimize-web" && identity.optimizeWeb) {
    id = "pictures.optimize-web";
    route = "/pictures/optimize-web";
    title = `Optimize for Web: ${files(shown)}`;
  }
  const base = { id, title, routePath: route };
  const step = store.get<unknown>("step", "setup-source");
  const cancelled = isRunCancelled(store);

  if (busyFlags(store) || step === "progress") {
    const word = busyWord(store, true);
    const input = text(snapshot?.currentInput);
    out.push(module, {
      ...base,
      bucket: "current",
      status: "running",
      detail: input && word !== "Paused" ? `${word} · ${baseName(input)}` : word,
      runKey: store.get<unknown>("runStartedAt", null),
      ...fraction(completed, total),
    });
    return;
  }
  const runtimeError = text(value(store, "runtimeError"));
  if (runtimeError) {
    out.push(module, { ...base, bucket: "past", status: "failed", detail: runtimeError, metric: resultRows && resultRows.length > 0 ? rowCounts(resultRows).text : undefined });
    return;
  }
  if (resultRows && resultRows.length > 0) {
    const counts = rowCounts(resultRows);
    out.push(module, { ...base, bucket: "past", status: counts.failed > 0 ? "failed" : "complete", detail: cancelled ? "Cancelled" : "Finished", metric: counts.text });
    return;
  }
  if (runResult) {
    const summary = rec(runResult.summary);
    const failed = summary ? num(summary.failedCount) : num(runResult.failed);
    out.push(module, {
      ...base,
      bucket: "past",
      status: failed > 0 ? "failed" : "complete",
      detail: cancelled ? "Cancelled" : "Finished",
      metric: summary ? summaryCounts(summary) : plainCounts(runResult),
    });
    return;
  }
  if (isFileListLoading(store)) {
    out.push(module, { ...base, bucket: "current", status: "running", detail: "Loading file list" });
    return;
  }
  const planned = plannedRows.length || activeRows.length || (runTotal > 0 ? runTotal : 0);
  if ((step === "review" || step === "confirm") && planned > 0) {
    out.push(module, { ...base, bucket: "pending", status: "pending", detail: step === "confirm" ? "Ready to start" : "Needs review", metric: `${n(planned)} ${plural(planned, "file")}` });
    return;
  }
  if (sources.length > 0 && (step === "setup-source" || step === "setup-output")) {
    out.push(module, {
      ...base,
      bucket: "pending",
      status: "pending",
      detail: step === "setup-output" ? "Choose output" : "Choose sources",
      metric: `${n(sources.length)} ${plural(sources.length, "source")}`,
    });
    return;
  }
  const last = rec(value(store, "lastRunSummary"));
  if (last) {
    const summary = rec(last.summary);
    const failed = summary ? num(summary.failedCount) : num(last.failed);
    const wasCancelled = last.cancelled === true || last.interruptedReason === "cancel";
    out.push(module, {
      ...base,
      bucket: "past",
      status: failed > 0 ? "failed" : "complete",
      detail: wasCancelled ? "Cancelled" : "Finished",
      metric: summary ? summaryCounts(summary) : plainCounts(last),
    });
  }
}

// --- compress flows and the Watchdog share their shape ----------------------------------------------

function summaryFailed(last: Rec): boolean {
  return last.status === "failed" || num(last.failCount) > 0;
}

function successMetric(last: Rec): string | undefined {
  const fileCount = num(last.fileCount);
  return fileCount > 0 ? `${n(num(last.successCount))}/${n(fileCount)}` : undefined;
}

function compressEntry(out: Emitter, module: ModuleManifest, store: FlowStore, flowId: string, route: string): void {
  const snapshot = rec(value(store, "progressSnapshot"));
  const last = rec(value(store, "lastRunSummary"));
  const snapTotal = num(snapshot?.total);
  const count = snapTotal !== 0 ? snapTotal : num(last?.fileCount) || list(value(store, "sourceEntries")).length;
  const completed = num(snapshot?.completed);
  const base = { id: flowId, title: `Compress: ${files(count)}`, routePath: route };
  const step = store.get<unknown>("step", "idle");
  if (busyFlags(store) || step === "progress") {
    out.push(module, {
      ...base,
      bucket: "current",
      status: "running",
      detail: busyWord(store, false),
      ...fraction(completed, count),
    });
  } else if (step === "queued") {
    out.push(module, { ...base, bucket: "pending", status: "pending", detail: text(value(store, "queuedLabel")) ?? "Waiting for Convert", queuedForExecution: true });
  } else if (last) {
    const failed = summaryFailed(last);
    out.push(module, {
      ...base,
      id: `${flowId}.past`,
      bucket: "past",
      status: failed ? "failed" : "complete",
      detail: last.status === "cancelled" ? "Cancelled" : failed ? (text(last.errorSummary) ?? "Failed") : "Finished",
      metric: successMetric(last),
    });
  }
}

function watchdogEntry(out: Emitter, store: FlowStore): void {
  const activeModule = text(value(store, "activeModule"));
  const module = (activeModule ? out.module(activeModule) : undefined) ?? ["audio", "pictures", "video", "cleanup"].map((id) => out.module(id)).find(Boolean);
  if (!module) return;
  const last = rec(value(store, "lastRunSummary"));
  const name = text(value(store, "activeWatchName")) ?? text(last?.watchName);
  const title = name ? `Watchdog: ${name}` : "Watchdog";
  const runKey = store.get<unknown>("activeRunId", null);
  const step = store.get<unknown>("step", "idle");
  if (busyFlags(store) || step === "progress") {
    const snapshot = rec(value(store, "progressSnapshot"));
    const total = num(snapshot?.total);
    const completed = num(snapshot?.completed);
    out.push(module, {
      id: "watchdog",
      bucket: "current",
      status: "running",
      title,
      detail: busyWord(store, false),
      runKey,
      ...fraction(completed, total),
      routePath: "/watchdog",
    });
  } else if (step === "queued") {
    out.push(module, {
      id: "watchdog",
      bucket: "pending",
      status: "pending",
      title,
      detail: text(value(store, "queuedLabel")) ?? "Waiting for Convert",
      queuedForExecution: true,
      runKey,
      routePath: "/watchdog",
    });
  } else if (last) {
    const failed = summaryFailed(last);
    out.push(module, {
      id: "watchdog.past",
      bucket: "past",
      status: failed ? "failed" : "complete",
      title,
      detail: last.status === "skipped-empty" ? "Skipped: no new files" : failed ? (text(last.errorSummary) ?? "Failed") : "Finished",
      metric: successMetric(last),
      routePath: "/watchdog",
    });
  }
}

// --- the tag editor and rips --------------------------------------------------------------------------

function metadataEntry(out: Emitter, module: ModuleManifest, store: FlowStore): void {
  const written = rec(value(store, "writeProgress"));
  const done = num(written?.completed);
  const total = num(written?.total);
  const { metric, progress } = fraction(done, total);
  const base = { id: "audio.metadata", title: "Metadata write", routePath: "/audio/metadata" };
  if (isMetadataWriting(store)) {
    out.push(module, { ...base, bucket: "current", status: "running", detail: "Writing tags", metric, progress });
    return;
  }
  const error = text(value(store, "errorMessage"));
  if (error) {
    out.push(module, { ...base, bucket: "past", status: "failed", detail: error, metric });
    return;
  }
  const result = rec(value(store, "writeResult"));
  const history = list(value(store, "history"));
  if (result || (total > 0 && done >= total) || history.length > 0) {
    const count = history.length || total || num(result?.count);
    out.push(module, { ...base, bucket: "past", status: "complete", detail: "Finished", metric: count > 0 ? `${n(count)} ${plural(count, "change")}` : undefined });
  }
}

function ripEntries(out: Emitter, module: ModuleManifest, store: FlowStore): void {
  const routePath = "/audio/rip-cd";
  const step = store.get<unknown>("step", "select-drive");
  const batch = rec(value(store, "batchRipState"));
  const queue = list(batch?.unmatchedQueue);
  if (batch?.running === true) {
    const drives = list(batch.drives);
    let done = 0;
    let all = 0;
    for (const drive of drives) {
      const p = rec(rec(drive)?.progress);
      done += num(p?.completed);
      all += num(p?.total);
    }
    out.push(module, {
      id: "audio.rip-cd.batch",
      bucket: "current",
      status: "running",
      title: "Auto-rip",
      detail: `${n(drives.length)} ${plural(drives.length, "drive")}`,
      metric: queue.length > 0 ? `${n(queue.length)} queued` : undefined,
      progress: all > 0 ? clamp01(done / all) : undefined,
      routePath,
    });
  } else if (step === "reading-disc" || step === "ripping") {
    const p = rec(value(store, "progress"));
    const totalTracks = num(p?.totalTracks);
    const doneTracks = num(p?.completedTracks);
    out.push(module, {
      id: "audio.rip-cd",
      bucket: "current",
      status: "running",
      title: value(store, "mediaKind") === "dvd" ? "DVD rip" : "CD rip",
      detail: step === "reading-disc" ? "Reading disc" : (text(p?.currentTitle) ?? "Ripping disc"),
      ...fraction(doneTracks, totalTracks),
      routePath,
    });
  }
  if (queue.length > 0) {
    out.push(module, { id: "audio.rip-cd.queue", bucket: "pending", status: "pending", title: "Rip review queue", detail: "Needs attention", metric: `${n(queue.length)} ${plural(queue.length, "disc")}`, routePath });
  }
  detachedRip(out, module, store);
  const runtimeError = text(value(store, "runtimeError"));
  const tracks = list(value(store, "trackResults"));
  if (runtimeError) {
    out.push(module, { id: "audio.rip-cd.error", bucket: "past", status: "failed", title: "CD rip", detail: runtimeError, routePath });
  } else if ((value(store, "runResult") !== undefined && value(store, "runResult") !== null) || tracks.length > 0) {
    out.push(module, {
      id: "audio.rip-cd.done",
      bucket: "past",
      status: tracks.some((t) => rec(t)?.status === "failed") ? "failed" : "complete",
      title: "CD rip",
      detail: "Finished",
      metric: tracks.length > 0 ? `${n(tracks.length)} tracks` : undefined,
      routePath,
    });
  }
}

/**
 * A rip whose entry the user removed while it ran goes on in the sidecar. It stays unfinished until the
 * flow hears of its end (a result, an error, or an auto-rip update that says it stopped), or until a
 * rip shows in the list again.
 */
function detachedRip(out: Emitter, module: ModuleManifest, store: FlowStore): void {
  const marker = rec(value(store, "detachedRip"));
  if (!marker) return;
  if (out.buckets.current.some((e) => e.id.startsWith("audio.rip-cd"))) return;
  const ended = ["runResult", "dvdRunResult", "runtimeError"].some((key) => value(store, key) !== undefined && value(store, key) !== null);
  const batch = rec(value(store, "batchRipState"));
  if (ended || (marker.batch === true && batch !== null && batch.running !== true)) return;
  out.buckets.detached.push({
    id: typeof marker.id === "string" ? marker.id : "audio.rip-cd",
    bucket: "current",
    status: "running",
    moduleId: module.id,
    moduleName: module.shortName,
    moduleIcon: module.icon,
    accentColor: module.accentColor,
    title: typeof marker.title === "string" ? marker.title : "CD rip",
    detail: "Removed from the list, still running",
    routePath: "/audio/rip-cd",
  });
}

// --- the catalog --------------------------------------------------------------------------------------

const RECONNECTING = "Reconnecting. Last known status shown.";

function catalogEntries(out: Emitter, module: ModuleManifest, store: FlowStore): void {
  const unavailable = flag(store, "saveStatusUnavailable");
  const transfer = rec(value(store, "saveTransferSummary"));
  if (transfer) {
    const plan = rec(transfer.plan);
    const root = text(rec(list(plan?.destinations)[0])?.rootPath) ?? "";
    const folder = root.split(/[/\\]/).pop() ?? "";
    const status = transfer.status;
    const [bucket, state]: [JobBucket, JobStatus] =
      status === "completed" ? ["past", "complete"] : status === "attention" ? ["past", "failed"] : status === "running" ? ["current", "running"] : ["pending", "pending"];
    const verified = num(transfer.verifiedCopies);
    const copies = num(transfer.totalCopies);
    out.push(module, {
      id: `cleanup.save:${String(transfer.id)}`,
      bucket,
      status: state,
      title: folder.startsWith("Rescued -") ? "Rescue this drive" : "Save media and documents",
      detail: unavailable
        ? RECONNECTING
        : status === "completed"
          ? "Finished: copied and verified"
          : status === "running"
            ? "Copying and verifying saved files"
            : (text(transfer.error) ?? "Save paused"),
      metric: `${n(verified)} / ${n(copies)} copies verified`,
      progress: copies !== 0 ? clamp01(verified / copies) : undefined,
      routePath: "/cleanup/library",
    });
  }
  const inventory = rec(value(store, "saveInventorySummary"));
  if (inventory && inventory.id !== rec(transfer?.plan)?.inventoryId) {
    const running = inventory.status === "running";
    out.push(module, {
      id: `cleanup.inventory:${String(inventory.id)}`,
      bucket: running ? "current" : "pending",
      status: running ? "running" : "pending",
      title: "Find media and documents",
      detail: unavailable ? RECONNECTING : running ? "Looking through your source" : "Scan finished. Review files to save.",
      metric: `${n(num(inventory.filesSeen))} files found`,
      routePath: "/cleanup/library",
    });
  }

  const duplicates = () => duplicateEntry(out, module, rec(value(store, "duplicateAnalysis")));
  const scan = { title: "Deep scan", routePath: "/cleanup/discover" };
  const error = text(value(store, "error"));
  const scanResult = rec(value(store, "scanResult"));
  if (flag(store, "isScanning")) {
    duplicates();
    const p = rec(value(store, "progress"));
    const seen = num(p?.filesSeen);
    out.push(module, {
      ...scan,
      id: "cleanup.scan",
      bucket: "current",
      status: "running",
      detail: text(p?.message) ?? capitalised(text(p?.phase) ?? "scan"),
      metric: seen > 0 ? `${n(seen)} seen` : undefined,
      progress: typeof p?.progress === "number" && Number.isFinite(p.progress) ? clamp01(p.progress) : undefined,
    });
  } else if (error) {
    duplicates();
    out.push(module, { ...scan, id: "cleanup.scan", bucket: "past", status: "failed", detail: error });
  } else if (scanResult) {
    duplicates();
    const items = ["clusters", "junk", "loudness", "metadataProposals"].reduce((sum, key) => sum + list(scanResult[key]).length, 0);
    out.push(module, { id: "cleanup.review", bucket: "pending", status: "pending", title: "Clean Up review", detail: "Triage scan findings", metric: `${n(items)} items`, routePath: "/cleanup/cleanup" });
    out.push(module, {
      id: "cleanup.scan",
      bucket: "past",
      status: "complete",
      title: "Deep scan",
      detail: "Finished",
      metric: `${n(num(scanResult.filesScanned))} files · ${n(list(scanResult.clusters).length)} groups`,
      routePath: "/cleanup/cleanup",
    });
  } else {
    const resumable = rec(value(store, "resumableScan"));
    if (num(resumable?.scanId) > 0) {
      const lastDir = text(resumable?.lastDir);
      const seen = num(resumable?.filesSeen);
      out.push(module, {
        ...scan,
        id: "cleanup.scan.resume",
        bucket: "pending",
        status: "pending",
        detail: lastDir ? `Continue from ${lastDir}` : "Continue interrupted scan",
        metric: seen > 0 ? `${n(seen)} files seen` : undefined,
      });
    }
    duplicates();
    const paths = list(value(store, "paths"));
    if (paths.length > 0) {
      out.push(module, { ...scan, id: "cleanup.scan.pending", bucket: "pending", status: "pending", detail: "Ready to scan", metric: `${n(paths.length)} ${plural(paths.length, "path")}` });
    }
  }
}

function duplicateEntry(out: Emitter, module: ModuleManifest, analysis: Rec | null): void {
  if (!analysis) return;
  const base = { id: "cleanup.duplicate-analysis", title: "Duplicate analysis", routePath: "/cleanup/discover" };
  if (analysis.status === "running") {
    const path = text(analysis.currentPath);
    const toScreen = num(analysis.filesToScreen);
    const hashed = num(analysis.filesPartiallyHashed);
    out.push(module, {
      ...base,
      bucket: "current",
      status: "running",
      detail: path ? `Hashing · ${baseName(path)}` : "Hashing files",
      ...fraction(hashed, toScreen),
    });
  } else if (analysis.status === "failed") {
    out.push(module, { ...base, bucket: "past", status: "failed", detail: text(analysis.error) ?? "Analysis failed" });
  } else if (analysis.status === "completed") {
    const groups = num(analysis.duplicateGroups);
    out.push(module, { ...base, bucket: "past", status: "complete", detail: "Finished", metric: `${n(groups)} ${plural(groups, "group")}` });
  }
}

// --- the whole list -----------------------------------------------------------------------------------

export function deriveJobs(stores: JobStores, modules: readonly ModuleManifest[]): JobBuckets {
  const out = new Emitter(modules);
  automationJobs(out, stores.automation);
  const pairs: ["audio" | "pictures" | "video", FlowStore, FlowStore][] = [
    ["audio", stores.audioConvert, stores.audioCompress],
    ["pictures", stores.picturesConvert, stores.picturesCompress],
    ["video", stores.videoConvert, stores.videoCompress],
  ];
  for (const [id, convert, compress] of pairs) {
    const module = out.module(id);
    if (!module) continue;
    const identity = CONVERT_IDENTITY[id];
    convertEntry(out, module, convert, identity);
    if (convert.get<unknown>("runOperation", "convert") !== "compress") compressEntry(out, module, compress, identity.compressId, identity.compressRoute);
    if (id === "audio") {
      metadataEntry(out, module, stores.audioMetadata);
      ripEntries(out, module, stores.audioRip);
    }
  }
  const catalog = out.module("cleanup");
  if (catalog) catalogEntries(out, catalog, stores.cleanup);
  watchdogEntry(out, stores.watchdog);
  return out.buckets;
}

/** Every running entry, then the pending entries that the engine will start by itself. */
export function unfinishedJobs(buckets: JobBuckets): JobEntry[] {
  return [...buckets.current, ...buckets.pending.filter((entry) => entry.queuedForExecution === true), ...(buckets.detached ?? [])];
}
