// The tag editor's job: its write in progress, its last result, and stopping or clearing it.
import type { FlowStore } from "../../../flows/flow-store";
import { fraction, list, n, num, rec, text, type Emitter, type JobModule } from "../../../flows/job-entries";
import { actionText, deleteAction, inputSource, runFolderAction, type JobAction, type JobKind } from "../../../flows/job-kind";
import { audioJobEngine } from "../audio-engine";
import { isMetadataWriting, metadataState } from "../flow-state";

function metadataEntry(out: Emitter, module: JobModule, store: FlowStore): void {
  const { t } = out;
  const state = metadataState(store);
  const written = rec(state.get("writeProgress"));
  const done = num(written?.completed);
  const total = num(written?.total);
  const { metric, progress } = fraction(done, total);
  const base = { id: "audio.metadata", title: t("audio.jobs.metadataWrite"), routePath: "/audio/metadata" };
  if (isMetadataWriting(store)) {
    out.push(module, { ...base, bucket: "current", status: "running", detail: t("audio.jobs.writingTags"), metric, progress });
    return;
  }
  const error = text(state.get("errorMessage"));
  if (error) {
    out.push(module, { ...base, bucket: "past", status: "failed", detail: error, metric });
    return;
  }
  const result = rec(state.get("writeResult"));
  const history = list(state.get("history"));
  if (result || (total > 0 && done >= total) || history.length > 0) {
    const count = history.length || total || num(result?.count);
    out.push(module, { ...base, bucket: "past", status: "complete", detail: t("jobList.finished"), metric: count > 0 ? t("audio.jobs.changes", { count, n: n(count) }) : undefined });
  }
}

export function clearMetadataFlow(store: FlowStore): void {
  const state = metadataState(store);
  state.set("writeProgress", { completed: 0, total: 0 });
  state.set("writeResult", null);
  state.set("errorMessage", null);
  state.set("history", []);
}

const metadataOutput = (store: FlowStore) => text(metadataState(store).get("outputFolder"));

function metadataWriteUnderWay(store: FlowStore): boolean {
  const progress = rec(metadataState(store).get("writeProgress"));
  const total = typeof progress?.total === "number" ? progress.total : 0;
  const completed = typeof progress?.completed === "number" ? progress.completed : 0;
  return total > 0 && completed < total;
}

export const audioMetadataJob: JobKind = {
  flowId: "audio.metadata",
  derive: (out, module, stores) => metadataEntry(out, module, stores("audio.metadata")),
  owns: (entryId) => entryId.startsWith("audio.metadata"),
  actions(entry, store, context) {
    const actions: JobAction[] = [];
    const t = actionText(context);
    if (context.isDesktop && metadataOutput(store)) actions.push({ id: "open-output", label: t("jobList.action.openOutput") });
    if (metadataWriteUnderWay(store)) actions.push({ id: "stop", label: t("jobList.action.stop"), destructive: true });
    actions.push(deleteAction(entry, t));
    return actions;
  },
  async run(actionId, entry, store, context) {
    if (actionId === "stop") {
      const audio = audioJobEngine(context);
      if (audio) await audio.cancelMetadataWrite({});
      return false;
    }
    if (actionId === "delete") {
      clearMetadataFlow(store);
      return false;
    }
    return runFolderAction(actionId, entry, inputSource(store), metadataOutput(store));
  },
};
