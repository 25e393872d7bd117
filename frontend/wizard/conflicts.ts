// Conflict policies of a planned batch: whether the plan must stop for the user, and settling the
// pending rows by policy. A renamed output never takes a name that is already on disk or planned in
// the same batch, and no output is ever planned over its own source file, whatever the policy.
import { translateEn, type Translator } from "../services/i18n";
import { copyNameFor, normalizePathKey } from "../services/paths";
import type { ConflictPolicy, ReviewRow, SelfConvertPolicy } from "./records";

export interface PolicyChoice<T extends string> {
  value: T;
  label: string;
  hint: string;
}

export function conflictPolicyChoices<A extends string>(askValue: A, t: Translator = translateEn): PolicyChoice<A | "rename" | "overwrite" | "skip">[] {
  return [
    { value: askValue, label: t("policy.ask"), hint: t("policy.askExistingHint") },
    { value: "rename", label: t("policy.keepBoth"), hint: t("policy.keepBothHint") },
    { value: "overwrite", label: t("policy.overwrite"), hint: t("policy.overwriteHint") },
    { value: "skip", label: t("policy.skip"), hint: t("policy.skipExistingHint") },
  ];
}

export function selfConvertPolicyChoices<A extends string>(askValue: A, t: Translator = translateEn): PolicyChoice<A | "rename" | "skip">[] {
  return [
    { value: askValue, label: t("policy.ask"), hint: t("policy.askSourceHint") },
    { value: "rename", label: t("policy.keepBoth"), hint: t("policy.keepBothSourceHint") },
    { value: "skip", label: t("policy.skip"), hint: t("policy.skipSourceHint") },
  ];
}


/** True when the output would be written over the row's own source file. */
export function writesOverOwnSource(row: Pick<ReviewRow, "inputFile" | "outputFile">): boolean {
  return row.outputFile.trim() !== "" && normalizePathKey(row.outputFile) === normalizePathKey(row.inputFile);
}

/** A row's conflict kind, reading an output that lands on its own source as a self-conversion. */
function effectiveKind(row: ReviewRow): ReviewRow["conflictKind"] {
  return writesOverOwnSource(row) ? "same-type-in-place" : row.conflictKind;
}

function governingPolicy(row: ReviewRow, conflictPolicy: string, selfPolicy: string): string {
  return effectiveKind(row) === "same-type-in-place" ? selfPolicy : conflictPolicy;
}

/** A row that would still write over its own source: it counts as pending whatever it says. */
function isUnsettledSelfWrite(row: ReviewRow): boolean {
  return writesOverOwnSource(row) && row.decision !== "skip";
}

export function needsConflictPrompt(rows: readonly ReviewRow[], conflictPolicy: string, selfPolicy: string): boolean {
  return rows.some((row) => {
    const pending = (row.decision === "pending" && row.conflictKind !== "none") || isUnsettledSelfWrite(row);
    return pending && governingPolicy(row, conflictPolicy, selfPolicy) === "ask";
  });
}

function normalisePolicy(policy: string): "overwrite" | "skip" | "rename" {
  return policy === "overwrite" || policy === "skip" ? policy : "rename";
}

export interface ConflictPolicyOptions {
  /** Tells whether a path already exists on disk (the planner's or a stat's answer). */
  existsOnDisk?: (path: string) => boolean;
}

/**
 * The copy name of `path` with the lowest free number: a name is free when no other output of the
 * batch is planned there and it does not exist on disk.
 */
export function freeCopyName(path: string, taken: ReadonlySet<string>, existsOnDisk?: (path: string) => boolean): string {
  for (let number = 1; ; number += 1) {
    const candidate = copyNameFor(path, number);
    if (!taken.has(normalizePathKey(candidate)) && !existsOnDisk?.(candidate)) return candidate;
  }
}

export function applyConflictPolicies(
  rows: readonly ReviewRow[],
  conflictPolicy: ConflictPolicy | string,
  selfPolicy: SelfConvertPolicy | string,
  options: ConflictPolicyOptions = {},
): ReviewRow[] {
  const policy = normalisePolicy(conflictPolicy);
  const self = selfPolicy === "overwrite" ? "overwrite" : normalisePolicy(selfPolicy);
  // Every output the batch will write, plus every source: a copy name may take none of them.
  const taken = new Set<string>();
  for (const row of rows) {
    taken.add(normalizePathKey(row.inputFile));
    if (row.decision !== "skip") taken.add(normalizePathKey(row.outputFile));
  }
  return rows.map((row) => {
    const selfWrite = isUnsettledSelfWrite(row);
    if (row.decision !== "pending" && !selfWrite) return row;
    const kind = effectiveKind(row);
    const governing = kind === "same-type-in-place" ? self : policy;
    if (kind === "same-type-in-place" && governing === "overwrite") {
      // A file is never overwritten by its own conversion: the row waits for the user.
      return row.conflictKind === "same-type-in-place" && row.decision === "pending"
        ? row
        : { ...row, conflictKind: "same-type-in-place", decision: "pending" };
    }
    if (governing === "rename") {
      const outputFile = freeCopyName(row.outputFile, taken, options.existsOnDisk);
      taken.add(normalizePathKey(outputFile));
      return { ...row, outputFile, conflictKind: "none", decision: "rename" };
    }
    return { ...row, conflictKind: "none", decision: governing };
  });
}

export type ManualDecision = "overwrite" | "rename" | "skip";

/**
 * The user's choice for one row. "overwrite" is refused for a row that would write over its own
 * source or that collides with another output of the batch (the row comes back unchanged).
 */
export function decideRow(rows: readonly ReviewRow[], rowId: string, decision: ManualDecision, options: ConflictPolicyOptions = {}): ReviewRow[] {
  const index = rows.findIndex((r) => r.id === rowId);
  if (index < 0) return [...rows];
  const row = rows[index];
  if (decision === "overwrite" && (effectiveKind(row) !== "existing-output" || writesOverOwnSource(row))) return [...rows];
  const out = [...rows];
  if (decision === "rename") {
    const taken = new Set<string>();
    rows.forEach((r, i) => {
      taken.add(normalizePathKey(r.inputFile));
      if (i !== index && r.decision !== "skip") taken.add(normalizePathKey(r.outputFile));
    });
    taken.add(normalizePathKey(row.outputFile));
    out[index] = { ...row, outputFile: freeCopyName(row.outputFile, taken, options.existsOnDisk), conflictKind: "none", decision: "rename" };
  } else {
    out[index] = { ...row, conflictKind: "none", decision };
  }
  return out;
}

export function pendingConflictCount(rows: readonly ReviewRow[]): number {
  let n = 0;
  for (const row of rows) if ((row.decision === "pending" && row.conflictKind !== "none") || isUnsettledSelfWrite(row)) n += 1;
  return n;
}
