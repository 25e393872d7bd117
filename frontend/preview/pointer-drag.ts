// One pointer drag with the primary button: the element captures the pointer, follows its moves and
// ends on release, cancel or a lost capture. Used by the player's seek lane and the picture view's pan.
import { useState, useRef, type PointerEvent } from "react";

export interface PointerDragOptions {
  /** Whether a press may start a drag now. */
  canStart: () => boolean;
  onStart?: (event: PointerEvent<HTMLElement>) => void;
  /** Each move, with the distance since the previous one. */
  onMove: (event: PointerEvent<HTMLElement>, dx: number, dy: number) => void;
}

export function usePointerDrag({ canStart, onStart, onMove }: PointerDragOptions) {
  const active = useRef<{ pointerId: number; x: number; y: number } | null>(null);
  const [dragging, setDragging] = useState(false);
  const end = (event: PointerEvent<HTMLElement>) => {
    if (active.current?.pointerId !== event.pointerId) return;
    active.current = null;
    setDragging(false);
  };
  return {
    dragging,
    handlers: {
      onPointerDown: (event: PointerEvent<HTMLElement>) => {
        if (event.button !== 0 || !canStart()) return;
        event.currentTarget.setPointerCapture?.(event.pointerId);
        active.current = { pointerId: event.pointerId, x: event.clientX, y: event.clientY };
        setDragging(true);
        onStart?.(event);
      },
      onPointerMove: (event: PointerEvent<HTMLElement>) => {
        const from = active.current;
        if (!from || from.pointerId !== event.pointerId) return;
        active.current = { ...from, x: event.clientX, y: event.clientY };
        onMove(event, event.clientX - from.x, event.clientY - from.y);
      },
      onPointerUp: end,
      onPointerCancel: end,
      onLostPointerCapture: end,
    },
  };
}
