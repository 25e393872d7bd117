// Job actions: what each row of the jobs page offers, and running them straight against the flow store
// and the module's sidecar, the way the module's own screens do, without opening the module.
import { asModuleId, openModuleLogsFolder } from "../shell/app-data";
import { humanizeErrorMessage, toUserErrorMessage } from "../shell/errors";
import { openFolderInNative, revealPathInNative } from "../shell/native";
import { publishNotification } from "../shell/notifications";
import {
  finalizeCancelledMediaRun,
  finalizeCancelledRun,
  isFileListLoading,
  type FlowStore,
  type JobStores,
} from "../sidecar/flow-store";
import { organizeSidecarApi, picturesSidecarApi, videoSidecarApi, type ConversionControls, type OrganizeSidecarApi } from "../sidecar/module-apis";
import type { JobEntry } from "./derive";

export type JobActionId = "pause" | "resume" | "stop" | "retry" | "delete" | "open-input" | "open-output" | "view-logs";

export interface JobAction {
  id: JobActionId;
  label: string;
  destructive?: true;
}

/** The audio client operations the actions use (the page's guarded audio client provides them). */
export interface AudioJobClient extends ConversionControls {
  retryFailedJob(payload?: unknown): Promise<unknown>;
  cancelMetadataWrite(payload?: unknown): Promise<unknown>;
  stopBatchRip(payload?: unknown): Promise<unknown>;
  cancelRip(payload?: unknown): Promise<unknown>;
  cancelDvdRip(payload?: unknown): Promise<unknown>;
}

export interface JobActionContext {
  audioSidecar: AudioJobClient | null | undefined;
  isDesktop: boolean;
  /** The engines' APIs; the page's own by default (tests hand in fakes). */
  pictures?: ConversionControls;
  video?: ConversionControls;
  organize?: OrganizeSidecarApi;
}

type Rec = Record<string, unknown>;
const rec = (v: unknown): Rec | null => (typeof v === "object" && v !== null ? (v as Rec) : null);
const text = (v: unknown): string | null => (typeof v === "string" && v.trim() !== "" ? v : null);
const flag = (store: FlowStore, key: string) => store.get<unknown>(key, false) === true;

const CONVERT_IDS = new Set(["audio.convert", "pictures.convert", "pictures.optimize-web", "video.convert"]);
export const isConvertJob = (entry: JobEntry) => CONVERT_IDS.has(entry.id);

/** The store behind an entry (none for entries without actions, such as compress or Watchdog runs). */
export function jobStoreFor(entry: JobEntry, stores: JobStores): FlowStore | null {
  switch (entry.moduleId) {
    case "audio":
      if (entry.id.startsWith("audio.convert")) return stores.audioConvert;
      if (entry.id.startsWith("audio.metadata")) return stores.audioMetadata;
      if (entry.id.startsWith("audio.rip-cd")) return stores.audioRip;
      return null;
    case "pictures":
      return stores.picturesConvert;
    case "video":
      return stores.videoConvert;
    case "cleanup":
      return stores.cleanup;
    default:
      return null;
  }
}

// --- paths --------------------------------------------------------------------------------------------

function inputSource(store: FlowStore): { path: string; kind: "file" | "folder" } | null {
  const entries = store.get<unknown>("sourceEntries", []);
  const list = Array.isArray(entries) ? entries.map(rec).filter((e): e is Rec => e !== null) : [];
  const folder = list.find((e) => e.kind === "folder" && text(e.path));
  if (folder) return { path: String(folder.path), kind: "folder" };
  const file = list.find((e) => e.kind === "file" && text(e.path));
  return file ? { path: String(file.path), kind: "file" } : null;
}

const outputPath = (store: FlowStore) => text(store.get<unknown>("outputPath", null));
const scanPath = (store: FlowStore) => {
  const paths = store.get<unknown>("paths", []);
  return Array.isArray(paths) ? text(paths[0]) : null;
};
const metadataOutput = (store: FlowStore) => text(store.get<unknown>("outputFolder", null));
const ripOutput = (store: FlowStore) =>
  text(rec(store.get<unknown>("runResult", null))?.albumFolder) ?? text(rec(store.get<unknown>("dvdRunResult", null))?.outputFolder) ?? text(store.get<unknown>("outputRoot", null));

