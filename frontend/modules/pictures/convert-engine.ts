// The picture engine as a driver of the convert adapter: folder scans (each file's size and format
// come back with it), plans the engine keeps (their conflicts decided on the page), runs of the
// reviewed rows with the wizard's settings under the engine lock, pause, resume and cancel, and samples.
import { normalizePathKey } from "../../services/paths";
import type { TypedSend } from "../../sidecar/commands";
import { convertAdapter, engineCall, keptEngineRuns, typedRun, type ConvertDriver, type DriverPlan } from "../../wizard/convert-flow/convert-adapter";
import type { ConvertEngine, PlanRequest } from "../../wizard/convert-flow/convert-engine-contract";
import type { ConflictKind, ConvertRunResult, ResultRow, ReviewRow } from "../../wizard/records";
import { DEFAULT_PICTURE_RESIZE, defaultPictureEncoding, normalizePictureEncoding, resolvePictureEncoding, type PictureAdvancedSettings, type PictureEncoding } from "./formats";
import type { ConversionControls } from "../../sidecar/module-apis";
import type { PICTURE_ENGINE_COMMANDS } from "./commands.generated";
import type { PictureConvertSettings } from "./settings";
import type { EngineRow, PictureRunAnswer } from "./answers";

/** What this engine sends and hears: its declared commands by name, and its events. */
export interface PictureEngineClient {
  send: TypedSend<typeof PICTURE_ENGINE_COMMANDS>;
  on(event: string, handler: (payload: unknown) => void): () => void;
}

export type PictureOperation = "convert" | "compress" | "optimize-web";

export interface PictureEngineOptions {
  operation: PictureOperation;
  /** The wizard's settings for the next plan or run (Optimize for Web: its fixed ones). */
  advanced(): PictureAdvancedSettings;
  /** The module's stored defaults (encoder counts, junk folders). */
  settings(): PictureConvertSettings;
  /** Lists a folder (to learn the names taken beside a conflicting output); a folder that cannot be listed has none. */
  listFolder(path: string): Promise<string[]>;
  /** Runs a conversion under the module's engine lock (released when it answers or fails). */
  guardedRun(send: () => Promise<unknown>): Promise<unknown>;
  /** Pause, resume and cancel, refused while another tool (the Watchdog, a compress) drives the engine. */
  controls: ConversionControls;
}

/**
 * The settings of a file-manager job: the format's own encoding at its defaults and no resize, whatever the
 * wizard was last set to (the menu promises safe defaults); outputs are renamed where a name is taken.
 * What the picture keeps (metadata, watermark, colour, rotation, renaming) stays the wizard's.
 */
export function fileManagerSettings(advanced: PictureAdvancedSettings, outputFormats: readonly string[]): PictureAdvancedSettings {
  const qualityByFormat = Object.fromEntries(outputFormats.map((id) => [id, defaultPictureEncoding(id)]));
  return { ...advanced, resize: { ...DEFAULT_PICTURE_RESIZE }, quality: resolvePictureEncoding(outputFormats[0] ?? "jpeg", qualityByFormat), qualityByFormat, conflict: "rename" };
}

/**
 * Whether a scanned file is hidden, or lies in a hidden folder below the folder that was scanned: a name of its path there
 * (split at "/" and "\") that starts with "." and is not "." or "..". The folder's own path does not count:
 * a folder the user added is scanned whatever its parents are called.
 */
export function insideHiddenFolder(path: string, folder: string): boolean {
  const root = folder.replace(/[\\/]+$/, "");
  const below = path.startsWith(root) && /^[\\/]/.test(path.slice(root.length)) ? path.slice(root.length) : path;
  return below.split(/[\\/]/).some((name) => name.startsWith(".") && name !== "." && name !== "..");
}

/** Plans of this many outputs or more leave their rows with the engine and come in pages. */
export const INLINE_PLAN_ROWS = 500;

