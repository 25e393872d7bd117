// The rules of the source-against-sample comparison: the loop window, time texts, size and bitrate
// captions, and the blind test's hidden order.
import { translateEn, type Translator } from "../../../services/i18n";

export type CompareRole = "source" | "output";

export interface BlindTestState {
  leftRole: CompareRole;
  firstInLoop: CompareRole;
  revealed: boolean;
}

export interface PreviewBitrate {
  rateControl: string;
  bitrateKbps: number | null;
  codecName?: string;
}

/** The engine's answer to a sample preview, as the compare panel reads it. */
export interface SamplePreviewAnswer {
  outputFile?: string;
  audio?: { base64: string; mimeType: string } | null;
  result?: {
    status?: string;
    detail?: string;
    inputFile?: string;
    validation?: { sourceDurationSec?: number; outputSizeBytes?: number };
    sourceFingerprint?: { sizeBytes?: number };
  };
  sourceBitrate?: PreviewBitrate;
  outputBitrate?: PreviewBitrate;
  sourceSizeBytes?: number;
  outputSizeBytes?: number;
}

export const MAX_COMPARE_SECONDS = 120;

/** A window of at least 1 s and at most 120 s, inside the track when its length is known. */
export function compareWindow(start: number, end: number, trackLength?: number | null): { start: number; end: number; duration: number } {
  let s = Number.isFinite(start) ? Math.max(0, start) : 0;
  let e = Number.isFinite(end) ? end : s + 1;
  e = Math.max(e, s + 1);
  if (trackLength !== undefined && trackLength !== null && Number.isFinite(trackLength) && trackLength > 0) e = Math.min(e, trackLength);
  s = Math.max(0, Math.min(s, e - 1));
  if (e - s > MAX_COMPARE_SECONDS) e = s + MAX_COMPARE_SECONDS;
  return { start: s, end: e, duration: e - s };
}

/** "S", "S.s", "m:ss" or "h:mm:ss" (every part a number) in seconds, negatives as 0; null when it does not read. */
export function parseTimeText(text: string): number | null {
  const t = text.trim();
  if (!t) return null;
  const parts = t.split(":");
  if (parts.length > 3) return null;
  if (!parts.every((p, i) => (i === 0 ? /^-?\d+(\.\d+)?$/.test(p) : /^\d+(\.\d+)?$/.test(p)))) return null;
  const negative = parts[0].startsWith("-");
  const value = parts.reduce((sum, p) => sum * 60 + Math.abs(Number(p)), 0);
  return negative ? 0 : value;
}

/** "m:ss", or "h:mm:ss" from one hour; invalid or negative "0:00". */
export function formatClock(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds < 0) return "0:00";
  const whole = Math.floor(seconds);
  const h = Math.floor(whole / 3600);
  const m = Math.floor((whole % 3600) / 60);
  const s = String(whole % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${s}` : `${m}:${s}`;
}

/** "3s" or "2.5s". */
export function formatWindowSeconds(seconds: number): string {
  return `${Math.round(seconds * 10) / 10}s`;
}

export function bitrateText(rate: PreviewBitrate | null | undefined, t: Translator = translateEn): string {
  if (!rate) return "-";
  const k = rate.bitrateKbps;
  const known = typeof k === "number" && Number.isFinite(k);
  if (rate.rateControl === "lossless") return known ? t("audio.compare.rate.losslessAverage", { k }) : t("audio.compare.rate.lossless");
  if (!known) return rate.codecName ? t("audio.compare.rate.unknown", { codec: rate.codecName }) : "-";
  if (rate.rateControl === "vbr") return t("audio.compare.rate.vbrAverage", { k });
  if (rate.rateControl === "cbr") return `${k} kbps · CBR`;
  return `${k} kbps`;
}

export function sampleSizeText(bytes: number | null | undefined): string {
  if (typeof bytes !== "number" || !Number.isFinite(bytes) || bytes < 0) return "-";
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1048576) return `${Math.round(bytes / 1024)} KB`;
  return `${(bytes / 1048576).toFixed(1)} MB`;
}

const other = (role: CompareRole): CompareRole => (role === "source" ? "output" : "source");

/** A new blind test: both sides drawn at random, half and half. */
export function drawBlindTest(random: () => number = Math.random): BlindTestState {
  return { leftRole: random() < 0.5 ? "source" : "output", firstInLoop: random() < 0.5 ? "source" : "output", revealed: false };
}

/** The order a loop plays the two roles in. */
export function loopOrder(blind: BlindTestState | null): [CompareRole, CompareRole] {
  const first = blind ? blind.firstInLoop : "source";
  return [first, other(first)];
}

/** The two panes, left then right, with what their captions and players say. */
export function comparePanes(blind: BlindTestState | null, t: Translator): { role: CompareRole; title: string; hidden: boolean }[] {
  const left = blind ? blind.leftRole : "source";
  const hidden = !!blind && !blind.revealed;
  return [left, other(left)].map((role, i) => ({
    role,
    hidden,
    title: hidden ? t("audio.compare.version", { n: i + 1 }) : t(role === "source" ? "audio.compare.source" : "audio.compare.afterEncode"),
  }));
}

/** The badge of the role playing now. */
export function playingBadge(playing: CompareRole | "idle", blind: BlindTestState | null, t: Translator): string | null {
  if (playing === "idle") return null;
  if (blind && !blind.revealed) return t("audio.compare.playingVersion", { n: playing === blind.leftRole ? 1 : 2 });
  return t(playing === "source" ? "audio.compare.playingSource" : "audio.compare.playingSample");
}

/** The pane details of one role (none while hidden), joined by " · ". */
export function paneDetails(role: CompareRole, preview: SamplePreviewAnswer | null | undefined, isPreviewing: boolean, t: Translator): string {
  if (role === "source") {
    return [bitrateText(preview?.sourceBitrate, t), sampleSizeText(preview?.sourceSizeBytes ?? preview?.result?.sourceFingerprint?.sizeBytes)].join(" · ");
  }
  if (isPreviewing) return t("audio.compare.reencoding");
  return [bitrateText(preview?.outputBitrate, t), sampleSizeText(preview?.outputSizeBytes ?? preview?.result?.validation?.outputSizeBytes)].join(" · ");
}

export const SLOW_DECODE_EXTENSIONS = ["aiff", "aif", "wma", "mid", "midi", "flac", "alac"];

export const isMidiPath = (path: string) => /\.midi?$/i.test(path);

/** Sources the web view decodes slowly, or only through the engine. */
export function isSlowDecode(path: string): boolean {
  const lower = path.toLowerCase();
  if (/\.alac\.[^./\\]+$/.test(lower)) return true;
  const ext = lower.slice(lower.lastIndexOf(".") + 1);
  return SLOW_DECODE_EXTENSIONS.includes(ext);
}
