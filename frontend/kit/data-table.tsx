// DataTable: the kit's table for long lists, with sorting, column sizing, a search field, row selection
// and windowing (above a row-count threshold only the rows near the visible part are placed in the page).
import {
  flexRender,
  getFilteredRowModel,
  useReactTable,
  type Column,
  type ColumnDef,
  type ColumnSizingState,
  type FilterFn,
  type Header,
  type Row,
  type RowData,
  type RowSelectionState,
  type SortingFn,
  type SortingState,
  type Table as TableInstance,
} from "@tanstack/react-table";
import {
  createContext,
  memo,
  useContext,
  useId,
  useMemo,
  useState,
  type CSSProperties,
  type KeyboardEvent as ReactKeyboardEvent,
  type MouseEvent as ReactMouseEvent,
  type ReactElement,
  type ReactNode,
} from "react";
import { Checkbox } from "./controls";
import { useDelayedFilter, useRowKeyboard, useRowSelection, useSelectionControls, useTableWindow, type SelectionControls } from "./data-table-hooks";
import {
  DEFAULT_COLUMN_MAX_SIZE,
  DEFAULT_COLUMN_MIN_SIZE,
  DEFAULT_COLUMN_SIZE,
  DEFAULT_NEAR_END_PX,
  DEFAULT_VIRTUALIZATION_THRESHOLD,
  SELECT_COLUMN_ID,
  SELECT_COLUMN_SIZE,
  cellMatchesText,
  itemCountText,
} from "./data-table-window";
import { createWindowRows, getLightCoreRowModel, getStableSortedRowModel } from "./data-table-rows";
import { Input } from "./input";
import { mergeClassNames } from "./utils";

declare module "@tanstack/react-table" {
  // Classes a column puts on its header cell and on every body cell.
  interface ColumnMeta<TData extends RowData, TValue> {
    headerClassName?: string;
    cellClassName?: string;
  }
}

/** A column of the data table: the table engine's column definition, plus `sortFn` for its own order. */
export type DataTableColumn<TData> = ColumnDef<TData, any> & { sortFn?: SortingFn<TData> };

export interface DataTableProps<TData> {
  columns: DataTableColumn<TData>[];
  data: TData[];
  /** Shown in one cell spanning all columns when no row passes. */
  emptyMessage: ReactNode;
  className?: string;
  disableVirtualization?: boolean;
  virtualizationThreshold?: number;
  enableGlobalFilter?: boolean;
  globalFilterPlaceholder?: string;
  enableColumnResizing?: boolean;
  /** Adds a check-box column; a predicate decides per row whether it can be selected. */
  enableRowSelection?: boolean | ((row: TData) => boolean);
  /** Controlled selection (row id to true); without it the table keeps its own. */
  rowSelection?: RowSelectionState;
  onRowSelectionChange?: (selection: RowSelectionState) => void;
  getRowId?: (row: TData, index: number) => string;
  onRowClick?: (row: TData) => void;
  /** What Enter or Space does on a clickable row, announced with the row (default "Press Enter to open"). */
  rowActionLabel?: string;
  activeRowId?: string | null;
  /** Actions at the right of the tool bar. */
  toolbar?: ReactNode;
  showTableMeta?: boolean;
  tableMetaSuffix?: string;
  /** Called when the list nears its end; the caller guards against asking twice while a page loads. */
  onScrollNearEnd?: () => void;
  scrollNearEndThresholdPx?: number;
}

const SIZED_DEFAULT_COLUMN = { size: DEFAULT_COLUMN_SIZE, minSize: DEFAULT_COLUMN_MIN_SIZE, maxSize: DEFAULT_COLUMN_MAX_SIZE };
// Without resizing only the columns that give a size get one.
const UNSIZED_DEFAULT_COLUMN = { size: undefined, minSize: undefined, maxSize: undefined };

const containsText: FilterFn<unknown> = (row, columnId, loweredText: string) =>
  cellMatchesText(row.getValue(columnId), loweredText);
containsText.resolveFilterValue = (value) => String(value ?? "").toLowerCase();

const everyColumnWithValue = () => true;

const SelectionContext = createContext<SelectionControls | null>(null);

function SelectAllBox() {
  const controls = useContext(SelectionContext);
  if (!controls) return null;
  return (
    <Checkbox
      aria-label="Select all rows"
      checked={controls.allChecked}
      indeterminate={controls.someChecked}
      onCheckedChange={() => controls.toggleAll()}
    />
  );
}

