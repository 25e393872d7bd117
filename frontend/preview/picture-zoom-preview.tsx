// PictureZoomPreview: a picture fitted into its box that zooms (wheel, double click, keys) and pans by
// dragging while zoomed. Its state is its own, an outside controller's, or a linked view shared with
// another picture of a different size.
import { useCallback, useEffect, useLayoutEffect, useRef, type CSSProperties, type KeyboardEvent, type MouseEvent, type RefObject, type SyntheticEvent } from "react";
import { mergeClassNames } from "../kit/utils";
import { useT } from "../services/i18n-provider";
import { usePointerDrag } from "./pointer-drag";
import { useZoomPan, type ZoomPanController } from "./use-zoom-pan";
import {
  FITTED,
  FITTED_LINKED_VIEW,
  KEY_ZOOM_STEP,
  clampZoom,
  fromLinkedView,
  naturalSizeFactor,
  panBy,
  toLinkedView,
  viewCentre,
  wheelZoomFactor,
  zoomAtPoint,
  type LinkedZoomView,
  type Point,
  type ZoomGeometry,
  type ZoomState,
} from "./zoom";

export interface PictureZoomPreviewProps {
  src: string;
  alt: string;
  className?: string;
  imgClassName?: string;
  style?: CSSProperties;
  onError?: (event: SyntheticEvent<HTMLImageElement>) => void;
  /** At fit, the wheel zooms only with Control or Command held (else it scrolls the page). */
  requireModifierAtFit?: boolean;
  controller?: ZoomPanController;
  linkedView?: LinkedZoomView;
  onLinkedViewChange?: (view: LinkedZoomView) => void;
  ariaLabel?: string;
}

type ZoomOp = (state: ZoomState, geometry: ZoomGeometry) => ZoomState;

const measurable = (g: ZoomGeometry) => g.viewport.width > 0 && g.viewport.height > 0 && g.content.width > 0 && g.content.height > 0;

type ZoomLive = { shown: ZoomState; zoom: ZoomPanController; linked: boolean; onLinkedViewChange?: (view: LinkedZoomView) => void; requireModifierAtFit: boolean };

/**
 * The view shown (the picture's own, an outside controller's, or the linked view mapped onto this
 * picture) and the two ways to change it: apply a zoom step, or go back to fit.
 */
function useZoomView(src: string, controller: ZoomPanController | undefined, linkedView: LinkedZoomView | undefined, onLinkedViewChange: ((view: LinkedZoomView) => void) | undefined, requireModifierAtFit: boolean) {
  const own = useZoomPan({ resetKey: src });
  const zoom = controller ?? own;
  const linked = linkedView !== undefined && onLinkedViewChange !== undefined;
  const shown = linked ? fromLinkedView(linkedView, zoom.geometry()) : zoom.state;

  // The handlers read the newest values through this ref (the wheel listener is installed once).
  const live = useRef<ZoomLive>({ shown, zoom, linked, onLinkedViewChange, requireModifierAtFit });
  live.current = { shown, zoom, linked, onLinkedViewChange, requireModifierAtFit };

  const apply = useCallback((op: ZoomOp) => {
    const { zoom: z, linked: isLinked, onLinkedViewChange: report, shown: current } = live.current;
    const g = z.geometry();
    if (isLinked) {
      if (!measurable(g)) return;
      report?.(toLinkedView(clampZoom(op(current, g), g), g));
    } else {
      z.setState((s) => op(s, g));
    }
  }, []);

  const reset = useCallback(() => {
    const { zoom: z, linked: isLinked, onLinkedViewChange: report } = live.current;
    if (isLinked) report?.(FITTED_LINKED_VIEW);
    else z.reset();
  }, []);

  return { zoom, shown, zoomed: shown.scale > 1, live, apply, reset };
}

/** The box and the picture as the zoom measures them, kept current while either changes size. */
function useMeasuredPicture(live: RefObject<ZoomLive>, src: string) {
  const viewRef = useRef<HTMLDivElement>(null);
  const imgRef = useRef<HTMLImageElement>(null);

  const measure = useCallback(() => {
    const view = viewRef.current;
    const img = imgRef.current;
    if (!view || !img) return;
    const z = live.current.zoom;
    z.setViewportSize({ width: view.clientWidth, height: view.clientHeight });
    z.setContentSize({ width: img.offsetWidth, height: img.offsetHeight });
    z.setContentOffset({ x: img.offsetLeft, y: img.offsetTop });
  }, []);

  useLayoutEffect(() => {
    measure();
    const view = viewRef.current;
    const img = imgRef.current;
    if (!view || !img || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => measure());
    observer.observe(view);
    observer.observe(img);
    return () => observer.disconnect();
  }, [measure, src]);

  /** A pointer position in picture coordinates at scale 1. */
  const pointFor = useCallback((clientX: number, clientY: number): Point => {
    const view = viewRef.current;
    if (!view) return { x: 0, y: 0 };
    const rect = view.getBoundingClientRect();
    const { offset } = live.current.zoom.geometry();
    return { x: clientX - rect.left - view.clientLeft - offset.x, y: clientY - rect.top - view.clientTop - offset.y };
  }, []);

  return { viewRef, imgRef, measure, pointFor };
}

