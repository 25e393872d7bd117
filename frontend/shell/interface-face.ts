// Starts loading the interface's typeface while the rest of the page's script is still being run. The
// style sheet names it with font-display swap, and the browser asks for a face only once text set in it is
// laid out: without this the first screen would show in the fallback face and change to this one a moment
// later. main.tsx imports this module first, so it runs before any other module of the page.
const INTERFACE_FACE = '400 1em "Inter Variable"';

if (typeof document !== "undefined" && document.fonts) {
  void document.fonts.load(INTERFACE_FACE).catch(() => undefined);
}