function SelectRowBox<TData>({ row }: { row: Row<TData> }) {
  const controls = useContext(SelectionContext);
  return (
    <Checkbox
      aria-label="Select row"
      checked={row.getIsSelected()}
      disabled={!row.getCanSelect()}
      onCheckedChange={(checked) => controls?.toggleRow(row.id, checked)}
    />
  );
}

// A click on a row's check box selects; it does not also count as a click on the row.
const stopRowClick = (event: ReactMouseEvent) => event.stopPropagation();

function buildSelectColumn<TData>(): ColumnDef<TData, unknown> {
  return {
    id: SELECT_COLUMN_ID,
    header: () => <SelectAllBox />,
    cell: ({ row }) => <SelectRowBox row={row} />,
    size: SELECT_COLUMN_SIZE,
    minSize: SELECT_COLUMN_SIZE,
    maxSize: SELECT_COLUMN_SIZE,
    enableSorting: false,
    enableResizing: false,
    enableGlobalFilter: false,
    meta: { headerClassName: "data-table-col--select", cellClassName: "data-table-col--select" },
  };
}

function joinClasses(...parts: (string | false | null | undefined)[]): string | undefined {
  const joined = parts.filter(Boolean).join(" ");
  return joined || undefined;
}

function columnWidthStyle<TData>(column: Column<TData, unknown>, resizing: boolean): CSSProperties | undefined {
  if (resizing) {
    return { width: column.getSize(), minWidth: column.columnDef.minSize, maxWidth: column.columnDef.maxSize };
  }
  const size = column.columnDef.size;
  return size === undefined ? undefined : { width: size, minWidth: column.columnDef.minSize, maxWidth: column.columnDef.maxSize };
}

function ariaSort(direction: false | "asc" | "desc"): "ascending" | "descending" | undefined {
  if (direction === "asc") return "ascending";
  if (direction === "desc") return "descending";
  return undefined;
}

interface BodyRowProps<TData> {
  row: Row<TData>;
  /** The row's place among the shown rows. */
  index: number;
  windowed: boolean;
  /** Selected, or the caller's active row. */
  marked: boolean;
  /** The clickable row in the tab order. */
  tabbable: boolean;
  resizable: boolean;
  actionId: string;
  onRowClick: ((row: TData) => void) | undefined;
  onActivate: (index: number) => void;
  onRowKeyDown: (event: ReactKeyboardEvent<HTMLTableRowElement>, index: number) => void;
  // What a cell may read besides its own row: a change to any of them draws the row again.
  columns: readonly ColumnDef<TData, unknown>[];
  shownRows: readonly Row<TData>[];
  selection: RowSelectionState;
  sizing: ColumnSizingState;
}

// A body row is drawn again only when something it shows changes: moving the window places the new
// rows and leaves the rows that stay as they are.
const BodyRow = memo(function BodyRow<TData>({ row, index, windowed, marked, tabbable, resizable, actionId, onRowClick, onActivate, onRowKeyDown }: BodyRowProps<TData>) {
  return (
    <tr
      data-row-index={index}
      aria-rowindex={windowed ? index + 2 : undefined}
      data-row-stripe={row.index % 2 === 1 ? "" : undefined}
      data-selected={marked ? "" : undefined}
      data-clickable={onRowClick ? "" : undefined}
      tabIndex={onRowClick ? (tabbable ? 0 : -1) : undefined}
      aria-describedby={onRowClick ? actionId : undefined}
      onClick={
        onRowClick
          ? () => {
              onActivate(index);
              onRowClick(row.original);
            }
          : undefined
      }
      onKeyDown={onRowClick ? (event) => onRowKeyDown(event, index) : undefined}
    >
      {row.getVisibleCells().map((cell) => (
        <td
          key={cell.id}
          className={cell.column.columnDef.meta?.cellClassName}
          style={columnWidthStyle(cell.column, resizable)}
          onClick={cell.column.id === SELECT_COLUMN_ID ? stopRowClick : undefined}
        >
          {flexRender(cell.column.columnDef.cell, cell.getContext())}
        </td>
      ))}
    </tr>
  );
}) as <TData>(props: BodyRowProps<TData>) => ReactElement;

