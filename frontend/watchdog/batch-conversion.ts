// One run's files through its module's engine: the files go in-flight in the ledger, the engine plans
// and converts them, files an interrupted run had finished are found by their outputs and not
// converted again, and each file's outcome goes into the ledger, with the source action after a
// success and the run's counts and summary.
import { isDesktopRuntime, stat } from "../host";
import type { WatchBatchPlan, WatchEngine, WatchPlanRow } from "../modules/registry";
import { normalizePathKey } from "../services/paths";
import { afterSuccess, engineUnavailableMessage, resultStatusOf, summarizeResultRows, type SourceStatus, watchRequests } from "./conversions";
import { INTERRUPTED_MESSAGE, claimOutputs, markInFlight, outputOwners, recordFileOutcome } from "./ledger";
import type { Watch, WatchLedger, WatchLedgerEntry, WatchRun, WatchRunClash, WatchRunFile } from "./model";
import { FinishedRun, type RunRecords, type WatchdogContext } from "./run-records";
import type { WatchCandidate } from "./scan";

/** A run that holds its engine, with the files it takes. */
export interface HeldRun {
  watch: Watch;
  files: WatchCandidate[];
  queued: WatchRun;
  attemptId: string;
  /** Whether the run was cancelled (by the AI connection) before its conversion started. */
  cancelledEarly(): boolean;
}

interface Outcomes {
  statuses: Map<string, SourceStatus>;
  details: Map<string, string>;
  /** The files each converted source wrote, by its key. */
  written?: Map<string, string[]>;
  /** The outputs the plan named for each source, by its key. */
  planned?: Map<string, string[]>;
}

function plannedOutputs(rows: readonly WatchPlanRow[]): Map<string, string[]> {
  const out = new Map<string, string[]>();
  for (const row of rows) {
    if (!row.source || !row.output || row.decision === "skip") continue;
    const key = normalizePathKey(row.source);
    out.set(key, [...(out.get(key) ?? []), row.output]);
  }
  return out;
}

/** A run's clashes: sources whose output another source of the watch has, by source key. */
export interface Clashes {
  /** Left out of the run, so that the other source's output stays; with the plan rows they had. */
  blocked: Map<string, WatchRunClash>;
  blockedRows: string[];
  /** Written under another name, since the name they aimed at was taken. */
  renamed: Map<string, WatchRunClash>;
}

/** The files a run records beside its counts: every clash, and other files up to this number. */
export const RUN_FILES_SHOWN = 50;

/** The files of an interrupted run this run takes again: those it had finished and the plan rows to leave out. */
interface Recovery {
  interrupted: Set<string>;
  /** Which earlier run each interrupted file belongs to: a file it had finished counts for that run. */
  runs: Map<string, string>;
  recovered: Set<string>;
  skipRows: string[];
}

const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error));
const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

/**
 * The names an output of this plan row may have been written under: its own, and for a row renamed
 * beside an existing file ("name-copy(n).ext"), the name it renames away from and the earlier copies.
 */
export function plannedOutputNames(row: Pick<WatchPlanRow, "output" | "decision">): string[] {
  const output = row.output;
  if (!output) return [];
  const copy = row.decision === "rename" ? /^(.*)-copy\((\d+)\)(\.[^./\\]*)?$/.exec(output) : null;
  if (!copy) return [output];
  const [, stem, n, extension = ""] = copy;
  return [`${stem}${extension}`, ...Array.from({ length: Number(n) - 1 }, (_, i) => `${stem}-copy(${i + 1})${extension}`), output];
}

/** The name a renamed output ("name-copy(n).ext", also with the audio double extensions) was renamed from; else the output itself. */
export function nameBeforeCopy(output: string): string {
  const copy = /^(.*)-copy\(\d+\)((?:\.(?:opus|alac))?\.[^./\\]*)?$/i.exec(output);
  return copy ? `${copy[1]}${copy[2] ?? ""}` : output;
}

/**
 * The clashes in a plan: a row that would write an output the ledger records for another source of the
 * watch, while that output is still there, blocks its source (the run leaves it out: "Overwrite"
 * replaces only a source's own earlier outputs and files the watch did not write); a row written under
 * a copy name because another source has the name it aimed at (a row of the same batch, or an output
 * the ledger records) is a clash resolved by renaming. Skipped rows write nothing and clash with nothing.
 */
