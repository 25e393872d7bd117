// Count formatting shared by every layer of the page.
const COUNT_FORMAT = new Intl.NumberFormat("en-US");

/** A count written with en-US digit grouping, whatever the user's locale (1,000,000). */
export function formatCount(value: number): string {
  return COUNT_FORMAT.format(value);
}
