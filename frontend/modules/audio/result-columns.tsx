// The audio results' own cells: an output the final check rejected is kept in the engine's quarantine
// rather than saved; its row links the kept copy, names the planned output and offers "Restore", which
// puts the copy in its place.
import { Button } from "../../kit/button";
import { pathRelativeToRoot, RelativePathLink, usePathDisplayRoot } from "../../kit/path-display";
import { useT } from "../../services/i18n-provider";
import type { ResultActions } from "../../wizard/convert-flow/config";
import type { ResultRow } from "../../wizard/records";
import type { ResultColumnOptions } from "../../wizard/results-step";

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

export function audioResultColumns(actions: ResultActions): ResultColumnOptions {
  return {
    renderOutputCell: (row) => (quarantined(row) ? <QuarantinedOutput row={row} /> : row.outputFile ? <RelativePathLink path={row.outputFile} /> : null),
    renderDetail: (row) =>
      quarantined(row) ? (
        <>
          {row.detail}
          <QuarantineNote />
        </>
      ) : (
        row.detail
      ),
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