/**
 * The gestures: the wheel zooms at the pointer (at fit only with Control or Command held when asked), a
 * drag pans while zoomed, a double click goes to the natural size or back to fit, and keys zoom at the
 * centre ("+", "-") or fit ("0").
 */
function useZoomGestures(view: ReturnType<typeof useZoomView>, picture: ReturnType<typeof useMeasuredPicture>) {
  const { zoom, zoomed, live, apply, reset } = view;
  const { viewRef, imgRef, pointFor } = picture;

  useEffect(() => {
    const element = viewRef.current;
    if (!element) return;
    const onWheel = (event: WheelEvent) => {
      const { shown: current, requireModifierAtFit: needsModifier } = live.current;
      if (!(event.ctrlKey || event.metaKey || current.scale > 1 || !needsModifier)) return;
      event.preventDefault();
      const p = pointFor(event.clientX, event.clientY);
      apply((s) => zoomAtPoint(s, p, wheelZoomFactor(event.deltaY), live.current.zoom.minScale, live.current.zoom.maxScale));
    };
    element.addEventListener("wheel", onWheel, { passive: false });
    return () => element.removeEventListener("wheel", onWheel);
  }, [apply, pointFor]);

  const panDrag = usePointerDrag({
    canStart: () => zoomed,
    onMove: (_event, dx, dy) => {
      if (dx !== 0 || dy !== 0) apply((s) => panBy(s, dx, dy));
    },
  });

  const onDoubleClick = (event: MouseEvent<HTMLDivElement>) => {
    if (zoomed) {
      reset();
      return;
    }
    const img = imgRef.current;
    const factor = naturalSizeFactor(
      { width: img?.naturalWidth ?? 0, height: img?.naturalHeight ?? 0 },
      { width: img?.offsetWidth ?? 0, height: img?.offsetHeight ?? 0 },
      zoom.maxScale,
    );
    const p = pointFor(event.clientX, event.clientY);
    apply((s) => zoomAtPoint(s, p, factor, zoom.minScale, zoom.maxScale));
  };

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    const key = event.key;
    if (key === "0") reset();
    else if (key === "+" || key === "=" || key === "-" || key === "_") {
      const factor = key === "+" || key === "=" ? KEY_ZOOM_STEP : 1 / KEY_ZOOM_STEP;
      apply((s, g) => zoomAtPoint(s, viewCentre(g), factor, zoom.minScale, zoom.maxScale));
    } else return;
    event.preventDefault();
  };

  return { dragging: panDrag.dragging, dragHandlers: panDrag.handlers, onDoubleClick, onKeyDown };
}

export function PictureZoomPreview({
  src,
  alt,
  className,
  imgClassName = "media-preview__image",
  style,
  onError,
  requireModifierAtFit = true,
  controller,
  linkedView,
  onLinkedViewChange,
  ariaLabel,
}: PictureZoomPreviewProps) {
  const t = useT();
  const view = useZoomView(src, controller, linkedView, onLinkedViewChange, requireModifierAtFit);
  const picture = useMeasuredPicture(view.live, src);
  const { dragging, dragHandlers, onDoubleClick, onKeyDown } = useZoomGestures(view, picture);
  const { shown, zoomed } = view;

  const label =
    ariaLabel ?? t(requireModifierAtFit ? "preview.zoom.labelModifier" : "preview.zoom.labelPlain", { alt });
  const transform = shown === FITTED || !zoomed ? undefined : `translate(${shown.tx}px, ${shown.ty}px) scale(${shown.scale})`;

  return (
    <div
      ref={picture.viewRef}
      role="img"
      aria-label={label}
      tabIndex={0}
      data-scale={shown.scale.toFixed(2)}
      data-dragging={dragging ? "" : undefined}
      className={mergeClassNames("zoomable-image", zoomed && "zoomable-image--zoomed", className)}
      style={{ ...style, cursor: zoomed ? (dragging ? "grabbing" : "grab") : "zoom-in" }}
      {...dragHandlers}
      onDoubleClick={onDoubleClick}
      onKeyDown={onKeyDown}
    >
      <img
        ref={picture.imgRef}
        src={src}
        alt={alt}
        aria-hidden="true"
        draggable={false}
        className={imgClassName}
        style={{ transform, transformOrigin: "0 0" }}
        onLoad={picture.measure}
        onError={onError}
        onDragStart={(event) => event.preventDefault()}
      />
      {zoomed ? (
        <span className="zoomable-image__scale" aria-hidden="true">
          {Math.round(shown.scale * 100)}%
        </span>
      ) : null}
    </div>
  );
}