export function isConvertBusy(store: FlowStore): boolean {
  return store.get<unknown>("step", "setup-source") === "progress" || flag(store, "isPreparingBatch") || flag(store, "isStartingRun") || flag(store, "isCancellingConversion") || isFileListLoading(store);
}

function metadataWriteUnderWay(store: FlowStore): boolean {
  const progress = rec(store.get<unknown>("writeProgress", null));
  const total = typeof progress?.total === "number" ? progress.total : 0;
  const completed = typeof progress?.completed === "number" ? progress.completed : 0;
  return total > 0 && completed < total;
}

// --- offered actions ----------------------------------------------------------------------------------

const deleteAction = (entry: JobEntry): JobAction => ({ id: "delete", label: entry.bucket === "pending" ? "Cancel" : "Remove", destructive: true });

export function jobActions(entry: JobEntry, stores: JobStores, context: JobActionContext): JobAction[] {
  const store = jobStoreFor(entry, stores);
  if (!store) return [];
  const actions: JobAction[] = [];
  const desktop = context.isDesktop;
  if (isConvertJob(entry)) {
    if (desktop && inputSource(store)) actions.push({ id: "open-input", label: "Open input folder" });
    if (desktop && outputPath(store)) actions.push({ id: "open-output", label: "Open output folder" });
    if (desktop) actions.push({ id: "view-logs", label: "View logs" });
    if (entry.bucket === "current" && isConvertBusy(store)) {
      if (store.get<unknown>("step", "setup-source") === "progress") {
        actions.push(flag(store, "isProgressPaused") ? { id: "resume", label: "Resume" } : { id: "pause", label: "Pause" });
      }
      actions.push({ id: "stop", label: "Stop", destructive: true });
    }
    if (entry.id === "audio.convert" && entry.status === "failed" && text(rec(store.get<unknown>("runResult", null))?.jobId) && context.audioSidecar) {
      actions.push({ id: "retry", label: "Retry failed" });
    }
    actions.push(deleteAction(entry));
    return actions;
  }
  if (entry.id.startsWith("audio.metadata")) {
    if (desktop && metadataOutput(store)) actions.push({ id: "open-output", label: "Open output folder" });
    if (metadataWriteUnderWay(store)) actions.push({ id: "stop", label: "Stop", destructive: true });
    actions.push(deleteAction(entry));
    return actions;
  }
  if (entry.id.startsWith("audio.rip-cd")) {
    if (desktop && ripOutput(store)) actions.push({ id: "open-output", label: "Open output folder" });
    if (entry.bucket === "current") actions.push({ id: "stop", label: "Stop", destructive: true });
    actions.push(deleteAction(entry));
    return actions;
  }
  if (entry.id.startsWith("cleanup.save:") || entry.id.startsWith("cleanup.inventory:")) {
    if (entry.id.startsWith("cleanup.save:") && entry.status === "running") actions.push({ id: "pause", label: "Pause after current file" });
    actions.push({ id: "retry", label: entry.status === "complete" ? "View saved files" : "View progress and details" });
    return actions;
  }
  if (entry.id.startsWith("cleanup.")) {
    if (desktop && scanPath(store)) actions.push({ id: "open-input", label: "Open scan folder" });
    if (desktop) actions.push({ id: "view-logs", label: "View logs" });
    if (entry.id === "cleanup.scan" && entry.bucket === "current") actions.push({ id: "stop", label: "Stop scan", destructive: true });
    if (entry.id === "cleanup.scan.resume") actions.push({ id: "retry", label: "Continue scan" });
    actions.push(deleteAction(entry));
    return actions;
  }
  return [];
}

// --- flow operations ------------------------------------------------------------------------------------

/** Pauses a running conversion, or resumes a paused one, according to the flow (not the button). */
export async function toggleRunPause(store: FlowStore, api: ConversionControls): Promise<void> {
  if (store.get<unknown>("step", "setup-source") !== "progress" || flag(store, "isCancellingConversion")) return;
  if (flag(store, "isProgressPaused")) {
    await api.resumeConversion({});
    const since = store.get<unknown>("pauseStartedAt", null);
    store.set("isProgressPaused", false);
    if (typeof since === "number") store.set<number>("pausedDurationMs", (total) => (typeof total === "number" ? total : 0) + Math.max(0, Date.now() - since), 0);
    store.set("pauseStartedAt", null);
  } else {
    await api.pauseConversion({});
    store.set("isProgressPaused", true);
    store.set("pauseStartedAt", Date.now());
  }
}

