// What the picture engine found while planning a batch: the same review notice, gate and "Drop from
// batch" as the other media modules, over the picture engine's finding records, with the conflict
// actions while outputs wait on a conflict and the folder action for a folder that cannot be written.
import type { ConvertFindings, FindingsNoticeProps } from "../../wizard/convert-flow/config";
import { FindingsPanel, findingsHoldStart, gateFindings, readFindings, rowFailureRowIds, visibleFindings } from "../../wizard/findings-panel";
import { formatCount } from "../../services/format";
import { useT } from "../../services/i18n-provider";

/** What simple mode leaves out besides the shared list: what a picture loses that only the advanced settings change. */
const PICTURE_ADVANCED_ONLY = new Set(["icc-profile-stripped", "alpha-channel-lost", "resize-upscale", "wide-gamut-clipped"]);

function PictureFindingsNotice({ findings, rows, mode, pendingConflictCount, onDecideAllPending, onChangeOutputFolder, failuresAcknowledged, onAcknowledge, onDrop }: FindingsNoticeProps) {
  const t = useT();
  const conflicts =
    pendingConflictCount > 0
      ? { onRenameAllConflicts: () => onDecideAllPending("rename"), onSkipAllConflicts: () => onDecideAllPending("skip"), onOverwriteAllConflicts: () => onDecideAllPending("overwrite") }
      : {};
  return (
    <FindingsPanel
      findings={visibleFindings(readFindings(findings), rows, mode).filter((f) => mode === "advanced" || !PICTURE_ADVANCED_ONLY.has(f.code))}
      rows={rows}
      pendingConflictCount={pendingConflictCount}
      {...conflicts}
      onChangeOutputFolder={onChangeOutputFolder}
      rowFailuresAcknowledged={failuresAcknowledged}
      onAcknowledgeRowFailures={onAcknowledge}
      onDropRowFailures={onDrop}
      failureTexts={{
        willFail: (count) => t("pictures.findings.willFail", { count, n: formatCount(count) }),
        showOne: t("pictures.findings.showImage"),
        showMany: t("pictures.findings.showImages"),
      }}
    />
  );
}

export const pictureFindings: ConvertFindings = {
  holdsStart: (findings, rows, acknowledged) => findingsHoldStart(gateFindings(readFindings(findings), rows), acknowledged),
  failingRowIds: (findings) => rowFailureRowIds(readFindings(findings)),
  notice: (props) => <PictureFindingsNotice {...props} />,
};
