// The audio output format vocabulary: the names a stored setting or a preset may use for a format, the
// file names of the formats with double extensions, and what a compress run allows for its inputs.
import { AUDIO_OUTPUT_EXTENSIONS, AUDIO_OUTPUT_FORMATS, type AudioOutputFormat } from "../../formats/formats.generated";

const COMPRESS_FAMILIES: Readonly<Record<string, readonly AudioOutputFormat[]>> = {
  wav: ["wav"],
  aiff: ["aiff"],
  flac: ["flac"],
  mp3: ["mp3"],
  m4a: ["m4a-aac", "m4a-alac"],
  ogg: ["ogg-vorbis", "opus"],
  wma: ["wma"],
  other: ["ac3", "mp2"],
};

const EXTENSION_FAMILY: Readonly<Record<string, string>> = {
  wav: "wav", aiff: "aiff", aif: "aiff", flac: "flac", mp3: "mp3", m4a: "m4a", m4b: "m4a", aac: "m4a", ogg: "ogg", opus: "ogg", wma: "wma",
};

export function normalizeAudioOutputFormat(text: string | null | undefined): AudioOutputFormat | undefined {
  const lower = String(text ?? "").toLowerCase();
  if ((AUDIO_OUTPUT_FORMATS as readonly string[]).includes(lower)) return lower as AudioOutputFormat;
  if (lower === "m4a") return "m4a-aac";
  if (lower === "alac") return "m4a-alac";
  if (lower === "ogg") return "ogg-opus";
  return undefined;
}

export function audioOutputFileName(stem: string, format: AudioOutputFormat): string {
  if (format === "ogg-opus") return `${stem}.opus.ogg`;
  if (format === "m4a-alac") return `${stem}.alac.m4a`;
  return `${stem}.${AUDIO_OUTPUT_EXTENSIONS[format]}`;
}

export function compressFormatForInput(path: string): AudioOutputFormat | undefined {
  const dot = path.lastIndexOf(".");
  if (dot < 0) return undefined;
  const ext = path.slice(dot + 1).toLowerCase();
  if (ext === "ac3" || ext === "mp2") return ext;
  const family = EXTENSION_FAMILY[ext];
  return family ? COMPRESS_FAMILIES[family][0] : undefined;
}

/** The outputs a compress run allows for its input groups: each family's formats, then ac3/mp2 by extension. */
export function compressOutputsFor(inputFormats: unknown, otherInputExtensions: unknown): AudioOutputFormat[] {
  const out: AudioOutputFormat[] = [];
  const add = (f: AudioOutputFormat) => {
    if (!out.includes(f)) out.push(f);
  };
  if (Array.isArray(inputFormats)) for (const group of inputFormats) for (const f of COMPRESS_FAMILIES[String(group)] ?? []) add(f);
  const others = Array.isArray(otherInputExtensions) ? otherInputExtensions.map((e) => String(e).toLowerCase()) : [];
  if (others.includes(".ac3")) add("ac3");
  if (others.includes(".mp2")) add("mp2");
  return out.length > 0 ? out : ["mp3"];
}
