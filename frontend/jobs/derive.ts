// The job list: the AI assistant's jobs, then each module's job kinds in registry order (each kind
// derives its entries from its flow store, see modules/<id>/jobs/), then the Watchdog's run. Nothing
// here writes: callers derive again after every store change.
import type { ModuleManifest } from "../modules/registry";
import type { FlowStore } from "../flows/flow-store";
import { automationState, watchdogState } from "../flows/app-flows";
import { busyFlags, busyWord, Emitter, fraction, list, num, rec, successMetric, summaryFailed, text, type JobBuckets, type JobEntry } from "../flows/job-entries";
import { watchdogMessage } from "./watchdog-messages";
import type { JobStores } from "../flows/job-kind";
import { translateEn, type Translator } from "../services/i18n";

export type { JobBucket, JobBuckets, JobEntry, JobStatus } from "../flows/job-entries";
export { countsText, plural } from "../flows/job-entries";

function automationJobs(out: Emitter, store: FlowStore): void {
  for (const raw of list(automationState(store).get("jobs"))) {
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

function watchdogEntry(out: Emitter, store: FlowStore): void {
  const state = watchdogState(store);
  const activeModule = text(state.get("activeModule"));
  const module = (activeModule ? out.module(activeModule) : undefined) ?? out.modules[0];
  if (!module) return;
  const last = rec(state.get("lastRunSummary"));
  const name = text(state.get("activeWatchName")) ?? text(last?.watchName);
  const title = name ? `Watchdog: ${name}` : "Watchdog";
  const runKey = state.get("activeRunId");
  const step = state.get("step");
  if (busyFlags(store) || step === "progress") {
    const snapshot = rec(state.get("progressSnapshot"));
    const total = num(snapshot?.total);
    const completed = num(snapshot?.completed);
    out.push(module, {
      id: "watchdog",
      bucket: "current",
      status: "running",
      title,
      detail: busyWord(store, false, out.t),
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
      detail: text(state.get("queuedLabel")) ?? out.t("jobList.waitingForConvert"),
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
      detail: last.status === "skipped-empty" ? out.t("watchdog.msg.skippedEmpty") : failed ? watchdogMessage(out.t, text(last.errorSummary) ?? out.t("jobList.failed")) : out.t("jobList.finished"),
      metric: successMetric(last),
      routePath: "/watchdog",
    });
  }
}

/** The job list; `t` writes the entries in the user's language. */
export function deriveJobs(stores: JobStores, modules: readonly ModuleManifest[], t: Translator = translateEn): JobBuckets {
  const out = new Emitter(modules, t);
  automationJobs(out, stores("automation"));
  for (const module of modules) for (const kind of module.jobs) kind.derive(out, module, stores);
  watchdogEntry(out, stores("watchdog"));
  return out.buckets;
}

/** Every running entry, then the pending entries that the engine will start by itself. */
export function unfinishedJobs(buckets: JobBuckets): JobEntry[] {
  return [...buckets.current, ...buckets.pending.filter((entry) => entry.queuedForExecution === true), ...(buckets.detached ?? [])];
}
