// The sentences a failed video row shows: the engine's English failure texts read by ordered rules, and
// the time and size texts of the scrubber and the sample dialog.
import { resultDetailText } from "../../wizard/results-step";
import type { ResultRow } from "../../wizard/records";

const has = (text: string, ...parts: string[]) => parts.some((p) => text.includes(p));

const HARDWARE = /no gpu|no device|no capable (encode )?gpu or device|no cuda.capable gpu or device|cannot load (nvcuda|libcuda)|no nvenc|device creation failed|device setup failed|no device could be opened/;

function ffmpegExitSentence(rest: string): string {
  const r = rest.toLowerCase();
  if (HARDWARE.test(r)) return "Hardware video encoding is unavailable on this computer. Choose software encoding and retry the failed file.";
  if (has(r, "no such file or directory", "enoent")) return "The conversion failed because the input file or output folder is missing.";
  if (has(r, "permission denied", "eacces", "eperm", "access is denied"))
    return "Windows blocked access to the source file or output path. Close any app using that video, then retry the failed file.";
  if (has(r, "no space", "enospc")) return "The conversion failed because there is not enough disk space on the output drive.";
  return rest ? `The conversion failed: ${rest}` : "The conversion failed during encoding.";
}

function commitSentence(text: string): string {
  const t = text.toLowerCase();
  if (has(t, "enoent", "no such file or directory")) return "The converted file was not saved because the output folder is missing, was moved, or is on a drive that disconnected.";
  if (has(t, "eacces", "eperm", "permission denied", "access is denied")) return "The converted file was not saved because Windows blocked writing to the output folder.";
  if (has(t, "no space", "enospc")) return "The converted file was not saved because there is not enough disk space on the output drive.";
  return "The converted file was not saved because it could not be written to disk.";
}

/** The user sentence for an engine failure text, or null when no rule knows it. */
export function humanizeVideoConvertError(raw: string): string | null {
  const text = String(raw ?? "").trim();
  if (!text) return null;
  const lower = text.toLowerCase();
  if (has(lower, "ffmpeg not found", "ffmpeg binary not found")) return "The conversion could not start because ffmpeg is missing from this install.";
  if (/^cancelled\.?$/.test(lower)) return "The conversion was cancelled before it finished.";
  if (lower.includes("output exists") && lower.includes("skip")) return "The file was skipped because the output already exists.";
  const exit = /^ffmpeg exited(?: with code)? -?\d+[.:](.*)$/is.exec(text);
  if (exit) return ffmpegExitSentence(exit[1].trim());
  if (lower.startsWith("argument assembly failed:")) return "The conversion could not start because the encode settings were invalid.";
  if (lower.startsWith("failed to commit output:")) return commitSentence(text);
  if (lower.startsWith("failed to create output directory:")) return "Could not create the output folder. Check that the path exists and you have permission to write there.";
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
