// A kind of job on the jobs page, as its module defines it (modules/<id>/jobs/<kind>.ts): the entries it
// derives from its flow store, the actions it offers on them and how it runs them, straight against the
// flow store and the module's engine, the way the module's own screens do. Also what the convert flows
// of several modules share: their run controls, resets and the convert job kind itself.
import { asModuleId, openModuleLogsFolder } from "../services/app-data";
import { humanizeErrorMessage } from "../services/errors";
import { translateEn, type Translator } from "../services/i18n";
import { openFolderInNative, revealPathInNative } from "../services/native";
import { publishNotification } from "../services/notifications";
import { ABSENT_ENGINE_CONTROLS, type ConversionControls } from "../sidecar/module-apis";
import { convertState } from "./convert-state";
import type { FlowStore } from "./flow-store";
import type { RunHistory } from "./run-history";
import { CLEARED_RUN_STATE, finalizeCancelledMediaRun, finalizeCancelledRun, isFileListLoading } from "./run-state";
import { recordConvertRuns } from "./run-recorder";
import { compressEntry, convertEntry, rec, text, type ConvertIdentity, type Rec, type Emitter, type JobEntry, type JobModule } from "./job-entries";

export type JobActionId = "pause" | "resume" | "stop" | "retry" | "delete" | "open-input" | "open-output" | "view-logs";

export interface JobAction {
  id: JobActionId;
  label: string;
  destructive?: true;
}

/** The audio engine operations the actions use (the audio engine's api provides them). */
// Methods (not function members): the engine's own methods take the payloads their declaration types.
export type AudioJobClient = ConversionControls & {
  retryFailedJob(payload?: unknown): Promise<unknown>;
  cancelMetadataWrite(payload?: unknown): Promise<unknown>;
  stopBatchRip(payload?: unknown): Promise<unknown>;
  cancelRip(payload?: unknown): Promise<unknown>;
  cancelDvdRip(payload?: unknown): Promise<unknown>;
};

export interface JobActionContext {
  isDesktop: boolean;
  /**
   * Engine APIs by module id, in place of the modules' own (tests hand in fakes here); each module's job
   * kinds read theirs through their `EngineSlot`.
   */
  engines?: Readonly<Record<string, unknown>>;
  /** Writes the actions' labels in the user's language; English without it. */
  t?: Translator;
}

/** A module's engine API in the action context, with the type its module gives it. */
export interface EngineSlot<T> {
  readonly moduleId: string;
  /** Types only: never set. */
  readonly types?: T;
}

export function engineSlot<T>(moduleId: string): EngineSlot<T> {
  return { moduleId };
}

/** The API the context holds in the slot, if any. */
export function engineIn<T>(context: JobActionContext, slot: EngineSlot<T>): T | undefined {
  const api = context.engines?.[slot.moduleId];
  return api === null || api === undefined ? undefined : (api as T);
}

/** The flow stores by flow id. */
export type JobStores = (flowId: string) => FlowStore;

export interface JobKind {
  /** Adds the kind's entries for its module. */
  derive(out: Emitter, module: JobModule, stores: JobStores): void;
  /** The flow store behind the kind's entries. */
  flowId?: string;
  /** Whether an entry (by id) is one of the kind's, with actions; kinds without actions own none. */
  owns?(entryId: string): boolean;
  actions?(entry: JobEntry, store: FlowStore, context: JobActionContext): JobAction[];
  /** Runs one action; answers true when the caller should then open the entry's route. */
  run?(actionId: JobActionId, entry: JobEntry, store: FlowStore, context: JobActionContext): Promise<boolean>;
  /** Whether "pause all" pauses the kind's running entries. */
  pausable?: boolean;
  /** Writes each run of the kind's flow into the run history, for the module given; answers the teardown. */
  recordRuns?(moduleId: string, stores: JobStores, history: RunHistory): () => void;
}

/** The translator of an action context. */
export const actionText = (context: JobActionContext): Translator => context.t ?? translateEn;

export const deleteAction = (entry: JobEntry, t: Translator = translateEn): JobAction => ({
  id: "delete",
  label: t(entry.bucket === "pending" ? "jobList.action.cancel" : "jobList.action.remove"),
  destructive: true,
});

