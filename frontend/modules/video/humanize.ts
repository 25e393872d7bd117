// The sentences a failed video row shows: the engine's English failure texts read by ordered rules, and
// the time and size texts of the scrubber and the sample dialog.
import { translateEn, type Translator } from "../../services/i18n";
import { resultDetailText } from "../../wizard/results-step";
import type { ResultRow } from "../../wizard/records";

const has = (text: string, ...parts: string[]) => parts.some((p) => text.includes(p));

const HARDWARE = /no gpu|no device|no capable (encode )?gpu or device|no cuda.capable gpu or device|cannot load (nvcuda|libcuda)|no nvenc|device creation failed|device setup failed|no device could be opened/;

function ffmpegExitSentence(rest: string, t: Translator): string {
  const r = rest.toLowerCase();
  if (HARDWARE.test(r)) return t("video.failure.hardware");
  if (has(r, "no such file or directory", "enoent")) return t("video.failure.missing");
  if (has(r, "permission denied", "eacces", "eperm", "access is denied")) return t("video.failure.denied");
  if (has(r, "no space", "enospc")) return t("video.failure.noSpace");
  return rest ? t("video.failure.withReason", { reason: rest }) : t("video.failure.encoding");
}

function commitSentence(text: string, t: Translator): string {
  const lower = text.toLowerCase();
  if (has(lower, "enoent", "no such file or directory")) return t("video.failure.commitMissing");
  if (has(lower, "eacces", "eperm", "permission denied", "access is denied")) return t("video.failure.commitDenied");
  if (has(lower, "no space", "enospc")) return t("video.failure.commitNoSpace");
  return t("video.failure.commit");
}

/** The user sentence for an engine failure text, or null when no rule knows it. */
export function humanizeVideoConvertError(raw: string, t: Translator = translateEn): string | null {
  const text = String(raw ?? "").trim();
  if (!text) return null;
  const lower = text.toLowerCase();
  if (has(lower, "ffmpeg not found", "ffmpeg binary not found")) return t("video.failure.noFfmpeg");
  if (/^cancelled\.?$/.test(lower)) return t("video.failure.cancelled");
  if (lower.includes("output exists") && lower.includes("skip")) return t("video.failure.outputExists");
  const exit = /^ffmpeg exited(?: with code)? -?\d+[.:](.*)$/is.exec(text);
  if (exit) return ffmpegExitSentence(exit[1].trim(), t);
  if (lower.startsWith("argument assembly failed:")) return t("video.failure.badSettings");
  if (lower.startsWith("failed to commit output:")) return commitSentence(text, t);
  if (lower.startsWith("failed to create output directory:")) return t("video.failure.outputFolder");
  return null;
}

const PRESERVED = ["cleanup pending at", "partial output may remain at", "destination preserved at", "staged output at"];

/** A result row's detail: a text naming a kept or staged path as it stands, else its sentence. */
export function videoResultDetailText(row: Pick<ResultRow, "detail" | "status">): string {
  const detail = String(row.detail ?? "").trim();
  if (detail && PRESERVED.some((p) => detail.toLowerCase().includes(p))) return detail;
  return humanizeVideoConvertError(detail) ?? (detail || resultDetailText(row));
}

/** "1:15.50", or "1:02:05.00" past an hour. */
export function formatTimecode(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds < 0) return "0:00.00";
  const hours = Math.floor(seconds / 3600);
  const minutes = Math.floor((seconds % 3600) / 60);
  const rest = (seconds - hours * 3600 - minutes * 60).toFixed(2).padStart(5, "0");
  return hours > 0 ? `${hours}:${String(minutes).padStart(2, "0")}:${rest}` : `${minutes}:${rest}`;
}

export function formatSampleBytes(bytes: number | undefined | null): string {
  if (typeof bytes !== "number" || !Number.isFinite(bytes)) return "-";
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1_048_576) return `${Math.round(bytes / 1024)} KB`;
  return `${(bytes / 1_048_576).toFixed(1)} MB`;
}
