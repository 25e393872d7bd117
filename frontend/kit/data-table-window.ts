// Arithmetic of the data table: which body rows are placed in the page, and the search text rule.
import { formatCount } from "./utils";

/** Viewport height assumed before it is measured, and the largest one used for the window. */
export const DEFAULT_VIEWPORT_PX = 560;
/** Nominal height of every body row. */
export const ROW_HEIGHT_PX = 32;
/** Rows placed above the first visible row, at the least. */
export const OVERSCAN_ROWS = 4;
/**
 * The window moves by this many rows at a time: scrolling changes the page once a step rather than once
 * a row, and every change of the placed rows costs the web view a repaint of the scroll area.
 */
export const WINDOW_STEP_ROWS = 8;
/** Rows added to the rows that fill the viewport. */
export const EXTRA_WINDOW_ROWS = 16;
/** Most body rows placed at once. */
export const MAX_WINDOW_ROWS = 64;
/** Windowing starts above this many rows. */
export const DEFAULT_VIRTUALIZATION_THRESHOLD = 200;
/** Delay between typing in the search field and filtering. */
export const FILTER_DEBOUNCE_MS = 200;
/** How long the scrolling mark stays after the last scroll event. */
export const SCROLLING_FLAG_MS = 140;
/** Distance from the bottom within which the list counts as near its end. */
export const DEFAULT_NEAR_END_PX = 320;
/** Width of a column that gives none while resizing is on, and its bounds. */
export const DEFAULT_COLUMN_SIZE = 160;
export const DEFAULT_COLUMN_MIN_SIZE = 64;
export const DEFAULT_COLUMN_MAX_SIZE = 960;
/** The selection column: id and fixed width. */
export const SELECT_COLUMN_ID = "__select";
export const SELECT_COLUMN_SIZE = 36;

/** Whether the body is windowed: never when disabled, otherwise above the threshold or once it has been. */
export function isWindowed(rowCount: number, threshold: number, disabled: boolean, latched: boolean): boolean {
  if (disabled) return false;
  return latched || rowCount > threshold;
}

/** Rows placed at once for a measured viewport height (0 or unknown counts as the default). */
export function windowSize(viewportPx: number): number {
  const viewport = Number.isFinite(viewportPx) && viewportPx > 0 ? Math.min(viewportPx, DEFAULT_VIEWPORT_PX) : DEFAULT_VIEWPORT_PX;
  return Math.min(Math.ceil(viewport / ROW_HEIGHT_PX) + EXTRA_WINDOW_ROWS, MAX_WINDOW_ROWS);
}

/**
 * First placed row for a scroll position: a whole step at or above OVERSCAN_ROWS above the first
 * visible row, so that 4 to 11 rows are placed above it and, in a full window, 5 to 12 below.
 */
export function firstPlacedRow(scrollTop: number): number {
  const top = Number.isFinite(scrollTop) && scrollTop > 0 ? scrollTop : 0;
  const first = Math.floor(top / ROW_HEIGHT_PX) - OVERSCAN_ROWS;
  return Math.max(Math.floor(first / WINDOW_STEP_ROWS) * WINDOW_STEP_ROWS, 0);
}

export interface RowWindow {
  /** Index of the first placed row (in the filtered and sorted rows). */
  first: number;
  /** Index of the last placed row; first - 1 when none is placed. */
  last: number;
  /** Height of the spacer above the placed rows. */
  topSpacerPx: number;
  /** Height of the spacer below the placed rows. */
  bottomSpacerPx: number;
}

/**
 * The placed rows and the two spacers for a first row worked out from the scroll position.
 * A first row at or past the end (a scroll position left over from a longer list, before the list
 * has been scrolled back) places the last window of rows instead of nothing.
 */
export function rowWindow(firstRow: number, viewportPx: number, rowCount: number): RowWindow {
  const count = Math.max(0, Math.floor(rowCount));
  const size = windowSize(viewportPx);
  let first = Math.max(0, Math.floor(firstRow));
  if (first >= count) first = Math.max(count - size, 0);
  const last = Math.min(first + size, count) - 1;
  return {
    first,
    last,
    topSpacerPx: first * ROW_HEIGHT_PX,
    bottomSpacerPx: Math.max(count - last - 1, 0) * ROW_HEIGHT_PX,
  };
}

/** Distance from the bottom of a scroll area. */
export function distanceFromEnd(scrollHeight: number, scrollTop: number, clientHeight: number): number {
  return scrollHeight - scrollTop - clientHeight;
}

/** Whether a cell value holds the search text; `loweredText` is already lower-cased and not empty. */
export function cellMatchesText(value: unknown, loweredText: string): boolean {
  if (value === null || value === undefined) return false;
  return String(value).toLowerCase().includes(loweredText);
}

/** The count line: "<n> item" / "<n> items" with en-US digit grouping, then the suffix. */
export function itemCountText(count: number, suffix: string): string {
  return `${formatCount(count)} ${count === 1 ? "item" : "items"}${suffix}`;
}
