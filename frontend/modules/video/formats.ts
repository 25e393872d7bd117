// The video module's vocabulary: output containers, input extensions, codecs and which codecs each
// container carries, the output target record with its defaults, preset ids and labels, the simple
// mode's format cards and the same-container targets of compress.
import { translateEn, type Translator } from "../../services/i18n";
import type { FormatPresetCard } from "../../wizard/output-step";

import {
  VIDEO_CODEC_LABELS,
  VIDEO_CODECS,
  VIDEO_CONTAINER_CODECS,
  VIDEO_CONTAINER_LABELS,
  VIDEO_CONTAINERS,
  VIDEO_EXTENSIONS,
  VIDEO_INPUT_FORMATS,
  type VideoCodec,
  type VideoContainer,
} from "../../formats/formats.generated";

export { VIDEO_CODEC_LABELS, VIDEO_CODECS, VIDEO_CONTAINER_CODECS, VIDEO_CONTAINER_LABELS, VIDEO_CONTAINERS, VIDEO_EXTENSIONS, VIDEO_INPUT_FORMATS, type VideoCodec, type VideoContainer };

export type ResizeMode = "none" | "fit" | "fill" | "stretch" | "exact" | "percent" | "preset";

export interface VideoTarget {
  id: string;
  label: string;
  outputContainer: string;
  videoCodec: { codec: string; rateControl: string; qualityValue: number; preset: string; keyframeIntervalSeconds: number; twoPass: boolean; hwAccel: string };
  resize: { mode: ResizeMode; filter: string; noUpscale: boolean; aspect: string; padColor: string; width?: number; height?: number; percent?: number; preset?: string };
  trim: { mode: string; frameAccurate: boolean };
  audio: { tracks: unknown[]; globalNormalize: boolean };
  subtitles: { tracks: unknown[] };
  metadata: { mode: "safe" | "keep-all" | "strip-all"; keepChapters: boolean; keepAttachments: boolean; preserveHdr: boolean; stripDeviceIdentity: boolean };
  rename: { template: string; lowercaseExt: boolean; enforceOutputDir: boolean };
  conflict: "rename" | "overwrite" | "skip" | "ask";
  webOptimize: boolean;
}

export const VIDEO_TARGET_DEFAULTS = {
  videoCodec: { codec: "h264", rateControl: "crf", qualityValue: 75, preset: "medium", keyframeIntervalSeconds: 2, twoPass: false, hwAccel: "auto" },
  resize: { mode: "none" as ResizeMode, filter: "lanczos", noUpscale: true, aspect: "auto", padColor: "#000000" },
  trim: { mode: "none", frameAccurate: true },
  audio: { tracks: [] as unknown[], globalNormalize: false },
  subtitles: { tracks: [] as unknown[] },
  metadata: { mode: "keep-all" as const, keepChapters: true, keepAttachments: true, preserveHdr: true, stripDeviceIdentity: false },
  rename: { template: "{filename}.{ext}", lowercaseExt: true, enforceOutputDir: true },
};

export const VIDEO_RESIZE_PRESETS = [
  { id: "4k", label: "4K (3840 x 2160)" },
  { id: "2k", label: "2K (2560 x 1440)" },
  { id: "1080p", label: "1080p (1920 x 1080)" },
  { id: "720p", label: "720p (1280 x 720)" },
  { id: "480p", label: "480p (854 x 480)" },
  { id: "360p", label: "360p (640 x 360)" },
] as const;

export const isVideoContainer = (text: unknown): text is VideoContainer => typeof text === "string" && (VIDEO_CONTAINERS as readonly string[]).includes(text);
const isVideoCodec = (text: string): text is VideoCodec => (VIDEO_CODECS as readonly string[]).includes(text);

export function codecsForContainer(container: string): readonly VideoCodec[] {
  return isVideoContainer(container) ? VIDEO_CONTAINER_CODECS[container] : [];
}