export async function findClashes(rows: readonly WatchPlanRow[], ledger: WatchLedger, exists: (path: string) => Promise<boolean>): Promise<Clashes> {
  const owners = outputOwners(ledger);
  const writing = rows.filter((r) => r.source && r.output && r.decision !== "skip");
  const planned = new Map<string, string>();
  for (const row of writing) if (!planned.has(normalizePathKey(row.output))) planned.set(normalizePathKey(row.output), row.source);
  const blocked = new Map<string, WatchRunClash>();
  const renamed = new Map<string, WatchRunClash>();
  for (const row of writing) {
    const own = normalizePathKey(row.source);
    const aimed = nameBeforeCopy(row.output);
    const owner = owners.get(normalizePathKey(aimed));
    const recorded = owner !== undefined && owner !== own && (await exists(aimed)) ? owner : undefined;
    if (aimed !== row.output) {
      const inBatch = planned.get(normalizePathKey(aimed));
      const other = recorded ?? (inBatch !== undefined && normalizePathKey(inBatch) !== own ? inBatch : undefined);
      if (other !== undefined && !renamed.has(own)) renamed.set(own, { output: aimed, other, writtenAs: row.output });
    } else if (recorded !== undefined && !blocked.has(own)) {
      blocked.set(own, { output: row.output, other: recorded });
    }
  }
  for (const key of blocked.keys()) renamed.delete(key);
  const blockedRows = rows.filter((r) => r.id && blocked.has(normalizePathKey(r.source))).map((r) => r.id);
  return { blocked, blockedRows, renamed };
}

/** What a blocked file's ledger entry says of it. */
export const clashDetail = (clash: WatchRunClash) => `Not converted: ${clash.output} holds the output of ${clash.other}.`;

async function hostOutputTime(path: string): Promise<number | null> {
  if (!isDesktopRuntime()) return null;
  const info = await stat(path);
  return info.isFile && typeof info.mtime === "number" ? info.mtime : null;
}

export class BatchConversion {
  constructor(
    private readonly context: WatchdogContext,
    private readonly records: RunRecords,
  ) {}

