// A list that draws only the rows in view (fixed row height, a few extra rows on each side).
import { useVirtualizer } from "@tanstack/react-virtual";
import { useRef, type CSSProperties, type ReactNode } from "react";

export interface WindowedListProps {
  count: number;
  rowHeight: number;
  overscan: number;
  renderRow: (index: number) => ReactNode;
  className?: string;
  style?: CSSProperties;
  label?: string;
}

export function WindowedList({ count, rowHeight, overscan, renderRow, className, style, label }: WindowedListProps) {
  const scrollRef = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({ count, getScrollElement: () => scrollRef.current, estimateSize: () => rowHeight, overscan, initialRect: { width: 600, height: 480 } });
  return (
    <div ref={scrollRef} className={className} style={{ overflow: "auto", ...style }} role="list" aria-label={label} data-windowed="true">
      <div style={{ height: virtualizer.getTotalSize(), position: "relative" }}>
        {virtualizer.getVirtualItems().map((item) => (
          <div key={item.key} role="listitem" data-index={item.index} style={{ position: "absolute", top: 0, left: 0, right: 0, height: rowHeight, transform: `translateY(${item.start}px)` }}>
            {renderRow(item.index)}
          </div>
        ))}
      </div>
    </div>
  );
}