export function defaultCodecForContainer(container: string): string {
  const codecs = codecsForContainer(container);
  if (container === "webm" && codecs.includes("vp9")) return "vp9";
  if (container === "mp4") return "h264";
  return codecs[0] ?? "h264";
}

const readCodec = (text: string) => (text.toLowerCase() === "h265" ? "hevc" : text);

export function videoPresetId(container: string, codec: string): string {
  return `${container}-${codec === "hevc" ? "h265" : codec}`;
}

export function parseVideoPresetId(id: string): { container: string; codec: string } | null {
  const [container, ...rest] = id.split("-");
  if (!container || rest.length === 0) return null;
  const codec = rest.join("-");
  return codec ? { container, codec: readCodec(codec) } : null;
}

export function videoPresetLabel(container: string, codec: string): string {
  return `${container.toUpperCase()} (${(codec === "hevc" ? "h265" : codec).toUpperCase()})`;
}

export function videoTargetLabel(container: string, codec: string): string {
  const c = isVideoContainer(container) ? VIDEO_CONTAINER_LABELS[container] : container.toUpperCase();
  const k = isVideoCodec(codec) ? VIDEO_CODEC_LABELS[codec] : codec.toUpperCase();
  return `${c} (${k})`;
}

function containerDisplay(text: string): string {
  const key = text.trim().toLowerCase();
  return isVideoContainer(key) ? VIDEO_CONTAINER_LABELS[key] : text.trim().toUpperCase();
}