/** The folder actions every kind answers alike: reveal an input, open an output, open the module's logs. */
export async function runFolderAction(
  actionId: JobActionId,
  entry: JobEntry,
  input: { path: string; kind: "file" | "folder" } | null,
  output: string | null,
): Promise<boolean> {
  if (actionId === "open-input") {
    if (input) await revealPathInNative(input.path, input.kind);
  } else if (actionId === "open-output") {
    if (output) await openFolderInNative(output);
  } else if (actionId === "view-logs") {
    const moduleId = asModuleId(entry.moduleId);
    // A failure reaches the jobs page, which says so.
    if (moduleId) await openModuleLogsFolder(moduleId);
  }
  return false;
}

// --- convert flows ----------------------------------------------------------------------------------------

export function inputSource(store: FlowStore): { path: string; kind: "file" | "folder" } | null {
  const entries: unknown = convertState(store).get("sourceEntries");
  const list = Array.isArray(entries) ? entries.map(rec).filter((e): e is Rec => e !== null) : [];
  const folder = list.find((e) => e.kind === "folder" && text(e.path));
  if (folder) return { path: String(folder.path), kind: "folder" };
  const file = list.find((e) => e.kind === "file" && text(e.path));
  return file ? { path: String(file.path), kind: "file" } : null;
}

export const outputPath = (store: FlowStore) => text(convertState(store).get("outputPath"));
export function isConvertBusy(store: FlowStore): boolean {
  const state = convertState(store);
  return state.get("step") === "progress" || state.flag("isPreparingBatch") || state.flag("isStartingRun") || state.flag("isCancellingConversion") || isFileListLoading(store);
}


