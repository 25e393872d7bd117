// Zoom and pan arithmetic of the picture view. A state is translate(tx, ty) then scale(scale) with the
// origin at the picture's top-left corner; points are view coordinates relative to that corner at scale 1.

export interface ZoomState {
  scale: number;
  tx: number;
  ty: number;
}

/** Size-independent view shared by linked pictures: the scale and the picture point at the view's centre (0..1). */
export interface LinkedZoomView {
  scale: number;
  focusX: number;
  focusY: number;
}

export interface Size {
  width: number;
  height: number;
}

export interface Point {
  x: number;
  y: number;
}

/** The view's inner size, the picture's laid-out size at scale 1 and its offset inside the view. */
export interface ZoomGeometry {
  viewport: Size;
  content: Size;
  offset: Point;
}

export const FITTED: ZoomState = Object.freeze({ scale: 1, tx: 0, ty: 0 });
export const FITTED_LINKED_VIEW: LinkedZoomView = Object.freeze({ scale: 1, focusX: 0.5, focusY: 0.5 });
export const MIN_SCALE = 1;
export const MAX_SCALE = 8;
export const KEY_ZOOM_STEP = 1.25;
/** Pixels of the zoomed picture that stay inside the view at each side while panning. */
export const KEEP_VISIBLE_PX = 32;
/** Double-click zoom when the picture's natural size is unknown. */
export const UNKNOWN_SIZE_ZOOM = 2.5;

const clamp = (value: number, low: number, high: number) => Math.min(high, Math.max(low, value));

export function wheelZoomFactor(delta: number): number {
  return Math.exp(-0.0015 * delta);
}

function hasSizes(g: ZoomGeometry): boolean {
  return g.viewport.width > 0 && g.viewport.height > 0 && g.content.width > 0 && g.content.height > 0;
}

/** Keeps at least 32 px of the zoomed picture inside the view; a scale of 1 or less is the fitted state. */
export function clampZoom(state: ZoomState, g: ZoomGeometry): ZoomState {
  if (!(state.scale > 1)) return FITTED;
  if (!hasSizes(g)) return state;
  const w = g.content.width * state.scale;
  const h = g.content.height * state.scale;
  const tx = clamp(
    state.tx,
    Math.min(KEEP_VISIBLE_PX, g.viewport.width - KEEP_VISIBLE_PX) - g.offset.x - w,
    g.viewport.width - KEEP_VISIBLE_PX - g.offset.x,
  );
  const ty = clamp(
    state.ty,
    Math.min(KEEP_VISIBLE_PX, g.viewport.height - KEEP_VISIBLE_PX) - g.offset.y - h,
    g.viewport.height - KEEP_VISIBLE_PX - g.offset.y,
  );
  return tx === state.tx && ty === state.ty ? state : { scale: state.scale, tx, ty };
}

/** Zooms about `p` by `factor`, keeping the picture point under `p` in place. */
export function zoomAtPoint(state: ZoomState, p: Point, factor: number, minScale = MIN_SCALE, maxScale = MAX_SCALE): ZoomState {
  if (!(state.scale > 0) || !Number.isFinite(factor) || !(factor > 0)) return state;
  const scale = clamp(state.scale * factor, minScale, maxScale);
  if (scale === 1) return FITTED;
  if (Math.abs(scale - state.scale) < 1e-9) return state;
  const ratio = scale / state.scale;
  return { scale, tx: p.x - (p.x - state.tx) * ratio, ty: p.y - (p.y - state.ty) * ratio };
}

export function panBy(state: ZoomState, dx: number, dy: number): ZoomState {
  if (!(state.scale > 1)) return FITTED;
  return { scale: state.scale, tx: state.tx + dx, ty: state.ty + dy };
}

/** The view's centre in picture coordinates at scale 1. */
export function viewCentre(g: ZoomGeometry): Point {
  return { x: g.viewport.width / 2 - g.offset.x, y: g.viewport.height / 2 - g.offset.y };
}

export function toLinkedView(state: ZoomState, g: ZoomGeometry): LinkedZoomView {
  if (!(state.scale > 1) || !hasSizes(g)) return FITTED_LINKED_VIEW;
  const c = viewCentre(g);
  return {
    scale: state.scale,
    focusX: clamp((c.x - state.tx) / state.scale / g.content.width, 0, 1),
    focusY: clamp((c.y - state.ty) / state.scale / g.content.height, 0, 1),
  };
}

/** The state that shows `view` with these sizes; a missing offset means the picture is centred. */
export function fromLinkedView(view: LinkedZoomView, g: ZoomGeometry): ZoomState {
  if (!(view.scale > 1)) return FITTED;
  if (!hasSizes(g)) return { scale: view.scale, tx: 0, ty: 0 };
  const c = viewCentre(g);
  const state = {
    scale: view.scale,
    tx: c.x - clamp(view.focusX, 0, 1) * g.content.width * view.scale,
    ty: c.y - clamp(view.focusY, 0, 1) * g.content.height * view.scale,
  };
  return clampZoom(state, g);
}

/** The offset of a picture centred in the view (used until an offset has been measured). */
export function centringOffset(viewport: Size, content: Size): Point {
  return { x: (viewport.width - content.width) / 2, y: (viewport.height - content.height) / 2 };
}

/** Double-click zoom from fit: to the picture's natural size, never below 1 nor above `maxScale`. */
export function naturalSizeFactor(natural: Size, shown: Size, maxScale = MAX_SCALE): number {
  if (!(natural.width > 0 && natural.height > 0 && shown.width > 0 && shown.height > 0)) return Math.min(UNKNOWN_SIZE_ZOOM, maxScale);
  return Math.min(maxScale, Math.max(1, natural.width / shown.width, natural.height / shown.height));
}
