// Whether the window is closing: set by the close guard once the user has confirmed, and by the sidecar
// host as the page goes for good, before the engines are shut down, so that the work they drop is read as
// interrupted by the close, not as failed.
let closing = false;

export function markAppClosing(value = true): void {
  closing = value;
}

export function appClosing(): boolean {
  return closing;
}
