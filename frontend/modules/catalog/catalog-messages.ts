// The catalog's error sentences and number texts shared by its screens.
import { toUserErrorMessage } from "../../services/errors";
import type { Translator } from "../../services/i18n";
import { isMissingCommand } from "./catalog-engine";

export type { CatalogTextKey } from "./texts/index";

/** A failure as the user reads it: a command the engine lacks is said plainly, others are humanised. */
export function catalogErrorText(error: unknown, context: string, t: Translator): string {
  return isMissingCommand(error) ? t("catalog.notAvailable") : toUserErrorMessage(error, context);
}

/** Bytes in steps of 1024: one decimal below 10, none from 10; "-" when missing. */
export function binarySize(bytes: number | null | undefined): string {
  if (typeof bytes !== "number" || !Number.isFinite(bytes)) return "-";
  if (bytes < 1024) return `${bytes} B`;
  const units = ["KB", "MB", "GB", "TB"];
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value < 10 ? value.toFixed(1) : Math.round(value)} ${units[unit]}`;
}

/** Decimal sizes of the cross-drive panel: GB and MB with one decimal, else whole KB. */
export function decimalSize(bytes: number): string {
  if (bytes >= 1e9) return `${(bytes / 1e9).toFixed(1)} GB`;
  if (bytes >= 1e6) return `${(bytes / 1e6).toFixed(1)} MB`;
  return `${Math.round(bytes / 1e3)} KB`;
}

/** Under a second the rounded milliseconds, else seconds with two decimals. */
export function durationText(ms: number): string {
  return ms < 1000 ? `${Math.round(ms)} ms` : `${(ms / 1000).toFixed(2)} s`;
}
