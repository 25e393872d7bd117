// Zoom state of one picture view with its measurements; every change passes through the clamp.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import {
  FITTED,
  MAX_SCALE,
  MIN_SCALE,
  centringOffset,
  clampZoom,
  panBy,
  wheelZoomFactor,
  zoomAtPoint as zoomStateAtPoint,
  type Point,
  type Size,
  type ZoomGeometry,
  type ZoomState,
} from "./zoom";

export interface ZoomPanOptions {
  minScale?: number;
  maxScale?: number;
  /** The state returns to fitted whenever this changes. */
  resetKey?: unknown;
}

export interface ZoomPanController {
  state: ZoomState;
  setState: (next: ZoomState | ((current: ZoomState) => ZoomState)) => void;
  zoomAtPoint: (point: Point, factor: number) => void;
  zoomByWheel: (point: Point, delta: number) => void;
  pan: (dx: number, dy: number) => void;
  reset: () => void;
  setContentSize: (size: Size) => void;
  setContentOffset: (offset: Point) => void;
  setViewportSize: (size: Size) => void;
  /** The measurements as they stand now (offset: the measured one, else the centring one). */
  geometry: () => ZoomGeometry;
  minScale: number;
  maxScale: number;
}

const ZERO: Size = { width: 0, height: 0 };
const sameSize = (a: Size, b: Size) => a.width === b.width && a.height === b.height;

export function useZoomPan({ minScale = MIN_SCALE, maxScale = MAX_SCALE, resetKey }: ZoomPanOptions = {}): ZoomPanController {
  const [state, setRawState] = useState<ZoomState>(FITTED);
  // Measurements live in a ref for the event handlers; the counter re-renders users that derive from them.
  const measured = useRef<{ viewport: Size; content: Size; offset: Point | null }>({ viewport: ZERO, content: ZERO, offset: null });
  const [, setMeasureCount] = useState(0);

  const geometry = useCallback((): ZoomGeometry => {
    const m = measured.current;
    return { viewport: m.viewport, content: m.content, offset: m.offset ?? centringOffset(m.viewport, m.content) };
  }, []);

  const setState = useCallback(
    (next: ZoomState | ((current: ZoomState) => ZoomState)) =>
      setRawState((current) => {
        const wanted = typeof next === "function" ? next(current) : next;
        const clamped = clampZoom(wanted, geometry());
        return clamped.scale === current.scale && clamped.tx === current.tx && clamped.ty === current.ty ? current : clamped;
      }),
    [geometry],
  );

  const remeasured = useCallback(() => {
    setMeasureCount((n) => n + 1);
    setState((current) => current);
  }, [setState]);

  const lastResetKey = useRef(resetKey);
  useEffect(() => {
    if (Object.is(lastResetKey.current, resetKey)) return;
    lastResetKey.current = resetKey;
    setRawState(FITTED);
  }, [resetKey]);

  return useMemo<ZoomPanController>(
    () => ({
      state,
      setState,
      zoomAtPoint: (point, factor) => setState((s) => zoomStateAtPoint(s, point, factor, minScale, maxScale)),
      zoomByWheel: (point, delta) => setState((s) => zoomStateAtPoint(s, point, wheelZoomFactor(delta), minScale, maxScale)),
      pan: (dx, dy) => setState((s) => panBy(s, dx, dy)),
      reset: () => setRawState(FITTED),
      setContentSize: (size) => {
        if (sameSize(measured.current.content, size)) return;
        measured.current.content = size;
        remeasured();
      },
      setContentOffset: (offset) => {
        const old = measured.current.offset;
        if (old && old.x === offset.x && old.y === offset.y) return;
        measured.current.offset = offset;
        remeasured();
      },
      setViewportSize: (size) => {
        if (sameSize(measured.current.viewport, size)) return;
        measured.current.viewport = size;
        remeasured();
      },
      geometry,
      minScale,
      maxScale,
    }),
    [state, setState, remeasured, geometry, minScale, maxScale],
  );
}
