// The page's own window: minimise, maximise, close request, destroy, native drag, the window icon and
// its background.
// Each call rejects with one string (the host's failure text, or NO_HOST_ERROR outside the shell).
import { currentWindowLabel, invoke } from "./core";

function windowCommand<T = null>(command: string, extra: Record<string, unknown> = {}): Promise<T> {
  return invoke<T>(`plugin:window|${command}`, { label: currentWindowLabel(), ...extra });
}

export const currentWindow = {
  minimize: () => windowCommand("minimize"),
  toggleMaximize: () => windowCommand("toggle_maximize"),
  /** Raises the window's close request; a page listening for it decides whether the window goes. */
  close: () => windowCommand("close"),
  /** Ends the window at once, without a close request. */
  destroy: () => windowCommand("destroy"),
  startDragging: () => windowCommand("start_dragging"),
  isMaximized: () => windowCommand<boolean>("is_maximized"),
  isMinimized: () => windowCommand<boolean>("is_minimized"),
  /** Replaces the window icon with an encoded image (PNG bytes). */
  setIcon: (bytes: Uint8Array) => windowCommand("set_icon", { value: Array.from(bytes) }),
  /** Paints the window where the page does not cover it ("#rrggbb"); the host keeps it for the next start's first frame. */
  setBackgroundColor: (color: string) => windowCommand("set_background_color", { color }),
};