/** The flow's run result, with the byte totals the savings line reads. */
export type PictureRunResult = ConvertRunResult & { totalBytesIn: number; totalBytesOut: number };

const KIND: Readonly<Record<string, ConflictKind>> = { none: "none", "existing-output": "existing-output", "same-as-input": "same-type-in-place" };

/** A planned row as the review shows it: the engine's waiting decision reads as pending. */
export function reviewRowOf(row: EngineRow): ReviewRow {
  const out: ReviewRow = {
    id: row.id,
    inputFile: row.input.path,
    outputFile: row.outputFile,
    outputFormat: row.outputFormat,
    conflictKind: KIND[row.conflictKind] ?? "existing-output",
    decision: row.decision === "ask" ? "pending" : row.decision === "skip" ? "skip" : "convert",
    input: row.input,
  };
  if (row.detail) out.detail = row.detail;
  if (row.sourceProblem) out.problem = row.sourceProblem;
  if (row.quality && typeof row.quality === "object") out.quality = row.quality;
  return out;
}

/**
 * A reviewed row as the engine runs it. Only a row the user chose to overwrite may replace a file; every
 * other row keeps its name only while that name is free.
 */
export function runRowOf(row: ReviewRow): EngineRow & { replacesExisting?: boolean } {
  const input = (row.input && typeof row.input === "object" ? row.input : { path: row.inputFile }) as EngineRow["input"];
  const out: EngineRow & { replacesExisting?: boolean } = {
    id: row.id,
    input,
    outputFile: row.outputFile,
    outputFormat: row.outputFormat,
    conflictKind: "none",
    decision: row.decision === "skip" || row.decision === "pending" ? "skip" : "convert",
  };
  if (row.decision === "overwrite") out.replacesExisting = true;
  // A row the planner skipped keeps its reason for the results.
  if (row.decision === "skip" && row.detail) out.detail = row.detail;
  if (row.quality && typeof row.quality === "object") out.quality = normalizePictureEncoding(row.outputFormat, row.quality as PictureEncoding);
  return out;
}

/**
 * The rows of one run, with no two writing one file: a later row aimed at a name an earlier row of the
 * same run writes is skipped with a reason, whatever was decided for it (an overwrite replaces a file
 * on disk, never another output of the run).
 */
export function distinctOutputs(rows: ReturnType<typeof runRowOf>[]): ReturnType<typeof runRowOf>[] {
  const written = new Set<string>();
  return rows.map((row) => {
    if (row.decision !== "convert") return row;
    const key = normalizePathKey(row.outputFile);
    if (written.has(key)) return { ...row, decision: "skip", replacesExisting: false, detail: "Skipped: another file of this batch writes the same output." };
    written.add(key);
    return row;
  });
}

/** A kept plan's row as a run of the plan writes it when the review changed nothing. */
interface HeldPictureRow {
  converts: boolean;
  replaces: boolean;
  outputFile: string;
  /** The row's own encoding as text ("" for the format's shared one). */
  quality: string;
}

const encodingText = (format: string, quality: unknown) => (quality && typeof quality === "object" ? JSON.stringify(normalizePictureEncoding(format, quality as PictureEncoding)) : "");

/** What a planned row writes as the engine keeps it: a conflict still waiting writes nothing. */
export function heldPictureRow(row: EngineRow): HeldPictureRow {
  return { converts: row.decision === "convert", replaces: (row as { replacesExisting?: boolean }).replacesExisting === true, outputFile: row.outputFile, quality: encodingText(row.outputFormat, row.quality) };
}

export type PictureRowOverride = { id: string; decision?: "convert" | "overwrite" | "skip"; outputFile?: string; quality?: PictureEncoding | null; detail?: string };

/**
 * The rows a run writes against the rows the engine keeps: each row whose decision, name or own encoding
 * the review changed, with only what changed. A row still waiting on its conflict is left out on both sides.
 */
