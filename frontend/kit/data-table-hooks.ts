// The data table's behaviour as hooks: selection, the delayed search text, windowing with its scroll
// bookkeeping, and keyboard access to clickable rows. DataTable itself only draws what they return.
import { functionalUpdate, type Row, type RowSelectionState, type Updater } from "@tanstack/react-table";
import {
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type ChangeEvent,
  type KeyboardEvent as ReactKeyboardEvent,
  type RefObject,
} from "react";
import {
  DEFAULT_VIEWPORT_PX,
  FILTER_DEBOUNCE_MS,
  ROW_HEIGHT_PX,
  SCROLLING_FLAG_MS,
  distanceFromEnd,
  firstPlacedRow,
  isWindowed,
  rowWindow,
  type RowWindow,
} from "./data-table-window";

export interface SelectionControls {
  allChecked: boolean;
  someChecked: boolean;
  toggleAll: () => void;
  toggleRow: (id: string, selected: boolean) => void;
}

/** The selection: controlled when the caller gives `rowSelection`, else kept here. */
export function useRowSelection<TData>(
  enableRowSelection: boolean | ((row: TData) => boolean),
  rowSelection: RowSelectionState | undefined,
  onRowSelectionChange: ((selection: RowSelectionState) => void) | undefined,
) {
  const [internal, setInternal] = useState<RowSelectionState>({});
  const controlled = rowSelection !== undefined;
  const selection = controlled ? rowSelection : internal;

  const onChange = useCallback(
    (updater: Updater<RowSelectionState>) => {
      const next = functionalUpdate(updater, selection);
      if (!controlled) setInternal(next);
      onRowSelectionChange?.(next);
    },
    [selection, controlled, onRowSelectionChange],
  );

  const canSelect = useMemo(
    () => (typeof enableRowSelection === "function" ? (row: Row<TData>) => enableRowSelection(row.original) : enableRowSelection),
    [enableRowSelection],
  );

  return { selection, onChange, canSelect };
}

/** What the check boxes drive; the header box covers the selectable rows that pass the filter. */
export function useSelectionControls<TData>(
  enableRowSelection: boolean | ((row: TData) => boolean),
  filteredRows: Row<TData>[],
  selection: RowSelectionState,
  onChange: (updater: Updater<RowSelectionState>) => void,
): SelectionControls | null {
  return useMemo(() => {
    if (enableRowSelection === false) return null;
    const targets = typeof enableRowSelection === "function" ? filteredRows.filter((row) => enableRowSelection(row.original)) : filteredRows;
    const selectedCount = targets.reduce((n, row) => (selection[row.id] ? n + 1 : n), 0);
    const allChecked = targets.length > 0 && selectedCount === targets.length;
    return {
      allChecked,
      someChecked: selectedCount > 0 && !allChecked,
      toggleAll: () =>
        onChange((old) => {
          const next = { ...old };
          for (const row of targets) {
            if (allChecked) delete next[row.id];
            else next[row.id] = true;
          }
          return next;
        }),
      toggleRow: (id, selected) =>
        onChange((old) => {
          const next = { ...old };
          if (selected) next[id] = true;
          else delete next[id];
          return next;
        }),
    };
  }, [enableRowSelection, filteredRows, selection, onChange]);
}

/** The search field's text and the text applied to the rows, FILTER_DEBOUNCE_MS after the last keystroke. */
export function useDelayedFilter(enabled: boolean) {
  const [typed, setTyped] = useState("");
  const [applied, setApplied] = useState("");
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  // Switching the search off forgets the typed and the applied text.
  useEffect(() => {
    if (enabled) return;
    clearTimeout(timer.current);
    setTyped("");
    setApplied("");
  }, [enabled]);

  useEffect(() => () => clearTimeout(timer.current), []);

  const onChange = useCallback((event: ChangeEvent<HTMLInputElement>) => {
    const text = event.target.value;
    setTyped(text);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setApplied(text), FILTER_DEBOUNCE_MS);
  }, []);

  return { typed, applied: enabled ? applied : "", onChange };
}

export interface TableWindowOptions {
  rowCount: number;
  dataLength: number;
  threshold: number;
  disabled: boolean;
  /** Values whose change scrolls the list back to the top (the sorting, the applied search text). */
  resetKeys: readonly unknown[];
  onScrollNearEnd?: () => void;
  nearEndPx: number;
}