function reportStopFailure(error: unknown): void {
  const message = humanizeErrorMessage(error instanceof Error ? error.message : typeof error === "string" ? error : "");
  console.warn("[jobs] stop failed:", error);
  publishNotification({ level: "error", source: "jobs", message: "The run could not be stopped. It is still running.", detail: message });
}

/**
 * Stops a conversion. A cancel that the sidecar refuses or that fails leaves the run as it was (still
 * running, not marked cancelled) and tells the user; only an accepted cancel closes the run.
 */
export async function stopConvertRun(store: FlowStore, api: ConversionControls, kind: "audio" | "media"): Promise<void> {
  const step = store.get<unknown>("step", "setup-source");
  const preparing = flag(store, "isPreparingBatch");
  const starting = flag(store, "isStartingRun");
  const cancelling = flag(store, "isCancellingConversion");
  const retrying = flag(store, "isRetryingFailed");
  if (isFileListLoading(store) && !preparing && !starting && !cancelling && step !== "progress") {
    clearConvertFlow(store);
    return;
  }
  if (preparing && step !== "progress") {
    store.set("isPreparingBatch", false);
    await api.cancelConversion({ reason: "user-cancel" }).catch(() => {});
    return;
  }
  if (step !== "progress" || cancelling) return;
  store.set("isCancellingConversion", true);
  store.set("runCancelled", true);
  try {
    await api.cancelConversion({ reason: "user-cancel" });
  } catch (error) {
    store.set("runCancelled", false);
    store.set("isCancellingConversion", false);
    reportStopFailure(error);
    return;
  }
  if (starting || retrying) return; // the code that started the run closes it
  if (kind === "audio") finalizeCancelledRun(store);
  else finalizeCancelledMediaRun(store);
}

function audioConvertSettings(): { convertWorkerCpuPercent?: number; savePlayableValidationFailures: boolean } {
  let stored: Rec | null = null;
  try {
    stored = rec(JSON.parse(window.localStorage.getItem("vorn-audio.convert-settings.v1") ?? "null"));
  } catch {
    stored = null;
  }
  const percent = stored?.convertWorkerCpuPercent;
  return {
    convertWorkerCpuPercent: typeof percent === "number" && Number.isInteger(percent) && percent >= 10 && percent <= 100 ? percent : 100,
    savePlayableValidationFailures: typeof stored?.savePlayableValidationFailures === "boolean" ? stored.savePlayableValidationFailures : true,
  };
}

const RUN_CONTROL_RESET = { isRetryingFailed: false, isCancellingConversion: false, isProgressPaused: false, pauseStartedAt: null, pausedDurationMs: 0 };

export async function retryFailedAudioRun(store: FlowStore, client: AudioJobClient): Promise<void> {
  const jobId = text(rec(store.get<unknown>("runResult", null))?.jobId);
  if (!jobId) {
    store.set("runtimeError", "No job id is associated with this run - retry needs a saved job manifest.");
    return;
  }
  const settings = audioConvertSettings();
  store.setMany({ isRetryingFailed: true, runtimeError: null, progressIndex: 0, isProgressPaused: false, pauseStartedAt: null, pausedDurationMs: 0, step: "progress" });
  try {
    const answer = await client.retryFailedJob({
      jobId,
      scope: "failed",
      ...(settings.convertWorkerCpuPercent !== undefined ? { convertWorkerCpuPercent: settings.convertWorkerCpuPercent } : {}),
      savePlayableValidationFailures: settings.savePlayableValidationFailures,
    });
    store.setMany({ runResult: answer, progressIndex: rec(rec(answer)?.summary)?.totalCount ?? 0, step: "results" });
  } catch (error) {
    store.setMany({ runtimeError: toUserErrorMessage(error, "jobs-retry"), step: "results" });
  } finally {
    store.setMany(RUN_CONTROL_RESET);
  }
}

