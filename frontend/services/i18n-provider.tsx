// I18nProvider: the user's language preference, the effective locale and the page's `t`. A locale whose
// dictionaries are not loaded yet is loaded first: the page keeps its current language until then, and
// at the start, before any language is in, shows nothing (so no English flashes up on another desktop).
import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { SHELL_NAMESPACE, SettingsStore } from "./settings-store";
import {
  isLocaleLoaded,
  isSupportedLocale,
  loadLocale,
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

  const wanted: Locale = preference === "system" ? resolveSystemLocale(language) : preference;
  // The locale last made ready: shown while a newer one loads; null before the first is in.
  const [shown, setShown] = useState<Locale | null>(() => (isLocaleLoaded(wanted) ? wanted : null));
  useEffect(() => {
    if (isLocaleLoaded(wanted)) {
      setShown(wanted);
      return;
    }
    let current = true;
    loadLocale(wanted)
      .catch((error: unknown) => console.warn(`The ${wanted} texts could not be loaded; English stands in for them.`, error))
      .finally(() => {
        if (current) setShown(wanted);
      });
    return () => {
      current = false;
    };
  }, [wanted]);
  const locale: Locale | null = isLocaleLoaded(wanted) ? wanted : shown;

  useEffect(() => {
    if (locale) document.documentElement.lang = locale;
  }, [locale]);

  const setPreference = useCallback((value: LocalePreference) => {
    const next: LocalePreference = isSupportedLocale(value) ? value : "system";
    SettingsStore.set(SHELL_NAMESPACE, "locale", next);
    setPreferenceState(next);
  }, []);

  const value = useMemo<I18nValue | null>(
    () => (locale ? { preference, locale, setPreference, t: (key: TranslationKey, values?: TranslateValues) => translate(locale, key, values) } : null),
    [preference, locale, setPreference],
  );
  return value ? <I18nContext.Provider value={value}>{children}</I18nContext.Provider> : null;
}

export function useI18n(): I18nValue {
  return useContext(I18nContext);
}

export function useT(): Translator {
  return useContext(I18nContext).t;
}
