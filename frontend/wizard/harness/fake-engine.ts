// A convert engine that runs inside the page and speaks the JSON-lines protocol (ready line, command,
// response and event envelopes), so the shared wizard runs end to end before a module's own engine
// is wired in. It scans real folders, plans against the real disk and writes small marker outputs.
import { AUDIO_OUTPUT_EXTENSIONS } from "../../formats/formats.generated";
import { normalizePathKey, pathBaseName } from "../../services/paths";
import { LineBuffer, ENGINE_PROTOCOL_VERSION } from "../../sidecar/envelopes";
import { applyConflictPolicies, decideRow, pendingConflictCount } from "../conflicts";
import type { EncodingOverride, PlanPageRequest, ResolveConflictsRequest } from "../convert-flow/engine";
import type { ReviewRow, ResultRow, WorkerStats } from "../records";

export interface HarnessFileSystem {
  readDir(path: string): Promise<{ name: string; isDirectory: boolean; isFile: boolean }[]>;
  exists(path: string): Promise<boolean>;
  writeTextFile(path: string, text: string): Promise<void>;
  mkdir(path: string): Promise<void>;
}

export interface FakeEngineOptions {
  /** Time one file takes to "convert". */
  fileMs?: number;
  workerSlots?: number;
  /** Lower-case extensions (with the dot) the scans keep. */
  extensions?: readonly string[];
  /** Answer cancel requests with an error (to show that a refused cancel is not a cancel). */
  refuseCancel?: boolean;
  /** After this many files of a run the engine hangs: it says nothing more and answers nothing. */
  hangAfterFiles?: number;
}

interface PlanRequest {
  files: { path: string; root?: string }[];
  outputPath: string;
  outputFormats: string[];
  preserveStructure: boolean;
}

function sep(path: string): string {
  return path.includes("\\") && !path.includes("/") ? "\\" : "/";
}

function join(base: string, ...parts: string[]): string {
  const s = sep(base);
  return [base.replace(/[\\/]+$/, ""), ...parts.filter(Boolean)].join(s);
}

function stem(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(0, dot) : name;
}

function relativeDir(root: string | undefined, file: string): string {
  if (!root) return "";
  const r = root.replace(/\\/g, "/").replace(/\/+$/, "");
  const f = file.replace(/\\/g, "/");
  if (!f.startsWith(`${r}/`)) return "";
  const rest = f.slice(r.length + 1);
  const cut = rest.lastIndexOf("/");
  return cut > 0 ? rest.slice(0, cut) : "";
}

/** The file extension of an output format id: "ogg-vorbis" writes .ogg, "m4a-aac" .m4a; an id the audio table lacks writes itself. */
export function outputExtension(format: string): string {
  return (AUDIO_OUTPUT_EXTENSIONS as Readonly<Record<string, string>>)[format] ?? format;
}

const pause = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

export class FakeConvertEngine {
  #fs: HarnessFileSystem;
  #options: Required<FakeEngineOptions>;
  #out: ((chunk: string) => void) | null = null;
  #lines = new LineBuffer();
  #run: { attemptId: string; cancelled: boolean; paused: boolean } | null = null;
  /** The plans it made, by id, with the files on disk beside their conflicting outputs. */
  #plans = new Map<string, { rows: ReviewRow[]; onDisk: ReadonlySet<string> }>();
  #planCount = 0;
  #hung = false;

