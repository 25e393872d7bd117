// The catalog's jobs, all read from its one flow: the save transfers and inventories the engine runs,
// the folder scan (running, resumable, pending or done), its review and the duplicate analysis.
import type { RunHistory } from "../../../flows/run-history";
import type { FlowStore } from "../../../flows/flow-store";
import { baseName, capitalised, clamp01, fraction, list, n, num, plural, rec, text, type Emitter, type JobBucket, type JobModule, type JobStatus, type Rec } from "../../../flows/job-entries";
import { deleteAction, engineIn, outputPath, runFolderAction, type JobAction, type JobKind } from "../../../flows/job-kind";
import { appliesOf, forgetApply, type ApplyTool } from "../apply-record";
import { catalogJobSlot, catalogEngineApi, type CatalogEngineApi } from "../catalog-engine";
import { catalogState } from "../flow-state";
import type { SaveTransferJob } from "../save/types";

const RECONNECTING = "Reconnecting. Last known status shown.";

/** One save transfer as a job: the one in view (its status may be "Reconnecting") or one the engine keeps unfinished. */
function transferEntry(out: Emitter, module: JobModule, transfer: Rec, unavailable: boolean): void {
  const plan = rec(transfer.plan);
  const root = text(rec(list(plan?.destinations)[0])?.rootPath) ?? "";
  const folder = root.split(/[/\\]/).pop() ?? "";
  const status = transfer.status;
  const [bucket, state]: [JobBucket, JobStatus] =
    status === "completed" || status === "stopped" ? ["past", "complete"] : status === "attention" ? ["past", "failed"] : status === "running" ? ["current", "running"] : ["pending", "pending"];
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
        : status === "stopped"
          ? "Stopped: the copies made are kept and verified"
          : status === "running"
            ? "Copying and verifying saved files"
            : (text(transfer.error) ?? "Save paused"),
    metric: `${n(verified)} / ${n(copies)} copies verified`,
    progress: copies !== 0 ? clamp01(verified / copies) : undefined,
    routePath: "/cleanup/library",
  });
}

const APPLY_TITLES: Record<ApplyTool, [string, string]> = {
  dedupe: ["Remove duplicate copies", "/cleanup/cleanup"],
  junk: ["Remove junk files", "/cleanup/cleanup"],
  loudness: ["Match loudness", "/cleanup/review"],
  "trim-silence": ["Trim silence", "/cleanup/review"],
  rename: ["Rename files", "/cleanup/review"],
  metadata: ["Write tags", "/cleanup/review"],
};

/** The review's applies: running while the engine works, then how they ended. */
function applyEntries(out: Emitter, module: JobModule, store: FlowStore): void {
  for (const a of appliesOf(store)) {
    const [title, routePath] = APPLY_TITLES[a.tool] ?? ["Apply changes", "/cleanup/review"];
    const running = a.status === "running";
    out.push(module, {
      id: `cleanup.apply:${a.id}`,
      bucket: running ? "current" : "past",
      status: running ? "running" : a.status === "failed" ? "failed" : "complete",
      title,
      detail: running ? "Applying changes" : (a.error ?? `${n(a.applied)} applied · ${n(a.failed)} failed · ${n(a.skipped)} skipped`),
      routePath,
    });
  }
}

function catalogEntries(out: Emitter, module: JobModule, store: FlowStore): void {
  applyEntries(out, module, store);
  const state = catalogState(store);
  const unavailable = state.flag("saveStatusUnavailable");
  const transfer = rec(state.get("saveTransferSummary"));
  if (transfer) transferEntry(out, module, transfer, unavailable);
  // The other saves left running or paused, also by an earlier run of the app.
  for (const other of list(state.get("saveOpenTransfers"))) {
    const job = rec(other);
    if (job && job.id !== transfer?.id) transferEntry(out, module, job, false);
  }
  const inventory = rec(state.get("saveInventorySummary"));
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

  const duplicates = () => duplicateEntry(out, module, rec(state.get("duplicateAnalysis")));
  const scan = { title: "Deep scan", routePath: "/cleanup/discover" };
  const error = text(state.get("error"));
  const scanResult = rec(state.get("scanResult"));
  if (state.flag("isScanning")) {
    duplicates();
    const p = rec(state.get("progress"));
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
      // A stopped scan leaves the earlier result standing: the entry says the last scan was stopped.
      detail: state.flag("lastScanCancelled") ? "Cancelled" : "Finished",
      metric: `${n(num(scanResult.filesScanned))} files · ${n(list(scanResult.clusters).length)} groups`,
      routePath: "/cleanup/cleanup",
    });
  } else {
    const resumable = rec(state.get("resumableScan"));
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
    const paths = list(state.get("paths"));
    if (paths.length > 0) {
      out.push(module, { ...scan, id: "cleanup.scan.pending", bucket: "pending", status: "pending", detail: "Ready to scan", metric: `${n(paths.length)} ${plural(paths.length, "path")}` });
    }
  }
}

