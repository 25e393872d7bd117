// The video engine as a driver of the convert adapter: folder scans that probe each video, plans over
// the output targets (each planned row keeps the target it was planned with, so a review restored after a
// restart runs as it was reviewed), runs of the reviewed rows under the engine lock with pause, resume
// and cancel (a large batch runs as the plan the engine holds, told only what the review changed).
import { formatCount } from "../../services/format";
import { translateEn, type Translator } from "../../services/i18n";
import { normalizePathKey } from "../../services/paths";
import { convertAdapter, engineCall, keptEngineRuns, typedRun, type ConvertDriver, type DriverPlan } from "../../wizard/convert-flow/convert-adapter";
import type { ConvertEngine } from "../../wizard/convert-flow/convert-engine-contract";
import type { ConvertRunResult, ResultRow, ReviewRow } from "../../wizard/records";
import { VIDEO_CONTAINERS, defaultCodecForContainer, formatVideoFormatLabel, newVideoTarget, sameContainerCompressTargets, type VideoTarget } from "./formats";
import { humanizeVideoConvertError } from "./humanize";
import type { VideoScreenClient } from "./client";
import { findingsByRow } from "./findings";
import type { VideoConvertSettings } from "./settings";
import type { VideoInput, VideoPlanRow, VideoRunAnswer } from "./answers";

/** What this engine sends and hears: its declared commands by name, and its events. */
export type VideoClient = VideoScreenClient;

export interface VideoEngineOptions {
  operation: "convert" | "compress";
  /** The flow's output targets (its output formats are their ids). */
  targets(): readonly VideoTarget[];
  settings(): VideoConvertSettings;
  /** Takes the engine for a run; resolves to its release. */
  acquire(): Promise<() => void>;
  /** The guarded run controls (refused while another owner drives the engine). */
  controls: { pauseConversion(p?: unknown): Promise<unknown>; resumeConversion(p?: unknown): Promise<unknown>; cancelConversion(p?: unknown): Promise<unknown> };
  /** Writes the failure sentences of a run's rows in the user's language; English without it. */
  t?: Translator;
}

/**
 * The targets of a file-manager job: each container asked for at its defaults, outputs renamed where a
 * name is taken. The wizard's own targets (their sizes, qualities, trims) never reach such a job.
 */
export const fileManagerTargets = (containers: readonly string[]): VideoTarget[] => containers.map((c) => newVideoTarget(c, c, defaultCodecForContainer(c), "rename"));

/** Plans of this many outputs or more stay with the engine and are paged in. */
export const SLIM_PLAN_ROWS = 500;

const CONFLICT_TO_ROW: Readonly<Record<string, ReviewRow["conflictKind"]>> = { "same-as-input": "same-type-in-place", "existing-output": "existing-output", "duplicate-in-batch": "duplicate-in-batch" };
const CONFLICT_TO_ENGINE: Readonly<Record<string, string>> = { "same-type-in-place": "same-as-input" };

/**
 * The target a planned row names: one of the plan's, or the one the engine derived a same-container
 * target from ("<id>-same-<container>", which the engine derives again when the run names it).
 */
export function targetForRow(targets: ReadonlyMap<string, VideoTarget>, targetId: string): VideoTarget | undefined {
  const own = targets.get(targetId);
  if (own) return own;
  const cut = targetId.lastIndexOf("-same-");
  return cut > 0 ? targets.get(targetId.slice(0, cut)) : undefined;
}

/** A planned row as the review shows it; the row and its target travel with it to the run. */
export function toVideoReviewRow(row: VideoPlanRow, target: VideoTarget | undefined): ReviewRow {
  const conflictKind = CONFLICT_TO_ROW[row.conflictKind] ?? "none";
  const decision = row.decision === "skip" ? "skip" : conflictKind !== "none" ? "pending" : row.replacesExisting ? "overwrite" : "convert";
  return {
    id: row.id,
    inputFile: row.input.path,
    outputFile: row.outputFiles[0] ?? "",
    outputFormat: formatVideoFormatLabel(row.targetLabel ?? target?.label ?? row.outputContainer ?? ""),
    conflictKind,
    decision,
    ...(row.detail ? { detail: row.detail } : {}),
    videoRow: row,
    ...(target ? { videoTarget: target } : {}),
  };
}

