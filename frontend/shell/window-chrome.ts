// The page's side of the undecorated window: its controls, its drag, and the window icon drawn in the
// theme's primary colour. Nothing here throws into the page; failures are logged and the window stays.
import { NO_HOST_ERROR, isDesktopRuntime } from "../host/core";
import { currentWindow } from "../host/window";

export type WindowAction = "minimize" | "maximize" | "close";

/** Marks an element (and its descendants) as never starting a window drag. */
export const NO_WINDOW_DRAG_ATTRIBUTE = "data-no-window-drag";

/** Where the brand mark lives; the sidebar paints it as a mask, the window icon redraws it. */
export const BRAND_MARK_URL = "/brand-mark.svg";

const ICON_SIZE = 256;

function run(label: string, start: () => Promise<unknown>): void {
  let pending: Promise<unknown>;
  try {
    pending = start();
  } catch (error) {
    console.error(`[shell] ${label} unavailable`, error);
    return;
  }
  pending.catch((error) => {
    // Outside the desktop host every call rejects at once with the same text: the API is not there.
    if (error === NO_HOST_ERROR) console.error(`[shell] ${label} unavailable`, error);
    else console.error(`[shell] ${label} failed`, error);
  });
}

/**
 * Minimise, toggle maximise, or close the current window. "close" raises the window's close request,
 * which the close guard answers; it never destroys the window itself.
 */
export function windowControl(action: WindowAction): void {
  const start = action === "minimize" ? currentWindow.minimize : action === "maximize" ? currentWindow.toggleMaximize : currentWindow.close;
  run(`window ${action}`, start);
}

interface DragPress {
  button: number;
  detail: number;
  target: EventTarget | null;
}

/** Whether a press may move the window: primary button, first press of a click, outside no-drag areas. */
export function pressStartsDrag(event: DragPress): boolean {
  if (event.button !== 0 || event.detail > 1) return false;
  const target = event.target;
  if (target instanceof Element && target.closest(`[${NO_WINDOW_DRAG_ATTRIBUTE}]`)) return false;
  return true;
}

/** Starts a native window drag for a mouse-down that qualifies (see `pressStartsDrag`). */
export function startWindowDrag(event: DragPress): void {
  if (!pressStartsDrag(event)) return;
  run("startDragging", currentWindow.startDragging);
}

/** How far (px) a held press moves before it becomes a window drag. */
export const DRAG_THRESHOLD_PX = 4;

/**
 * Arms a window drag on a qualifying press and starts it once the held pointer has moved a few pixels.
 * A press alone never starts the move: under an X window manager the move grabs the pointer, and the
 * second press of a double-click would never reach the page.
 */
export function armWindowDrag(event: DragPress & { clientX: number; clientY: number }): void {
  if (!pressStartsDrag(event)) return;
  const fromX = event.clientX;
  const fromY = event.clientY;
  const stop = () => {
    window.removeEventListener("mousemove", onMove, true);
    window.removeEventListener("mouseup", stop, true);
    window.removeEventListener("blur", stop);
  };
  const onMove = (move: MouseEvent) => {
    if ((move.buttons & 1) === 0) {
      stop();
      return;
    }
    if (Math.hypot(move.clientX - fromX, move.clientY - fromY) < DRAG_THRESHOLD_PX) return;
    stop();
    startWindowDrag({ button: 0, detail: 1, target: event.target });
  };
  window.addEventListener("mousemove", onMove, true);
  window.addEventListener("mouseup", stop, true);
  window.addEventListener("blur", stop);
}

let iconCall = 0;
let brandMark: Promise<HTMLImageElement> | null = null;

function loadBrandMark(): Promise<HTMLImageElement> {
  if (!brandMark) {
    brandMark = new Promise<HTMLImageElement>((resolve, reject) => {
      const image = new Image();
      image.decoding = "async";
      image.onload = () => resolve(image);
      image.onerror = () => reject(new Error("Failed to load brand mark for window icon"));
      image.src = BRAND_MARK_URL;
    });
    // A failed load is tried again by the next call.
    brandMark.catch(() => {
      brandMark = null;
    });
  }
  return brandMark;
}

