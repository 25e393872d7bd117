// The colour mode toggle and the palette card of the Appearance tab.
import { MoonIcon, SunIcon } from "lucide-react";
import { ToggleGroup, ToggleGroupItem } from "../../kit/controls";
import { mergeClassNames } from "../../kit/utils";
import type { TranslationKey } from "../../services/i18n";
import { useT } from "../../services/i18n-provider";
import { SettingsSectionCard } from "../../kit/page-components";
import { THEME_PALETTES, isFlexiblePalette, type ColorMode } from "../theme";
import { useTheme } from "../theme-provider";

export interface ColorModeToggleProps {
  mode: ColorMode;
  onChange: (mode: ColorMode) => void;
  ariaLabel?: string;
}

export function ColorModeToggle({ mode, onChange, ariaLabel }: ColorModeToggleProps) {
  const t = useT();
  return (
    <ToggleGroup
      variant="outline"
      size="sm"
      aria-label={ariaLabel ?? t("settings.colorMode")}
      value={[mode]}
      onValueChange={(values) => {
        const next = values.find((v) => v === "light" || v === "dark");
        if (next) onChange(next as ColorMode);
      }}
    >
      <ToggleGroupItem value="light">
        <SunIcon aria-hidden />
        {t("common.light")}
      </ToggleGroupItem>
      <ToggleGroupItem value="dark">
        <MoonIcon aria-hidden />
        {t("common.dark")}
      </ToggleGroupItem>
    </ToggleGroup>
  );
}

/** The palettes whose names are words, said in the user's language; the others are names. */
const PALETTE_LABEL_KEYS: Readonly<Record<string, TranslationKey>> = { "high-contrast": "theme.label.high-contrast", gold: "theme.label.gold" };

export function ThemeCard() {
  const t = useT();
  const { colorMode, setColorMode, colorTheme, setColorTheme } = useTheme();
  return (
    <SettingsSectionCard
      title={t("settings.theme")}
      description={t("settings.themeDescription")}
      headerActions={isFlexiblePalette(colorTheme) ? <ColorModeToggle mode={colorMode} onChange={setColorMode} /> : null}
    >
      <div
        role="listbox"
        aria-label={t("settings.colorTheme")}
        className="settings-palettes grid gap-3"
        style={{ gridTemplateColumns: "repeat(auto-fill, minmax(10.5rem, 1fr))" }}
      >
        {THEME_PALETTES.map((palette) => {
          const selected = palette.id === colorTheme;
          return (
            <button
              key={palette.id}
              type="button"
              aria-pressed={selected}
              data-palette={palette.id}
              className={mergeClassNames("chip-button", selected && "chip-button--selected")}
              onClick={() => setColorTheme(palette.id)}
            >
              <span
                aria-hidden
                className="chip-button__swatch"
                style={{ background: `linear-gradient(135deg, ${palette.preview.background} 70%, ${palette.preview.accent} 70%)` }}
              />
              <span className="chip-button__label">{PALETTE_LABEL_KEYS[palette.id] ? t(PALETTE_LABEL_KEYS[palette.id]) : palette.label}</span>
              <span className="chip-button__description">{t(`theme.description.${palette.id}` as TranslationKey)}</span>
            </button>
          );
        })}
      </div>
    </SettingsSectionCard>
  );
}
