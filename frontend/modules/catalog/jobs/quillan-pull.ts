// A restore from the cloud archive on the Jobs page: files checked and saved so far, waiting for deep
// storage, paused or needing attention; pause and resume steer the engine's pull.
import type { FlowStore } from "../../../flows/flow-store";
import { fraction, n, num, rec, text, type Emitter, type JobModule } from "../../../flows/job-entries";
import { deleteAction, engineIn, type JobAction, type JobKind } from "../../../flows/job-kind";
import { pullCanResume, pullIsFollowed } from "../archive/pull-status";
import { catalogJobSlot, catalogEngineApi } from "../catalog-engine";
import { catalogState } from "../flow-state";

const ENTRY_ID = "cleanup-archive.pull";
const base = { id: ENTRY_ID, title: "Restore from Quillan", routePath: "/cleanup/archive" };

function pullEntry(out: Emitter, module: JobModule, store: FlowStore): void {
  const pull = rec(catalogState(store).get("quillanPull"));
  if (!pull) return;
  const counts = fraction(num(pull.verified), num(pull.total));
  const error = text(pull.error);
  switch (pull.status) {
    case "running":
      out.push(module, { ...base, bucket: "current", status: "running", detail: "Bringing files back and checking them", ...counts });
      break;
    case "waiting":
      out.push(module, { ...base, bucket: "current", status: "running", detail: `Waiting for ${n(num(pull.waiting))} files to come out of deep storage`, ...counts });
      break;
    case "paused":
    case "attention":
      out.push(module, { ...base, bucket: "pending", status: "pending", detail: error ?? "Paused", ...counts });
      break;
    case "completed":
      out.push(module, { ...base, bucket: "past", status: "complete", detail: "Done: files checked and saved", ...counts });
      break;
    default:
      out.push(module, { ...base, bucket: "past", status: "failed", detail: error ?? `${n(num(pull.failed))} files could not be brought back`, ...counts });
  }
}

export const quillanPullJob: JobKind = {
  flowId: "cleanup",
  derive: (out, module, stores) => pullEntry(out, module, stores("cleanup")),
  owns: (entryId) => entryId === ENTRY_ID,
  pausable: true,
  actions(entry, store) {
    const pull = catalogState(store).get("quillanPull");
    const actions: JobAction[] = [];
    if (pullIsFollowed(pull)) actions.push({ id: "pause", label: "Pause" });
    if (pullCanResume(pull)) actions.push({ id: "resume", label: "Resume" });
    actions.push({ id: "retry", label: "Open the cloud archive" });
    if (entry.bucket === "past") actions.push(deleteAction(entry));
    return actions;
  },
  async run(actionId, entry, store, context) {
    const organize = engineIn(context, catalogJobSlot) ?? catalogEngineApi;
    const pull = catalogState(store).get("quillanPull");
    if (!pull) return false;
    if (actionId === "pause" && pullIsFollowed(pull)) {
      await organize.pauseQuillanPull({ id: pull.id });
      catalogState(store).set("quillanPull", await organize.getQuillanPull({ id: pull.id }));
    } else if (actionId === "resume" && pullCanResume(pull)) {
      catalogState(store).set("quillanPull", await organize.resumeQuillanPull({ id: pull.id }));
      // The archive's state loads with the catalog's screens, not with the page's first script.
      const { followQuillanPull } = await import("../archive/archive-state");
      followQuillanPull(store, organize);
    } else if (actionId === "delete" && entry.bucket === "past") {
      catalogState(store).set("quillanPull", null);
    }
    return actionId === "retry";
  },
};
