// The pictures organiser's rules that do not draw anything: the stages and what the parts of the page
// share, how an analysis progress event updates the job shown, the progress figure, and the copy plan's
// request and confirmation.
import type { EngineClient } from "../../../sidecar/client";
import type { FlowStore } from "../../../flows/flow-store";
import { formatCount } from "../../../services/format";
import type { Translator } from "../../../services/i18n";
import type { PictureAnalysisJob, PictureCopyJob, PictureCopyLayout } from "./organizer-records";

export type Stage = "analyze" | "gallery" | "plan" | "results";

/** What every part of the organiser shares: the stage, the error line and the busy flag around an action. */
export interface OrganizerStatus {
  setStage: (stage: Stage) => void;
  setBusy: (busy: boolean) => void;
  setError: (error: string | null) => void;
  fail: (error: unknown) => void;
  /** Runs an action with the page busy; a failure goes to the error line. */
  guarded: (action: () => Promise<void>) => Promise<void>;
}

export const ANALYSIS_KEY = "pictureAnalysis" as const;
export const PAGE_SIZE = 48;
export const ALL = "all";
const FINAL = new Set(["complete", "failed", "cancelled"]);

export const analysisRunning = (job: PictureAnalysisJob | null | undefined) => job?.status === "running";

/** The job shown after a progress event; events of another job leave it as it was. */
export function applyAnalysisProgress(job: PictureAnalysisJob | null, event: unknown, now: number): PictureAnalysisJob | null {
  if (!job || typeof event !== "object" || event === null) return job;
  const e = event as Record<string, unknown>;
  if (e.jobId !== job.id) return job;
  const count = (key: string) => (typeof e[key] === "number" ? (e[key] as number) : undefined);
  const text = (key: string) => (typeof e[key] === "string" ? (e[key] as string) : undefined);
  const status = text("status") ?? job.status;
  return {
    id: job.id,
    status,
    phase: text("phase"),
    discovered: count("discovered"),
    eligible: count("eligible"),
    analyzed: count("analyzed"),
    skipped: count("skipped"),
    failed: count("failed"),
    reused: count("reused"),
    remaining: count("remaining"),
    currentRoot: text("currentRoot") ?? null,
    message: text("message") ?? null,
    rootPaths: job.rootPaths,
    startedAt: job.startedAt ?? now,
    error: job.error,
    updatedAt: now,
    finishedAt: FINAL.has(status) ? now : null,
  };
}

/** Percent of the eligible pictures dealt with, whole, at most 100; 0 while none are eligible. */
export function analysisPercent(job: PictureAnalysisJob | null | undefined): number {
  const eligible = job?.eligible ?? 0;
  if (!job || eligible <= 0) return 0;
  const done = (job.analyzed ?? 0) + (job.reused ?? 0) + (job.skipped ?? 0) + (job.failed ?? 0);
  return Math.min(100, Math.round((done * 100) / eligible));
}

/** Keeps the catalog flow's analysis job up to date from the engine's progress events. */
export function wirePictureAnalysis(client: Pick<EngineClient, "on">, store: FlowStore): () => void {
  return client.on("picture-analysis-progress", (payload) => {
    store.set<PictureAnalysisJob | null>(ANALYSIS_KEY, (job) => applyAnalysisProgress(job, payload, Date.now()), null);
  });
}

export function copyPlanRequest(destination: string, layout: PictureCopyLayout, collectionId: string, selected: readonly string[]) {
  return {
    destinationRoot: destination.trim(),
    layout,
    collisionPolicy: "rename" as const,
    collectionIds: [collectionId === ALL ? ALL : collectionId],
    ...(selected.length > 0 ? { fileIds: [...selected] } : {}),
  };
}

/** The number of pictures a plan copies: its listed items, or the job's count when none were sent. */
export function plannedCount(job: PictureCopyJob, items: readonly unknown[] | null): number {
  return items && items.length > 0 ? items.length : (job.planned ?? 0);
}

export function copyConfirmText(count: number, destination: string, t: Translator): string {
  return t("catalog.pictures.confirmCopy", { count, n: formatCount(count), destination });
}

export function canApply(job: PictureCopyJob | null): boolean {
  return !!job && job.status !== "preflight_failed" && job.status !== "running";
}
