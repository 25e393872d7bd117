// The audio results' own cells: each row's status ("Saved with warning" for a file kept although a final
// check failed), its sentence and its badges; an output the final check rejected is kept in the engine's
// quarantine rather than saved, and its row links the kept copy, names the planned output and offers
// "Restore", which puts the copy in its place.
import { Badge } from "../../kit/badge";
import { Button } from "../../kit/button";
import { pathRelativeToRoot, RelativePathLink, usePathDisplayRoot } from "../../kit/path-display";
import { useT } from "../../services/i18n-provider";
import type { ResultActions } from "../../wizard/convert-flow/config";
import type { ResultRow } from "../../wizard/records";
import type { ResultColumnOptions } from "../../wizard/results-step";
import type { Translator } from "../../services/i18n";
import { audioResultBadges, audioResultDetail, audioResultStatus, type AudioResultRow } from "./result-detail";

function QuarantinedOutput({ row }: { row: ResultRow }) {
  const t = useT();
  const root = usePathDisplayRoot();
  return (
    <span className="flex flex-col gap-0.5">
      <span>
        {t("audio.results.quarantinedCopy")} <RelativePathLink path={row.quarantinedOutputFile ?? ""} />
      </span>
      <span className="text-muted-foreground">
        {t("audio.results.plannedOutput")} {pathRelativeToRoot(root, row.outputFile)}
      </span>
    </span>
  );
}

function QuarantineNote() {
  const t = useT();
  return <span className="block text-muted-foreground">{t("audio.results.quarantineNote")}</span>;
}

function ResultBadges({ row }: { row: AudioResultRow }) {
  const t = useT();
  const badges = audioResultBadges(row, t);
  if (badges.length === 0) return null;
  return (
    <span className="audio-result-badges flex flex-wrap gap-1" data-testid="audio-result-badges">
      {badges.map((b) => (
        <Badge key={b.label} variant={b.variant}>
          {b.label}
        </Badge>
      ))}
    </span>
  );
}

function ResultDetail({ row }: { row: AudioResultRow }) {
  const t = useT();
  return (
    <span className="flex flex-col gap-0.5">
      <span>{audioResultDetail(row, t)}</span>
      {quarantined(row) ? <QuarantineNote /> : null}
      <ResultBadges row={row} />
    </span>
  );
}

function RestoreButton({ row, actions }: { row: ResultRow; actions: ResultActions }) {
  const t = useT();
  const busy = actions.restoring.has(row.id);
  return (
    <Button size="xs" variant="outline" disabled={busy} onClick={() => actions.restore(row)}>
      {busy ? t("audio.results.restoring") : t("audio.results.restore")}
    </Button>
  );
}

function ActionsHeader() {
  const t = useT();
  return <>{t("audio.results.actions")}</>;
}

const quarantined = (row: ResultRow) => typeof row.quarantinedOutputFile === "string" && row.quarantinedOutputFile !== "";

export function audioResultColumns(actions: ResultActions, t: Translator): ResultColumnOptions {
  return {
    renderOutputCell: (row) => (quarantined(row) ? <QuarantinedOutput row={row} /> : row.outputFile ? <RelativePathLink path={row.outputFile} /> : null),
    renderDetail: (row) => <ResultDetail row={row} />,
    getStatusPresentation: (row) => audioResultStatus(row, t),
    extraColumns: [
      {
        id: "actions",
        header: () => <ActionsHeader />,
        accessorFn: (r: ResultRow) => (quarantined(r) ? 1 : 0),
        cell: ({ row }: { row: { original: ResultRow } }) => (quarantined(row.original) ? <RestoreButton row={row.original} actions={actions} /> : "-"),
      },
    ],
  };
}