/** The concrete colour that "var(--primary)" stands for right now. */
function resolvePrimaryColor(): string {
  const probe = document.createElement("span");
  probe.style.position = "fixed";
  probe.style.visibility = "hidden";
  probe.style.pointerEvents = "none";
  probe.style.color = "var(--primary)";
  document.body.appendChild(probe);
  try {
    return getComputedStyle(probe).color;
  } finally {
    probe.remove();
  }
}

/** Places an image of `width` x `height` centred in a square of `size`, scaled to fit. */
export function fitInSquare(width: number, height: number, size = ICON_SIZE) {
  const scale = Math.min(size / width, size / height);
  const w = Math.round(width * scale);
  const h = Math.round(height * scale);
  return { x: Math.floor((size - w) / 2), y: Math.floor((size - h) / 2), width: w, height: h };
}

function encodePng(canvas: HTMLCanvasElement): Promise<Uint8Array> {
  return new Promise((resolve, reject) => {
    canvas.toBlob((blob) => {
      if (!blob) {
        reject(new Error("PNG encode failed"));
        return;
      }
      blob.arrayBuffer().then((buffer) => resolve(new Uint8Array(buffer)), reject);
    }, "image/png");
  });
}

/**
 * Redraws the window icon from the brand mark in the current primary colour. The latest call wins: an
 * older call that finishes after a newer one started leaves the icon alone. Only inside the desktop host.
 */
export async function syncWindowIconTint(): Promise<void> {
  if (!isDesktopRuntime()) return;
  const call = ++iconCall;
  try {
    const image = await loadBrandMark();
    const color = resolvePrimaryColor();
    const canvas = document.createElement("canvas");
    canvas.width = ICON_SIZE;
    canvas.height = ICON_SIZE;
    const context = canvas.getContext("2d");
    if (!context) throw new Error("2D canvas unavailable for window icon");
    const place = fitInSquare(image.naturalWidth || image.width, image.naturalHeight || image.height);
    context.clearRect(0, 0, ICON_SIZE, ICON_SIZE);
    context.drawImage(image, place.x, place.y, place.width, place.height);
    context.globalCompositeOperation = "source-in";
    context.fillStyle = color;
    context.fillRect(0, 0, ICON_SIZE, ICON_SIZE);
    context.globalCompositeOperation = "source-over";
    const bytes = await encodePng(canvas);
    if (call !== iconCall) return;
    await currentWindow.setIcon(bytes);
  } catch (error) {
    console.warn("[theme] window icon sync failed", error);
  }
}

/** "#rrggbb" of a computed colour ("rgb(r, g, b)" or "rgba(r, g, b, a)"); null for anything else. */
export function hexColor(computed: string): string | null {
  const m = /^rgba?\(\s*(\d{1,3})[,\s]\s*(\d{1,3})[,\s]\s*(\d{1,3})/.exec(computed.trim());
  if (!m) return null;
  const channels = m.slice(1, 4).map(Number);
  if (channels.some((c) => c > 255)) return null;
  return `#${channels.map((c) => c.toString(16).padStart(2, "0")).join("")}`;
}

let sentBackground: string | null = null;

/**
 * Gives the window the page's background after a colour-mode or palette change, so the window's first
 * frame at the next start has it too. Only inside the desktop host, and only when it changed.
 */
export async function syncWindowBackground(): Promise<void> {
  if (!isDesktopRuntime()) return;
  const color = hexColor(getComputedStyle(document.body).backgroundColor);
  if (!color || color === sentBackground) return;
  sentBackground = color;
  try {
    await currentWindow.setBackgroundColor(color);
  } catch (error) {
    sentBackground = null;
    console.warn("[theme] window background sync failed", error);
  }
}
