// The rules of Save files that do not depend on a screen: categories and their kinds, the rescue
// collection's name and folder test, sizes, the coverage sentence, the review's totals and blockers,
// the destination's blockers and the figures of a transfer.
import { detectPlatform } from "../../../services/errors";
import { formatCount } from "../../../services/format";
import type { Translator } from "../../../services/i18n";
import type { DraftTarget, ReviewReason, SaveCategoryId, SaveInventory, SaveKind, SaveTransferJob, SaveTransferPlan } from "./types";

export const SAVE_CATEGORIES: readonly { id: SaveCategoryId; kind: SaveKind; label: "catalog.save.cat.photos" | "catalog.save.cat.videos" | "catalog.save.cat.audio" | "catalog.save.cat.documents" }[] = [
  { id: "photos", kind: "image", label: "catalog.save.cat.photos" },
  { id: "videos", kind: "video", label: "catalog.save.cat.videos" },
  { id: "audio", kind: "audio", label: "catalog.save.cat.audio" },
  { id: "documents", kind: "document", label: "catalog.save.cat.documents" },
];
export const ALL_CATEGORY_IDS: SaveCategoryId[] = SAVE_CATEGORIES.map((c) => c.id);
export const ALL_KINDS: SaveKind[] = SAVE_CATEGORIES.map((c) => c.kind);
export const REVIEW_REASONS: readonly ReviewReason[] = ["screenshot", "whatsapp", "tiny-image"];
export const MAX_DESTINATIONS = 8;
export const PAGE_SIZE = 50;

/** The kinds of the chosen categories, in the categories' own order. */
export function kindsOf(selected: readonly string[]): SaveKind[] {
  return SAVE_CATEGORIES.filter((c) => selected.includes(c.id)).map((c) => c.kind);
}

/** The last segment of a path once trailing separators are gone. */
export function lastSegment(path: string): string {
  const trimmed = path.replace(/[\\/]+$/, "");
  const parts = trimmed.split(/[\\/]/);
  return parts[parts.length - 1] ?? "";
}