/** Pauses a running conversion, or resumes a paused one, according to the flow (not the button). */
export async function toggleRunPause(store: FlowStore, api: ConversionControls): Promise<void> {
  const state = convertState(store);
  if (state.get("step") !== "progress" || state.flag("isCancellingConversion")) return;
  if (state.flag("isProgressPaused")) {
    await api.resumeConversion({});
    const since = state.get("pauseStartedAt");
    state.set("isProgressPaused", false);
    if (typeof since === "number") state.set("pausedDurationMs", (total) => (typeof total === "number" ? total : 0) + Math.max(0, Date.now() - since));
    state.set("pauseStartedAt", null);
  } else {
    await api.pauseConversion({});
    state.set("isProgressPaused", true);
    state.set("pauseStartedAt", Date.now());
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
export async function stopConvertRun(store: FlowStore, api: ConversionControls, kind: StoppedRunRecord): Promise<void> {
  const state = convertState(store);
  const step = state.get("step");
  const preparing = state.flag("isPreparingBatch");
  const starting = state.flag("isStartingRun");
  const cancelling = state.flag("isCancellingConversion");
  const retrying = state.flag("isRetryingFailed");
  if (isFileListLoading(store) && !preparing && !starting && !cancelling && step !== "progress") {
    clearConvertFlow(store);
    return;
  }
  if (preparing && step !== "progress") {
    state.set("isPreparingBatch", false);
    await api.cancelConversion({ reason: "user-cancel" }).catch(() => {});
    return;
  }
  if (step !== "progress" || cancelling) return;
  state.set("isCancellingConversion", true);
  state.set("runCancelled", true);
  try {
    await api.cancelConversion({ reason: "user-cancel" });
  } catch (error) {
    state.set("runCancelled", false);
    state.set("isCancellingConversion", false);
    reportStopFailure(error);
    return;
  }
  if (starting || retrying) return; // the code that started the run closes it
  if (kind === "summary") finalizeCancelledRun(store);
  else finalizeCancelledMediaRun(store);
}


/** Clears the flow's run, and its record on the Jobs page (the job is removed); a run's screens go back to the sources. */
export function resetConvertRun(store: FlowStore): void {
  const state = convertState(store);
  const step = state.get("step");
  state.setMany({ ...CLEARED_RUN_STATE, lastRunSummary: null });
  if (step === "results" || step === "progress") state.set("step", "setup-source");
}

export function clearConvertFlow(store: FlowStore): void {
  resetConvertRun(store);
  const state = convertState(store);
  const cleared: Partial<typeof state.defaults> = {
    sourceEntries: [],
    excludedSourceFilePaths: [],
    reviewRows: [],
    plannedRows: [],
    folderScans: {},
    scanStatus: "idle",
    outputPath: "",
    step: "setup-source",
    runOperation: "convert",
  };
  for (const [key, value] of Object.entries(cleared)) store.set(key, value);
}

/** The record a stopped run is closed with: a summary and rows, or plain counts and results. */
export type StoppedRunRecord = "summary" | "counts";

export interface ConvertJobOptions {
  identity: ConvertIdentity;
  /** The engine controls, from the context (tests) or the module's own. */
  api(context: JobActionContext): ConversionControls | null;
  /** How a stopped run is closed: with a summary record and rows (the shape of the engine's result) or with plain counts. */
  stopKind: StoppedRunRecord;
  /** A "Retry failed" offer and its run, where the engine keeps a job manifest. */
  retry?: { offered(entry: JobEntry, store: FlowStore, context: JobActionContext): boolean; run(store: FlowStore, context: JobActionContext): Promise<boolean> };
}

/** The job kind of a module's convert flow (the compress and optimize-for-web modes show in its entry). */
export function convertJobKind(options: ConvertJobOptions): JobKind {
  const { identity } = options;
  const ids = new Set([identity.convertId, ...(identity.optimizeWeb ? [identity.optimizeWeb.id] : [])]);
  return {
    flowId: identity.convertId,
    derive: (out, module, stores) => convertEntry(out, module, stores(identity.convertId), identity),
    recordRuns(moduleId, stores, history) {
      const store = stores(identity.convertId);
      return recordConvertRuns(store, history, () => {
        const mode = convertState(store).get("runOperation");
        const route = mode === "compress" ? identity.compressRoute : mode === "optimize-web" && identity.optimizeWeb ? identity.optimizeWeb.route : identity.route;
        return { moduleId, route };
      });
    },
    owns: (entryId) => ids.has(entryId),
    pausable: true,
    actions(entry, store, context) {
      const actions: JobAction[] = [];
      const desktop = context.isDesktop;
      const t = actionText(context);
      if (desktop && inputSource(store)) actions.push({ id: "open-input", label: t("jobList.action.openInput") });
      if (desktop && outputPath(store)) actions.push({ id: "open-output", label: t("jobList.action.openOutput") });
      if (desktop) actions.push({ id: "view-logs", label: t("jobList.action.viewLogs") });
      if (entry.bucket === "current" && isConvertBusy(store)) {
        if (convertState(store).get("step") === "progress") {
          actions.push(convertState(store).flag("isProgressPaused") ? { id: "resume", label: t("jobList.action.resume") } : { id: "pause", label: t("jobList.action.pause") });
        }
        actions.push({ id: "stop", label: t("jobList.action.stop"), destructive: true });
      }
      if (options.retry?.offered(entry, store, context)) actions.push({ id: "retry", label: t("jobList.action.retryFailed") });
      actions.push(deleteAction(entry, t));
      return actions;
    },
    async run(actionId, entry, store, context) {
      switch (actionId) {
        case "pause":
        case "resume":
          await toggleRunPause(store, options.api(context) ?? ABSENT_ENGINE_CONTROLS);
          return false;
        case "stop":
          await stopConvertRun(store, options.api(context) ?? ABSENT_ENGINE_CONTROLS, options.stopKind);
          return false;
        case "retry":
          return options.retry ? options.retry.run(store, context) : false;
        case "delete": {
          if (entry.bucket === "current" && isConvertBusy(store)) {
            const api = options.api(context);
            if (api) await stopConvertRun(store, api, options.stopKind);
            if (convertState(store).get("step") === "progress" && !convertState(store).flag("runCancelled")) return false;
          }
          clearConvertFlow(store);
          return false;
        }
        default:
          return runFolderAction(actionId, entry, inputSource(store), outputPath(store));
      }
    },
  };
}

/** The job kind of a module's compress flow: entries only (its runs are controlled on its own screen). */
export function compressJobKind(identity: ConvertIdentity): JobKind {
  return {
    derive(out, module, stores) {
      if (convertState(stores(identity.convertId)).get("runOperation") !== "compress") {
        compressEntry(out, module, stores(identity.compressId), identity.compressId, identity.compressRoute);
      }
    },
    // A module whose compress wizard has a store of its own runs it there.
    recordRuns: (moduleId, stores, history) => recordConvertRuns(stores(identity.compressId), history, () => ({ moduleId, route: identity.compressRoute })),
  };
}