export function resetConvertRun(store: FlowStore): void {
  const step = store.get<unknown>("step", "setup-source");
  for (const [key, value] of Object.entries({
    runResult: null,
    lastRunSummary: null,
    resultItems: null,
    runtimeError: null,
    runCancelled: false,
    progressSnapshot: null,
    progressIndex: 0,
    isProgressPaused: false,
    pauseStartedAt: null,
    pausedDurationMs: 0,
    isCancellingConversion: false,
    isRetryingFailed: false,
    isStartingRun: false,
    isPreparingBatch: false,
  })) {
    store.set(key, value);
  }
  if (step === "results" || step === "progress") store.set("step", "setup-source");
}

export function clearConvertFlow(store: FlowStore): void {
  resetConvertRun(store);
  for (const [key, value] of Object.entries({
    sourceEntries: [],
    excludedSourceFilePaths: [],
    reviewRows: [],
    plannedRows: [],
    folderScans: {},
    scanStatus: "idle",
    outputPath: "",
    step: "setup-source",
    runOperation: "convert",
  })) {
    store.set(key, value);
  }
}

export function clearMetadataFlow(store: FlowStore): void {
  store.set("writeProgress", { completed: 0, total: 0 });
  store.set("writeResult", null);
  store.set("errorMessage", null);
  store.set("history", []);
}

/** Key under which a rip that still runs in the sidecar is remembered after its entry was removed. */
export const DETACHED_RIP_KEY = "detachedRip";

/**
 * Clears the rip flow. A rip (or auto-rip) that is still under way goes on in the sidecar: it is
 * remembered under DETACHED_RIP_KEY so that closing the window still counts it as unfinished.
 */
export function clearRipFlow(store: FlowStore, entry?: JobEntry): void {
  const running = entry?.bucket === "current";
  store.set(DETACHED_RIP_KEY, running ? { id: entry.id, title: entry.title, batch: entry.id === "audio.rip-cd.batch" } : null);
  for (const [key, value] of Object.entries({
    runtimeError: null,
    runResult: null,
    dvdRunResult: null,
    trackResults: [],
    progress: null,
    batchRipState: null,
    planTracks: [],
    step: "select-drive",
  })) {
    store.set(key, value);
  }
}

export function clearScanState(store: FlowStore): void {
  store.set("error", null);
  store.set("progress", null);
  store.set("startedAt", null);
  store.set("isScanning", false);
  store.set("isCancelling", false);
}

export function dismissResumableScan(store: FlowStore, organize: OrganizeSidecarApi = organizeSidecarApi): void {
  const scanId = rec(store.get<unknown>("resumableScan", null))?.scanId;
  store.set("resumableScan", null);
  if (typeof scanId === "number") void Promise.resolve().then(() => organize.catalogDismissScan({ scanId })).catch(() => {});
}

// --- running an action --------------------------------------------------------------------------------

function convertApi(entry: JobEntry, context: JobActionContext): ConversionControls | null {
  if (entry.id === "audio.convert") return context.audioSidecar ?? null;
  if (entry.id === "pictures.convert" || entry.id === "pictures.optimize-web") return context.pictures ?? picturesSidecarApi;
  if (entry.id === "video.convert") return context.video ?? videoSidecarApi;
  return null;
}

async function cancelScanQuietly(organize: OrganizeSidecarApi): Promise<void> {
  try {
    await organize.cancelScan({ reason: "user requested" });
  } catch {
    // the flow is cleared anyway
  }
}