export function pictureRowOverrides(runRows: readonly ReturnType<typeof runRowOf>[], held: ReadonlyMap<string, HeldPictureRow>): PictureRowOverride[] {
  const overrides: PictureRowOverride[] = [];
  for (const row of runRows) {
    const before = held.get(row.id);
    if (!before) continue;
    const change: PictureRowOverride = { id: row.id };
    const converts = row.decision === "convert";
    const replaces = converts && row.replacesExisting === true;
    if (converts !== before.converts || (converts && replaces !== before.replaces)) change.decision = !converts ? "skip" : replaces ? "overwrite" : "convert";
    if (!converts && change.decision && row.detail) change.detail = row.detail;
    if (converts && row.outputFile !== before.outputFile) change.outputFile = row.outputFile;
    const quality = encodingText(row.outputFormat, row.quality);
    if (converts && quality !== before.quality) change.quality = row.quality ? (row.quality as PictureEncoding) : null;
    if (Object.keys(change).length > 1) overrides.push(change);
  }
  return overrides;
}

/** What one picture's encoding into `format` takes from the wizard's settings, in plans, runs and previews alike. */
const pictureEncodingOf = (advanced: PictureAdvancedSettings, format: string) => ({
  resize: advanced.resize,
  quality: resolvePictureEncoding(format, advanced.qualityByFormat),
  metadata: advanced.metadata,
  watermark: advanced.watermark,
  color: advanced.color,
  autoRotate: advanced.autoRotate,
});

/** A batch's encoding settings: the first format's, each format's quality, and the rename template. */
const pictureSettingsOf = (advanced: PictureAdvancedSettings, firstFormat: string) => ({
  ...pictureEncodingOf(advanced, firstFormat),
  qualityByFormat: advanced.qualityByFormat,
  rename: advanced.rename,
});

/** The run settings every row shares, in the order the engine documents them. */
export function runPlanOf(advanced: PictureAdvancedSettings, settings: PictureConvertSettings, outputDir: string, outputFormats: readonly string[], sourceRoots: readonly string[]) {
  const first = outputFormats[0] ?? "jpeg";
  const plan: Record<string, unknown> = {
    inputs: [],
    outputDir,
    outputFormat: first,
    outputFormats: [...outputFormats],
    ...pictureSettingsOf(advanced, first),
    conflict: advanced.conflict,
    preserveStructure: advanced.preserveStructure,
    sourceRoots: [...sourceRoots],
  };
  if (settings.maxConcurrentEncoders !== null) plan.maxConcurrentEncoders = settings.maxConcurrentEncoders;
  if (settings.ffmpegThreadsPerEncoder !== null) plan.ffmpegThreadsPerEncoder = settings.ffmpegThreadsPerEncoder;
  return plan;
}

/** The engine's answer as the flow's result: counts, one result row per file, and the byte totals. */
export function runResultOf(answer: PictureRunAnswer, jobId: string, startedAt: number): PictureRunResult {
  const items = Array.isArray(answer.results) ? answer.results.filter(Boolean) : [];
  const rows: ResultRow[] = items.map((item, i) => {
    const row: ResultRow = { id: `${i}-${item.input}`, inputFile: item.input, outputFile: item.output ?? "", status: item.status };
    if (item.detail) row.detail = item.detail;
    if (item.status === "failed" && item.technicalDetail) row.technicalDetail = item.technicalDetail;
    if (item.notStarted === true) row.notStarted = true;
    return row;
  });
  const notStarted = rows.filter((r) => r.notStarted).length;
  const completed = Number(answer.completed) || 0;
  const failed = Number(answer.failed) || 0;
  const skipped = Number(answer.skipped) || 0;
  const result: PictureRunResult = {
    summary: { totalCount: completed + failed + skipped, completedCount: completed, failedCount: failed, skippedCount: skipped, notStartedCount: notStarted, jobStartTime: new Date(startedAt).toISOString() },
    rows,
    hasMore: false,
    jobId,
    dryRun: answer.dryRun === true,
    totalBytesIn: Number(answer.totalBytesIn) || 0,
    totalBytesOut: Number(answer.totalBytesOut) || 0,
  };
  if (answer.cancelled) {
    result.cancelled = true;
    result.interruptedReason = "cancel";
  }
  return result;
}

