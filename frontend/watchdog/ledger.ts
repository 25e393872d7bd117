// A watch's ledger: which files it has handled, by path, size and modification time, with each file's
// outcome and attempts. These rules pick the files a run takes and record what became of them.
import { normalizePathKey } from "../services/paths";
import type { Watch, WatchLedger } from "./model";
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
    };
  }
  return next;
}

export function recordFileOutcome(watch: Watch, ledger: WatchLedger, path: string, candidate: WatchCandidate, outcome: Outcome, detail: string | undefined, time: string): void {
  const key = normalizePathKey(path);
  const attempts = ledger[key]?.attempts ?? 0;
  const base = { size: candidate.size, mtimeMs: candidate.mtimeMs, updatedAt: time };
  if (outcome === "success") ledger[key] = { ...base, lastStatus: "success", attempts };
  else if (outcome === "skipped") ledger[key] = { ...base, lastStatus: "skipped", attempts, ...(detail !== undefined ? { lastError: detail } : {}) };
  else {
    const next = attempts + 1;
    ledger[key] = { ...base, lastStatus: next >= watch.failure.poisonAfter ? "poison" : "failed", attempts: next, ...(detail !== undefined ? { lastError: detail } : {}) };
  }
}

export function markBaseline(ledger: WatchLedger, candidates: readonly WatchCandidate[], time: string): WatchLedger {
  const next = { ...ledger };
  for (const c of candidates) next[normalizePathKey(c.path)] = { size: c.size, mtimeMs: c.mtimeMs, lastStatus: "success", attempts: 0, updatedAt: time };
  return next;
}

export function dropFailedEntries(ledger: WatchLedger): WatchLedger {
  return Object.fromEntries(Object.entries(ledger).filter(([, e]) => e.lastStatus !== "failed" && e.lastStatus !== "poison"));
}

export function recoverInterruptedLedger(ledger: WatchLedger, time: string): WatchLedger {
  const next: WatchLedger = {};
  for (const [key, entry] of Object.entries(ledger)) {
    next[key] = entry.lastStatus === "in-flight" ? { ...entry, lastStatus: "failed", lastError: entry.lastError ?? INTERRUPTED_MESSAGE, updatedAt: time } : entry;
  }
  return next;
}
