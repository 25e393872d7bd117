// What a row of the audio results says to the user: its status (a file kept although a final check
// failed is "Saved with warning"), the sentence that explains it (from the failed checks, else from the
// engine's own detail rewritten in plain words), and the badges naming what went wrong or was dropped.
import { translateEn, type Translator } from "../../services/i18n";
import type { BadgeVariant } from "../../kit/badge";
import type { ResultRow } from "../../wizard/records";
import { resultDetailText } from "../../wizard/results-step";
import type { AudioTextKey } from "./texts";

/** One final check of an output, as the engine reports it. */
export interface ValidationCheck {
  name: string;
  ok: boolean;
  detail?: string;
}

/** How the tags of an output compare with its source's, when the engine reports it. */
export interface MetadataDiff {
  hasUnexpectedLoss?: boolean;
  entries?: { field: string; status: string }[];
  summary?: { dropped?: number; transformed?: number };
  coverArt?: string;
  loop?: string;
}

/** A result row of the audio engine: the shared row with its final checks and tag comparison. */
export type AudioResultRow = ResultRow & {
  validation?: { ok: boolean; checks: ValidationCheck[] };
  metadataDiff?: MetadataDiff;
};

/** The short label of each final check (the badges and the status read them). */
export const VALIDATION_CHECK_LABELS: Readonly<Record<string, AudioTextKey>> = {
  "file-size-positive": "audio.results.check.emptyOutput",
  "codec-matches-format": "audio.results.check.wrongCodec",
  "decodable-header": "audio.results.check.invalidOutput",
  "duration-within-tolerance": "audio.results.check.lengthMismatch",
  "metadata-policy-respected": "audio.results.check.metadataMissing",
  "loop-tags-survived": "audio.results.check.loopPointsMissing",
  "cover-art-policy-respected": "audio.results.check.coverArtMissing",
};

const METADATA_CHECK = "metadata-policy-respected";
const LOOP_CHECK = "loop-tags-survived";

/** The reason a failed check gives, in the order the first failed one is picked. */
const CHECK_REASONS: readonly (readonly [string, AudioTextKey])[] = [
  ["file-size-positive", "audio.results.reason.empty"],
  ["codec-matches-format", "audio.results.reason.wrongCodec"],
  ["decodable-header", "audio.results.reason.invalid"],
  ["duration-within-tolerance", "audio.results.reason.length"],
  ["cover-art-policy-respected", "audio.results.reason.coverArt"],
];

const withoutCustom = (name: string) => name.replace(/^custom:/i, "");
const squashed = (name: string) => withoutCustom(name).replace(/[_-]/g, "").toLowerCase();

/** A loop field (LOOPSTART, LOOP_LENGTH, custom:LoopEnd ...). */
export function isLoopField(name: string): boolean {
  return ["loopstart", "looplength", "loopend"].includes(squashed(name));
}

/** The fields a failed metadata check names ("unexpected drops: title, album_artist, (+3 more)"). */
export function unexpectedDropFields(detail: string | undefined): string[] {
  const m = /^unexpected drops:\s*/i.exec(detail ?? "");
  if (!m) return [];
  return (detail ?? "")
    .slice(m[0].length)
    .split(",")
    .map((s) => s.trim())
    .filter((s) => s !== "" && !s.startsWith("(+"));
}

/** A tag field as the user reads it. */
export function metadataFieldLabel(name: string, t: Translator = translateEn): string {
  const key = squashed(name);
  if (key === "loopstart") return t("audio.results.field.loopStart");
  if (key === "looplength") return t("audio.results.field.loopLength");
  if (key === "loopend") return t("audio.results.field.loopEnd");
  return withoutCustom(name).replace(/_/g, " ");
}

/** "a", "a and b", "a, b, and c". */
export function joinWithAnd(items: readonly string[], t: Translator = translateEn): string {
  if (items.length <= 1) return items[0] ?? "";
  if (items.length === 2) return t("audio.results.listTwo", { first: items[0], last: items[1] });
  return t("audio.results.listMany", { first: items.slice(0, -1).join(", "), last: items[items.length - 1] });
}

const failedChecks = (row: AudioResultRow): ValidationCheck[] => (Array.isArray(row.validation?.checks) ? row.validation.checks.filter((c) => c && c.ok === false) : []);

/** Why the output was saved or not, from the checks it failed; null when none explains it. */
export function validationFailureText(row: AudioResultRow, failed: readonly ValidationCheck[], t: Translator = translateEn): string | null {
  const saved = row.status === "completed";
  const sentence = (reason: string) => t(saved ? "audio.results.savedBecause" : "audio.results.notSavedBecause", { reason });
  const metadata = failed.find((c) => c.name === METADATA_CHECK);
  const loop = failed.find((c) => c.name === LOOP_CHECK);
  if (metadata || loop) {
    const dropped = unexpectedDropFields(metadata?.detail);
    if (loop || dropped.some(isLoopField)) return sentence(t("audio.results.reason.loopPoints"));
    if (dropped.length > 0) return sentence(t("audio.results.reason.metadataNamed", { fields: joinWithAnd(dropped.map((f) => metadataFieldLabel(f, t)), t) }));
    return sentence(t("audio.results.reason.metadata"));
  }
  for (const [name, reason] of CHECK_REASONS) if (failed.some((c) => c.name === name)) return sentence(t(reason));
  return null;
}