// The table's working state: sorting, the search, the selection, the table engine, the window of
// placed rows and the keyboard's current row.
function useDataTable<TData>({
  columns,
  data,
  disableVirtualization = false,
  virtualizationThreshold = DEFAULT_VIRTUALIZATION_THRESHOLD,
  enableGlobalFilter = false,
  enableColumnResizing = true,
  enableRowSelection = false,
  rowSelection,
  onRowSelectionChange,
  getRowId,
  onRowClick,
  onScrollNearEnd,
  scrollNearEndThresholdPx = DEFAULT_NEAR_END_PX,
}: DataTableProps<TData>) {
  const [sorting, setSorting] = useState<SortingState>([]);
  const filter = useDelayedFilter(enableGlobalFilter);
  const { selection, onChange: onSelectionChange, canSelect } = useRowSelection(enableRowSelection, rowSelection, onRowSelectionChange);
  const selectionEnabled = enableRowSelection !== false;

  const tableColumns = useMemo(() => {
    const mapped = columns.map((column) => (column.sortFn ? { ...column, sortingFn: column.sortFn } : column)) as ColumnDef<TData, unknown>[];
    return selectionEnabled ? [buildSelectColumn<TData>(), ...mapped] : mapped;
  }, [columns, selectionEnabled]);

  const [windowRows] = useState(() => createWindowRows<TData>());

  const table: TableInstance<TData> = useReactTable<TData>({
    data,
    columns: tableColumns,
    state: { sorting, globalFilter: filter.applied, rowSelection: selection },
    onSortingChange: setSorting,
    onRowSelectionChange: onSelectionChange,
    enableRowSelection: canSelect,
    enableColumnResizing,
    columnResizeMode: "onChange",
    defaultColumn: enableColumnResizing ? SIZED_DEFAULT_COLUMN : UNSIZED_DEFAULT_COLUMN,
    getRowId,
    globalFilterFn: containsText as FilterFn<TData>,
    getColumnCanGlobalFilter: everyColumnWithValue,
    getCoreRowModel: getLightCoreRowModel(),
    getFilteredRowModel: getFilteredRowModel(),
    getSortedRowModel: getStableSortedRowModel(),
  });

  const rows = table.getRowModel().rows;
  const rowCount = rows.length;
  const selectionControls = useSelectionControls(enableRowSelection, table.getFilteredRowModel().rows, selection, onSelectionChange);
  const tableWindow = useTableWindow({
    rowCount,
    dataLength: data.length,
    threshold: virtualizationThreshold,
    disabled: disableVirtualization,
    resetKeys: [sorting, filter.applied],
    onScrollNearEnd,
    nearEndPx: scrollNearEndThresholdPx,
  });
  const { windowed, placed } = tableWindow;
  const keyboard = useRowKeyboard(rows, onRowClick, tableWindow);
  const placedRows = windowRows(table, windowed ? rows.slice(placed.first, placed.last + 1) : rows);
  return { filter, selection, tableColumns, table, rows, rowCount, selectionControls, tableWindow, keyboard, placedRows };
}