function duplicateEntry(out: Emitter, module: JobModule, analysis: Rec | null): void {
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

export function clearScanState(store: FlowStore): void {
  store.set("error", null);
  store.set("progress", null);
  store.set("startedAt", null);
  store.set("isScanning", false);
  store.set("isCancelling", false);
}

export function dismissResumableScan(store: FlowStore, organize: CatalogEngineApi = catalogEngineApi): void {
  const scanId = rec(catalogState(store).get("resumableScan"))?.scanId;
  store.set("resumableScan", null);
  if (typeof scanId === "number") void Promise.resolve().then(() => organize.catalogDismissScan({ scanId })).catch(() => {});
}

const scanPath = (store: FlowStore) => {
  const paths: unknown = catalogState(store).get("paths");
  return Array.isArray(paths) ? text(paths[0]) : null;
};

const isTransferEntry = (id: string) => id.startsWith("cleanup.save:") || id.startsWith("cleanup.inventory:");

async function cancelScanQuietly(organize: CatalogEngineApi): Promise<void> {
  try {
    await organize.cancelScan({ reason: "user requested" });
  } catch {
    // the flow is cleared anyway
  }
}

async function runTransferAction(actionId: string, entry: { id: string; status: string }, store: FlowStore, organize: CatalogEngineApi): Promise<boolean> {
  const id = entry.id.slice(entry.id.indexOf(":") + 1);
  const isSave = entry.id.startsWith("cleanup.save:");
  if (actionId === "pause" && isSave) {
    await organize.pauseSaveTransfer({ id });
    return false;
  }
  if (actionId === "resume" && isSave) {
    // Starting a transfer again rechecks the copies made so far and goes on with the rest.
    const job = await organize.startSaveTransfer({ planId: id, confirmed: true });
    if (catalogState(store).get("saveTransferId") === id) catalogState(store).set("saveTransferSummary", job);
    return false;
  }
  if (actionId === "stop" && isSave) {
    // Ends a paused save for good; the copies made stay.
    const job = await organize.stopSaveTransfer({ id });
    const state = catalogState(store);
    if (state.get("saveTransferId") === id) state.set("saveTransferSummary", job);
    const open = list(state.get("saveOpenTransfers")) as SaveTransferJob[];
    state.set("saveOpenTransfers", open.filter((j) => rec(j)?.id !== id));
    return false;
  }
  if (actionId === "retry") {
    if (isSave) store.setMany({ saveTransferId: id, saveStep: "job" });
    else store.setMany({ saveInventoryId: id, saveStep: entry.status === "running" ? "inventory" : "review" });
    return true;
  }
  return false;
}

/**
 * Save transfers in the run history. The engine keeps them and the page follows the one in view: a
 * transfer seen running opens its row, and its first word of an end (completed, or waiting for
 * attention) closes it; one the page first sees already ended (it finished at once) is recorded whole.
 * A transfer already recorded is not recorded again when a later start of the page asks for it.
 */
export function recordSaveTransfers(moduleId: string, store: FlowStore, history: RunHistory): () => void {
  const check = () => {
    const job = rec(catalogState(store).get("saveTransferSummary"));
    const id = text(job?.id);
    if (!job || !id) return;
    const key = `save:${id}`;
    const known = history.byKey(key);
    const ended = job.status === "completed" || job.status === "attention";
    if (!ended && job.status !== "running") return;
    if (known && (known.status !== undefined || !ended)) return;
    const destinations = list(rec(job.plan)?.destinations);
    const run = known?.id ?? history.start({ moduleId, route: "/cleanup/library", output: text(rec(destinations[0])?.rootPath), key });
    if (!ended) return;
    const failed = num(job.failedCopies);
    history.end(run, { counts: { done: num(job.verifiedFiles), failed, skipped: 0 }, error: job.status === "attention" && failed === 0 ? (text(job.error) ?? null) : null });
  };
  check();
  return store.subscribe("saveTransferSummary", check);
}

export const catalogJob: JobKind = {
  flowId: "cleanup",
  derive: (out, module, stores) => catalogEntries(out, module, stores("cleanup")),
  recordRuns: (moduleId, stores, history) => recordSaveTransfers(moduleId, stores("cleanup"), history),
  owns: (entryId) => entryId.startsWith("cleanup."),
  actions(entry, store, context) {
    const actions: JobAction[] = [];
    if (isTransferEntry(entry.id)) {
      if (entry.id.startsWith("cleanup.save:") && entry.status === "running") actions.push({ id: "pause", label: "Pause after current file" });
      if (entry.id.startsWith("cleanup.save:") && (entry.status === "pending" || entry.status === "failed")) actions.push({ id: "resume", label: "Resume save" });
      if (entry.id.startsWith("cleanup.save:") && entry.status === "pending") actions.push({ id: "stop", label: "Stop this save", destructive: true });
      actions.push({ id: "retry", label: entry.status === "complete" ? "View saved files" : "View progress and details" });
      return actions;
    }
    if (entry.id.startsWith("cleanup.apply:")) {
      // Its result and undo are on the review it was applied from.
      actions.push({ id: "retry", label: "Open the review" });
      if (entry.bucket === "past") actions.push(deleteAction(entry));
      return actions;
    }
    if (context.isDesktop && scanPath(store)) actions.push({ id: "open-input", label: "Open scan folder" });
    if (context.isDesktop) actions.push({ id: "view-logs", label: "View logs" });
    if (entry.id === "cleanup.scan" && entry.bucket === "current") actions.push({ id: "stop", label: "Stop scan", destructive: true });
    if (entry.id === "cleanup.scan.resume") actions.push({ id: "retry", label: "Continue scan" });
    actions.push(deleteAction(entry));
    return actions;
  },
  async run(actionId, entry, store, context) {
    // The context may carry a stand-in for the engine (the jobs page tests do).
    const organize = engineIn(context, catalogJobSlot) ?? catalogEngineApi;
    if (isTransferEntry(entry.id)) return runTransferAction(actionId, entry, store, organize);
    if (entry.id.startsWith("cleanup.apply:")) {
      if (actionId === "delete" && entry.bucket === "past") forgetApply(store, entry.id.slice("cleanup.apply:".length));
      return actionId === "retry";
    }
    switch (actionId) {
      case "stop":
        if (entry.id === "cleanup.scan" && entry.bucket === "current") {
          await cancelScanQuietly(organize);
          store.set("isScanning", false);
          store.set("startedAt", null);
        }
        return false;
      case "retry":
        return entry.id === "cleanup.scan.resume";
      case "delete":
        if (entry.id === "cleanup.review") {
          store.set("scanResult", null);
          clearScanState(store);
        } else if (entry.id === "cleanup.scan.resume") {
          dismissResumableScan(store, organize);
        } else if (entry.id === "cleanup.scan.pending") {
          store.set("paths", []);
          clearScanState(store);
        } else if (entry.id === "cleanup.scan") {
          if (entry.bucket === "current") await cancelScanQuietly(organize);
          clearScanState(store);
          if (entry.bucket === "past") {
            store.set("scanResult", null);
            store.set("paths", []);
          }
        } else if (entry.id === "cleanup.duplicate-analysis" && entry.bucket === "past") {
          store.set("duplicateAnalysis", null);
        }
        return false;
      case "pause":
      case "resume":
        return false;
      default: {
        const scan = scanPath(store);
        return runFolderAction(actionId, entry, scan ? { path: scan, kind: "folder" } : null, outputPath(store));
      }
    }
  },
};