/** The picture engine's part of the convert adapter. */
export function picturesConvertDriver(client: PictureEngineClient, options: PictureEngineOptions): ConvertDriver {
  // The scanned record of each file (its format and size), sent with the plan.
  const scannedInputs = new Map<string, { path: string } & Record<string, unknown>>();
  let sourceRoots: string[] = [];
  // Each kept plan's rows as the engine holds them, by row id, to tell a run by the plan what the review changed.
  const heldRows = new Map<string, Map<string, HeldPictureRow>>();
  const keep = (planId: string, rows: readonly EngineRow[]) => {
    const kept = heldRows.get(planId) ?? new Map<string, HeldPictureRow>();
    for (const row of rows) kept.set(row.id, heldPictureRow(row));
    heldRows.set(planId, kept);
  };
  const send = client.send;
  const settle = (answer: PictureRunAnswer, startedAt: number, attemptId: string) => runResultOf(answer, attemptId, startedAt);
  // The plan command for a batch: each file's scanned record, the settings, and its rows left with the
  // engine when the batch is large.
  const planRequestOf = ({ files, outputPath, outputFormats, preserveStructure, fileManagerJob }: PlanRequest) => {
    const advanced = fileManagerJob ? fileManagerSettings(options.advanced(), outputFormats) : options.advanced();
    const inputs = files.map((f) => scannedInputs.get(normalizePathKey(f.path)) ?? { path: f.path });
    const request: Record<string, unknown> = {
      inputs,
      outputDir: outputPath,
      outputFormats,
      ...pictureSettingsOf(advanced, outputFormats[0] ?? "jpeg"),
      // Conflicts wait for the page: it settles them by the wizard's policies or the user's choice.
      conflict: "ask",
      selfConvert: "ask",
      preserveStructure,
      sourceRoots: [...new Set(files.map((f) => f.root).filter((r): r is string => !!r))],
      omitRows: inputs.length * Math.max(1, outputFormats.length) >= INLINE_PLAN_ROWS,
    };
    if (options.operation === "compress") request.sameAsInput = true;
    return request as Record<string, unknown> & { inputs: unknown[] };
  };

  return {
    async scanFolder(folder, formats) {
      const junk = options.settings().skipJunkDirectories ? {} : { skipJunkDirectories: false };
      const found = await send("scan_images", { paths: [folder], recursive: true, maxFiles: 50_000, formats, ...junk });
      const files = (Array.isArray(found.files) ? found.files : []).filter((f): f is { path: string } & Record<string, unknown> => typeof f?.path === "string" && !insideHiddenFolder(String(f.path), folder));
      for (const f of files) scannedInputs.set(normalizePathKey(String(f.path)), f);
      return files.map((f) => String(f.path));
    },

    planRequest: (request) => {
      // The estimate reads the plan's files as `inputFiles`.
      const { inputs, ...rest } = planRequestOf(request);
      return { inputFiles: inputs, ...rest };
    },

    async plan(planned) {
      const request = planRequestOf(planned);
      sourceRoots = request.sourceRoots as string[];
      const answer = await engineCall(() => send("plan_conversions", request));
      const engineRows = Array.isArray(answer.rows) ? answer.rows : [];
      // A new plan replaces the last: only its rows are kept here.
      heldRows.clear();
      if (answer.planId) keep(answer.planId, engineRows);
      const rows = engineRows.map(reviewRowOf);
      const plan: DriverPlan = {
        rows,
        rowCount: typeof answer.rowCount === "number" ? answer.rowCount : rows.length,
        pendingConflicts: Number(answer.pendingConflictCount) || 0,
        // The engine's findings, then each of its plan warnings ("3 file(s) inside the output folder were
        // left out.") as a warning of its own.
        findings: [
          ...(Array.isArray(answer.preflightFindings) ? answer.preflightFindings : []),
          ...(Array.isArray(answer.warnings) ? answer.warnings : []).filter((w) => typeof w === "string").map((message, i) => ({ severity: "warning", code: `plan-warning-${i}`, message })),
        ],
      };
      if (answer.planId) plan.planId = answer.planId;
      return plan;
    },

    // A small batch runs as the list of its rows; a large one that came whole from the plan the engine
    // keeps runs as that plan, told only what the review changed.
    async run({ rows, outputPath, attemptId, fileManagerJob, dryRun }, held) {
      const outputFormats = [...new Set(rows.map((r) => r.outputFormat))];
      const runRows = distinctOutputs(rows.map(runRowOf));
      const advanced = fileManagerJob ? fileManagerSettings(options.advanced(), outputFormats) : options.advanced();
      const plan = runPlanOf(advanced, options.settings(), outputPath, outputFormats, sourceRoots);
      // Compress keeps a picture as it is when its compressed file is not smaller or loses frames or pages.
      if (options.operation === "compress") plan.sameAsInput = true;
      // A dry run plans each output and writes none.
      if (dryRun) plan.dryRun = true;
      const kept = held ? heldRows.get(held.planId) : undefined;
      if (held && kept && held.total === rows.length && rows.length >= INLINE_PLAN_ROWS && rows.every((r) => kept.has(r.id))) {
        const overrides = pictureRowOverrides(runRows, kept);
        const request = { plan, usePreparedPlan: true, planId: held.planId, ...(overrides.length > 0 ? { rowOverrides: overrides } : {}), attemptId };
        return typedRun({ request, outputs: runRows.length, rows, outputPath, sent: { mode: "prepared-plan", planId: held.planId }, send: () => send("convert_images", request), result: settle });
      }
      const request = { plan, rows: runRows, attemptId };
      return typedRun({ request, outputs: runRows.length, rows, outputPath, send: () => send("convert_images", request), result: settle });
    },

    async planRows({ planId, offset, limit }) {
      const page = await engineCall(() => send("get_prepared_plan", { planId, offset, limit }));
      const rows = Array.isArray(page.rows) ? page.rows : [];
      keep(planId, rows);
      return rows.map(reviewRowOf);
    },

    runs: keptEngineRuns(() => engineCall(() => send("list_runs", {})), (request) => engineCall(() => send("resume_run", request)), settle),
    exclusive: (start) => options.guardedRun(start) as ReturnType<typeof start>,

    pause: () => options.controls.pauseConversion({}),
    resume: () => options.controls.resumeConversion({}),
    cancel: () => options.controls.cancelConversion({ reason: "user-cancel" }),

    preview: ({ inputFile, outputFormat }) => {
      const advanced = options.advanced();
      return engineCall(() =>
        send("preview_conversion", {
          input: scannedInputs.get(normalizePathKey(inputFile)) ?? { path: inputFile },
          outputFormat,
          ...pictureEncodingOf(advanced, outputFormat),
          previewMaxPx: 1600,
        }),
      );
    },

    on: (event, handler) => client.on(event, handler),
    events: {
      "plan-progress": {
        as: "prepare-progress",
        map: (p) => {
          const { phase, completed, total } = (p ?? {}) as Record<string, unknown>;
          return { phase: phase === "finalizing" ? "preflight" : "planning-rows", completed, total };
        },
      },
      "convert-progress": { as: "progress", ofRun: true },
      "worker-stats": { as: "worker-stats", ofRun: true },
    },
    listFolder: options.listFolder,
    texts: { planGone: "The planned list is no longer held. Plan the batch again.", nothingToRetry: "No failed pictures are available to retry." },
  };
}

export const picturesConvertEngine = (client: PictureEngineClient, options: PictureEngineOptions): ConvertEngine => convertAdapter(picturesConvertDriver(client, options));