/** The display form of a target label or a container text ("mkv (h265)" reads "MKV (H.265)"). */
export function formatVideoFormatLabel(text: string): string {
  const trimmed = String(text ?? "").trim();
  if (!trimmed) return "";
  const match = /^([^(]*)\(([^()]*)\)$/.exec(trimmed);
  if (match) {
    const codec = readCodec(match[2].trim().toLowerCase());
    const b = isVideoCodec(codec) ? VIDEO_CODEC_LABELS[codec] : match[2].trim().toUpperCase();
    return `${containerDisplay(match[1])} (${b})`;
  }
  return containerDisplay(trimmed);
}

/** The source step's line naming the containers a scan takes. */
export function videoContainerSummary(containers: readonly string[], all: boolean, t: Translator = translateEn): string {
  if (containers.length === 0) return t("video.formats.none");
  if (all) return t("video.formats.all");
  return t("video.formats.some", { formats: containers.map(containerDisplay).join(", ") });
}

/**
 * The container filter of the source step: every output container, each with the input extensions that
 * name it (the containers only written, such as GIF, have none: choosing them adds nothing to a scan).
 */
export const VIDEO_CONTAINER_FILTER: Readonly<Record<string, readonly string[]>> = Object.fromEntries(VIDEO_CONTAINERS.map((c) => [c, VIDEO_INPUT_FORMATS[c] ?? []]));

export function nextVideoTargetId(targets: readonly { id: string }[]): string {
  const taken = new Set(targets.map((t) => t.id));
  let n = 1;
  while (taken.has(`target-${n}`)) n += 1;
  return `target-${n}`;
}

export function clampVideoQuality(value: unknown): number {
  const n = typeof value === "number" ? value : Number.NaN;
  if (!Number.isFinite(n)) return 0;
  return Math.min(100, Math.max(0, Math.round(n)));
}

/** A new target with its own copies of the default sub-records. */
export function newVideoTarget(id: string, container: string, codec: string, conflict: VideoTarget["conflict"]): VideoTarget {
  const d = structuredClone(VIDEO_TARGET_DEFAULTS);
  return { id, label: videoPresetLabel(container, codec), outputContainer: container, ...d, videoCodec: { ...d.videoCodec, codec }, conflict, webOptimize: true };
}

/**
 * The target a new flow starts with, in the user's default container. Its codec is one the container
 * carries (a WebM default with H.264 would be refused by the engine's writer).
 */
export function defaultVideoTarget(container: string, conflict: VideoTarget["conflict"]): VideoTarget {
  return newVideoTarget("target-1", container, defaultCodecForContainer(container), conflict);
}

export function compressTargetForContainer(target: VideoTarget, container: string): VideoTarget | null {
  const codecs = codecsForContainer(container);
  if (codecs.length === 0) return null;
  const codec = codecs.includes(target.videoCodec.codec as VideoCodec) ? target.videoCodec.codec : codecs[0];
  return { ...structuredClone(target), id: `${target.id}-same-${container}`, label: `${container.toUpperCase()} compressed`, outputContainer: container, videoCodec: { ...target.videoCodec, codec } };
}

export function sameContainerCompressTargets({ inputs, targets }: { inputs: readonly { container?: unknown }[]; targets: readonly VideoTarget[] }): VideoTarget[] {
  const first = targets[0];
  if (!first) return [];
  const out: VideoTarget[] = [];
  const seen = new Set<string>();
  for (const input of inputs) {
    const container = String(input.container ?? "");
    if (!isVideoContainer(container) || seen.has(container)) continue;
    seen.add(container);
    const derived = compressTargetForContainer(first, container);
    if (derived) out.push(derived);
  }
  return out;
}

const videoCard = (id: string, title: string, subtitle: string, extra: Partial<FormatPresetCard> = {}): FormatPresetCard => ({ id, title, subtitle, formats: [id], ...extra });

/** The simple mode's four cards, their subtitles in the user's language. */
export const videoFormatCards = (t: Translator = translateEn): FormatPresetCard[] => [
  videoCard("mp4-h264", "MP4 (H.264)", t("video.card.mp4-h264"), { meta: "MP4", recommended: true }),
  videoCard("mp4-h265", "MP4 (H.265)", t("video.card.mp4-h265")),
  videoCard("webm-vp9", "WebM (VP9)", t("video.card.webm-vp9")),
  videoCard("mov-prores", "MOV (ProRes)", t("video.card.mov-prores")),
];

const SIMPLE_CARD_IDS: readonly string[] = videoFormatCards().map((c) => c.id);

/** The simple cards that stand for the targets: each target's preset id that is a card's, once, in target order. */
export function selectedCardIds(targets: readonly VideoTarget[]): string[] {
  const ids = targets.map((t) => videoPresetId(t.outputContainer, t.videoCodec.codec)).filter((id) => SIMPLE_CARD_IDS.includes(id));
  return [...new Set(ids)];
}

/**
 * Targets that simple mode cannot show as cards: a target no card stands for (another container and
 * codec pair), or two targets on one card (their distinct settings would be lost).
 */
export function simpleMismatch(targets: readonly VideoTarget[]): boolean {
  return targets.length - selectedCardIds(targets).length > 0;
}

/**
 * The targets for a choice of preset ids: a target already on a chosen preset stays as it is; a new
 * preset gets a target built from the first target (its resize, metadata and other settings) with the
 * preset's container and codec. An empty choice keeps the targets (the list is never empty).
 */
export function targetsForPresets(current: readonly VideoTarget[], presetIds: readonly string[], fallbackConflict: VideoTarget["conflict"]): VideoTarget[] {
  const chosen = presetIds.map(parseVideoPresetId).filter((p): p is { container: string; codec: string } => p !== null);
  if (chosen.length === 0) return [...current];
  const next: VideoTarget[] = [];
  const base = current[0];
  for (const { container, codec } of chosen) {
    const kept = current.find((t) => t.outputContainer === container && t.videoCodec.codec === codec && !next.includes(t));
    if (kept) {
      next.push(kept);
      continue;
    }
    const id = nextVideoTargetId([...current, ...next]);
    const made = base
      ? { ...structuredClone(base), id, label: videoPresetLabel(container, codec), outputContainer: container, videoCodec: { ...base.videoCodec, codec } }
      : newVideoTarget(id, container, codec, fallbackConflict);
    next.push(made);
  }
  return next;
}
