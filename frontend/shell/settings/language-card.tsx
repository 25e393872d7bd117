// The language card of the Appearance tab.
import { Select, SelectItem, SelectPopup, SelectTrigger, SelectValue } from "../../kit/select";
import { LOCALE_NAMES, SUPPORTED_LOCALES, isSupportedLocale, type LocalePreference } from "../../services/i18n";
import { useI18n, useT } from "../../services/i18n-provider";
import { SettingsSectionCard } from "../../kit/page-components";

export function LanguageCard() {
  const t = useT();
  const { preference, setPreference } = useI18n();
  const items: Record<string, string> = { system: t("settings.languageSystem"), ...LOCALE_NAMES };
  return (
    <SettingsSectionCard title={t("settings.language")} description={t("settings.languageDescription")}>
      <Select
        items={items}
        value={preference}
        onValueChange={(value) => {
          if (value === "system" || isSupportedLocale(value)) setPreference(value as LocalePreference);
        }}
      >
        <SelectTrigger aria-label={t("settings.language")} className="sm:max-w-72">
          <SelectValue />
        </SelectTrigger>
        <SelectPopup>
          <SelectItem value="system">{t("settings.languageSystem")}</SelectItem>
          {SUPPORTED_LOCALES.map((locale) => (
            <SelectItem key={locale} value={locale}>
              {LOCALE_NAMES[locale]}
            </SelectItem>
          ))}
        </SelectPopup>
      </Select>
    </SettingsSectionCard>
  );
}
