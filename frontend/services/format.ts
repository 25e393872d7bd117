// Count and date formatting shared by every layer of the page.

// The web view loads its locale data on the first formatter it builds (about 9 ms), which the start
// does not need: the count formatter is built on its first use.
let countFormat: Intl.NumberFormat | null = null;

/** A count written with en-US digit grouping, whatever the user's locale (1,000,000). */
export function formatCount(value: number): string {
  countFormat ??= new Intl.NumberFormat("en-US");
  return countFormat.format(value);
}

// Dates and times in a locale's own style. The web view builds a new formatter for every
// `toLocaleDateString()` / `toLocaleString()` call (about a millisecond each), which a table row per
// frame cannot afford: one formatter per locale and style is kept instead.
const DATE_PARTS = { year: "numeric", month: "numeric", day: "numeric" } as const;
const TIME_PARTS = { hour: "numeric", minute: "numeric", second: "numeric" } as const;
const formatters = new Map<string, Intl.DateTimeFormat>();

function formatterFor(locale: string | undefined, withTime: boolean): Intl.DateTimeFormat {
  const key = `${locale ?? ""}|${withTime ? "t" : "d"}`;
  let f = formatters.get(key);
  if (!f) {
    f = new Intl.DateTimeFormat(locale, withTime ? { ...DATE_PARTS, ...TIME_PARTS } : DATE_PARTS);
    formatters.set(key, f);
  }
  return f;
}

/** The date of `when` as `toLocaleDateString(locale)` writes it; "" for a time that is not valid. */
export function formatDate(when: number | string | Date, locale?: string): string {
  const ms = new Date(when).getTime();
  return Number.isNaN(ms) ? "" : formatterFor(locale, false).format(ms);
}

/** The date and time of `when` as `toLocaleString(locale)` writes them; "" for a time that is not valid. */
export function formatDateTime(when: number | string | Date, locale?: string): string {
  const ms = new Date(when).getTime();
  return Number.isNaN(ms) ? "" : formatterFor(locale, true).format(ms);
}