export function DataTable<TData>(props: DataTableProps<TData>) {
  const {
    emptyMessage,
    className,
    enableGlobalFilter = false,
    globalFilterPlaceholder = "Search…",
    enableColumnResizing = true,
    onRowClick,
    rowActionLabel = "Press Enter to open",
    activeRowId = null,
    toolbar,
    showTableMeta = false,
    tableMetaSuffix = "",
  } = props;
  const { filter, selection, tableColumns, table, rows, rowCount, selectionControls, tableWindow, keyboard, placedRows } = useDataTable(props);
  const { shellRef, scrollRef, windowed, placed } = tableWindow;
  const actionId = useId();

  const sizing = table.getState().columnSizing;
  const columnCount = table.getVisibleLeafColumns().length;
  const showMeta = windowed && (showTableMeta || tableMetaSuffix !== "");
  const showToolbar = enableGlobalFilter || toolbar !== undefined;

  return (
    <div ref={shellRef} data-slot="data-table" className={mergeClassNames("data-table-shell", className)}>
      {showToolbar ? (
        <div data-slot="data-table-toolbar" className="data-table-toolbar">
          {enableGlobalFilter ? (
            <Input
              nativeInput
              type="search"
              size="sm"
              className="data-table-search"
              value={filter.typed}
              onChange={filter.onChange}
              placeholder={globalFilterPlaceholder}
              aria-label={globalFilterPlaceholder}
            />
          ) : null}
          {toolbar !== undefined ? <div className="data-table-toolbar-actions">{toolbar}</div> : null}
        </div>
      ) : null}
      {showMeta ? (
        <div data-slot="data-table-meta" className="data-table-meta">
          {itemCountText(rowCount, tableMetaSuffix)}
        </div>
      ) : null}
      <div ref={scrollRef} data-slot="data-table-scroll" className={joinClasses("data-table-scroll", windowed && "data-table-scroll--virtualized")}>
        <SelectionContext.Provider value={selectionControls}>
          <table
            data-slot="data-table-table"
            className={joinClasses("data-table", windowed && "data-table--virtualized", enableColumnResizing && "data-table--resizable")}
            style={enableColumnResizing ? { width: table.getTotalSize(), minWidth: "100%" } : undefined}
            aria-rowcount={windowed ? rowCount + 1 : undefined}
          >
            <thead>
              {table.getHeaderGroups().map((group) => (
                <tr key={group.id}>
                  {group.headers.map((header) => (
                    <HeaderCell key={header.id} header={header} enableColumnResizing={enableColumnResizing} />
                  ))}
                </tr>
              ))}
            </thead>
            <tbody>
              {rowCount === 0 ? (
                <tr>
                  <td className="data-table-empty" colSpan={columnCount}>
                    {emptyMessage}
                  </td>
                </tr>
              ) : null}
              <SpacerRow heightPx={placed.topSpacerPx} columnCount={columnCount} />
              {placedRows.map((row, k) => {
                const index = placed.first + k;
                return (
                  <BodyRow
                    key={row.id}
                    row={row}
                    index={index}
                    windowed={windowed}
                    marked={row.getIsSelected() || (activeRowId !== null && row.id === activeRowId)}
                    tabbable={onRowClick !== undefined && index === keyboard.tabRow}
                    resizable={enableColumnResizing}
                    actionId={actionId}
                    onRowClick={onRowClick}
                    onActivate={keyboard.setCurrent}
                    onRowKeyDown={keyboard.onKeyDown}
                    columns={tableColumns}
                    shownRows={rows}
                    selection={selection}
                    sizing={sizing}
                  />
                );
              })}
              <SpacerRow heightPx={placed.bottomSpacerPx} columnCount={columnCount} />
            </tbody>
          </table>
        </SelectionContext.Provider>
      </div>
      {onRowClick ? (
        <span id={actionId} hidden>
          {rowActionLabel}
        </span>
      ) : null}
    </div>
  );
}

/** The room of the rows not placed, above or below the window. */
function SpacerRow({ heightPx, columnCount }: { heightPx: number; columnCount: number }) {
  if (heightPx <= 0) return null;
  return (
    <tr className="data-table-spacer" aria-hidden="true">
      <td colSpan={columnCount} style={{ height: heightPx }} />
    </tr>
  );
}

/** A column's header: its sort button (or the select-all box), and the handle that resizes it. */
function HeaderCell<TData>({ header, enableColumnResizing }: { header: Header<TData, unknown>; enableColumnResizing: boolean }) {
  const column = header.column;
  const sortable = column.getCanSort();
  const direction = column.getIsSorted();
  const resizable = enableColumnResizing && column.getCanResize();
  const resizeHandler = resizable ? header.getResizeHandler() : undefined;
  const content = header.isPlaceholder ? null : flexRender(column.columnDef.header, header.getContext());
  return (
    <th
      colSpan={header.colSpan}
      className={column.columnDef.meta?.headerClassName}
      style={columnWidthStyle(column, enableColumnResizing)}
      aria-sort={sortable ? ariaSort(direction) : undefined}
    >
      <div className="data-table-header-inner">
        {column.id === SELECT_COLUMN_ID ? (
          content
        ) : sortable ? (
          <button type="button" className="table-sort-button table-sort-button--sortable" onClick={column.getToggleSortingHandler()}>
            {content}
            {direction === "asc" ? " ↑" : direction === "desc" ? " ↓" : null}
          </button>
        ) : (
          <span className="table-sort-button">{content}</span>
        )}
      </div>
      {resizable ? (
        <div
          aria-hidden="true"
          className={joinClasses("data-table-resizer", column.getIsResizing() && "data-table-resizer--active")}
          onMouseDown={resizeHandler}
          onTouchStart={resizeHandler}
          onDoubleClick={() => column.resetSize()}
          onClick={stopRowClick}
        />
      ) : null}
    </th>
  );
}
