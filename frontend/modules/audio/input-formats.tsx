// The audio input selection: the additional formats chosen one by one (the menu beside the input-format
// chips is additional-formats-menu.tsx), the line that names what a scan takes, and the input part of a
// scan or prepare request. The engine's convert requests read this file at start; the menu comes with
// the convert screen.
import { AUDIO_INPUT_GROUP_EXTENSIONS, AUDIO_INPUT_GROUP_LABELS, AUDIO_INPUT_GROUPS, type AudioInputGroup } from "../../formats/formats.generated";
import type { Translator } from "../../services/i18n";

/** The groups but the additional formats: the ones a folder scan of the tag editor or the Watchdog names. */
export const AUDIO_MAJOR_INPUT_GROUPS: readonly AudioInputGroup[] = AUDIO_INPUT_GROUPS.slice(0, 8);
/** The major groups but MIDI (the convert wizard's default, MIDI being off until chosen). */
export const AUDIO_MAJOR_INPUT_GROUPS_NO_MIDI: readonly AudioInputGroup[] = AUDIO_INPUT_GROUPS.slice(0, 7);

/** Every input group with its extensions, in group order (the convert wizard's input formats). */
export const audioInputFormats: Readonly<Record<AudioInputGroup, readonly string[]>> = Object.fromEntries(AUDIO_INPUT_GROUPS.map((g) => [g, AUDIO_INPUT_GROUP_EXTENSIONS[g]])) as Record<AudioInputGroup, readonly string[]>;

/** The extensions of the "other" group. */
export const AUDIO_ADDITIONAL_EXTENSIONS: readonly string[] = AUDIO_INPUT_GROUP_EXTENSIONS.other;

/** The additional extensions offered one by one (all but .aac, which the M4A group takes too), with their names. */
export const AUDIO_ADDITIONAL_EXTENSION_CHOICES: readonly { extension: string; label: string }[] = [
  { extension: ".ape", label: "Monkey's Audio (.ape)" },
  { extension: ".wv", label: "WavPack (.wv)" },
  { extension: ".tta", label: "True Audio (.tta)" },
  { extension: ".amr", label: "AMR (.amr)" },
  { extension: ".au", label: "AU (.au)" },
  { extension: ".snd", label: "SND (.snd)" },
  { extension: ".caf", label: "Core Audio (.caf)" },
  { extension: ".ac3", label: "Dolby Digital (.ac3)" },
  { extension: ".mp2", label: "MP2 (.mp2)" },
  { extension: ".mka", label: "Matroska audio (.mka)" },
  { extension: ".ra", label: "RealAudio (.ra)" },
  { extension: ".rm", label: "RealMedia (.rm)" },
  { extension: ".mpc", label: "Musepack (.mpc)" },
  { extension: ".spx", label: "Speex (.spx)" },
];

/** Whether `list` holds `extension` (compared without case). */
export const hasExtension = (list: readonly string[], extension: string) => list.some((e) => e.toLowerCase() === extension.toLowerCase());

/** Every one of the additional extensions is chosen (compared without case). */
export function hasAllAdditionalExtensions(extensions: readonly string[]): boolean {
  return AUDIO_ADDITIONAL_EXTENSIONS.every((e) => hasExtension(extensions, e));
}

/** The additional extensions with one toggled (compared without case). */
export function toggleAdditionalExtension(extensions: readonly string[], extension: string): string[] {
  return hasExtension(extensions, extension) ? extensions.filter((e) => e.toLowerCase() !== extension.toLowerCase()) : [...extensions, extension];
}

/** "Additional audio formats", with the number chosen when some but not all are. */
export function additionalLabel(extensions: readonly string[], t: Translator): string {
  return hasAllAdditionalExtensions(extensions) || extensions.length === 0
    ? t("audio.convert.additionalFormats")
    : t("audio.convert.additionalFormatsSome", { n: extensions.length });
}

/**
 * The extensions a scan filter or the file picker takes for a selection: those of the chosen groups but
 * the additional one, then the additional extensions chosen; lower-cased, blanks dropped, each once.
 */
export function audioInputExtensions(groups: readonly string[], additional: readonly string[] = []): string[] {
  const fromGroups = groups.filter((g): g is AudioInputGroup => g !== "other" && Object.hasOwn(AUDIO_INPUT_GROUP_EXTENSIONS, g)).flatMap((g) => AUDIO_INPUT_GROUP_EXTENSIONS[g]);
  return [...new Set([...fromGroups, ...additional].map((e) => e.trim().toLowerCase()).filter((e) => e !== ""))];
}

/** The names of a selection: the chosen groups in group order, then the additional formats; joined with ", ". */
export function audioInputSummary(groups: readonly string[], additional: readonly string[] = [], t: Translator): string {
  const names: string[] = AUDIO_INPUT_GROUPS.filter((g) => g !== "other" && groups.includes(g)).map((g) => AUDIO_INPUT_GROUP_LABELS[g]);
  if (additional.length > 0) names.push(additionalLabel(additional, t));
  return names.join(", ");
}

/** The source step's line of what a scan takes, or the request to choose something. */
export function audioFormatsLine(groups: readonly string[], additional: readonly string[], t: Translator): string {
  const summary = audioInputSummary(groups, additional, t);
  return summary ? t("audio.convert.formatsLine", { formats: summary }) : t("audio.convert.chooseInputFormat");
}

/**
 * The input part of a scan or prepare request: the groups (the additional group only while some of its
 * extensions are chosen) and, unless all of them are, the chosen additional extensions.
 */
export function audioScanPayload(groups: readonly string[], additional: readonly string[]): { inputFormats: string[]; otherInputExtensions?: string[] } {
  const major = groups.filter((g) => g !== "other");
  if (additional.length === 0) return { inputFormats: major };
  return { inputFormats: [...major, "other"], ...(hasAllAdditionalExtensions(additional) ? {} : { otherInputExtensions: [...additional] }) };
}
