// The chip beside the audio input-format chips that opens the menu of the additional formats.
import { ChevronDownIcon } from "lucide-react";
import { toggleClassName } from "../../kit/controls";
import { Menu, MenuCheckboxItem, MenuPopup, MenuSeparator, MenuTrigger } from "../../kit/menu";
import { useT } from "../../services/i18n-provider";
import { AUDIO_ADDITIONAL_EXTENSION_CHOICES, AUDIO_ADDITIONAL_EXTENSIONS, additionalLabel, hasAllAdditionalExtensions, hasExtension, toggleAdditionalExtension } from "./input-formats";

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
          <MenuCheckboxItem key={choice.extension} checked={hasExtension(selected, choice.extension)} onCheckedChange={() => onChange(toggleAdditionalExtension(selected, choice.extension))}>
            {choice.label}
          </MenuCheckboxItem>
        ))}
      </MenuPopup>
    </Menu>
  );
}
