// Translations: dictionaries, lookup with English fallback and plurals, and locale resolution.
import de from "./locales/de";
import en from "./locales/en";
import es from "./locales/es";
import fr from "./locales/fr";
import ja from "./locales/ja";
import ml from "./locales/ml";
import ptBR from "./locales/pt-br";

export const SUPPORTED_LOCALES = ["en", "es", "de", "fr", "pt-BR", "ja", "ml"] as const;
export type Locale = (typeof SUPPORTED_LOCALES)[number];
export type LocalePreference = Locale | "system";

export const LOCALE_NAMES: Readonly<Record<Locale, string>> = {
  en: "English",
  es: "Español",
  de: "Deutsch",
  fr: "Français",
  "pt-BR": "Português (Brasil)",
  ja: "日本語",
  ml: "മലയാളം",
};

/**
 * Every key the page may ask for: the keys of the English dictionary. `t("settings.titel")` fails the
 * type check. To add a key, add it to locales/en.ts and the same key to each of the six other locale
 * files; a locale file that lacks a key or holds a key English lacks fails the type check below.
 */
export type TranslationKey = keyof typeof en;
export type Dictionary = Readonly<Record<string, string>>;
export type TranslateValues = Readonly<Record<string, string | number>>;
export type Translator = (key: TranslationKey, values?: TranslateValues) => string;

type LocaleTexts = Readonly<Record<TranslationKey, string>>;

/** A locale's dictionary, checked to hold exactly the English keys (a stray key's type becomes `never`). */
function exactly<D extends LocaleTexts & Readonly<Record<Exclude<keyof D, TranslationKey>, never>>>(dictionary: D): Dictionary {
  return dictionary;
}

/** One flat dictionary per locale; every locale holds exactly the keys of the English one. */
export const TRANSLATIONS: Readonly<Record<Locale, Dictionary>> = {
  en,
  es: exactly(es),
  de: exactly(de),
  fr: exactly(fr),
  "pt-BR": exactly(ptBR),
  ja: exactly(ja),
  ml: exactly(ml),
};

export function isSupportedLocale(value: unknown): value is Locale {
  return typeof value === "string" && (SUPPORTED_LOCALES as readonly string[]).includes(value);
}

/** The supported locale for a browser language tag ("pt-PT" -> "pt-BR", "en_GB" -> "en", "zh-CN" -> "en"). */
export function resolveSystemLocale(language: string | null | undefined): Locale {
  if (!language) return "en";
  const tag = language.toLowerCase().replace("_", "-");
  if (tag === "pt-br" || tag.startsWith("pt-br-") || tag === "pt" || tag.startsWith("pt-")) return "pt-BR";
  const base = tag.split("-")[0];
  return base === "en" || base === "es" || base === "de" || base === "fr" || base === "ja" || base === "ml" ? base : "en";
}

function lookup(locale: string, key: string): string | undefined {
  const own = isSupportedLocale(locale) ? TRANSLATIONS[locale] : undefined;
  if (own && Object.prototype.hasOwnProperty.call(own, key)) return own[key];
  if (locale !== "en" && Object.prototype.hasOwnProperty.call(en, key)) return (en as Dictionary)[key];
  return undefined;
}

const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;

function fill(text: string, values?: TranslateValues): string {
  if (!values) return text;
  return text.replace(PLACEHOLDER, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole,
  );
}

/**
 * The text of `key` in `locale` with the values filled in. A numeric `count` tries the key's "_one"
 * (count exactly 1) or "_other" variant first; a key no dictionary holds comes back unchanged.
 */
export function translate(locale: string, key: TranslationKey, values?: TranslateValues): string {
  if (values && typeof values.count === "number") {
    const plural = lookup(locale, `${key}${values.count === 1 ? "_one" : "_other"}`);
    if (plural !== undefined) return fill(plural, values);
  }
  const text = lookup(locale, key);
  return text === undefined ? key : fill(text, values);
}

export function translateEn(key: TranslationKey, values?: TranslateValues): string {
  return translate("en", key, values);
}
