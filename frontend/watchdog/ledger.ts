// A watch's ledger: which files it has handled, by path, size and modification time, with each file's
// outcome and attempts. These rules pick the files a run takes and record what became of them.
import { normalizePathKey } from "../services/paths";
import type { Watch, WatchLedger, WatchLedgerEntry } from "./model";
import type { WatchCandidate } from "./scan";

export const INTERRUPTED_MESSAGE = "Run interrupted when the app closed.";

export type Outcome = "success" | "skipped" | "failure";

export function isLedgerHandled(watch: Watch, ledger: WatchLedger, candidate: WatchCandidate): boolean {
  const entry = ledger[normalizePathKey(candidate.path)];
  if (!entry || entry.size !== candidate.size || entry.mtimeMs !== candidate.mtimeMs) return false;
  if (entry.lastStatus === "failed") return entry.attempts > watch.failure.maxRetries || entry.attempts >= watch.failure.poisonAfter;
  return true;
}

export function selectEligibleCandidates(watch: Watch, ledger: WatchLedger, candidates: readonly WatchCandidate[]): WatchCandidate[] {
  const out: WatchCandidate[] = [];
  for (const c of candidates) {
    if (out.length >= watch.maxFilesPerRun) break;
    if (!isLedgerHandled(watch, ledger, c)) out.push(c);
  }
  return out;
}

export function markInFlight(ledger: WatchLedger, candidates: readonly WatchCandidate[], time: string, runId?: string): WatchLedger {
  const next = { ...ledger };
  for (const c of candidates) {
    const key = normalizePathKey(c.path);
    const before = ledger[key];
    next[key] = {
      size: c.size,
      mtimeMs: c.mtimeMs,
      lastStatus: "in-flight",
      attempts: before?.attempts ?? 0,
      ...(before?.lastError !== undefined ? { lastError: before.lastError } : {}),
      updatedAt: time,
      ...(runId !== undefined ? { runId } : {}),
      ...(before?.outputs ? { outputs: before.outputs } : {}),
    };
  }
  return next;
}

/**
 * Records what became of a file. The outputs its conversions wrote stay on its entry (`outputs` adds
 * those of this conversion), so that the watch knows which source each of its outputs belongs to.
 */
export function recordFileOutcome(
  watch: Watch,
  ledger: WatchLedger,
  path: string,
  candidate: WatchCandidate,
  outcome: Outcome,
  detail: string | undefined,
  time: string,
  outputs: readonly string[] = [],
): void {
  const key = normalizePathKey(path);
  const attempts = ledger[key]?.attempts ?? 0;
  const written = [...new Set([...outputsOf(ledger[key]), ...outputs])];
  const base = { size: candidate.size, mtimeMs: candidate.mtimeMs, updatedAt: time, ...(written.length > 0 ? { outputs: written } : {}) };
  if (outcome === "success") ledger[key] = { ...base, lastStatus: "success", attempts };
  else if (outcome === "skipped") ledger[key] = { ...base, lastStatus: "skipped", attempts, ...(detail !== undefined ? { lastError: detail } : {}) };
  else {
    const next = attempts + 1;
    ledger[key] = { ...base, lastStatus: next >= watch.failure.poisonAfter ? "poison" : "failed", attempts: next, ...(detail !== undefined ? { lastError: detail } : {}) };
  }
}

export function markBaseline(ledger: WatchLedger, candidates: readonly WatchCandidate[], time: string): WatchLedger {
  const next = { ...ledger };
  for (const c of candidates) {
    const key = normalizePathKey(c.path);
    const outputs = ledger[key]?.outputs;
    next[key] = { size: c.size, mtimeMs: c.mtimeMs, lastStatus: "success", attempts: 0, updatedAt: time, ...(outputs ? { outputs } : {}) };
  }
  return next;
}

/**
 * An entry the watch forgets, so that the next run takes its file again: nothing of it stays but the
 * outputs its conversions wrote (as a failure without attempts, which every run takes), so that no
 * other source of the watch replaces them.
 */
function forgotten(entry: WatchLedgerEntry): WatchLedgerEntry | null {
  const outputs = outputsOf(entry);
  return outputs.length > 0 ? { size: entry.size, mtimeMs: entry.mtimeMs, lastStatus: "failed", attempts: 0, updatedAt: entry.updatedAt, outputs } : null;
}

function forgetEntries(ledger: WatchLedger, forget: (entry: WatchLedgerEntry) => boolean): WatchLedger {
  const next: WatchLedger = {};
  for (const [key, entry] of Object.entries(ledger)) {
    const kept = forget(entry) ? forgotten(entry) : entry;
    if (kept) next[key] = kept;
  }
  return next;
}

/** The ledger without its failures, whose files the next run takes again (the outputs they own stay theirs). */
export function dropFailedEntries(ledger: WatchLedger): WatchLedger {
  return forgetEntries(ledger, (e) => e.lastStatus === "failed" || e.lastStatus === "poison");
}

/** The ledger emptied: every file is taken again; only which source owns which output stays. */
export function clearedLedger(ledger: WatchLedger): WatchLedger {
  return forgetEntries(ledger, () => true);
}

export function recoverInterruptedLedger(ledger: WatchLedger, time: string): WatchLedger {
  const next: WatchLedger = {};
  for (const [key, entry] of Object.entries(ledger)) {
    next[key] = entry.lastStatus === "in-flight" ? { ...entry, lastStatus: "failed", lastError: entry.lastError ?? INTERRUPTED_MESSAGE, updatedAt: time } : entry;
  }
  return next;
}

const outputsOf = (entry: WatchLedgerEntry | undefined): string[] =>
  Array.isArray(entry?.outputs) ? entry.outputs.filter((o): o is string => typeof o === "string" && o.length > 0) : [];

/** Which source of the watch wrote each output, by `normalizePathKey` of the output: from the ledger's records. */
export function outputOwners(ledger: WatchLedger): Map<string, string> {
  const owners = new Map<string, string>();
  for (const [source, entry] of Object.entries(ledger)) for (const output of outputsOf(entry)) owners.set(normalizePathKey(output), source);
  return owners;
}

/** The outputs now belong to the source at `path` alone: other sources' records of them are dropped. */
export function claimOutputs(ledger: WatchLedger, path: string, outputs: readonly string[]): void {
  const own = normalizePathKey(path);
  const claimed = new Set(outputs.map(normalizePathKey));
  if (claimed.size === 0) return;
  for (const [source, entry] of Object.entries(ledger)) {
    if (source === own || !entry.outputs) continue;
    const kept = outputsOf(entry).filter((o) => !claimed.has(normalizePathKey(o)));
    if (kept.length === entry.outputs.length) continue;
    const { outputs: _dropped, ...rest } = entry;
    ledger[source] = kept.length > 0 ? { ...rest, outputs: kept } : rest;
  }
}
