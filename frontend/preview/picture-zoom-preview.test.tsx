import { act, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { PictureZoomPreview } from "./picture-zoom-preview";
import type { LinkedZoomView } from "./zoom";

/** jsdom lays nothing out: give every view 400 x 300 and every picture the same box at offset 0. */
function layOut() {
  vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(400);
  vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(300);
  vi.spyOn(HTMLElement.prototype, "offsetWidth", "get").mockReturnValue(400);
  vi.spyOn(HTMLElement.prototype, "offsetHeight", "get").mockReturnValue(300);
}

const view = () => screen.getByRole("img");
const wheel = (init: WheelEventInit) => {
  const event = new WheelEvent("wheel", { bubbles: true, cancelable: true, clientX: 200, clientY: 150, ...init });
  act(() => {
    view().dispatchEvent(event);
  });
  return event;
};

beforeEach(layOut);

describe("PictureZoomPreview", { timeout: 20000 }, () => {
  it("at fit leaves the plain wheel to the page and zooms with Control, or without it when no modifier is required", () => {
    const { rerender } = render(<PictureZoomPreview src="a.png" alt="Cat" />);
    expect(view()).toHaveAccessibleName("Cat (Control or Command plus scroll to zoom, drag to pan when zoomed, 0 to reset)");
    expect(wheel({ deltaY: -200 }).defaultPrevented).toBe(false);
    expect(view()).toHaveAttribute("data-scale", "1.00");
    expect(wheel({ deltaY: -200, ctrlKey: true }).defaultPrevented).toBe(true);
    expect(view()).toHaveAttribute("data-scale", Math.exp(0.3).toFixed(2));
    // Once zoomed the plain wheel zooms too.
    expect(wheel({ deltaY: 200 }).defaultPrevented).toBe(true);
    expect(view()).toHaveAttribute("data-scale", "1.00");

    rerender(<PictureZoomPreview src="a.png" alt="Cat" requireModifierAtFit={false} />);
    expect(wheel({ deltaY: -200 }).defaultPrevented).toBe(true);
    expect(view()).toHaveClass("zoomable-image--zoomed");
    expect(screen.getByText("135%")).toBeInTheDocument();
  });

  it("zooms with + and -, returns to fit with 0, and drags only while zoomed", () => {
    render(<PictureZoomPreview src="a.png" alt="Cat" />);
    fireEvent.pointerDown(view(), { button: 0, pointerId: 1, clientX: 0, clientY: 0 });
    expect(view().style.cursor).toBe("zoom-in");
    fireEvent.keyDown(view(), { key: "+" });
    fireEvent.keyDown(view(), { key: "=" });
    expect(view()).toHaveAttribute("data-scale", "1.56");
    const img = view().querySelector("img")!;
    const before = img.style.transform;
    fireEvent.pointerDown(view(), { button: 0, pointerId: 2, clientX: 100, clientY: 100 });
    fireEvent.pointerMove(view(), { pointerId: 2, clientX: 130, clientY: 90 });
    expect(view().style.cursor).toBe("grabbing");
    expect(img.style.transform).not.toBe(before);
    fireEvent.pointerUp(view(), { pointerId: 2 });
    fireEvent.keyDown(view(), { key: "-" });
    expect(view()).toHaveAttribute("data-scale", "1.25");
    fireEvent.keyDown(view(), { key: "0" });
    expect(view()).toHaveAttribute("data-scale", "1.00");
    expect(img.style.transform).toBe("");
  });

  it("double-click zooms to natural size and back; a new src returns to fit", () => {
    const { rerender } = render(<PictureZoomPreview src="a.png" alt="Cat" />);
    const img = view().querySelector("img")!;
    Object.defineProperty(img, "naturalWidth", { value: 2000 });
    Object.defineProperty(img, "naturalHeight", { value: 1500 });
    fireEvent.doubleClick(view(), { clientX: 200, clientY: 150 });
    expect(view()).toHaveAttribute("data-scale", "5.00");
    fireEvent.doubleClick(view(), { clientX: 200, clientY: 150 });
    expect(view()).toHaveAttribute("data-scale", "1.00");
    fireEvent.keyDown(view(), { key: "+" });
    rerender(<PictureZoomPreview src="b.png" alt="Cat" />);
    expect(view()).toHaveAttribute("data-scale", "1.00");
  });

  it("in linked mode shows the given view and reports every change as a linked view", () => {
    const reports: LinkedZoomView[] = [];
    function Linked() {
      const [linked, setLinked] = useState<LinkedZoomView>({ scale: 2, focusX: 0.25, focusY: 0.5 });
      return (
        <PictureZoomPreview
          src="a.png"
          alt="Cat"
          linkedView={linked}
          onLinkedViewChange={(next) => {
            reports.push(next);
            setLinked(next);
          }}
        />
      );
    }
    render(<Linked />);
    // focus 0.25 of a 400 px picture at scale 2 lies at the view's centre (200): tx = 200 - 0.25 * 800.
    expect(view().querySelector("img")!.style.transform).toBe("translate(0px, -150px) scale(2)");
    fireEvent.keyDown(view(), { key: "+" });
    expect(reports.at(-1)).toEqual({ scale: 2.5, focusX: 0.25, focusY: 0.5 });
    fireEvent.keyDown(view(), { key: "0" });
    expect(reports.at(-1)).toEqual({ scale: 1, focusX: 0.5, focusY: 0.5 });
  });
});