/** A reviewed row as the engine runs it: the review's decision and output name over the planned row. */
export function toEnginePlanRow(row: ReviewRow): VideoPlanRow {
  const planned = row.videoRow as VideoPlanRow;
  const outputs = [row.outputFile, ...planned.outputFiles.slice(1)];
  const base = { ...planned, outputFiles: outputs };
  delete base.replacesExisting;
  if (row.decision === "skip") return { ...base, decision: "skip" };
  if (row.decision === "overwrite") return { ...base, conflictKind: CONFLICT_TO_ENGINE[row.conflictKind] ?? (row.conflictKind === "none" ? "existing-output" : row.conflictKind), decision: "overwrite", replacesExisting: true };
  // A renamed row already carries its free name; the engine takes the next free one if it is taken meanwhile.
  if (row.decision === "rename" || row.conflictKind === "none") return { ...base, conflictKind: "none", decision: "convert" };
  return { ...base, conflictKind: CONFLICT_TO_ENGINE[row.conflictKind] ?? row.conflictKind, decision: "pending" };
}

/** What a review changed on a plan the engine holds, as a run by the plan's id carries it. */
export interface VideoPlanChanges {
  /** One decision for every row that waited on a conflict, when the review gave them all the same. */
  resolution?: "rename" | "overwrite" | "skip";
  /** The other rows the review changed: their decision and their name. */
  rowOverrides: { id: string; decision?: string; outputFile?: string }[];
}

const heldDecision = (row: VideoPlanRow) =>
  row.decision === "skip" ? "skip" : row.conflictKind !== "none" ? "pending" : row.replacesExisting ? "overwrite" : "convert";
const reviewDecision = (row: ReviewRow) => (row.decision === "skip" || row.decision === "overwrite" || row.decision === "pending" ? row.decision : "convert");

/**
 * The reviewed rows against the rows the engine holds (each review row keeps the held row it was loaded
 * from): a decision shared by every row that waited on a conflict goes as the batch-wide resolution (the
 * engine then picks each free name); anything else goes row by row.
 */
export function videoPlanChanges(rows: readonly ReviewRow[]): VideoPlanChanges {
  const waiting = rows.filter((r) => r.videoRow && heldDecision(r.videoRow as VideoPlanRow) === "pending");
  const chosen = new Set(waiting.map((r) => r.decision));
  const only = chosen.size === 1 ? [...chosen][0] : undefined;
  const resolution = only === "rename" || only === "overwrite" || only === "skip" ? only : undefined;
  const rowOverrides: VideoPlanChanges["rowOverrides"] = [];
  for (const row of rows) {
    const planned = row.videoRow as VideoPlanRow | undefined;
    if (!planned) continue;
    const before = heldDecision(planned);
    if (before === "pending" && resolution !== undefined && row.decision === resolution) continue;
    const change: VideoPlanChanges["rowOverrides"][number] = { id: row.id };
    const after = reviewDecision(row);
    if (after !== before && after !== "pending") change.decision = row.decision === "rename" ? "rename" : after;
    if (row.outputFile && row.outputFile !== planned.outputFiles[0]) change.outputFile = row.outputFile;
    if (change.decision !== undefined || change.outputFile !== undefined) rowOverrides.push(change);
  }
  return { ...(resolution ? { resolution } : {}), rowOverrides };
}

/** The targets a list of reviewed rows was planned with, each once. */
export function plannedTargets(rows: readonly ReviewRow[]): VideoTarget[] {
  const byId = new Map<string, VideoTarget>();
  for (const row of rows) {
    const t = row.videoTarget as VideoTarget | undefined;
    if (t && !byId.has(t.id)) byId.set(t.id, t);
  }
  return [...byId.values()];
}

/** The engine's answer to a run as the results step reads it. */
export function toRunResult(answer: VideoRunAnswer, rows: readonly ReviewRow[], startedAt: number, jobId: string, t: Translator = translateEn): ConvertRunResult {
  const a: Partial<VideoRunAnswer> = answer ?? {};
  const byId = new Map(rows.map((r) => [r.id, r]));
  const results: ResultRow[] = (Array.isArray(a.results) ? a.results : []).map((item, i) => {
    const row = (item.rowId && byId.get(item.rowId)) || undefined;
    const status = item.status === "completed" || item.status === "failed" ? item.status : "skipped";
    const detail = status === "failed" ? (humanizeVideoConvertError(item.detail ?? "", t) ?? item.detail) : item.detail;
    return {
      id: item.rowId ?? `result-${i}`,
      inputFile: item.input ?? row?.inputFile ?? "",
      outputFile: item.outputs?.[0]?.path ?? row?.outputFile ?? "",
      ...(row ? { outputFormat: row.outputFormat } : {}),
      status,
      ...(detail ? { detail } : {}),
      ...(status === "failed" && item.detail && detail !== item.detail ? { technicalDetail: item.detail } : {}),
      ...(item.notStarted === true ? { notStarted: true } : {}),
    };
  });
  const notStarted = results.filter((r) => r.notStarted).length;
  const completed = Number(a.completed) || 0;
  const failed = Number(a.failed) || 0;
  const skipped = Number(a.skipped) || 0;
  return {
    summary: { totalCount: completed + failed + skipped, completedCount: completed, failedCount: failed, skippedCount: skipped, notStartedCount: notStarted, jobStartTime: new Date(startedAt).toISOString() },
    rows: results,
    hasMore: false,
    jobId,
    ...(a.cancelled ? { cancelled: true, interruptedReason: "cancel" as const } : {}),
    ...(a.dryRun ? { dryRun: true } : {}),
  };
}

