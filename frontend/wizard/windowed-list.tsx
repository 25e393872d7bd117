// A list that draws only the rows in view (fixed row height, a few extra rows on each side).
import { observeElementRect, useVirtualizer } from "@tanstack/react-virtual";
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

export function WindowedList({ count, rowHeight, overscan, renderRow, className, style, label, id, role = "list", itemRole = "listitem" }: WindowedListProps) {
  const scrollRef = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({ count, getScrollElement: () => scrollRef.current, estimateSize: () => rowHeight, overscan, initialRect: FALLBACK_RECT, observeElementRect: observeRectOrFallback });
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
