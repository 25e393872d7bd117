// What the picture engine found while planning a batch: the same review notice, gate and "Drop from
// batch" as the other media modules, over the picture engine's finding records.
import type { ConvertFindings } from "../../wizard/convert-flow/config";
import { FindingsPanel, findingsHoldStart, gateFindings, readFindings, rowFailureRowIds, visibleFindings } from "../../wizard/findings-panel";

export const pictureFindings: ConvertFindings = {
  holdsStart: (findings, rows, acknowledged) => findingsHoldStart(gateFindings(readFindings(findings), rows), acknowledged),
  failingRowIds: (findings) => rowFailureRowIds(readFindings(findings)),
  notice: ({ findings, rows, mode, failuresAcknowledged, onAcknowledge, onDrop }) => (
    <FindingsPanel
      findings={visibleFindings(readFindings(findings), rows, mode)}
      rows={rows}
      rowFailuresAcknowledged={failuresAcknowledged}
      onAcknowledgeRowFailures={onAcknowledge}
      onDropRowFailures={onDrop}
    />
  ),
};
