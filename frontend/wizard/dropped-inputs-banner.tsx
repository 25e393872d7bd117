// The notice of inputs that a plan left out as duplicates, with the list of what was kept and what was
// dropped, loaded 500 rows at a time.
import { useMemo, useState, type ReactNode } from "react";
import { Button } from "../kit/button";
import { Card } from "../kit/card";
import { DataTable, type DataTableColumn } from "../kit/data-table";
import { PathDisplayRoot, RelativePathLink } from "../kit/path-display";
import { formatCount } from "../kit/utils";

export const DROPPED_ROWS_PAGE = 500;
/** Above this many dropped inputs the list offers no search box (it would filter only what is loaded). */
export const DROPPED_SEARCH_MAX = 1000;

export interface DroppedInputsBannerProps<TGroup, TRow extends { id: string }> {
  droppedInputs: readonly TGroup[];
  droppedCount: number;
  description?: ReactNode;
  columns: DataTableColumn<TRow>[];
  collectRows: (groups: readonly TGroup[], limit: number) => TRow[];
  rowDisplayPaths: (row: TRow) => readonly string[];
}

export function DroppedInputsBanner<TGroup, TRow extends { id: string }>({
  droppedInputs,
  droppedCount,
  description,
  columns,
  collectRows,
  rowDisplayPaths,
}: DroppedInputsBannerProps<TGroup, TRow>) {
  const [open, setOpen] = useState(false);
  const [limit, setLimit] = useState(DROPPED_ROWS_PAGE);
  const rows = useMemo(() => (open ? collectRows(droppedInputs, limit) : []), [open, droppedInputs, limit, collectRows]);
  const paths = useMemo(() => rows.flatMap((row) => rowDisplayPaths(row)), [rows, rowDisplayPaths]);
  const shown = rows.length;
  const more = Math.min(DROPPED_ROWS_PAGE, droppedCount - shown);

  return (
    <Card className="dropped-inputs-banner" role="region" aria-label="Duplicate inputs removed">
      <div className="dropped-inputs-banner__header">
        <p className="dropped-inputs-banner__text">
          <span className="dropped-inputs-banner__count">
            {formatCount(droppedCount)} duplicate input{droppedCount === 1 ? "" : "s"} removed
          </span>{" "}
          {description}
        </p>
        <Button
          size="sm"
          variant="ghost"
          aria-expanded={open}
          onClick={() => {
            if (!open) setLimit(DROPPED_ROWS_PAGE);
            setOpen(!open);
          }}
        >
          {open ? "Hide list" : "Show list"}
        </Button>
      </div>
      {open ? (
        <>
          <PathDisplayRoot paths={paths}>
            <DataTable
              columns={columns}
              data={rows}
              getRowId={(row) => row.id}
              emptyMessage="No dropped duplicates."
              virtualizationThreshold={50}
              enableGlobalFilter={droppedCount <= DROPPED_SEARCH_MAX}
              globalFilterPlaceholder="Filter paths…"
            />
          </PathDisplayRoot>
          {shown < droppedCount ? (
            <div className="dropped-inputs-banner__more">
              <span>
                Showing {formatCount(shown)} of {formatCount(droppedCount)} removed duplicates.
              </span>
              <Button size="xs" variant="outline" onClick={() => setLimit((l) => Math.min(droppedCount, l + DROPPED_ROWS_PAGE))}>
                Load {formatCount(more)} more
              </Button>
            </div>
          ) : null}
        </>
      ) : null}
    </Card>
  );
}

/** A group of identical inputs: the one kept and the ones dropped for it. */
export interface DuplicateInputGroup {
  kept: string;
  dropped: readonly string[];
}
export interface DuplicateInputRow {
  id: string;
  kept: string;
  dropped: string;
}

/** One row per dropped path, group by group, until `limit` rows. */
export function collectDuplicateRows(groups: readonly DuplicateInputGroup[], limit: number): DuplicateInputRow[] {
  const rows: DuplicateInputRow[] = [];
  for (const group of groups) {
    for (const dropped of group.dropped) {
      if (rows.length >= limit) return rows;
      rows.push({ id: `${group.kept}\u0000${dropped}`, kept: group.kept, dropped });
    }
  }
  return rows;
}

export const duplicateRowPaths = (row: DuplicateInputRow): readonly string[] => [row.kept, row.dropped];

export const DUPLICATE_INPUT_COLUMNS: DataTableColumn<DuplicateInputRow>[] = [
  { id: "kept", header: "Kept", accessorFn: (row) => row.kept, cell: ({ row }) => <RelativePathLink path={row.original.kept} /> },
  { id: "dropped", header: "Dropped", accessorFn: (row) => row.dropped, cell: ({ row }) => <RelativePathLink path={row.original.dropped} /> },
];
