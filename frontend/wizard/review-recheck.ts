// A review stored before the app closed is checked against the disk again when it is opened: files
// may have come and gone meanwhile. An output written since (under a name the review left free) is a
// conflict waiting for a decision again; a source that is gone is left out of the batch, saying why.
import type { ReviewRow } from "./records";

/** Paths checked at a time. */
const AT_ONCE = 32;

export async function recheckReviewRows(
  rows: readonly ReviewRow[],
  exists: (path: string) => Promise<boolean>,
  sourceGone: string,
): Promise<{ rows: ReviewRow[]; changed: number }> {
  const out = [...rows];
  let changed = 0;
  const check = async (i: number) => {
    const r = rows[i];
    if (r.decision === "skip") return;
    // A check that fails says nothing: the row stays as it was reviewed.
    const there = (path: string) => exists(path).catch(() => null);
    if ((await there(r.inputFile)) === false) {
      out[i] = { ...r, decision: "skip", problem: sourceGone, sourceMissing: true };
      changed += 1;
    } else if (r.conflictKind === "none" && (r.decision === "convert" || r.decision === "rename") && (await there(r.outputFile)) === true) {
      out[i] = { ...r, conflictKind: "existing-output", decision: "pending" };
      changed += 1;
    }
  };
  for (let start = 0; start < rows.length; start += AT_ONCE) {
    await Promise.all(Array.from({ length: Math.min(AT_ONCE, rows.length - start) }, (_, k) => check(start + k)));
  }
  return { rows: out, changed };
}
