// The saved-presets panel of the pictures pages: what a preset of Convert, Compress or Optimize for Web
// holds (the output formats and the advanced settings) and how a loaded one is put back. Optimize for Web
// has fixed settings, so of its presets it takes only those that hold exactly them.
import { PresetControls } from "../../presets/preset-controls";
import { validatePreset, type PresetSettings } from "../../presets/presets";
import { translateEn, type Translator } from "../../services/i18n";
import { useT } from "../../services/i18n-provider";
import type { PictureOperation } from "./convert-engine";
import { OPTIMIZE_WEB_FORMAT, optimizeWebSettings, type PictureAdvancedSettings } from "./formats";

/** What a pictures preset holds. */
export interface PicturePresetSettings {
  outputFormats: string[];
  advanced: PictureAdvancedSettings;
}

/** Optimize for Web's settings as a preset holds them, keys sorted by the preset rules. */
function fixedWebSettings(): unknown {
  return validatePreset({
    id: "web-defaults",
    name: "Web defaults",
    description: "",
    revision: 1,
    operation: "pictures.optimize-web",
    settings: { outputFormats: [OPTIMIZE_WEB_FORMAT], advanced: optimizeWebSettings() },
  }).settings;
}

/**
 * The settings of a preset loaded on a pictures page, as the page takes them. On the Optimize for Web
 * page a preset whose settings are not exactly the fixed ones (key order aside) is refused: the page
 * could not honour them.
 */
export function acceptedPicturePreset(operation: PictureOperation, loaded: PresetSettings, t: Translator = translateEn): PicturePresetSettings {
  if (operation === "optimize-web") {
    const selection = validatePreset({ id: "web-selection", name: "Web selection", description: "", revision: 1, operation: "pictures.optimize-web", settings: loaded }).settings;
    if (JSON.stringify(selection) !== JSON.stringify(fixedWebSettings())) throw new Error(t("pictures.optimize.fixedPreset"));
  }
  return loaded as unknown as PicturePresetSettings;
}

export interface PicturesPresetControlsProps {
  operation: PictureOperation;
  /** The page's settings as a preset captures them. */
  settings: PicturePresetSettings;
  /** Puts a loaded preset's settings in place. */
  onApply: (settings: PicturePresetSettings) => void;
  disabled: boolean;
}

export function PicturesPresetControls({ operation, settings, onApply, disabled }: PicturesPresetControlsProps) {
  const t = useT();
  return (
    <PresetControls
      // Each page keeps its own panel (its chosen preset and what a load replaced).
      key={operation}
      operation={`pictures.${operation}`}
      settings={settings as unknown as PresetSettings}
      onApply={(loaded) => onApply(acceptedPicturePreset(operation, loaded, t))}
      disabled={disabled}
    />
  );
}