/** The engine's planning progress as the flow shows it: the phase in words, and the counts while it names a file. */
export function planProgress(payload: unknown): { phase: string; completed: number; total: number; detail: string } {
  const e = (payload ?? {}) as { phase?: string; completed?: number; total?: number; currentInput?: string };
  const completed = Math.max(0, Number(e.completed) || 0);
  const total = Math.max(0, Number(e.total) || 0);
  const label = e.phase === "finalizing" ? "Finalizing plan" : e.phase === "probing-sources" ? "Probing sources" : "Planning outputs";
  const counts = e.currentInput ? ` ${formatCount(completed)} / ${formatCount(total)}` : "";
  return { phase: e.phase === "finalizing" ? "preflight" : "planning-rows", completed, total, detail: `${label}…${counts}` };
}

/** The video engine's part of the convert adapter. */
export function videoConvertDriver(client: VideoClient, options: VideoEngineOptions): ConvertDriver {
  // Every probed video by its path: planning sends them back as the engine gave them.
  const known = new Map<string, VideoInput>();
  // The targets of each held plan by id, for the rows paged in from it.
  const heldTargets = new Map<string, Map<string, VideoTarget>>();

  /** Probes the files not scanned yet; the findings of those that are not videos, each naming its file. */
  async function probe(paths: string[]): Promise<{ severity: "warning"; code: "unreadable-source"; message: string; path?: string }[]> {
    if (paths.length === 0) return [];
    const answer = await client.send("scan_videos", { paths, recursive: false, maxFiles: paths.length });
    for (const f of answer.files ?? []) known.set(normalizePathKey(f.path), f);
    return (answer.skipped ?? []).map((s) => ({
      severity: "warning",
      code: "unreadable-source",
      message: `${s.path ?? "A file"} could not be read as a video${s.reason ? `: ${s.reason}` : "."}`,
      ...(s.path ? { path: s.path } : {}),
    }));
  }

  return {
    async scanFolder(folder, formats) {
      const payload: { paths: string[]; recursive: boolean; maxFiles: number; containers?: string[]; skipJunkDirectories?: boolean } = { paths: [folder], recursive: true, maxFiles: 50_000 };
      if (!VIDEO_CONTAINERS.every((c) => formats.includes(c))) payload.containers = [...formats];
      if (!options.settings().skipJunkDirectories) payload.skipJunkDirectories = false;
      const found = await client.send("scan_videos", payload);
      const files = Array.isArray(found.files) ? found.files : [];
      for (const f of files) known.set(normalizePathKey(f.path), f);
      return files.map((f) => f.path);
    },

    plan: ({ files, outputPath, outputFormats, preserveStructure, fileManagerJob }) =>
      engineCall(async () => {
        const unreadable = await probe(files.map((f) => f.path).filter((p) => !known.has(normalizePathKey(p))));
        const inputs = files.map((f) => known.get(normalizePathKey(f.path))).filter((i): i is VideoInput => !!i);
        const chosen = fileManagerJob ? fileManagerTargets(outputFormats) : options.targets().filter((t) => outputFormats.includes(t.id));
        const compress = options.operation === "compress";
        const targets = compress ? sameContainerCompressTargets({ inputs, targets: chosen }) : chosen;
        if (targets.length === 0) throw new Error(compress ? "None of these videos is in a container that can be compressed in place." : "Choose at least one output target.");
        const roots = [...new Set(files.map((f) => f.root).filter((r): r is string => !!r))];
        // The engine keeps what it scanned: its record ids travel instead of the records (a plan of
        // tens of thousands of videos would not fit in one command line).
        const request: { inputs: unknown[]; outputDir: string; targets: object[]; selfConvert: string; preserveStructure: boolean; sourceRoots: string[]; omitRows?: boolean; sameAsInput?: boolean } = {
          inputs: inputs.map((i) => (typeof i.recordId === "string" ? i.recordId : compress ? { ...i, videoStreams: [] } : i)),
          outputDir: outputPath,
          targets,
          selfConvert: options.settings().defaultSelfConvert,
          preserveStructure,
          sourceRoots: roots,
        };
        if (inputs.length * targets.length >= SLIM_PLAN_ROWS) request.omitRows = true;
        if (compress) request.sameAsInput = true;
        const answer = await client.send("plan_conversions", request);
        const byId = new Map(targets.map((t) => [t.id, t]));
        const rows = (answer.rows ?? []).map((r) => toVideoReviewRow(r, targetForRow(byId, r.targetId)));
        if (answer.planId) heldTargets.set(answer.planId, byId);
        const findings = [
          ...(Array.isArray(answer.preflightFindings) ? answer.preflightFindings : []),
          ...unreadable,
          ...(answer.warnings ?? []).map((message) => ({ severity: "info", code: "plan-warning", message })),
        ];
        const plan: DriverPlan = { rows, rowCount: typeof answer.rowCount === "number" ? answer.rowCount : rows.length, pendingConflicts: Number(answer.pendingConflictCount) || 0, findings: findingsByRow(findings, rows) };
        if (answer.planId) plan.planId = answer.planId;
        return plan;
      }),

    // Reviewed rows run listed one by one, or, when a large batch came whole from the plan the engine
    // holds, as that plan with the review's changes.
    async run({ rows, outputPath, attemptId, dryRun }, held) {
      const planId = held && held.total === rows.length && rows.length >= SLIM_PLAN_ROWS ? held.planId : undefined;
      const work = rows.filter((r) => r.videoRow);
      const settings = options.settings();
      const inputs = new Map<string, VideoInput>();
      if (!planId) for (const r of work) inputs.set(r.inputFile, (r.videoRow as VideoPlanRow).input);
      const plan: Record<string, unknown> = { inputs: [...inputs.values()], outputDir: outputPath, targets: plannedTargets(work), preserveStructure: false, sourceRoots: [] };
      if (dryRun) plan.dryRun = true;
      if (settings.maxConcurrentEncoders !== null) plan.maxConcurrentEncoders = settings.maxConcurrentEncoders;
      if (settings.ffmpegThreadsPerEncoder !== null) plan.ffmpegThreadsPerEncoder = settings.ffmpegThreadsPerEncoder;
      let request: Record<string, unknown>;
      if (planId) {
        const changes = videoPlanChanges(work);
        request = {
          plan,
          usePreparedPlan: true,
          planId,
          ...(changes.resolution ? { preparedPlanConflictResolution: changes.resolution } : {}),
          ...(changes.rowOverrides.length > 0 ? { rowOverrides: changes.rowOverrides } : {}),
        };
      } else request = { plan, rows: work.map(toEnginePlanRow) };
      return typedRun({
        rows: work,
        outputPath,
        ...(planId ? { sent: { mode: "prepared-plan", planId } } : {}),
        send: () => client.send("convert_videos", { ...request, attemptId }),
        result: (answer, startedAt, jobId) => toRunResult(answer, work, startedAt, jobId, options.t),
      });
    },

    async planRows({ planId, offset, limit }) {
      const targets = heldTargets.get(planId) ?? new Map<string, VideoTarget>();
      const page = await engineCall(() => client.send("get_prepared_plan", { planId, offset, limit }));
      return (page.rows ?? []).map((r) => toVideoReviewRow(r, targetForRow(targets, r.targetId)));
    },

    runs: keptEngineRuns(
      () => engineCall(() => client.send("list_runs", {})),
      (request) => engineCall(() => client.send("resume_run", request)),
      (answer, startedAt, jobId) => toRunResult(answer, [], startedAt, jobId, options.t),
    ),
    async exclusive(start) {
      const release = await options.acquire();
      try {
        return await start();
      } finally {
        release();
      }
    },
    pause: () => options.controls.pauseConversion({}),
    resume: () => options.controls.resumeConversion({}),
    cancel: () => options.controls.cancelConversion({ reason: "user-cancel" }),
    preview: () => Promise.reject(new Error("Video samples are made from a review row.")),

    on: (event, handler) => client.on(event, handler),
    events: {
      "plan-progress": { as: "prepare-progress", map: planProgress },
      "convert-progress": { as: "progress", ofRun: true },
      "worker-stats": { as: "worker-stats", ofRun: true },
    },
    texts: {
      planGone: "The prepared plan is no longer held. Go back to Output and choose Review to try again.",
      nothingToRetry: "No failed videos are available to retry.",
    },
  };
}

export const videoConvertEngine = (client: VideoClient, options: VideoEngineOptions): ConvertEngine => convertAdapter(videoConvertDriver(client, options));
