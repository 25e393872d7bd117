// The audio input selection: the additional formats chosen one by one (the menu beside the input-format
// chips), the line that names what a scan takes, and the input part of a scan or prepare request.
import { ChevronDownIcon } from "lucide-react";
import { AUDIO_INPUT_GROUP_EXTENSIONS, AUDIO_INPUT_GROUP_LABELS, AUDIO_INPUT_GROUPS } from "../../formats/formats.generated";
import { toggleClassName } from "../../kit/controls";
import { Menu, MenuCheckboxItem, MenuPopup, MenuSeparator, MenuTrigger } from "../../kit/menu";
import type { Translator } from "../../services/i18n";
import { useT } from "../../services/i18n-provider";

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

const has = (list: readonly string[], extension: string) => list.some((e) => e.toLowerCase() === extension.toLowerCase());

/** Every one of the additional extensions is chosen (compared without case). */
export function hasAllAdditionalExtensions(extensions: readonly string[]): boolean {
  return AUDIO_ADDITIONAL_EXTENSIONS.every((e) => has(extensions, e));
}

/** The additional extensions with one toggled (compared without case). */
export function toggleAdditionalExtension(extensions: readonly string[], extension: string): string[] {
  return has(extensions, extension) ? extensions.filter((e) => e.toLowerCase() !== extension.toLowerCase()) : [...extensions, extension];
}

/** "Additional audio formats", with the number chosen when some but not all are. */
function additionalLabel(extensions: readonly string[], t: Translator): string {
  return hasAllAdditionalExtensions(extensions) || extensions.length === 0
    ? t("audio.convert.additionalFormats")
    : t("audio.convert.additionalFormatsSome", { n: extensions.length });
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

/** The chip beside the input formats that opens the menu of the additional formats. */
export function AdditionalFormatsMenu({ selected, onChange }: { selected: readonly string[]; onChange: (extensions: string[]) => void }) {
  const t = useT();
  const all = hasAllAdditionalExtensions(selected);
  return (
    <Menu>
      <MenuTrigger
        className={toggleClassName("outline", "sm", "setup-format-chip")}
        aria-label={t("audio.convert.chooseAdditional")}
        aria-pressed={selected.length > 0}
        data-pressed={selected.length > 0 ? "" : undefined}
      >
        {additionalLabel(selected, t)}
        <ChevronDownIcon aria-hidden="true" />
      </MenuTrigger>
      <MenuPopup align="start" className="audio-additional-formats">
        <MenuCheckboxItem checked={all} onCheckedChange={(checked) => checked !== all && onChange(checked ? [...AUDIO_ADDITIONAL_EXTENSIONS] : [])}>
          {t("audio.convert.allAdditional", { n: AUDIO_ADDITIONAL_EXTENSIONS.length })}
        </MenuCheckboxItem>
        <MenuSeparator />
        {AUDIO_ADDITIONAL_EXTENSION_CHOICES.map((choice) => (
          <MenuCheckboxItem key={choice.extension} checked={has(selected, choice.extension)} onCheckedChange={() => onChange(toggleAdditionalExtension(selected, choice.extension))}>
            {choice.label}
          </MenuCheckboxItem>
        ))}
      </MenuPopup>
    </Menu>
  );
}
