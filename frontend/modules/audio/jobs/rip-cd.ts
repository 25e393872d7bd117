// The disc rip's job: a rip or an auto-rip batch in progress, its result, and a rip the user removed
// from the list that still runs in the engine.
import type { FlowStore } from "../../../flows/flow-store";
import { clamp01, fraction, list, n, num, rec, text, type Emitter, type JobEntry, type JobModule } from "../../../flows/job-entries";
import { actionText, deleteAction, inputSource, runFolderAction, type JobAction, type JobKind } from "../../../flows/job-kind";
import { audioJobEngine } from "../audio-engine";
import { ripState } from "../flow-state";

function ripEntries(out: Emitter, module: JobModule, store: FlowStore): void {
  const { t } = out;
  const counted = (count: number) => ({ count, n: n(count) });
  const routePath = "/audio/rip-cd";
  const state = ripState(store);
  const step = state.get("step");
  const batch = rec(state.get("batchRipState"));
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
      title: t("audio.rip.auto"),
      detail: t("audio.jobs.drives", counted(drives.length)),
      metric: queue.length > 0 ? t("audio.jobs.queued", counted(queue.length)) : undefined,
      progress: all > 0 ? clamp01(done / all) : undefined,
      routePath,
    });
  } else if (step === "reading-disc" || step === "ripping") {
    const p = rec(state.get("progress"));
    const totalTracks = num(p?.totalTracks);
    const doneTracks = num(p?.completedTracks);
    out.push(module, {
      id: "audio.rip-cd",
      bucket: "current",
      status: "running",
      title: t(state.get("mediaKind") === "dvd" ? "audio.jobs.dvdRip" : "audio.jobs.cdRip"),
      detail: step === "reading-disc" ? t("audio.jobs.readingDisc") : (text(p?.currentTitle) ?? t("audio.jobs.rippingDisc")),
      ...fraction(doneTracks, totalTracks),
      routePath,
    });
  }
  if (queue.length > 0) {
    out.push(module, {
      id: "audio.rip-cd.queue",
      bucket: "pending",
      status: "pending",
      title: t("audio.jobs.reviewQueue"),
      detail: t("audio.jobs.needsAttention"),
      metric: t("audio.jobs.discs", counted(queue.length)),
      routePath,
    });
  }
  detachedRip(out, module, store);
  const runtimeError = text(state.get("runtimeError"));
  const tracks = list(state.get("trackResults"));
  if (runtimeError) {
    out.push(module, { id: "audio.rip-cd.error", bucket: "past", status: "failed", title: t("audio.jobs.cdRip"), detail: runtimeError, routePath });
  } else if ((state.get("runResult") !== undefined && state.get("runResult") !== null) || tracks.length > 0) {
    out.push(module, {
      id: "audio.rip-cd.done",
      bucket: "past",
      status: tracks.some((t) => rec(t)?.status === "failed") ? "failed" : "complete",
      title: t("audio.jobs.cdRip"),
      detail: t("jobList.finished"),
      metric: tracks.length > 0 ? t("audio.lookup.tracks", counted(tracks.length)) : undefined,
      routePath,
    });
  }
}

/**
 * A rip whose entry the user removed while it ran goes on in the sidecar. It stays unfinished until the
 * flow hears of its end (a result, an error, or an auto-rip update that says it stopped), or until a
 * rip shows in the list again.
 */
function detachedRip(out: Emitter, module: JobModule, store: FlowStore): void {
  const state = ripState(store);
  const marker = rec(state.get("detachedRip"));
  if (!marker) return;
  if (out.buckets.current.some((e) => e.id.startsWith("audio.rip-cd"))) return;
  const ended = (["runResult", "dvdRunResult", "runtimeError"] as const).some((key) => state.get(key) !== undefined && state.get(key) !== null);
  const batch = rec(state.get("batchRipState"));
  if (ended || (marker.batch === true && batch !== null && batch.running !== true)) return;
  out.buckets.detached.push({
    id: typeof marker.id === "string" ? marker.id : "audio.rip-cd",
    bucket: "current",
    status: "running",
    moduleId: module.id,
    moduleName: module.nameKey ? out.t(module.nameKey) : module.shortName,
    moduleIcon: module.icon,
    accentColor: module.accentColor,
    title: typeof marker.title === "string" ? marker.title : out.t("audio.jobs.cdRip"),
    detail: out.t("audio.jobs.detached"),
    routePath: "/audio/rip-cd",
  });
}

/**
 * Clears the rip flow. A rip (or auto-rip) that is still under way goes on in the sidecar: it is
 * remembered as the flow's "detachedRip" so that closing the window still counts it as unfinished.
 */
export function clearRipFlow(store: FlowStore, entry?: JobEntry): void {
  const running = entry?.bucket === "current";
  ripState(store).set("detachedRip", running ? { id: entry.id, title: entry.title, batch: entry.id === "audio.rip-cd.batch" } : null);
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

const ripOutput = (store: FlowStore) =>
  text(rec(ripState(store).get("runResult"))?.albumFolder) ?? text(rec(ripState(store).get("dvdRunResult"))?.outputFolder) ?? text(ripState(store).get("outputRoot"));

export const audioRipJob: JobKind = {
  flowId: "audio.rip-cd",
  derive(out, module, stores) {
    ripEntries(out, module, stores("audio.rip-cd"));
  },
  owns: (entryId) => entryId.startsWith("audio.rip-cd"),
  actions(entry, store, context) {
    const actions: JobAction[] = [];
    const t = actionText(context);
    if (context.isDesktop && ripOutput(store)) actions.push({ id: "open-output", label: t("jobList.action.openOutput") });
    if (entry.bucket === "current") actions.push({ id: "stop", label: t("jobList.action.stop"), destructive: true });
    actions.push(deleteAction(entry, t));
    return actions;
  },
  async run(actionId, entry, store, context) {
    const audio = audioJobEngine(context);
    if (actionId === "stop") {
      if (entry.id === "audio.rip-cd.batch") {
        if (audio) await audio.stopBatchRip({});
      } else if (entry.id === "audio.rip-cd" && audio) {
        if (ripState(store).get("mediaKind") === "dvd") await audio.cancelDvdRip({ reason: "user-cancel" });
        else await audio.cancelRip({ reason: "user-cancel" });
        store.set("runtimeError", "Rip cancelled by user.");
      }
      return false;
    }
    if (actionId === "delete") {
      clearRipFlow(store, entry);
      return false;
    }
    return runFolderAction(actionId, entry, inputSource(store), ripOutput(store));
  },
};
