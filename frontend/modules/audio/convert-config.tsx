// What the audio module tells the shared convert flow: the input formats a scan takes, the output
// formats (the simple-mode cards and the twelve formats of advanced mode), the preset settings it keeps,
// its texts, and how a planned row reads and takes its encoding.
import {
  AUDIO_INPUT_GROUP_EXTENSIONS,
  AUDIO_INPUT_GROUPS,
  AUDIO_OUTPUT_FORMAT_LABELS,
  AUDIO_OUTPUT_FORMATS,
  type AudioOutputFormat,
} from "../../formats/formats.generated";
import { AUDIO_PRESET_DEFAULTS } from "../../presets/audio-defaults";
import type { ConvertFlowConfig } from "../../wizard/convert-flow/config";
import type { FormatPresetCard } from "../../wizard/output-step";
import { DECISION_LABELS, type ConvertOperation, type ReviewRow } from "../../wizard/records";
import { AudioReviewSample, withEncoding } from "./review-sample";
import { AudioFindingsNotice, findingsHoldStart, gateFindings, readFindings, rowFailureRowIds } from "./findings";

/** Each output format's description, shown as its tooltip and on its card. */
export const AUDIO_FORMAT_DESCRIPTIONS: Readonly<Record<AudioOutputFormat, string>> = {
  wav: "Uncompressed masters and DAW handoff.",
  flac: "Lossless compression. Preserves the original audio exactly while taking less space than WAV.",
  aiff: "Lossless interchange for legacy pro workflows.",
  "m4a-alac": "Apple-native lossless library format.",
  mp3: "For some car stereos, TVs, receivers, and other devices that don't support OGG Vorbis.",
  "m4a-aac": "Widely supported by Apple devices, phones, video software, streaming, and consumer hardware.",
  "ogg-vorbis": "Higher quality at smaller file sizes than MP3. Great support on phones, computers, apps, and games.",
  "ogg-opus": "Compact OGG files that still sound good.",
  opus: "More efficient than Vorbis, especially at low bitrates. Great when file size matters.",
  wma: "Legacy Windows compatibility target.",
  ac3: "DVD and home-theater compatibility.",
  mp2: "Broadcast and older hardware workflows.",
};

/** The output step's labels: the lossless Apple format reads as the format table names it. */
const CHOICE_LABELS: Readonly<Record<AudioOutputFormat, string>> = { ...AUDIO_OUTPUT_FORMAT_LABELS, "m4a-alac": "M4A Lossless / ALAC" };

/** The format table's display order (lossless, general, compatibility). */
const CHOICE_ORDER: readonly AudioOutputFormat[] = ["wav", "flac", "aiff", "m4a-alac", "mp3", "m4a-aac", "ogg-vorbis", "ogg-opus", "opus", "wma", "ac3", "mp2"];

export const AUDIO_FORMAT_CHOICES = CHOICE_ORDER.map((id) => ({ id, label: CHOICE_LABELS[id], description: AUDIO_FORMAT_DESCRIPTIONS[id] }));

const card = (id: string, title: string, meta: string, format: AudioOutputFormat, recommended = false): FormatPresetCard => ({
  id,
  title,
  meta,
  subtitle: AUDIO_FORMAT_DESCRIPTIONS[format],
  formats: [format],
  ...(recommended ? { recommended } : {}),
});

/** The five format cards of simple mode. */
export const AUDIO_SIMPLE_FORMAT_CARDS: FormatPresetCard[] = [
  card("ogg-general", "Great for everything", "OGG", "ogg-vorbis", true),
  card("hardware-mp3", "Hardware compatibility", "MP3", "mp3"),
  card("archive-lossless", "Keep exact quality", "FLAC", "flac"),
  card("small-good", "Smallest files", "Opus", "opus"),
  card("apple-aac", "Apple, phones & video", "M4A", "m4a-aac"),
];

/** The input formats a scan takes (the additional formats are left to the settings), with their extensions. */
export const AUDIO_INPUT_FORMATS: Readonly<Record<string, readonly string[]>> = Object.fromEntries(
  AUDIO_INPUT_GROUPS.filter((g) => g !== "other").map((g) => [g, AUDIO_INPUT_GROUP_EXTENSIONS[g]]),
);

/** A row's encoding record as the engine plans and runs it. */
export interface AudioEncoding {
  rateControl?: "vbr" | "cbr";
  useDirectValue?: boolean;
  qualityLevel?: number;
  directValue?: number;
}

/** Formats with nothing to tune. */
const UNTUNED = new Set<string>(["wav", "aiff", "m4a-alac"]);

/** The encoding column of a review row: its own record, else the format's settings at the flow's quality. */
export function audioEncodingSummary(row: ReviewRow, quality: number): string {
  if (UNTUNED.has(row.outputFormat)) return "Lossless";
  const own = row.outputEncoding as AudioEncoding | undefined;
  if (own && typeof own === "object") {
    if (own.useDirectValue && typeof own.directValue === "number") return `${own.rateControl === "vbr" ? "VBR" : "CBR"} ${own.directValue}`;
    if (typeof own.qualityLevel === "number") return `Quality ${own.qualityLevel}/10 (this file)`;
  }
  return `Quality ${quality}/10`;
}

export function audioConvertConfig(operation: ConvertOperation, texts: ConvertFlowConfig["texts"], quality: () => number): ConvertFlowConfig {
  return {
    module: "audio",
    operation,
    memoryKey: `audio.${operation}`,
    inputFormats: AUDIO_INPUT_FORMATS,
    inputFormatsOffByDefault: ["midi"],
    inputFormatsDescription: "Folder scans only pick up these audio formats.",
    formatCards: AUDIO_SIMPLE_FORMAT_CARDS,
    formatChoices: AUDIO_FORMAT_CHOICES,
    presetOperation: operation === "compress" ? "audio.compress" : "audio.convert",
    presetDefaults: AUDIO_PRESET_DEFAULTS,
    // The audio module stores the ask policy as "prompt".
    storedPolicy: (policy) => (policy === "ask" ? "prompt" : policy),
    readPolicy: (policy, fallback) => (policy === "prompt" ? "ask" : typeof policy === "string" ? policy : fallback),
    texts,
    formatDecisionLabel: (decision) => (decision === "convert" ? "Ready" : (DECISION_LABELS[decision] ?? decision)),
    formatEncodingSummary: (row) => audioEncodingSummary(row, quality()),
    applyEncoding: withEncoding,
    sampleDialog: (props) => <AudioReviewSample {...props} compress={operation === "compress"} fallbackQuality={quality()} />,
    findings: {
      holdsStart: (findings, rows, acknowledged) => findingsHoldStart(gateFindings(readFindings(findings), rows), acknowledged),
      failingRowIds: (findings) => rowFailureRowIds(readFindings(findings)),
      notice: (props) => <AudioFindingsNotice {...props} />,
    },
    gradientId: `audio-${operation}-progress-ring`,
  };
}

/** The compress run's outputs: every format, each input keeping its own. */
export const COMPRESS_OUTPUT_FORMATS: string[] = [...AUDIO_OUTPUT_FORMATS];

export { AUDIO_PRESET_DEFAULTS };
