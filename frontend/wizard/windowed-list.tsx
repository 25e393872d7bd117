// A list that draws only the rows in view (fixed row height, a few extra rows on each side).
import { observeElementRect, useVirtualizer, type Range } from "@tanstack/react-virtual";
import { useRef, type CSSProperties, type ReactNode } from "react";

export interface WindowedListProps {
  count: number;
  rowHeight: number;
  overscan: number;
  renderRow: (index: number) => ReactNode;
  className?: string;
  style?: CSSProperties;
  label?: string;
  id?: string;
  /** The list's role ("list" unless given) and its rows' ("listitem" unless given). */
  role?: string;
  itemRole?: string;
}

export const FALLBACK_RECT = { width: 600, height: 480 };

// A box that reports no size yet (not laid out) is windowed as if it had the fallback size, so the
// first rows are drawn rather than none.
export const observeRectOrFallback: typeof observeElementRect = (instance, callback) =>
  observeElementRect(instance, (rect) => callback(rect.height > 0 ? rect : FALLBACK_RECT));

/**
 * The rows placed for the rows in view: as many as the view and `overscan` on each side, moved by whole
 * steps of `overscan` rows. Between steps scrolling leaves the page as it is: every change of the placed
 * rows costs the web view a repaint of the list.
 */
export function steppedRange({ startIndex, endIndex, overscan, count }: Range): number[] {
  if (count <= 0) return [];
  const step = Math.max(overscan, 1);
  const first = Math.max(0, Math.floor((startIndex - Math.floor(overscan / 2)) / step) * step);
  const last = Math.min(count - 1, first + endIndex - startIndex + 2 * overscan);
  return Array.from({ length: last - first + 1 }, (_, i) => first + i);
}

export function WindowedList({ count, rowHeight, overscan, renderRow, className, style, label, id, role = "list", itemRole = "listitem" }: WindowedListProps) {
  const scrollRef = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({ count, getScrollElement: () => scrollRef.current, estimateSize: () => rowHeight, overscan, initialRect: FALLBACK_RECT, observeElementRect: observeRectOrFallback, rangeExtractor: steppedRange });
  return (
    <div ref={scrollRef} className={className} style={{ overflow: "auto", ...style }} id={id} role={role} aria-label={label} data-windowed="true">
      <div style={{ height: virtualizer.getTotalSize(), position: "relative" }}>
        {virtualizer.getVirtualItems().map((item) => (
          <div key={item.key} role={itemRole} data-index={item.index} style={{ position: "absolute", top: 0, left: 0, right: 0, height: rowHeight, transform: `translateY(${item.start}px)` }}>
            {renderRow(item.index)}
          </div>
        ))}
      </div>
    </div>
  );
}
