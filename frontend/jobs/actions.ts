// Job actions: what each row of the jobs page offers and running them. Each entry belongs to a job kind
// of its module (modules/<id>/jobs/), which offers and runs its actions against its flow store and the
// module's engine, the way the module's own screens do, without opening the module.
import { moduleById } from "../modules/registry";
import { humanizeErrorMessage } from "../services/errors";
import { FolderNotOpenedError } from "../services/native";
import { publishNotification } from "../services/notifications";
import { convertState } from "../flows/convert-state";
import type { FlowStore } from "../flows/flow-store";
import type { JobEntry } from "../flows/job-entries";
import type { JobAction, JobActionContext, JobActionId, JobKind, JobStores } from "../flows/job-kind";

export type { JobAction, JobActionContext, JobActionId } from "../flows/job-kind";

/** The kind that owns an entry, with the store behind it; none for entries without actions (compress, Watchdog). */
function ownerOf(entry: JobEntry, stores: JobStores): { kind: JobKind; store: FlowStore } | null {
  const kind = moduleById(entry.moduleId)?.jobs.find((k) => k.owns?.(entry.id));
  return kind?.flowId ? { kind, store: stores(kind.flowId) } : null;
}


export function jobActions(entry: JobEntry, stores: JobStores, context: JobActionContext): JobAction[] {
  const owner = ownerOf(entry, stores);
  return owner?.kind.actions ? owner.kind.actions(entry, owner.store, context) : [];
}

/** Runs one action; answers true when the caller should then open the entry's route. */
export async function runJobAction(actionId: JobActionId, entry: JobEntry, stores: JobStores, context: JobActionContext): Promise<boolean> {
  const owner = ownerOf(entry, stores);
  return owner?.kind.run ? owner.kind.run(actionId, entry, owner.store, context) : false;
}

/** Pauses every running conversion, one after the other; the first failure ends the loop. */
export async function pauseAllRunningJobs(current: readonly JobEntry[], stores: JobStores, context: JobActionContext): Promise<void> {
  for (const entry of current) {
    const owner = ownerOf(entry, stores);
    if (!owner?.kind.pausable) continue;
    const { store } = owner;
    const state = convertState(store);
    if (state.get("step") !== "progress" || state.flag("isProgressPaused")) continue;
    await runJobAction("pause", entry, stores, context);
  }
}

const FAILURE_SENTENCES: Readonly<Record<JobActionId | "pause-all" | "logs", string>> = {
  pause: "The run could not be paused. It is still running.",
  resume: "The run could not be resumed. It stays paused.",
  stop: "The run could not be stopped. It is still running.",
  retry: "The failed files could not be started again.",
  delete: "The job could not be removed.",
  "open-input": "The source could not be shown.",
  "open-output": "The output folder could not be opened.",
  "view-logs": "The logs folder could not be opened.",
  "pause-all": "Not every run could be paused. The ones not paused are still running.",
  logs: "The logs folder could not be opened.",
};

/**
 * Tells the user that a jobs page action failed: its sentence, or the error's own when it is already
 * one for the user (a folder that did not open names its path), with the error as the detail.
 */
export function reportJobActionFailure(action: JobActionId | "pause-all" | "logs", error: unknown): void {
  const text = error instanceof Error ? error.message : typeof error === "string" ? error : "";
  const told = error instanceof FolderNotOpenedError;
  console.warn(`[jobs] ${action} failed:`, error);
  publishNotification({ level: "warning", source: "jobs", message: told ? text : FAILURE_SENTENCES[action], ...(told || !text ? {} : { detail: humanizeErrorMessage(text) }) });
}