export interface TableWindow {
  shellRef: RefObject<HTMLDivElement | null>;
  scrollRef: RefObject<HTMLDivElement | null>;
  windowed: boolean;
  placed: RowWindow;
  /** Scrolls the list so that the row at `index` (of the shown rows) is placed and in view. */
  revealRow: (index: number) => void;
}

/**
 * Windowing and the scroll area's bookkeeping: which rows are placed, the viewport height, the
 * "scrolling" mark on the shell, going back to the top, and the near-end callback.
 */
export function useTableWindow({ rowCount, dataLength, threshold, disabled, resetKeys, onScrollNearEnd, nearEndPx }: TableWindowOptions): TableWindow {
  const [firstRow, setFirstRow] = useState(0);
  const [viewportHeight, setViewportHeight] = useState(DEFAULT_VIEWPORT_PX);
  const [latched, setLatched] = useState(false);
  const shellRef = useRef<HTMLDivElement>(null);
  const scrollRef = useRef<HTMLDivElement>(null);
  const firstRowRef = useRef(0);
  const lastScrollTopRef = useRef(0);
  const windowedRef = useRef(false);
  const scrollingTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const nearEndRef = useRef(onScrollNearEnd);
  const nearEndPxRef = useRef(nearEndPx);

  const windowed = isWindowed(rowCount, threshold, disabled, latched);
  // Once on, windowing stays on for the life of the table.
  if (windowed && !latched) setLatched(true);

  useLayoutEffect(() => {
    nearEndRef.current = onScrollNearEnd;
    nearEndPxRef.current = nearEndPx;
    windowedRef.current = windowed;
  });

  const placeFrom = useCallback((top: number) => {
    lastScrollTopRef.current = top;
    if (!windowedRef.current) return;
    const first = firstPlacedRow(top);
    if (first !== firstRowRef.current) {
      firstRowRef.current = first;
      setFirstRow(first);
    }
  }, []);

  // Back to the top when the order or the applied search changes, or when the data shrinks.
  const previous = useRef({ keys: resetKeys, dataLength });
  useLayoutEffect(() => {
    const before = previous.current;
    const keysChanged = before.keys.length !== resetKeys.length || before.keys.some((key, i) => key !== resetKeys[i]);
    if (keysChanged || dataLength < before.dataLength) {
      const area = scrollRef.current;
      if (area) area.scrollTop = 0;
      lastScrollTopRef.current = 0;
      firstRowRef.current = 0;
      setFirstRow(0);
    }
    previous.current = { keys: resetKeys, dataLength };
  });

  // When windowing switches on, the window starts where the list is scrolled to.
  useLayoutEffect(() => {
    if (windowed) placeFrom(scrollRef.current?.scrollTop ?? lastScrollTopRef.current);
  }, [windowed, placeFrom]);

  // The viewport height, observed for the component's life.
  useLayoutEffect(() => {
    const area = scrollRef.current;
    if (!area) return;
    const measure = () => setViewportHeight(area.clientHeight > 0 ? area.clientHeight : DEFAULT_VIEWPORT_PX);
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(measure);
    observer.observe(area);
    return () => observer.disconnect();
  }, []);

  useEffect(() => {
    const area = scrollRef.current;
    if (!area) return;
    const onScroll = () => {
      const top = area.scrollTop;
      const shell = shellRef.current;
      if (shell) {
        shell.classList.add("data-table-shell--scrolling");
        clearTimeout(scrollingTimer.current);
        scrollingTimer.current = setTimeout(() => shell.classList.remove("data-table-shell--scrolling"), SCROLLING_FLAG_MS);
      }
      placeFrom(top);
      const nearEnd = nearEndRef.current;
      if (nearEnd && distanceFromEnd(area.scrollHeight, top, area.clientHeight) <= nearEndPxRef.current) nearEnd();
    };
    area.addEventListener("scroll", onScroll, { passive: true });
    return () => {
      area.removeEventListener("scroll", onScroll);
      clearTimeout(scrollingTimer.current);
    };
  }, [placeFrom]);

  // A first page too short to scroll asks for the next one at once.
  useEffect(() => {
    const nearEnd = nearEndRef.current;
    const area = scrollRef.current;
    if (!nearEnd || !area || rowCount === 0) return;
    if (area.scrollHeight <= area.clientHeight + nearEndPx) nearEnd();
  }, [dataLength, rowCount, nearEndPx, viewportHeight]);

  const revealRow = useCallback(
    (index: number) => {
      const area = scrollRef.current;
      if (!area || !windowedRef.current) return;
      // Rows sit below the sticky header; keep the whole row between the header and the bottom edge.
      const header = area.querySelector("thead")?.getBoundingClientRect().height ?? 0;
      const rowTop = index * ROW_HEIGHT_PX;
      const visible = Math.max(area.clientHeight - header, ROW_HEIGHT_PX);
      let top = area.scrollTop;
      if (rowTop < top) top = rowTop;
      else if (rowTop + ROW_HEIGHT_PX > top + visible) top = rowTop + ROW_HEIGHT_PX - visible;
      if (top !== area.scrollTop) area.scrollTop = top;
      placeFrom(top);
    },
    [placeFrom],
  );

  const placed = windowed ? rowWindow(firstRow, viewportHeight, rowCount) : { first: 0, last: rowCount - 1, topSpacerPx: 0, bottomSpacerPx: 0 };
  return { shellRef, scrollRef, windowed, placed, revealRow };
}