/** Runs one action; answers true when the caller should then open the entry's route. */
export async function runJobAction(actionId: JobActionId, entry: JobEntry, stores: JobStores, context: JobActionContext): Promise<boolean> {
  const store = jobStoreFor(entry, stores);
  if (!store) return false;
  const organize = context.organize ?? organizeSidecarApi;
  const audio = context.audioSidecar ?? null;

  if (entry.id.startsWith("cleanup.save:") || entry.id.startsWith("cleanup.inventory:")) {
    const id = entry.id.slice(entry.id.indexOf(":") + 1);
    const isSave = entry.id.startsWith("cleanup.save:");
    if (actionId === "pause" && isSave) {
      await organize.pauseSaveTransfer({ id });
      return false;
    }
    if (actionId === "retry") {
      if (isSave) store.setMany({ saveTransferId: id, saveStep: "job" });
      else store.setMany({ saveInventoryId: id, saveStep: entry.status === "running" ? "inventory" : "review" });
      return true;
    }
    return false;
  }

  switch (actionId) {
    case "open-input": {
      if (entry.moduleId === "cleanup") {
        const path = scanPath(store);
        if (path) await revealPathInNative(path, "folder");
      } else {
        const source = inputSource(store);
        if (source) await revealPathInNative(source.path, source.kind);
      }
      return false;
    }
    case "open-output": {
      const path = entry.id.startsWith("audio.metadata") ? metadataOutput(store) : entry.id.startsWith("audio.rip-cd") ? ripOutput(store) : outputPath(store);
      if (path) await openFolderInNative(path);
      return false;
    }
    case "view-logs": {
      const moduleId = asModuleId(entry.moduleId);
      if (moduleId) {
        try {
          await openModuleLogsFolder(moduleId);
        } catch (error) {
          console.error("[jobs] open conversion logs failed:", error);
        }
      }
      return false;
    }
    case "pause":
    case "resume": {
      const api = isConvertJob(entry) ? convertApi(entry, context) : null;
      if (api) await toggleRunPause(store, api);
      return false;
    }
    case "stop": {
      if (isConvertJob(entry)) {
        const api = convertApi(entry, context);
        if (api) await stopConvertRun(store, api, entry.id === "audio.convert" ? "audio" : "media");
      } else if (entry.id.startsWith("audio.metadata")) {
        if (audio) await audio.cancelMetadataWrite({});
      } else if (entry.id === "audio.rip-cd.batch") {
        if (audio) await audio.stopBatchRip({});
      } else if (entry.id === "audio.rip-cd") {
        if (audio) {
          if (store.get<unknown>("mediaKind", "cd") === "dvd") await audio.cancelDvdRip({ reason: "user-cancel" });
          else await audio.cancelRip({ reason: "user-cancel" });
          store.set("runtimeError", "Rip cancelled by user.");
        }
      } else if (entry.id === "cleanup.scan" && entry.bucket === "current") {
        await cancelScanQuietly(organize);
        store.set("isScanning", false);
        store.set("startedAt", null);
      }
      return false;
    }
    case "retry": {
      if (entry.id === "audio.convert" && audio) {
        await retryFailedAudioRun(store, audio);
        return true;
      }
      return entry.id === "cleanup.scan.resume";
    }
    case "delete": {
      if (isConvertJob(entry)) {
        if (entry.bucket === "current" && isConvertBusy(store)) {
          const api = convertApi(entry, context);
          if (api) await stopConvertRun(store, api, entry.id === "audio.convert" ? "audio" : "media");
          // A run that could not be stopped keeps its entry: clearing it would hide work that goes on.
          if (store.get<unknown>("step", "setup-source") === "progress" && !flag(store, "runCancelled")) return false;
        }
        clearConvertFlow(store);
      } else if (entry.id.startsWith("audio.metadata")) {
        clearMetadataFlow(store);
      } else if (entry.id.startsWith("audio.rip-cd")) {
        clearRipFlow(store, entry);
      } else if (entry.id === "cleanup.review") {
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
        // A finished analysis leaves the list; a running one stays visible (it goes on in the engine).
        store.set("duplicateAnalysis", null);
      }
      return false;
    }
    default:
      return false;
  }
}

const PAUSABLE = new Set(["audio.convert", "pictures.convert", "pictures.optimize-web", "video.convert"]);

/** Pauses every running conversion, one after the other; the first failure ends the loop. */
export async function pauseAllRunningJobs(current: readonly JobEntry[], stores: JobStores, context: JobActionContext): Promise<void> {
  for (const entry of current) {
    if (!PAUSABLE.has(entry.id)) continue;
    const store = jobStoreFor(entry, stores);
    if (!store || store.get<unknown>("step", "setup-source") !== "progress" || flag(store, "isProgressPaused")) continue;
    await runJobAction("pause", entry, stores, context);
  }
}