  constructor(fs: HarnessFileSystem, options: FakeEngineOptions = {}) {
    this.#fs = fs;
    this.#options = {
      fileMs: options.fileMs ?? 120,
      workerSlots: options.workerSlots ?? 2,
      extensions: options.extensions ?? [".wav", ".flac", ".mp3", ".ogg", ".m4a", ".aiff", ".wma"],
      refuseCancel: options.refuseCancel ?? false,
      hangAfterFiles: options.hangAfterFiles ?? Infinity,
    };
  }

  set refuseCancel(value: boolean) {
    this.#options.refuseCancel = value;
  }

  /** Starts the program: its output goes to `stdout`, first the ready line. */
  start(stdout: (chunk: string) => void): void {
    this.#out = stdout;
    this.#emit({ type: "ready", protocolVersion: ENGINE_PROTOCOL_VERSION, instanceId: "harness" });
  }

  /** Text written to the program's input. */
  write(chunk: string): void {
    for (const line of this.#lines.push(chunk)) {
      if (!line.trim()) continue;
      let envelope: { type?: string; requestId?: string; command?: string; payload?: unknown };
      try {
        envelope = JSON.parse(line);
      } catch {
        this.#emit({ type: "fatal-error", message: "Protocol error: a line was not JSON." });
        continue;
      }
      if (envelope.type !== "command" || typeof envelope.requestId !== "string" || typeof envelope.command !== "string") continue;
      void this.#handle(envelope.requestId, envelope.command, envelope.payload);
    }
  }

  #emit(envelope: unknown): void {
    if (this.#hung) return;
    this.#out?.(`${JSON.stringify(envelope)}\n`);
  }
  #respond(requestId: string, command: string, result: { ok: true; payload?: unknown } | { ok: false; error: string }): void {
    this.#emit({ type: "response", requestId, command, ...result });
  }
  #event(event: string, payload: unknown): void {
    this.#emit({ type: "event", event, payload });
  }

  async #handle(requestId: string, command: string, payload: unknown): Promise<void> {
    try {
      const p = (payload ?? {}) as Record<string, unknown>;
      switch (command) {
        case "scan-files":
          return this.#respond(requestId, command, { ok: true, payload: await this.#scan(p.folders as string[], p.extensions as string[] | undefined) });
        case "prepare-batch": {
          const plan = await this.#plan(p as unknown as PlanRequest);
          this.#planCount += 1;
          const planId = `plan-${this.#planCount}`;
          this.#plans.set(planId, { rows: plan.rows, onDisk: new Set(plan.filesBesideConflicts.map(normalizePathKey)) });
          return this.#respond(requestId, command, { ok: true, payload: { ...plan, planId } });
        }
        case "get-plan-rows": {
          const { planId, offset, limit } = p as unknown as PlanPageRequest;
          const plan = this.#heldPlan(planId);
          if (!Number.isInteger(offset) || !Number.isInteger(limit) || offset < 0 || limit < 0) throw new Error("Plan rows need a whole offset and limit, not below 0.");
          return this.#respond(requestId, command, {
            ok: true,
            payload: { rows: plan.rows.slice(offset, offset + limit), total: plan.rows.length, pendingConflicts: pendingConflictCount(plan.rows) },
          });
        }
        case "resolve-conflicts": {
          const request = p as unknown as ResolveConflictsRequest;
          const plan = this.#heldPlan(request.planId);
          const existsOnDisk = (path: string) => plan.onDisk.has(normalizePathKey(path));
          plan.rows = request.row
            ? decideRow(plan.rows, request.row.id, request.row.decision, { existsOnDisk })
            : applyConflictPolicies(plan.rows, request.conflictPolicy, request.selfPolicy, { existsOnDisk });
          return this.#respond(requestId, command, { ok: true, payload: { total: plan.rows.length, pendingConflicts: pendingConflictCount(plan.rows) } });
        }
        case "apply-encoding-overrides": {
          const plan = this.#heldPlan(String(p.planId));
          const byKey = new Map(((p.overrides ?? []) as EncodingOverride[]).map((o) => [`${normalizePathKey(o.inputFile)}|${o.outputFormat}`, o.encoding]));
          let updated = 0;
          plan.rows = plan.rows.map((row) => {
            const key = `${normalizePathKey(row.inputFile)}|${row.outputFormat}`;
            if (!byKey.has(key)) return row;
            updated += 1;
            const encoding = byKey.get(key);
            const { encoding: _previous, ...rest } = row as ReviewRow & { encoding?: unknown };
            return (encoding === null || encoding === undefined ? rest : { ...rest, encoding }) as ReviewRow;
          });
          return this.#respond(requestId, command, { ok: true, payload: { updated } });
        }
        case "run-batch": {
          const attemptId = String(p.attemptId ?? "");
          if (this.#run) return this.#respond(requestId, command, { ok: false, error: "Engine busy: a run is already in progress." });
          this.#run = { attemptId, cancelled: false, paused: false };
          this.#respond(requestId, command, { ok: true, payload: { accepted: true } });
          // The run ends with its batch result whatever happens inside it.
          return await this.#execute(p.rows as ReviewRow[], p.outputPath as string);
        }
        case "pause-batch":
        case "resume-batch":
          if (this.#run) this.#run.paused = command === "pause-batch";
          return this.#respond(requestId, command, { ok: true });
        case "preview-sample":
          // A sample of the output at the asked quality takes as long as one file.
          await pause(this.#options.fileMs);
          return this.#respond(requestId, command, { ok: true, payload: { rendered: true, quality: p.quality } });
        case "cancel-batch":
          if (this.#options.refuseCancel) return this.#respond(requestId, command, { ok: false, error: "Cancel failed: the run did not stop." });
          if (this.#run) this.#run.cancelled = true;
          return this.#respond(requestId, command, { ok: true });
        default:
          return this.#respond(requestId, command, { ok: false, error: `Unknown command: ${command}` });
      }
    } catch (error) {
      this.#respond(requestId, command, { ok: false, error: error instanceof Error ? error.message : String(error) });
    }
  }

  #heldPlan(planId: string): { rows: ReviewRow[]; onDisk: ReadonlySet<string> } {
    const plan = this.#plans.get(planId);
    if (!plan) throw new Error(`No plan "${planId}" is kept; plan the batch again.`);
    return plan;
  }

  async #scan(folders: string[], only?: readonly string[]): Promise<Record<string, { files?: string[]; error?: string }>> {
    const out: Record<string, { files?: string[]; error?: string }> = {};
    const extensions = (only ?? this.#options.extensions).map((e) => e.toLowerCase());
    for (const folder of folders ?? []) {
      const files: string[] = [];
      try {
        const walk = async (dir: string) => {
          const entries = await this.#fs.readDir(dir);
          entries.sort((a, b) => a.name.localeCompare(b.name));
          for (const entry of entries) {
            const path = join(dir, entry.name);
            if (entry.isDirectory) await walk(path);
            else if (entry.isFile && extensions.some((ext) => entry.name.toLowerCase().endsWith(ext))) {
              files.push(path);
              this.#event("scan-files-progress", { inputPath: folder, filesFound: files.length, phase: "walking", message: path });
            }
          }
        };
        await walk(folder);
        out[folder] = { files };
      } catch (error) {
        out[folder] = { error: error instanceof Error ? error.message : String(error) };
      }
    }
    return out;
  }

  /**
   * The plan: one row per input and output format. An input given twice (a file that also lies in a
   * folder source) is planned once; the others are reported as dropped duplicates of the kept one.
   */
  async #plan(
    request: PlanRequest,
  ): Promise<{ rows: ReviewRow[]; droppedInputs: { kept: string; dropped: string[] }[]; droppedCount: number; filesBesideConflicts: string[] }> {
    const rows: ReviewRow[] = [];
    const seen = new Map<string, number>();
    const kept = new Map<string, { kept: string; dropped: string[] }>();
    const files: PlanRequest["files"] = [];
    for (const file of request.files) {
      const key = normalizePathKey(file.path);
      const group = kept.get(key);
      if (group) group.dropped.push(file.path);
      else {
        kept.set(key, { kept: file.path, dropped: [] });
        files.push(file);
      }
    }
    const droppedInputs = [...kept.values()].filter((g) => g.dropped.length > 0);
    let n = 0;
    for (const file of files) {
      for (const format of request.outputFormats) {
        const dir = request.preserveStructure ? relativeDir(file.root, file.path) : "";
        const outputFile = join(request.outputPath, ...(dir ? dir.split("/") : []), `${stem(pathBaseName(file.path))}.${outputExtension(format)}`);
        const key = normalizePathKey(outputFile);
        let conflictKind: ReviewRow["conflictKind"] = "none";
        if (key === normalizePathKey(file.path)) conflictKind = "same-type-in-place";
        else if (seen.has(key)) conflictKind = "duplicate-in-batch";
        else if (await this.#fs.exists(outputFile)) conflictKind = "existing-output";
        seen.set(key, (seen.get(key) ?? 0) + 1);
        n += 1;
        rows.push({ id: `row-${n}`, inputFile: file.path, outputFile, outputFormat: format, conflictKind, decision: conflictKind === "none" ? "convert" : "pending" });
      }
    }
    // The files next to each conflicting output, so that a renamed output can avoid every name taken.
    const folders = new Set(rows.filter((r) => r.conflictKind !== "none").map((r) => r.outputFile.slice(0, Math.max(r.outputFile.lastIndexOf("/"), r.outputFile.lastIndexOf("\\")))));
    const filesBesideConflicts: string[] = [];
    for (const folder of folders) {
      try {
        for (const entry of await this.#fs.readDir(folder)) filesBesideConflicts.push(join(folder, entry.name));
      } catch {
        // A folder that cannot be listed has nothing to avoid.
      }
    }
    return { rows, droppedInputs, droppedCount: droppedInputs.reduce((sum, g) => sum + g.dropped.length, 0), filesBesideConflicts };
  }

  async #execute(rows: ReviewRow[], outputPath: string): Promise<void> {
    const run = this.#run!;
    const work = rows.filter((r) => r.decision !== "skip");
    const skipped: ResultRow[] = rows.filter((r) => r.decision === "skip").map((r) => ({ id: r.id, inputFile: r.inputFile, outputFile: "", outputFormat: r.outputFormat, status: "skipped", detail: "Skipped by your conflict choice." }));
    const results: ResultRow[] = [];
    const slots = this.#options.workerSlots;
    const current: (ReviewRow | null)[] = new Array(slots).fill(null);
    let next = 0;
    let sequence = 0;
    const started = Date.now();
    const stats = (): WorkerStats => {
      const done = results.length;
      const elapsed = (Date.now() - started) / 1000;
      const rate = elapsed > 0 ? done / elapsed : 0;
      const active = current.filter(Boolean).length;
      return {
        totalCpuPct: active * 37.5,
        workerSlotCount: slots,
        activeWorkerCount: active,
        taskWorkerCount: active,
        completedCount: done,
        totalCount: work.length,
        filesPerSecond: rate,
        etaSeconds: rate > 0 ? (work.length - done) / rate : 0,
        averageFileMs: done > 0 ? (elapsed * 1000) / done : 0,
        slots: current.map((row, slot) => ({ slot, pid: row ? 4000 + slot : null, ...(row ? { currentFile: row.inputFile, currentOutputFormat: row.outputFormat } : {}) })),
        attemptId: run.attemptId,
        sequence: ++sequence,
      };
    };
    const worker = async (slot: number) => {
      while (!run.cancelled && next < work.length) {
        while (run.paused && !run.cancelled) await pause(50);
        // While this worker waited, the others may have taken the last files.
        if (run.cancelled || next >= work.length) break;
        const row = work[next];
        next += 1;
        current[slot] = row;
        this.#event("worker-stats", stats());
        await pause(this.#options.fileMs);
        let result: ResultRow;
        if (/fail/i.test(pathBaseName(row.inputFile))) {
          result = { id: row.id, inputFile: row.inputFile, outputFile: "", outputFormat: row.outputFormat, status: "failed", detail: "The file could not be decoded.", technicalDetail: `decoder: invalid header in ${row.inputFile}` };
        } else {
          try {
            const cut = Math.max(row.outputFile.lastIndexOf("/"), row.outputFile.lastIndexOf("\\"));
            if (cut > 0) await this.#fs.mkdir(row.outputFile.slice(0, cut));
            await this.#fs.writeTextFile(row.outputFile, `converted from ${row.inputFile} as ${row.outputFormat}\n`);
            result = { id: row.id, inputFile: row.inputFile, outputFile: row.outputFile, outputFormat: row.outputFormat, status: "completed" };
          } catch (error) {
            result = { id: row.id, inputFile: row.inputFile, outputFile: "", outputFormat: row.outputFormat, status: "failed", detail: "The output could not be written.", technicalDetail: String(error) };
          }
        }
        results.push(result);
        current[slot] = null;
        this.#event("progress", { attemptId: run.attemptId, completed: results.length, total: work.length, currentInput: row.inputFile, currentOutput: row.outputFile });
        this.#event("worker-stats", stats());
        if (results.length >= this.#options.hangAfterFiles) {
          this.#hung = true;
          return new Promise<never>(() => undefined);
        }
      }
    };
    let failure: string | null = null;
    try {
      await Promise.all(Array.from({ length: slots }, (_, slot) => worker(slot)));
    } catch (error) {
      failure = error instanceof Error ? error.message : String(error);
    }
    const finished = new Set(results.map((r) => r.id));
    const unfinished: ResultRow[] = failure
      ? work.filter((r) => !finished.has(r.id)).map((r) => ({ id: r.id, inputFile: r.inputFile, outputFile: "", outputFormat: r.outputFormat, status: "failed", detail: "The run stopped before this file was converted.", technicalDetail: failure! }))
      : [];
    results.push(...unfinished);
    const all = [...results, ...skipped];
    const summary = {
      totalCount: rows.length,
      completedCount: results.filter((r) => r.status === "completed").length,
      failedCount: results.filter((r) => r.status === "failed").length,
      skippedCount: skipped.length,
      jobStartTime: new Date(started).toISOString(),
    };
    this.#run = null;
    const ending = run.cancelled ? { cancelled: true, interruptedReason: "cancel" } : failure ? { interruptedReason: "background-helper" } : {};
    this.#event("batch-complete", { attemptId: run.attemptId, outputPath, summary, rows: all, hasMore: false, ...ending });
  }
}

/** The page side of the exchange: commands with request ids, answers matched back, events fanned out. */
export class HarnessEngineClient {
  #sidecar: FakeConvertEngine;
  #lines = new LineBuffer();
  #pending = new Map<string, { resolve: (value: unknown) => void; reject: (error: Error) => void }>();
  #listeners = new Set<(event: string, payload: unknown) => void>();
  #counter = 0;
  #ready: Promise<void>;

  constructor(sidecar: FakeConvertEngine) {
    this.#sidecar = sidecar;
    let markReady!: () => void;
    this.#ready = new Promise((resolve) => (markReady = resolve));
    sidecar.start((chunk) => {
      for (const line of this.#lines.push(chunk)) {
        const envelope = JSON.parse(line) as { type: string; requestId?: string; ok?: boolean; payload?: unknown; error?: string; event?: string; message?: string };
        if (envelope.type === "ready") markReady();
        else if (envelope.type === "response" && envelope.requestId) {
          const waiter = this.#pending.get(envelope.requestId);
          this.#pending.delete(envelope.requestId);
          if (envelope.ok) waiter?.resolve(envelope.payload);
          else waiter?.reject(new Error(envelope.error ?? "The command failed."));
        } else if (envelope.type === "event" && envelope.event) {
          for (const listener of [...this.#listeners]) listener(envelope.event, envelope.payload);
        } else if (envelope.type === "fatal-error") {
          for (const listener of [...this.#listeners]) listener("fatal-error", { message: envelope.message });
        }
      }
    });
  }

  async request<T>(command: string, payload?: unknown): Promise<T> {
    await this.#ready;
    const requestId = `request-${++this.#counter}`;
    const answer = new Promise<T>((resolve, reject) => this.#pending.set(requestId, { resolve: resolve as (v: unknown) => void, reject }));
    this.#sidecar.write(`${JSON.stringify({ type: "command", requestId, command, ...(payload === undefined ? {} : { payload }) })}\n`);
    return answer;
  }

  onEvent(listener: (event: string, payload: unknown) => void): () => void {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  }
}
