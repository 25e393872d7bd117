import { describe, expect, it } from "vitest";
import {
  FITTED,
  FITTED_LINKED_VIEW,
  centringOffset,
  clampZoom,
  fromLinkedView,
  naturalSizeFactor,
  panBy,
  toLinkedView,
  wheelZoomFactor,
  zoomAtPoint,
  type ZoomGeometry,
} from "./zoom";

/** A picture of `content` centred in a view of `viewport`. */
function centred(viewport: [number, number], content: [number, number]): ZoomGeometry {
  const v = { width: viewport[0], height: viewport[1] };
  const c = { width: content[0], height: content[1] };
  return { viewport: v, content: c, offset: centringOffset(v, c) };
}

describe("zoomAtPoint", () => {
  it("keeps the picture point under the pointer in place", () => {
    const p = { x: 120, y: 40 };
    const zoomed = zoomAtPoint({ scale: 2, tx: -50, ty: -10 }, p, 1.5);
    expect(zoomed.scale).toBe(3);
    // The picture point under p before and after: (p - t) / scale.
    expect((p.x - zoomed.tx) / zoomed.scale).toBeCloseTo((120 + 50) / 2);
    expect((p.y - zoomed.ty) / zoomed.scale).toBeCloseTo((40 + 10) / 2);
  });

  it.each([
    ["below 100% snaps to fitted", { scale: 2, tx: -80, ty: -30 }, 0.3, FITTED],
    ["exactly back to 1 is fitted", { scale: 1.25, tx: -10, ty: -10 }, 0.8, FITTED],
    ["past 800% stops at 800%", { scale: 4, tx: 0, ty: 0 }, 4, { scale: 8, tx: -100, ty: -50 }],
  ])("%s", (_, state, factor, expected) => {
    expect(zoomAtPoint(state, { x: 100, y: 50 }, factor)).toEqual(expected);
  });

  it("leaves the state alone for a factor that is not a finite number above 0, or at the limit already", () => {
    const state = { scale: 8, tx: -3, ty: -4 };
    for (const factor of [0, -1, Number.NaN, Number.POSITIVE_INFINITY]) expect(zoomAtPoint({ scale: 2, tx: 1, ty: 1 }, { x: 0, y: 0 }, factor)).toEqual({ scale: 2, tx: 1, ty: 1 });
    expect(zoomAtPoint(state, { x: 0, y: 0 }, 2)).toBe(state);
  });

  it("zooms out by the wheel and in against it", () => {
    expect(wheelZoomFactor(100)).toBeCloseTo(Math.exp(-0.15));
    expect(wheelZoomFactor(-100)).toBeGreaterThan(1);
  });
});

describe("clampZoom and panBy", () => {
  // A 400 x 300 view with a 400 x 300 picture (offset 0): at scale 2 the picture is 800 x 600.
  const g = centred([400, 300], [400, 300]);

  it("lets a zoomed picture be dragged until only 32 px of it remain at either edge", () => {
    const left = clampZoom(panBy({ scale: 2, tx: 0, ty: 0 }, -5000, 0), g);
    expect(left.tx).toBe(32 - 800); // its right edge sits 32 px inside the left side
    const right = clampZoom(panBy({ scale: 2, tx: 0, ty: 0 }, 5000, 0), g);
    expect(right.tx).toBe(400 - 32); // its left edge sits 32 px inside the right side
    expect(clampZoom({ scale: 2, tx: 0, ty: -5000 }, g).ty).toBe(32 - 600);
  });

  it("keeps the fitted state fitted, and clamps nothing while a size is unknown", () => {
    expect(panBy(FITTED, 40, 40)).toBe(FITTED);
    expect(clampZoom({ scale: 0.5, tx: 9, ty: 9 }, g)).toBe(FITTED);
    const unmeasured = centred([0, 0], [0, 0]);
    expect(clampZoom({ scale: 3, tx: 9999, ty: -9999 }, unmeasured)).toEqual({ scale: 3, tx: 9999, ty: -9999 });
  });
});

describe("linked views", () => {
  it("show the same centre point on pictures 1600 and 800 px wide when one of them is panned", () => {
    const big = centred([400, 300], [400, 300]); // 1600 px natural, fitted to 400
    const small = centred([400, 300], [200, 150]); // 800 px natural, fitted to 200
    const panned = clampZoom(panBy(zoomAtPoint(FITTED, { x: 200, y: 150 }, 3), -150, 60), big);
    const view = toLinkedView(panned, big);
    const follower = fromLinkedView(view, small);
    expect(toLinkedView(follower, small).focusX).toBeCloseTo(view.focusX);
    expect(toLinkedView(follower, small).focusY).toBeCloseTo(view.focusY);
    expect(follower.scale).toBe(3);
  });

  it("turn fitted or unmeasured states into the fitted view and keep the scale without sizes", () => {
    expect(toLinkedView(FITTED, centred([400, 300], [400, 300]))).toEqual(FITTED_LINKED_VIEW);
    expect(toLinkedView({ scale: 2, tx: 0, ty: 0 }, centred([0, 0], [0, 0]))).toEqual(FITTED_LINKED_VIEW);
    expect(fromLinkedView({ scale: 2, focusX: 0.2, focusY: 0.9 }, centred([0, 0], [0, 0]))).toEqual({ scale: 2, tx: 0, ty: 0 });
    expect(fromLinkedView({ scale: 1, focusX: 0.2, focusY: 0.9 }, centred([400, 300], [400, 300]))).toBe(FITTED);
  });
});

describe("naturalSizeFactor", () => {
  it.each([
    ["a 4000 px picture shown 800 px wide", [4000, 2000], [800, 400], 5],
    ["taller than wide", [1000, 3000], [200, 600], 5],
    ["beyond the maximum", [20000, 100], [800, 4], 8],
    ["already at natural size", [640, 480], [640, 480], 1],
    ["shown larger than natural", [100, 100], [400, 400], 1],
    ["sizes unknown", [0, 0], [400, 300], 2.5],
  ])("%s", (_, natural, shown, factor) => {
    expect(naturalSizeFactor({ width: natural[0], height: natural[1] }, { width: shown[0], height: shown[1] })).toBe(factor);
  });
});
