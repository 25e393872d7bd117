// I18nProvider: the user's language preference, the effective locale and the page's `t`.
import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { SHELL_NAMESPACE, SettingsStore } from "./settings-store";
import {
  isSupportedLocale,
  resolveSystemLocale,
  translate,
  translateEn,
  type Locale,
  type LocalePreference,
  type TranslateValues,
  type TranslationKey,
  type Translator,
} from "./i18n";

export interface I18nValue {
  preference: LocalePreference;
  locale: Locale;
  setPreference: (value: LocalePreference) => void;
  t: Translator;
}

const OUTSIDE: I18nValue = { preference: "system", locale: "en", setPreference: () => {}, t: translateEn };
const I18nContext = createContext<I18nValue>(OUTSIDE);

function currentLanguage(): string {
  return (typeof navigator !== "undefined" && navigator.language) || "en";
}

function storedPreference(): LocalePreference {
  const value = SettingsStore.get<unknown>(SHELL_NAMESPACE, "locale", "system");
  return isSupportedLocale(value) ? value : "system";
}

export function I18nProvider({ children }: { children?: ReactNode }) {
  const [preference, setPreferenceState] = useState<LocalePreference>(storedPreference);
  const [language, setLanguage] = useState<string>(currentLanguage);

  useEffect(() => {
    const onChange = () => setLanguage(currentLanguage());
    window.addEventListener("languagechange", onChange);
    return () => window.removeEventListener("languagechange", onChange);
  }, []);

  const locale: Locale = preference === "system" ? resolveSystemLocale(language) : preference;

  useEffect(() => {
    document.documentElement.lang = locale;
  }, [locale]);

  const setPreference = useCallback((value: LocalePreference) => {
    const next: LocalePreference = isSupportedLocale(value) ? value : "system";
    SettingsStore.set(SHELL_NAMESPACE, "locale", next);
    setPreferenceState(next);
  }, []);

  const value = useMemo<I18nValue>(
    () => ({ preference, locale, setPreference, t: (key: TranslationKey, values?: TranslateValues) => translate(locale, key, values) }),
    [preference, locale, setPreference],
  );
  return <I18nContext.Provider value={value}>{children}</I18nContext.Provider>;
}

export function useI18n(): I18nValue {
  return useContext(I18nContext);
}

export function useT(): Translator {
  return useContext(I18nContext).t;
}