/** "Rescued - <source> - <UTC time>": the folder a rescue saves into, one per run. */
export function rescueCollectionName(sourcePath: string, now: Date = new Date()): string {
  const source = lastSegment(sourcePath).replace(/[<>:"/\\|?*]/g, "") || "Drive";
  const stamp = now.toISOString().replace(/[:.]/g, "-").replace("T", " ").replace("Z", "");
  return `Rescued - ${source} - ${stamp}`;
}

export function isRescueFolder(path: string | null | undefined): boolean {
  return typeof path === "string" && lastSegment(path).startsWith("Rescued -");
}

/** A transfer is a rescue when its first destination is a rescue folder. */
export function isRescueTransfer(job: SaveTransferJob | null | undefined): boolean {
  return isRescueFolder(job?.plan?.destinations?.[0]?.rootPath);
}

const BYTE_UNITS = ["KB", "MB", "GB", "TB", "PB"];

export function formatSaveBytes(bytes: number | null | undefined, t: Translator, locale = "en-US"): string {
  if (typeof bytes !== "number" || !Number.isFinite(bytes)) return t("catalog.save.unknown");
  if (bytes < 1024) return `${formatCount(bytes)} B`;
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < BYTE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${new Intl.NumberFormat(locale, { maximumFractionDigits: 1 }).format(value)} ${BYTE_UNITS[unit]}`;
}

export function coverageText(inventory: SaveInventory | null | undefined, t: Translator): string {
  const coverage = inventory?.coverage;
  if (!coverage) return t("catalog.save.coverage.unknown");
  if (coverage.unreadableCount > 0) return t("catalog.save.coverage.gaps", { n: formatCount(coverage.unreadableCount), count: coverage.unreadableCount });
  return t("catalog.save.coverage.ok");
}

const UNREADABLE_CODES: Record<string, "catalog.save.code.EACCES" | "catalog.save.code.EPERM" | "catalog.save.code.ENOENT" | "catalog.save.code.SYMLINK_NOT_FOLLOWED" | "catalog.save.code.DIRECTORY_CHANGED"> = {
  EACCES: "catalog.save.code.EACCES",
  EPERM: "catalog.save.code.EPERM",
  ENOENT: "catalog.save.code.ENOENT",
  SYMLINK_NOT_FOLLOWED: "catalog.save.code.SYMLINK_NOT_FOLLOWED",
  DIRECTORY_CHANGED: "catalog.save.code.DIRECTORY_CHANGED",
};

// The access refusals name Windows only where Windows refused.
const ELSEWHERE: Partial<Record<string, "catalog.save.code.EACCESHere" | "catalog.save.code.EPERMHere">> = {
  EACCES: "catalog.save.code.EACCESHere",
  EPERM: "catalog.save.code.EPERMHere",
};

export function unreadableCodeText(code: string, t: Translator, onWindows: boolean = detectPlatform().isWindows): string {
  const key = Object.hasOwn(UNREADABLE_CODES, code) ? UNREADABLE_CODES[code] : undefined;
  if (!key) return t("catalog.save.code.other", { code });
  return t((!onWindows && ELSEWHERE[code]) || key);
}

export interface Totals {
  count: number;
  bytes: number;
}

/** The chosen categories' counts and sizes, less the review piles left out of them. */
export function selectionTotals(inventory: SaveInventory | null | undefined, selected: readonly string[], excluded: readonly string[] = []): Totals {
  const kinds: string[] = kindsOf(selected);
  let count = 0;
  let bytes = 0;
  for (const c of inventory?.categories ?? []) {
    if (!kinds.includes(c.category)) continue;
    count += c.count;
    bytes += c.bytes;
  }
  for (const pile of inventory?.reviewPile ?? []) {
    if (!kinds.includes(pile.category) || !excluded.includes(pile.reason)) continue;
    count -= pile.count;
    bytes -= pile.bytes;
  }
  return { count: Math.max(0, count), bytes: Math.max(0, bytes) };
}

/** The review piles of the chosen categories, added up per reason, in the reasons' order. */
export function reviewPiles(inventory: SaveInventory | null | undefined, selected: readonly string[]): { reason: ReviewReason; count: number; bytes: number }[] {
  const kinds: string[] = kindsOf(selected);
  const out: { reason: ReviewReason; count: number; bytes: number }[] = [];
  for (const reason of REVIEW_REASONS) {
    const piles = (inventory?.reviewPile ?? []).filter((p) => p.reason === reason && kinds.includes(p.category));
    if (piles.length > 0) out.push({ reason, count: piles.reduce((s, p) => s + p.count, 0), bytes: piles.reduce((s, p) => s + p.bytes, 0) });
  }
  return out;
}

/** Enrichment figures: checked, total and the files needing attention. */
export function checkFigures(inventory: SaveInventory | null | undefined): { checked: number; total: number; attention: number } | null {
  const e = inventory?.enrichment;
  if (!e) return null;
  const checked = e.hashed + e.changed + e.unreadable;
  return { checked, total: checked + e.pending, attention: e.changed + e.unreadable };
}

export function hasCoverageGaps(inventory: SaveInventory | null | undefined): boolean {
  return !inventory?.coverage || inventory.coverage.unreadableCount > 0 || inventory.status !== "complete";
}

export function walkRunning(inventory: SaveInventory | null | undefined): boolean {
  return !!inventory && inventory.status !== "complete" && inventory.status !== "partial";
}

export function inventoryBusy(inventory: SaveInventory | null | undefined): boolean {
  return walkRunning(inventory) || inventory?.enrichment?.status === "running";
}

export interface ReviewChoices {
  selected: readonly string[];
  excluded: readonly string[];
  acknowledged: boolean;
  layout: string;
}

/** Why the review cannot move on to the destination yet, the first that applies; null when it can. */
export function reviewBlocker(inventory: SaveInventory, choices: ReviewChoices, t: Translator): string | null {
  if (inventory.status !== "complete") return inventory.error || t("catalog.save.block.finishScan");
  if (selectionTotals(inventory, choices.selected, choices.excluded).count === 0) return t("catalog.save.block.noFiles");
  if (hasCoverageGaps(inventory) && !choices.acknowledged) return t("catalog.save.block.gaps");
  const check = inventory.enrichment?.status;
  if (choices.layout === "year-month" && (check === "running" || check === "pending")) return t("catalog.save.block.dates");
  return null;
}

/** Why the prepared plan cannot start yet, the first that applies; null when it can. */
export function destinationBlocker(
  plan: SaveTransferPlan | null,
  targets: readonly DraftTarget[],
  albumChosen: boolean,
  quillanConnected: boolean,
  t: Translator,
): string | null {
  if (!plan) return t("catalog.save.block.noPlan");
  if (plan.selectedCount === 0) return t("catalog.save.block.noFiles");
  if (plan.coverage.unreadableCount > 0 && !plan.omissionsAcknowledged) return t("catalog.save.block.planGaps");
  const selected = targets.filter((d) => d.selected);
  if (selected.length === 0 && !(albumChosen && quillanConnected)) return t("catalog.save.block.noDestination");
  const short = selected.find((d) => typeof d.availableBytes === "number" && d.availableBytes < plan.selectedBytes);
  if (short) return t("catalog.save.block.space", { label: short.resolvedPath || short.path });
  return null;
}

/** A destination is usable when it is available and the engine could name the folder it is. */
export function usableDestination(d: { availability: string; directoryIdentity?: string | null } | null | undefined): boolean {
  return !!d && d.availability === "available" && typeof d.directoryIdentity === "string" && d.directoryIdentity !== "";
}

/**
 * The figures a transfer shows, every one in copies (one file at one destination): copies checked,
 * copies failed, copies still to make. A file counts as saved only once its copy at every
 * destination is checked, so files and copies are never mixed in one figure.
 */
export function transferFigures(job: SaveTransferJob) {
  const total = Math.max(0, job.totalCopies);
  const verified = Math.min(total, Math.max(0, job.verifiedCopies));
  const failed = Math.min(total - verified, Math.max(0, job.failedCopies));
  const pending = Math.max(0, total - verified - failed);
  const percent = total > 0 ? Math.min(100, Math.round((verified * 100) / total)) : 0;
  const files = Math.max(0, job.plan?.selectedCount ?? 0);
  const allSaved = files > 0 && job.verifiedFiles >= files && failed === 0 && pending === 0;
  return { total, verified, failed, pending, percent, files, savedFiles: Math.min(files, Math.max(0, job.verifiedFiles)), allSaved };
}

/** The destinations' labels: a folder's path, the album's title. */
export function destinationLabel(d: { kind: string; rootPath: string; label?: string | null }, t: Translator): string {
  return d.kind === "quillan" ? t("catalog.save.quillanAlbum", { label: d.label || "Quillan" }) : d.rootPath;
}

export function sourceLabel(inventory: { label?: string | null; sourceRoot: string }): string {
  return inventory.label || lastSegment(inventory.sourceRoot) || inventory.sourceRoot;
}

export function cameraText(hint: { make?: string | null; model?: string | null } | undefined): string | null {
  if (!hint) return null;
  const model = (hint.model ?? "").trim();
  const make = (hint.make ?? "").trim();
  if (!model && !make) return null;
  if (!make || model.toLowerCase().startsWith(make.toLowerCase())) return model || make;
  return model ? `${make} ${model}` : make;
}

export function errorText(error: unknown): string | null {
  if (error instanceof Error) return error.message || null;
  if (typeof error === "string") return error || null;
  return null;
}
