// What the video engine found while planning, as the review shows it: the shared "Before you convert"
// notice, with findings of a source tied to each of its rows, so that a skipped row's findings neither
// show nor hold the start.
import type { ReviewRow } from "../../wizard/records";
import type { ConvertFindings } from "../../wizard/convert-flow/config";
import { FindingsPanel, findingsHoldStart, gateFindings, readFindings, rowFailureRowIds } from "../../wizard/findings-panel";

/** A finding that names a source path becomes one finding per row of that source. */
export function findingsByRow(findings: readonly unknown[], rows: readonly ReviewRow[]): unknown[] {
  const byInput = new Map<string, string[]>();
  for (const r of rows) byInput.set(r.inputFile, [...(byInput.get(r.inputFile) ?? []), r.id]);
  return findings.flatMap((f) => {
    const path = (f as { path?: unknown })?.path;
    const ids = typeof path === "string" ? byInput.get(path) : undefined;
    return ids ? ids.map((rowId) => ({ ...(f as object), rowId })) : [f];
  });
}

export const videoFindings: ConvertFindings = {
  holdsStart: (findings, rows, acknowledged) => findingsHoldStart(gateFindings(readFindings(findings), rows), acknowledged),
  failingRowIds: (findings) => rowFailureRowIds(readFindings(findings)),
  notice: ({ findings, rows, failuresAcknowledged, onAcknowledge, onDrop }) => (
    <FindingsPanel findings={gateFindings(readFindings(findings), rows)} rows={rows} rowFailuresAcknowledged={failuresAcknowledged} onAcknowledgeRowFailures={onAcknowledge} onDropRowFailures={onDrop} />
  ),
};