  async convert(run: HeldRun): Promise<WatchRun> {
    const { watch, files, queued, attemptId } = run;
    const engine = this.context.options.watchEngine?.(watch.module);
    if (!engine) return this.records.finish(queued, { status: "failed", failCount: 0, errorSummary: engineUnavailableMessage(watch.module) });
    const recovery = await this.#markInFlight(run);
    const { interrupted } = recovery;
    this.context.flow({ step: "progress", isPreparingBatch: true, isStartingRun: false, progressSnapshot: { completed: 0, total: files.length }, runAttemptId: attemptId });
    const unsubscribe = engine.onProgress(attemptId, (payload) => this.records.noteProgress(payload ?? {}));

    let outcomes: Outcomes = { statuses: new Map(), details: new Map() };
    const skippedByPrepare = new Map<string, string>();
    const clashes: Clashes = { blocked: new Map(), blockedRows: [], renamed: new Map() };
    // The outputs each source's plan rows name (the last plan's, for a file planned again).
    const planned = new Map<string, string[]>();
    const notePlan = (plan: WatchBatchPlan) => {
      for (const [key, outputs] of plannedOutputs(plan.rows)) planned.set(key, outputs);
    };
    const record = () => this.#recordFiles(run, { ...outcomes, planned }, skippedByPrepare, recovery, clashes);
    try {
      // The plan's rows come back: they name the outputs, which tell clashes with other sources'
      // outputs, and the outputs an interrupted run had finished.
      let prepare = await engine.plan(watch, files, { withRows: true });
      notePlan(prepare);
      // Same-name siblings the engine leaves out of the batch (lossless wins) are skipped, not failed.
      for (const dropped of prepare.droppedSources) skippedByPrepare.set(normalizePathKey(dropped), "Skipped: a same-name file in another format was converted.");
      if (interrupted.size > 0) Object.assign(recovery, await this.#recoverInterrupted(prepare, files, interrupted));
      const ledger = await this.context.options.persistence.loadLedger(watch.id);
      const exists = this.#outputExists();
      Object.assign(clashes, await findClashes(prepare.rows, ledger, exists));
      const leftOut = () => new Set([...recovery.recovered, ...clashes.blocked.keys()]);
      if (leftOut().size > 0) {
        const rest = () => files.filter((f) => !leftOut().has(normalizePathKey(f.path)));
        if (engine.skipsRows) {
          recovery.skipRows = [...recovery.skipRows, ...clashes.blockedRows];
        } else {
          // An engine that cannot leave rows of a kept plan out plans again what is left, without the
          // files the interrupted run had finished and those that clash; a file whose copy name came
          // from a file now left out may meet the other source's output itself, so this repeats until
          // no file is left out anew.
          recovery.skipRows = [];
          if (rest().length === 0) return record();
          for (;;) {
            prepare = await engine.plan(watch, rest(), { withRows: true });
            notePlan(prepare);
            const again = await findClashes(prepare.rows, ledger, exists);
            const fresh = [...again.blocked].filter(([key]) => !clashes.blocked.has(key));
            for (const [key, clash] of fresh) clashes.blocked.set(key, clash);
            clashes.renamed = again.renamed;
            if (fresh.length === 0) break;
            if (rest().length === 0) return record();
          }
        }
      }
      const ready = prepare.readyRowCount;
      const pending = prepare.pendingConflictCount > 0;
      if (!(ready > 0) && !pending && (prepare.rowCount > 0 || skippedByPrepare.size > 0)) {
        // Every planned output is skipped by the watch's own settings (outputs that exist, a source
        // that would replace itself): the files are skipped, not failed and poisoned.
        for (const f of files) if (!skippedByPrepare.has(normalizePathKey(f.path))) skippedByPrepare.set(normalizePathKey(f.path), "Skipped by the watch's conflict settings.");
      } else if (!(ready > 0)) {
        return await this.#failRun(run, pending ? "Prepare left unresolved conflicts." : "No files were ready to convert.");
      } else {
        const planId = prepare.planId;
        if (!planId) throw new Error("Prepare did not return a plan id.");
        outcomes = await this.#runPrepared(run, planId, engine, recovery.skipRows);
      }
    } catch (error) {
      if (error instanceof FinishedRun) return error.run;
      return await this.#failRun(run, messageOf(error));
    } finally {
      unsubscribe();
    }
    return record();
  }

  #outputExists(): (path: string) => Promise<boolean> {
    const statOutput = this.context.options.statOutput ?? hostOutputTime;
    return async (path) => (await statOutput(path).catch(() => null)) !== null;
  }

