// Small services of the component kit: class-list merging, the className prop type, and count formatting
// (kept with the page services and offered here too).
import { clsx, type ClassValue } from "clsx";
import { twMerge } from "tailwind-merge";
import { FIRST_SCREEN_CLASSES } from "./first-screen-classes";

export type { ClassValue };

/**
 * The type of a kit button: "button" unless the caller names one, so it never submits a form by accident.
 * An element substituted through `render` keeps its own semantics and gets only what the caller gave.
 */
export function kitButtonType<T extends string | undefined>(type: T, render: unknown): T | "button" | undefined {
  return render ? type : (type ?? "button");
}

/** A component's props with `className` as a plain class list, which the kit merges with its own classes. */
export type WithClassName<T> = Omit<T, "className"> & { className?: string };

// The merger builds its tables of every utility class on its first call, which took 15-20 ms of the
// window's start, and each new class list is parsed on top of that. The class lists the first screens
// merge come from a table made with the merger itself (first-screen-classes.ts), so the first screen
// is drawn without it; any other list goes to the merger, built once the first frame is drawn.
const firstScreenMerges = new Map<string, string>(FIRST_SCREEN_CLASSES.map((entry) => (typeof entry === "string" ? [entry, entry] : entry)));

/**
 * Joins class lists (strings, conditional entries, arrays, objects of class-to-flag) and drops earlier
 * utility classes that a later one overrides, so a caller's className wins over the kit's own classes.
 */
export function mergeClassNames(...parts: ClassValue[]): string {
  const joined = clsx(parts);
  return firstScreenMerges.get(joined) ?? twMerge(joined);
}

/** Builds the merger's tables ahead of the first class list the first screens did not merge. */
export function prepareClassMerging(): void {
  twMerge("");
}

/** A copy of `set` with `item` added when it was absent and removed when it was present. */
export function toggledMember<T>(set: ReadonlySet<T>, item: T): Set<T> {
  const next = new Set(set);
  if (next.has(item)) next.delete(item);
  else next.add(item);
  return next;
}

export { formatCount } from "../services/format";

/** Icons inside a member: 18 px narrow / 16 px wide at 80% opacity unless the icon says otherwise. */
export const ICON_CLASSES =
  "[&_svg]:pointer-events-none [&_svg]:shrink-0 [&_svg:not([class*='size-'])]:size-[18px] sm:[&_svg:not([class*='size-'])]:size-4 [&_svg:not([class*='opacity-'])]:opacity-80";

/** Keeps a 44 x 44 px hit area on touch screens, larger than the drawn member where needed. */
export const TOUCH_TARGET =
  "pointer-coarse:after:absolute pointer-coarse:after:left-1/2 pointer-coarse:after:top-1/2 pointer-coarse:after:size-full pointer-coarse:after:min-h-11 pointer-coarse:after:min-w-11 pointer-coarse:after:-translate-x-1/2 pointer-coarse:after:-translate-y-1/2";

export const FOCUS_RING =
  "outline-none focus-visible:ring-2 focus-visible:ring-ring focus-visible:ring-offset-1 focus-visible:ring-offset-background";

export const DISABLED = "disabled:pointer-events-none disabled:opacity-64 data-[disabled]:pointer-events-none data-[disabled]:opacity-64";
