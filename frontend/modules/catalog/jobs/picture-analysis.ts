// The pictures organiser's analysis on the Jobs page: its progress while it runs; "pause" stops it and
// "resume" starts it again on the same sources, which takes up the pictures already analysed.
import type { FlowStore } from "../../../flows/flow-store";
import { fraction, n, num, rec, text, type Emitter, type JobModule } from "../../../flows/job-entries";
import { deleteAction, engineIn, type JobAction, type JobKind } from "../../../flows/job-kind";
import { catalogJobSlot, catalogEngineApi } from "../catalog-engine";
import { catalogState } from "../flow-state";

const ENTRY_ID = "cleanup-pictures.analysis";
const base = { id: ENTRY_ID, title: "Analyze pictures", routePath: "/cleanup/pictures" };

function analysisEntry(out: Emitter, module: JobModule, store: FlowStore): void {
  const job = rec(catalogState(store).get("pictureAnalysis"));
  if (!job) return;
  const done = num(job.analyzed) + num(job.reused) + num(job.skipped) + num(job.failed);
  const counts = fraction(done, num(job.eligible));
  if (job.status === "running") {
    out.push(module, { ...base, bucket: "current", status: "running", detail: text(job.message) ?? text(job.phase) ?? "Analyzing pictures", ...counts });
  } else if (job.status === "cancelled") {
    out.push(module, { ...base, bucket: "pending", status: "pending", detail: "Paused. Resume takes up the pictures already analyzed.", ...counts });
  } else if (job.status === "failed") {
    out.push(module, { ...base, bucket: "past", status: "failed", detail: text(job.error) ?? text(job.message) ?? "Analysis failed" });
  } else {
    out.push(module, { ...base, bucket: "past", status: "complete", detail: "Finished", metric: `${n(num(job.analyzed) + num(job.reused))} pictures` });
  }
}

export const pictureAnalysisJob: JobKind = {
  flowId: "cleanup",
  derive: (out, module, stores) => analysisEntry(out, module, stores("cleanup")),
  owns: (entryId) => entryId === ENTRY_ID,
  pausable: true,
  actions(entry) {
    const actions: JobAction[] = [];
    if (entry.status === "running") actions.push({ id: "pause", label: "Pause" });
    if (entry.bucket === "pending") actions.push({ id: "resume", label: "Resume" });
    actions.push({ id: "retry", label: "Open the pictures organizer" });
    if (entry.bucket !== "current") actions.push(deleteAction(entry));
    return actions;
  },
  async run(actionId, _entry, store, context) {
    const organize = engineIn(context, catalogJobSlot) ?? catalogEngineApi;
    const job = catalogState(store).get("pictureAnalysis");
    if (!job) return false;
    if (actionId === "pause" && job.status === "running") {
      catalogState(store).set("pictureAnalysis", (await organize.pictureCancelAnalysis({ jobId: job.id })).job);
    } else if (actionId === "resume" && job.status === "cancelled") {
      catalogState(store).set("pictureAnalysis", (await organize.pictureStartAnalysis({ rootPaths: job.rootPaths ?? [] })).job);
    } else if (actionId === "delete" && job.status !== "running") {
      catalogState(store).set("pictureAnalysis", null);
    }
    return actionId === "retry";
  },
};
