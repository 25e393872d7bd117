// Lean row models for the data table engine. The engine's own rows carry some fifty closures each
// (several kilobytes), which costs seconds and hundreds of megabytes for 50,000 rows; these rows keep
// their methods on a prototype. Only the placed window is turned into full engine rows for rendering.
import { createRow, memo, type Row, type RowModel, type SortingFn, type Table } from "@tanstack/react-table";

const NO_SUB_ROWS: readonly never[] = Object.freeze([]);
const NOT_MEMOISED = { key: false, debug: () => false };

/** A row of the filtered and sorted lists: what the filter and the sorting functions read. */
export class LightRow<TData> {
  readonly depth = 0;
  readonly subRows = NO_SUB_ROWS;
  readonly parentId = undefined;
  columnFilters: Record<string, boolean> = {};
  columnFiltersMeta: Record<string, unknown> = {};
  private values: Map<string, unknown> | undefined;

  constructor(
    private readonly table: Table<TData>,
    readonly id: string,
    readonly original: TData,
    readonly index: number,
  ) {}

  getValue<TValue = unknown>(columnId: string): TValue {
    if (!this.values) this.values = new Map();
    else if (this.values.has(columnId)) return this.values.get(columnId) as TValue;
    const column = this.table.getColumn(columnId);
    const value = column?.accessorFn ? column.accessorFn(this.original, this.index) : undefined;
    this.values.set(columnId, value);
    return value as TValue;
  }

  getUniqueValues<TValue = unknown>(columnId: string): TValue[] {
    return [this.getValue<TValue>(columnId)];
  }

  renderValue<TValue = unknown>(columnId: string): TValue {
    return (this.getValue(columnId) ?? this.table.options.renderFallbackValue) as TValue;
  }

  getLeafRows(): Row<TData>[] {
    return [];
  }
}

/** The rows of the data, in the caller's order, as light rows. */
export function getLightCoreRowModel<TData>(): (table: Table<TData>) => () => RowModel<TData> {
  return (table) =>
    memo(
      () => [table.options.data],
      (data) => {
        const rows = new Array<Row<TData>>(data.length);
        const rowsById: Record<string, Row<TData>> = {};
        for (let i = 0; i < data.length; i += 1) {
          const row = new LightRow(table, table._getRowId(data[i], i), data[i], i) as unknown as Row<TData>;
          rows[i] = row;
          rowsById[row.id] = row;
        }
        return { rows, flatRows: rows, rowsById };
      },
      NOT_MEMOISED,
    );
}

interface SortEntry<TData> {
  id: string;
  desc: boolean;
  sortingFn: SortingFn<TData>;
  invert: boolean;
  sortUndefined: false | -1 | 1 | "first" | "last" | undefined;
}

/**
 * The engine's multi-column sort (column comparators, descending, inverted columns, where undefined
 * values go), stable by data index, without copying every row object.
 */
export function getStableSortedRowModel<TData>(): (table: Table<TData>) => () => RowModel<TData> {
  return (table) =>
    memo(
      () => [table.getState().sorting, table.getPreSortedRowModel()],
      (sorting, rowModel) => {
        if (!rowModel.rows.length || !sorting?.length) return rowModel;
        const entries: SortEntry<TData>[] = [];
        for (const sort of sorting) {
          const column = table.getColumn(sort.id);
          if (!column?.getCanSort()) continue;
          entries.push({
            id: sort.id,
            desc: sort.desc ?? false,
            sortingFn: column.getSortingFn(),
            invert: column.columnDef.invertSorting ?? false,
            sortUndefined: column.columnDef.sortUndefined,
          });
        }
        if (entries.length === 0) return rowModel;
        const rows = rowModel.rows.slice();
        rows.sort((a, b) => {
          for (const entry of entries) {
            let order = 0;
            if (entry.sortUndefined) {
              const aUndefined = a.getValue(entry.id) === undefined;
              const bUndefined = b.getValue(entry.id) === undefined;
              if (aUndefined || bUndefined) {
                if (entry.sortUndefined === "first") return aUndefined ? -1 : 1;
                if (entry.sortUndefined === "last") return aUndefined ? 1 : -1;
                order = aUndefined && bUndefined ? 0 : aUndefined ? entry.sortUndefined : -entry.sortUndefined;
              }
            }
            if (order === 0) order = entry.sortingFn(a, b, entry.id);
            if (order !== 0) {
              if (entry.desc) order *= -1;
              if (entry.invert) order *= -1;
              return order;
            }
          }
          return a.index - b.index;
        });
        return { rows, flatRows: rows, rowsById: rowModel.rowsById };
      },
      NOT_MEMOISED,
    );
}

/**
 * Full engine rows for the placed window. Rows that stay placed keep their engine row between renders;
 * only the rows of the last window are kept, so scrolling through a long list does not pile them up.
 */
export function createWindowRows<TData>(): (table: Table<TData>, rows: Row<TData>[]) => Row<TData>[] {
  let kept = new Map<Row<TData>, Row<TData>>();
  return (table, rows) => {
    const next = new Map<Row<TData>, Row<TData>>();
    const placed = rows.map((row) => {
      const full = kept.get(row) ?? createRow(table, row.id, row.original, row.index, 0);
      next.set(row, full);
      return full;
    });
    kept = next;
    return placed;
  };
}