const STEP_KEYS: Record<string, (index: number, count: number, page: number) => number> = {
  ArrowDown: (i) => i + 1,
  ArrowUp: (i) => i - 1,
  PageDown: (i, _, page) => i + page,
  PageUp: (i, _, page) => i - page,
  Home: () => 0,
  End: (_, count) => count - 1,
};

/** Rows that fit below the sticky header, less one, so a page step keeps one row of context. */
function rowsPerPage(area: HTMLElement | null): number {
  if (!area) return 1;
  const header = area.querySelector("thead")?.getBoundingClientRect().height ?? 0;
  return Math.max(Math.floor((area.clientHeight - header) / ROW_HEIGHT_PX) - 1, 1);
}

/**
 * Keyboard access to clickable rows: one row at a time is in the tab order (the last one reached);
 * Enter or Space acts on it like a click, and the arrow keys, Page Up/Down, Home and End move between
 * rows, bringing a row that windowing has not placed into the page first.
 */
export function useRowKeyboard<TData>(
  rows: Row<TData>[],
  onRowClick: ((row: TData) => void) | undefined,
  tableWindow: Pick<TableWindow, "scrollRef" | "placed" | "revealRow">,
) {
  const [current, setCurrent] = useState(0);
  const pendingFocus = useRef<number | null>(null);
  const count = rows.length;
  const { scrollRef, placed, revealRow } = tableWindow;

  // The row in the tab order: the current one while it is placed, else the first placed row.
  const tabRow = current < count && current >= placed.first && current <= placed.last ? current : Math.max(placed.first, 0);

  const focusRow = useCallback(
    (index: number) => {
      const row = scrollRef.current?.querySelector<HTMLElement>(`tr[data-row-index="${index}"]`);
      if (!row) return false;
      row.focus();
      row.scrollIntoView?.({ block: "nearest" });
      return true;
    },
    [scrollRef],
  );

  // A row that was not placed yet is focused once the window has moved to it.
  useLayoutEffect(() => {
    if (pendingFocus.current !== null && focusRow(pendingFocus.current)) pendingFocus.current = null;
  });

  const onKeyDown = useCallback(
    (event: ReactKeyboardEvent<HTMLTableRowElement>, index: number) => {
      if (!onRowClick || event.target !== event.currentTarget || event.altKey || event.ctrlKey || event.metaKey) return;
      if (event.key === "Enter" || event.key === " ") {
        event.preventDefault();
        setCurrent(index);
        onRowClick(rows[index].original);
        return;
      }
      const step = STEP_KEYS[event.key];
      if (!step || count === 0) return;
      event.preventDefault();
      const next = Math.min(Math.max(step(index, count, rowsPerPage(scrollRef.current)), 0), count - 1);
      setCurrent(next);
      revealRow(next);
      pendingFocus.current = focusRow(next) ? null : next;
    },
    [onRowClick, rows, count, scrollRef, revealRow, focusRow],
  );

  return { tabRow, onKeyDown, setCurrent };
}
