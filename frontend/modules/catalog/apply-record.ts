// The applies the review's tools run, as the catalog flow keeps them for the Jobs page: running while
// the engine works, then their counts or their failure. Only the last few are kept, and not across
// restarts (an apply an earlier run left is offered for undo on the review instead).
import type { FlowStore } from "../../flows/flow-store";
import { catalogState } from "./flow-state";

export type ApplyTool = "dedupe" | "junk" | "loudness" | "trim-silence" | "rename" | "metadata";

export interface ApplyRecord {
  id: string;
  tool: ApplyTool;
  status: "running" | "complete" | "failed";
  applied: number;
  failed: number;
  skipped: number;
  error?: string | null;
  startedAt: number;
}

const KEPT = 10;
let counter = 0;

export function appliesOf(store: FlowStore): ApplyRecord[] {
  const value: unknown = catalogState(store).get("catalogApplies");
  return Array.isArray(value) ? (value as ApplyRecord[]) : [];
}

/** Records an apply that starts; answers its id. */
export function recordApplyStart(store: FlowStore, tool: ApplyTool): string {
  const id = `${Date.now()}-${++counter}`;
  catalogState(store).set("catalogApplies", [...appliesOf(store), { id, tool, status: "running" as const, applied: 0, failed: 0, skipped: 0, startedAt: Date.now() }].slice(-KEPT));
  return id;
}

/** Records how an apply ended: the engine's counts (`applied` or `ok`), or the failure's text. */
export function recordApplyEnd(store: FlowStore, id: string, answer: unknown, error: string | null): void {
  const r = (answer ?? {}) as { applied?: number; ok?: number; failed?: number; skipped?: number };
  const count = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
  catalogState(store).set(
    "catalogApplies",
    appliesOf(store).map((a) =>
      a.id !== id
        ? a
        : { ...a, status: error || count(r.failed) > 0 ? ("failed" as const) : ("complete" as const), applied: count(r.applied ?? r.ok), failed: count(r.failed), skipped: count(r.skipped), error },
    ),
  );
}

export function forgetApply(store: FlowStore, id: string): void {
  catalogState(store).set("catalogApplies", appliesOf(store).filter((a) => a.id !== id));
}
