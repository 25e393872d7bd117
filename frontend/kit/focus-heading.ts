// Keyboard focus after a move: a new page or a new wizard step puts the focus on its heading, so the
// next Tab goes into what was opened instead of starting over from the window's chrome.
import { useEffect, useRef, type RefObject } from "react";

/** How long a heading may take to appear (a screen loaded on demand renders it later). */
const HEADING_WAIT_MS = 5000;

/** The first heading inside `root` that is not in a hidden or inert part (a kept-mounted page at rest). */
export function firstShownHeading(root: ParentNode): HTMLElement | null {
  for (const heading of root.querySelectorAll<HTMLElement>("h1, h2")) {
    if (!heading.closest("[hidden], [inert], [aria-hidden='true']")) return heading;
  }
  return null;
}

/** Puts the keyboard focus on `heading` (reachable by script only: it takes no place in the Tab order). */
export function focusHeading(heading: HTMLElement): void {
  if (!heading.hasAttribute("tabindex")) heading.setAttribute("tabindex", "-1");
  heading.focus({ preventScroll: false });
}

/**
 * After `key` changes (never on the first render), focuses the first heading shown in `root` once it is
 * rendered. Nothing is moved when the user has put the focus somewhere else in the meantime, or when
 * no heading appears in time.
 */
export function useFocusHeadingOnChange(key: string, root: RefObject<HTMLElement | null>): void {
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    const container = root.current;
    if (!container) return;
    const startedOn = document.activeElement;
    const movedByUser = () => {
      const now = document.activeElement;
      return now !== startedOn && now !== null && now !== document.body && !startedOnGone(startedOn);
    };
    const attempt = () => {
      if (movedByUser()) return true;
      const heading = firstShownHeading(container);
      if (!heading) return false;
      focusHeading(heading);
      return true;
    };
    if (attempt()) return;
    const observer = new MutationObserver(() => {
      if (attempt()) stop();
    });
    const timer = setTimeout(() => stop(), HEADING_WAIT_MS);
    const stop = () => {
      observer.disconnect();
      clearTimeout(timer);
    };
    observer.observe(container, { childList: true, subtree: true, attributes: true, attributeFilter: ["hidden", "inert"] });
    return stop;
  }, [key, root]);
}

/** The element that had the focus was taken out of the page (a step's button that went with its step). */
function startedOnGone(element: Element | null): boolean {
  return element !== null && !element.isConnected;
}
