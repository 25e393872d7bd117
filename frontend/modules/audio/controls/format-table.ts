// The twelve audio output formats in display order, with their category, extension and description,
// and the five format cards of simple mode. The format columns of the output card and the cards read
// this table; the descriptions are the formats' tooltips.
import type { AudioOutputFormat } from "../../../formats/formats.generated";
import type { TranslationKey, Translator } from "../../../services/i18n";
import type { FormatPresetCard } from "../../../wizard/output-step";

export type AudioFormatCategory = "lossless" | "general" | "compatibility";

export interface AudioFormatRow {
  id: AudioOutputFormat;
  label: string;
  category: AudioFormatCategory;
  extension: string;
  description: string;
}

const row = (id: AudioOutputFormat, label: string, category: AudioFormatCategory, extension: string, description: string): AudioFormatRow => ({ id, label, category, extension, description });

export const AUDIO_FORMAT_TABLE: readonly AudioFormatRow[] = [
  row("wav", "WAV", "lossless", "wav", "Uncompressed masters and DAW handoff."),
  row("flac", "FLAC", "lossless", "flac", "Lossless compression. Preserves the original audio exactly while taking less space than WAV."),
  row("aiff", "AIFF", "lossless", "aiff", "Lossless interchange for legacy pro workflows."),
  row("m4a-alac", "M4A Lossless / ALAC", "lossless", "m4a", "Apple-native lossless library format."),
  row("mp3", "MP3", "general", "mp3", "For some car stereos, TVs, receivers, and other devices that don't support OGG Vorbis."),
  row("m4a-aac", "M4A / AAC", "general", "m4a", "Widely supported by Apple devices, phones, video software, streaming, and consumer hardware."),
  row("ogg-vorbis", "OGG Vorbis", "general", "ogg", "Higher quality at smaller file sizes than MP3. Great support on phones, computers, apps, and games."),
  row("ogg-opus", "OGG Opus", "general", "ogg", "Compact OGG files that still sound good."),
  row("opus", "Opus", "general", "opus", "More efficient than Vorbis, especially at low bitrates. Great when file size matters."),
  row("wma", "WMA", "compatibility", "wma", "Legacy Windows compatibility target."),
  row("ac3", "AC3", "compatibility", "ac3", "DVD and home-theater compatibility."),
  row("mp2", "MP2", "compatibility", "mp2", "Broadcast and older hardware workflows."),
];

const CARDS: readonly { id: string; format: AudioOutputFormat; meta: string; recommended?: boolean }[] = [
  { id: "ogg-general", format: "ogg-vorbis", meta: "OGG", recommended: true },
  { id: "hardware-mp3", format: "mp3", meta: "MP3" },
  { id: "archive-lossless", format: "flac", meta: "FLAC" },
  { id: "small-good", format: "opus", meta: "Opus" },
  { id: "apple-aac", format: "m4a-aac", meta: "M4A" },
];

/** The five format cards of simple mode, in the page's language. */
export function audioSimpleFormatCards(t: Translator): FormatPresetCard[] {
  return CARDS.map((c) => ({
    id: c.id,
    title: t(`audio.card.${c.id}` as TranslationKey),
    meta: c.meta,
    subtitle: t(`audio.format.${c.format}` as TranslationKey),
    formats: [c.format],
    ...(c.recommended ? { recommended: true } : {}),
  }));
}

/** The formats advanced mode offers one by one, labelled as the format table names them. */
export function audioFormatChoices(t: Translator): { id: string; label: string; description: string }[] {
  return AUDIO_FORMAT_TABLE.map((f) => ({ id: f.id, label: f.label, description: t(`audio.format.${f.id}` as TranslationKey) }));
}