/** The engine's own detail in plain words, for the failures it names; null for any other detail. */
export function rewriteResultDetail(detail: string | undefined, t: Translator = translateEn): string | null {
  const text = (detail ?? "").trim();
  if (!text) return null;
  const lower = text.toLowerCase();
  const notSaved = (reason: AudioTextKey) => t("audio.results.notSavedPlain", { reason: t(reason) });
  const gate = "converted file rejected by final safety check:";
  if (lower.startsWith(gate)) {
    const why = lower.slice(gate.length).trim().replace(/\.$/, "");
    if (why.includes("could not be opened as the selected format")) return notSaved("audio.results.reason.invalid");
    if (why.includes("loop points")) return notSaved("audio.results.reason.loopPoints");
    if (why.includes("empty")) return notSaved("audio.results.reason.emptyPlain");
    if (why.includes("audio codec")) return notSaved("audio.results.reason.wrongCodec");
    if (why.includes("length did not match")) return notSaved("audio.results.reason.length");
    return notSaved("audio.results.reason.qualityCheck");
  }
  if (lower.startsWith("failed to commit output:")) {
    if (lower.includes("enoent") || lower.includes("no such file or directory")) return notSaved("audio.results.reason.folderMissing");
    if (["eacces", "eperm", "permission denied", "access is denied"].some((s) => lower.includes(s))) return notSaved("audio.results.reason.writeBlocked");
    if (lower.includes("no space") || lower.includes("enospc")) return notSaved("audio.results.reason.noSpace");
    return notSaved("audio.results.reason.notWritten");
  }
  if (lower.startsWith("failed to create output directory:")) return t("audio.results.folderNotCreated");
  if (text.startsWith("Output rejected by validation gate:")) return notSaved("audio.results.reason.qualityCheck");
  return null;
}

/** The sentence of a result row: its failed checks, else its detail in plain words, else the shared text. */
export function audioResultDetail(row: AudioResultRow, t: Translator = translateEn): string {
  const fromChecks = validationFailureText(row, failedChecks(row), t);
  if (fromChecks) return fromChecks;
  if (row.detail?.trim()) return rewriteResultDetail(row.detail, t) ?? row.detail.trim();
  return resultDetailText(row, t);
}

export interface ResultBadge {
  label: string;
  variant: BadgeVariant;
}

/** The badges of a result row: the checks it failed (alone), else what its tags lost or changed. */
export function audioResultBadges(row: AudioResultRow, t: Translator = translateEn): ResultBadge[] {
  if (row.validation && row.validation.ok === false) {
    const loopDrop = (c: ValidationCheck) => c.name === METADATA_CHECK && unexpectedDropFields(c.detail).some(isLoopField);
    const labels = failedChecks(row)
      .map((c) => (loopDrop(c) ? t("audio.results.check.loopPointsMissing") : VALIDATION_CHECK_LABELS[c.name] ? t(VALIDATION_CHECK_LABELS[c.name]) : null))
      .filter((l): l is string => l !== null);
    // A check listed twice (a loop tag lost is both a metadata and a loop failure) is named once.
    const named = [...new Set(labels)];
    return [{ label: named.length > 0 ? joinWithAnd(named, t) : t("audio.results.check.finalCheckFailed"), variant: "warning" }];
  }
  const diff = row.metadataDiff;
  if (!diff) return [];
  const badges: ResultBadge[] = [];
  if (diff.hasUnexpectedLoss) {
    const fields = (diff.entries ?? []).filter((e) => e.status === "dropped-unexpected").slice(0, 3).map((e) => metadataFieldLabel(e.field, t));
    badges.push({ label: t("audio.results.badge.metadataMissing", { fields: fields.length > 0 ? fields.join(", ") : t("audio.results.badge.fieldsDropped") }), variant: "warning" });
  }
  if (diff.coverArt === "stripped-unexpected") badges.push({ label: t("audio.results.badge.coverStripped"), variant: "warning" });
  else if (diff.coverArt === "stripped-by-policy") badges.push({ label: t("audio.results.badge.coverStrippedPolicy"), variant: "secondary" });
  if (diff.loop === "dropped-unexpected") badges.push({ label: t("audio.results.badge.loopDropped"), variant: "warning" });
  else if (diff.loop === "transformed") badges.push({ label: t("audio.results.badge.loopTransformed"), variant: "secondary" });
  const dropped = Number(diff.summary?.dropped) || 0;
  const transformed = Number(diff.summary?.transformed) || 0;
  if (dropped > 0 && !diff.hasUnexpectedLoss) badges.push({ label: t("audio.results.badge.droppedPolicy", { count: dropped, n: dropped }), variant: "secondary" });
  if (transformed > 0) badges.push({ label: t("audio.results.badge.transformed", { count: transformed, n: transformed }), variant: "secondary" });
  return badges;
}

/**
 * The status of a result row. A file the run skipped on purpose (a taken name left alone, an original
 * kept because compressing gave no smaller file) reads "Skipped"; only one the run never started reads
 * "Not started".
 */
export function audioResultStatus(row: AudioResultRow, t: Translator = translateEn): ResultBadge {
  if (row.status === "completed") return row.validation && row.validation.ok === false ? { label: t("audio.results.savedWithWarning"), variant: "warning" } : { label: t("results.completed"), variant: "success" };
  if (row.status === "failed") return { label: t("results.failed"), variant: "destructive" };
  return { label: row.notStarted === true ? t("results.notStarted") : t("results.skipped"), variant: "secondary" };
}
