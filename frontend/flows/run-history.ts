// The run history: one record per run of any tool, written when the run starts and closed when it ends,
// kept in page storage so the Jobs page lists earlier runs after a restart. A record that was started but
// never closed when the page starts again belongs to a run the program did not see end: it is
// interrupted. The list is bounded in rows, and every text in it in length.
import { PageStorage } from "../services/settings-store";

export type RunStatus = "complete" | "complete-with-failures" | "cancelled" | "interrupted" | "failed";

export interface RunCounts {
  done: number;
  failed: number;
  skipped: number;
}

export interface RunRecord {
  id: string;
  moduleId: string;
  /** The route of the tool that ran (its title is the module's name and the route's label). */
  route: string;
  startedAt: number;
  endedAt?: number;
  /** Absent while the run goes on. */
  status?: RunStatus;
  counts?: RunCounts;
  /** The run's output folder or file. */
  output?: string;
  /** Why a failed run failed, in the user's words. */
  error?: string;
  /** The engine's own id of the work, for runs the page learns about by asking the engine. */
  key?: string;
  /** The flow's attempt that ran it (a resume of the run names it). */
  attemptId?: string;
}

export interface RunOutcome {
  counts: RunCounts;
  cancelled?: boolean;
  error?: string | null;
  output?: string | null;
}

export const RUN_HISTORY_KEY = "vorn-suite::run-history:v1";
export const RUN_HISTORY_LIMIT = 200;
export const RUN_TEXT_LIMIT = 400;

const clip = (value: string | null | undefined): string | undefined => {
  if (typeof value !== "string" || value.trim() === "") return undefined;
  return value.length > RUN_TEXT_LIMIT ? `${value.slice(0, RUN_TEXT_LIMIT - 1)}…` : value;
};
const count = (v: unknown) => (typeof v === "number" && Number.isFinite(v) && v > 0 ? Math.floor(v) : 0);

/** The status a run ends with: an error or nothing done with failures is a failure; a stop is a cancel. */
export function runStatus(outcome: RunOutcome): RunStatus {
  if (outcome.error) return "failed";
  if (outcome.cancelled) return "cancelled";
  if (outcome.counts.failed > 0) return outcome.counts.done > 0 ? "complete-with-failures" : "failed";
  return "complete";
}

export interface RunStorage {
  get(key: string): string | null;
  set(key: string, value: string): void;
}

function readRecord(raw: unknown): RunRecord | null {
  if (typeof raw !== "object" || raw === null) return null;
  const r = raw as Record<string, unknown>;
  if (typeof r.id !== "string" || typeof r.moduleId !== "string" || typeof r.route !== "string" || typeof r.startedAt !== "number") return null;
  const record: RunRecord = { id: r.id, moduleId: r.moduleId, route: r.route, startedAt: r.startedAt };
  if (typeof r.endedAt === "number") record.endedAt = r.endedAt;
  if (typeof r.status === "string" && ["complete", "complete-with-failures", "cancelled", "interrupted", "failed"].includes(r.status)) record.status = r.status as RunStatus;
  const c = typeof r.counts === "object" && r.counts !== null ? (r.counts as Record<string, unknown>) : null;
  if (c) record.counts = { done: count(c.done), failed: count(c.failed), skipped: count(c.skipped) };
  const output = clip(r.output as string);
  if (output) record.output = output;
  const error = clip(r.error as string);
  if (error) record.error = error;
  const key = clip(r.key as string);
  if (key) record.key = key;
  const attemptId = clip(r.attemptId as string);
  if (attemptId) record.attemptId = attemptId;
  return record;
}

export class RunHistory {
  #records: RunRecord[] | null = null;
  #listeners = new Set<() => void>();
  #sequence = 0;

  constructor(
    private readonly storage: RunStorage,
    private readonly now: () => number = Date.now,
  ) {}

  /** Newest first. */
  list(): readonly RunRecord[] {
    return this.#load();
  }

  subscribe(listener: () => void): () => void {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  }