  /** Marks the run's files in-flight, noting those an interrupted run had taken and the run they belong to. */
  async #markInFlight({ watch, files, queued }: HeldRun): Promise<Recovery> {
    const { persistence } = this.context.options;
    const before = await persistence.loadLedger(watch.id);
    // A file retried after an earlier failure keeps that failure's text through the crash, so its entry
    // is known as interrupted by the run it was in as well as by the text.
    const closedRuns = new Set((await persistence.loadRuns(watch.id)).filter((r) => r.errorSummary === INTERRUPTED_MESSAGE).map((r) => r.id));
    const wasInterrupted = (entry: WatchLedgerEntry | undefined): boolean =>
      entry?.lastStatus === "failed" && (entry.lastError === INTERRUPTED_MESSAGE || (entry.runId !== undefined && closedRuns.has(entry.runId)));
    const interrupted = new Set(files.map((f) => normalizePathKey(f.path)).filter((key) => wasInterrupted(before[key])));
    const runs = new Map<string, string>();
    for (const key of interrupted) if (before[key]?.runId) runs.set(key, before[key].runId!);
    if (!this.context.isDeleted(watch.id)) await persistence.saveLedger(watch.id, markInFlight(before, files, this.context.iso(), queued.id));
    return { interrupted, runs, recovered: new Set(), skipRows: [] };
  }

  async #failRun(run: HeldRun, message: string): Promise<WatchRun> {
    const { files } = run;
    await this.#failEvery(run, message);
    return this.records.finish(run.queued, { status: "failed", fileCount: files.length, failCount: files.length, errorSummary: message });
  }

  async #failEvery({ watch, files }: HeldRun, message: string): Promise<void> {
    if (this.context.isDeleted(watch.id)) return;
    const { persistence } = this.context.options;
    const ledger = await persistence.loadLedger(watch.id);
    const time = this.context.iso();
    for (const f of files) recordFileOutcome(watch, ledger, f.path, f, "failure", message, time);
    await persistence.saveLedger(watch.id, ledger);
  }

  /**
   * Files of an interrupted run (the app closed while they were converting) whose every planned output
   * exists and is newer than the source were converted before the interruption: they are not
   * converted again (their rows are skipped) and count as converted.
   */
  async #recoverInterrupted(
    prepare: WatchBatchPlan,
    files: readonly WatchCandidate[],
    interrupted: ReadonlySet<string>,
  ): Promise<{ recovered: Set<string>; skipRows: string[] }> {
    const bySource = new Map<string, WatchPlanRow[]>();
    for (const row of prepare.rows) {
      if (!row.source || !row.id) continue;
      const key = normalizePathKey(row.source);
      if (interrupted.has(key)) bySource.set(key, [...(bySource.get(key) ?? []), row]);
    }
    const recovered = new Set<string>();
    const skipRows: string[] = [];
    const statOutput = this.context.options.statOutput ?? hostOutputTime;
    for (const file of files) {
      const key = normalizePathKey(file.path);
      const own = bySource.get(key);
      if (!own || own.length === 0) continue;
      let done = true;
      for (const row of own) {
        let written = false;
        for (const output of plannedOutputNames(row)) {
          const time = await statOutput(output).catch(() => null);
          if (time !== null && time >= file.mtimeMs) written = true;
        }
        if (!written) done = false;
      }
      if (!done) continue;
      recovered.add(key);
      for (const row of own) skipRows.push(row.id);
    }
    return { recovered, skipRows };
  }

  /** Converts a prepared plan; a run that ends early (cancelled, deleted) throws its finished record. */
  async #runPrepared(run: HeldRun, planId: string, engine: WatchEngine, skipRows: readonly string[]): Promise<Outcomes> {
    const { watch, files, queued, attemptId } = run;
    if (run.cancelledEarly()) {
      await this.#failEvery(run, "Conversion cancelled.");
      return this.records.end(queued, { status: "cancelled", failCount: files.length, errorSummary: "Cancelled before conversion started." });
    }
    this.context.flow({ isPreparingBatch: false, isStartingRun: true });
    const answer = await engine.run(watch, planId, attemptId, skipRows);
    if (this.context.isDeleted(watch.id)) return this.records.end(queued, { status: "cancelled", failCount: 0, errorSummary: "Watch was deleted." });
    // A cancelled run's files were not converted: each counts a failed attempt and is taken again.
    if (answer.cancelled) {
      await this.#failEvery(run, "Conversion cancelled.");
      return this.records.end(queued, { status: "cancelled", failCount: files.length, errorSummary: "Conversion cancelled." });
    }
    const expected = watchRequests(watch.module).expectedOutputs(watch.output.plan);
    const rows = await answer.rows();
    const written = new Map<string, string[]>();
    for (const row of rows) {
      if (!row.source || resultStatusOf(row.status) !== "success" || !row.written?.length) continue;
      const key = normalizePathKey(row.source);
      written.set(key, [...(written.get(key) ?? []), ...row.written]);
    }
    return { ...summarizeResultRows(rows, expected.count, expected.formats), written };
  }

  async #recordFiles(run: HeldRun, outcomes: Outcomes, skippedByPrepare: ReadonlyMap<string, string>, recovery: Recovery, clashes: Clashes): Promise<WatchRun> {
    const { watch, files, queued } = run;
    const { context } = this;
    if (context.isDeleted(watch.id)) return this.records.finish(queued, { status: "cancelled", failCount: 0, errorSummary: "Watch was deleted." });
    const fresh = new Map<string, WatchCandidate>();
    if (watch.onSuccess.sourceAction !== "leave") for (const c of await context.options.scanner.listCandidates(watch)) fresh.set(normalizePathKey(c.path), c);
    // Statuses are looked up with case and separators ignored.
    const loose = (path: string) => path.trim().replace(/\\/g, "/").toLowerCase();
    const byLoose = new Map<string, SourceStatus>();
    const detailByLoose = new Map<string, string>();
    for (const [k, s] of outcomes.statuses) byLoose.set(loose(k), s);
    for (const [k, d] of outcomes.details) detailByLoose.set(loose(k), d);
    const { persistence } = context.options;
    const ledger = await persistence.loadLedger(watch.id);
    const time = context.iso();
    let successes = 0;
    let failures = 0;
    let cleanupFailures = 0;
    // What the run tells of its files: every clash, and the other files up to a number.
    const shown: WatchRunFile[] = [];
    let moreFiles = 0;
    const show = (file: WatchRunFile) => {
      if (file.clash || shown.length < RUN_FILES_SHOWN) shown.push(file);
      else moreFiles += 1;
    };
    // Files an interrupted run had finished count for that run (by its id), not for this one.
    const finishedEarlier = new Map<string, number>();
    for (const file of files) {
      const key = loose(file.path);
      const status = byLoose.get(key);
      const detail = detailByLoose.get(key);
      const pathKey = normalizePathKey(file.path);
      const dropped = skippedByPrepare.get(pathKey);
      const recovered = recovery.recovered.has(pathKey);
      const blocked = clashes.blocked.get(pathKey);
      const earlierRun = status !== "completed" && recovered ? recovery.runs.get(pathKey) : undefined;
      if (blocked) {
        // Left out so that the other source's output stays: not converted, and its source stays too.
        const text = clashDetail(blocked);
        recordFileOutcome(watch, ledger, file.path, file, "failure", text, time);
        failures += 1;
        show({ source: file.path, outcome: "failed", detail: text, clash: blocked });
      } else if (status === "completed" || recovered) {
        const outputs = (status === "completed" ? outcomes.written?.get(pathKey) : undefined) ?? outcomes.planned?.get(pathKey) ?? [];
        recordFileOutcome(watch, ledger, file.path, file, "success", undefined, time, outputs);
        claimOutputs(ledger, file.path, outputs);
        const problem = await afterSuccess(watch, file, fresh, context.options.sourceActions, () => context.isDeleted(watch.id));
        if (problem !== null) cleanupFailures += 1;
        else if (earlierRun !== undefined) finishedEarlier.set(earlierRun, (finishedEarlier.get(earlierRun) ?? 0) + 1);
        else successes += 1;
        const clash = clashes.renamed.get(pathKey);
        show({ source: file.path, outcome: "converted", ...(outputs.length > 0 ? { outputs } : {}), ...(problem !== null ? { detail: problem } : {}), ...(clash ? { clash } : {}) });
      } else if (status === "skipped" || (status === undefined && dropped)) {
        recordFileOutcome(watch, ledger, file.path, file, "skipped", detail ?? dropped, time);
        show({ source: file.path, outcome: "skipped", ...((detail ?? dropped) ? { detail: detail ?? dropped } : {}) });
      } else {
        const text = detail ?? (status === undefined ? "Conversion result was missing." : "Conversion failed.");
        recordFileOutcome(watch, ledger, file.path, file, "failure", text, time);
        failures += 1;
        show({ source: file.path, outcome: "failed", detail: text });
      }
    }
    if (!context.isDeleted(watch.id)) await persistence.saveLedger(watch.id, ledger);
    if (finishedEarlier.size > 0 && !context.isDeleted(watch.id)) {
      const runs = await persistence.loadRuns(watch.id);
      await persistence.replaceRuns(
        watch.id,
        runs.map((r) => (finishedEarlier.has(r.id) ? { ...r, successCount: r.successCount + finishedEarlier.get(r.id)! } : r)),
      );
    }
    const failCount = failures + cleanupFailures;
    const parts: string[] = [];
    if (failures > 0) parts.push(`${plural(failures, "file", "files")} failed conversion.`);
    if (cleanupFailures > 0) parts.push(`${plural(cleanupFailures, "successful conversion", "successful conversions")} could not complete the source cleanup action.`);
    const clashCount = shown.filter((f) => f.clash).length;
    if (clashCount > 0) parts.push(`${plural(clashCount, "file", "files")} clashed with another source's output.`);
    return this.records.finish(queued, {
      status: failCount > 0 && successes === 0 ? "failed" : "succeeded",
      successCount: successes,
      failCount,
      ...(parts.length > 0 ? { errorSummary: parts.join(" ") } : {}),
      files: shown,
      ...(moreFiles > 0 ? { moreFiles } : {}),
    });
  }
}