  /** Opens a record for a run that starts now; answers its id for `end`. */
  start(run: { moduleId: string; route: string; output?: string | null; key?: string; attemptId?: string | null }): string {
    const startedAt = this.now();
    this.#sequence += 1;
    const id = `${startedAt.toString(36)}-${this.#sequence.toString(36)}-${Math.random().toString(36).slice(2, 8)}`;
    const record: RunRecord = { id, moduleId: run.moduleId, route: run.route, startedAt };
    const output = clip(run.output);
    if (output) record.output = output;
    const key = clip(run.key);
    if (key) record.key = key;
    const attemptId = clip(run.attemptId);
    if (attemptId) record.attemptId = attemptId;
    this.#write([record, ...this.#load()]);
    return id;
  }

  /**
   * Opens again the ended record of the run `attemptId` for a run that goes on with it (a resume): the
   * run keeps its start and its place, takes the new attempt (a resume of the resume finds it again), and
   * its end is the resumed run's. Answers the record's id, or null when no ended record names that attempt.
   */
  reopen(attemptId: string, run: { route?: string; attemptId?: string | null } = {}): string | null {
    if (attemptId === "") return null;
    const records = this.#load();
    const at = records.findIndex((r) => r.attemptId === attemptId);
    if (at < 0 || records[at].status === undefined) return null;
    const { endedAt: _endedAt, status: _status, counts: _counts, error: _error, ...kept } = records[at];
    const next = [...records];
    const now = clip(run.attemptId);
    next[at] = { ...kept, ...(run.route ? { route: run.route } : {}), ...(now ? { attemptId: now } : {}) };
    this.#write(next);
    return kept.id;
  }

  /** The newest record of the engine's work `key`. */
  byKey(key: string): RunRecord | undefined {
    return this.#load().find((r) => r.key === key);
  }

  /** Closes a run with its outcome; a run is closed once (a second word about it changes nothing). */
  end(id: string, outcome: RunOutcome): void {
    const records = this.#load();
    const at = records.findIndex((r) => r.id === id);
    if (at < 0 || records[at].status !== undefined) return;
    const counts = { done: count(outcome.counts.done), failed: count(outcome.counts.failed), skipped: count(outcome.counts.skipped) };
    const closed: RunRecord = { ...records[at], endedAt: this.now(), status: runStatus({ ...outcome, counts }), counts };
    const output = clip(outcome.output);
    if (output) closed.output = output;
    const error = clip(outcome.error);
    if (error) closed.error = error;
    const next = [...records];
    next[at] = closed;
    this.#write(next);
  }

  /** Forgets the list it read, so that the next look reads the storage again (after tests clear it). */
  forget(): void {
    this.#records = null;
  }

  /** Whether the run is still open. */
  isOpen(id: string): boolean {
    return this.#load().some((r) => r.id === id && r.status === undefined);
  }

  #load(): RunRecord[] {
    if (this.#records) return this.#records;
    let parsed: unknown = null;
    try {
      parsed = JSON.parse(this.storage.get(RUN_HISTORY_KEY) ?? "[]");
    } catch {
      parsed = [];
    }
    const records = (Array.isArray(parsed) ? parsed : []).map(readRecord).filter((r): r is RunRecord => r !== null);
    // Runs left open by an earlier start of the page never ended where the program could see it (work the
    // engine keeps, named by its key, goes on there and is closed when the page hears of its end).
    let changed = false;
    this.#records = records.slice(0, RUN_HISTORY_LIMIT).map((r) => {
      if (r.status !== undefined || r.key !== undefined) return r;
      changed = true;
      return { ...r, status: "interrupted" as const };
    });
    if (changed) this.#save();
    return this.#records;
  }

  #write(records: RunRecord[]): void {
    this.#records = records.slice(0, RUN_HISTORY_LIMIT);
    this.#save();
    for (const listener of [...this.#listeners]) listener();
  }

  #save(): void {
    try {
      this.storage.set(RUN_HISTORY_KEY, JSON.stringify(this.#records));
    } catch {
      // A full storage keeps the list of this session in memory; the next save tries again.
    }
  }
}

/** The page's run history. */
export const runHistory = new RunHistory(PageStorage);
