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
 * The keys of the shell chrome and the shared screens: the keys of the English dictionary. To add one,
 * add it to locales/en.ts and the same key to each of the six other locale files; a locale file that
 * lacks a key or holds a key English lacks fails the type check below.
 */
export type CoreTranslationKey = keyof typeof en;

/**
 * The keys each module brings in its own dictionaries, by module id. A module's texts file adds its
 * entry (`declare module ".../services/i18n" { interface ModuleTranslationKeys { audio: AudioTextKey } }`)
 * and its manifest hands the dictionaries to the registry, which registers them here.
 */
// eslint-disable-next-line @typescript-eslint/no-empty-object-type
export interface ModuleTranslationKeys {}

/** Every key the page may ask for: `t("settings.titel")` fails the type check. */
export type TranslationKey = CoreTranslationKey | ModuleTranslationKeys[keyof ModuleTranslationKeys];
export type Dictionary = Readonly<Record<string, string>>;
export type TranslateValues = Readonly<Record<string, string | number>>;
export type Translator = (key: TranslationKey, values?: TranslateValues) => string;
/** One dictionary per locale. */
export type LocaleDictionaries = Readonly<Record<Locale, Dictionary>>;

type LocaleTexts = Readonly<Record<CoreTranslationKey, string>>;

/** A locale's dictionary, checked to hold exactly the English keys (a stray key's type becomes `never`). */
function exactly<D extends LocaleTexts & Readonly<Record<Exclude<keyof D, CoreTranslationKey>, never>>>(dictionary: D): Dictionary {
  return dictionary;
}

/** The central dictionaries; every locale holds exactly the keys of the English one. */
export const TRANSLATIONS: Readonly<Record<Locale, Dictionary>> = {
  en,
  es: exactly(es),
  de: exactly(de),
  fr: exactly(fr),
  "pt-BR": exactly(ptBR),
  ja: exactly(ja),
  ml: exactly(ml),
};

/** A dictionary holding exactly the keys of `E`: a missing key fails, a stray key's type becomes `never`. */
type Exact<E, D> = Readonly<Record<keyof E, string>> & Readonly<Record<Exclude<keyof D, keyof E>, never>>;

/**
 * A module's dictionaries, one per locale, each checked to hold exactly the keys of its English one.
 * The module's texts file exports the result and its manifest's `texts` carries it to the registry.
 */
export function moduleDictionaries<
  E extends Dictionary,
  ES extends Exact<E, ES>,
  DE extends Exact<E, DE>,
  FR extends Exact<E, FR>,
  PT extends Exact<E, PT>,
  JA extends Exact<E, JA>,
  ML extends Exact<E, ML>,
>(texts: { en: E; es: ES; de: DE; fr: FR; "pt-BR": PT; ja: JA; ml: ML }): LocaleDictionaries {
  return texts;
}

/** The registered module dictionaries merged per locale, and which module brought each set. */
const MODULE_TEXTS: Record<Locale, Record<string, string>> = { en: {}, es: {}, de: {}, fr: {}, "pt-BR": {}, ja: {}, ml: {} };
const registeredOwners = new Map<string, LocaleDictionaries>();

/**
 * Merges a module's dictionaries into the translator. Registering the same dictionaries again does
 * nothing; a second set for the same owner, or a key the central files or another module already hold,
 * is refused (one text per key, whichever module asks).
 */
export function registerTranslations(owner: string, texts: LocaleDictionaries): void {
  const known = registeredOwners.get(owner);
  if (known === texts) return;
  if (known) throw new Error(`Translations for "${owner}" are registered already.`);
  for (const key of Object.keys(texts.en)) {
    if (Object.prototype.hasOwnProperty.call(en, key) || Object.prototype.hasOwnProperty.call(MODULE_TEXTS.en, key)) {
      throw new Error(`Translation key "${key}" of "${owner}" is held elsewhere already.`);
    }
  }
  registeredOwners.set(owner, texts);
  for (const locale of SUPPORTED_LOCALES) Object.assign(MODULE_TEXTS[locale], texts[locale]);
}

/** The registered module dictionaries by owner, in registration order. */
export function registeredTranslations(): ReadonlyMap<string, LocaleDictionaries> {
  return registeredOwners;
}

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

function held(dictionary: Dictionary, key: string): string | undefined {
  return Object.prototype.hasOwnProperty.call(dictionary, key) ? dictionary[key] : undefined;
}

function lookupIn(locale: Locale, key: string): string | undefined {
  return held(TRANSLATIONS[locale], key) ?? held(MODULE_TEXTS[locale], key);
}

function lookup(locale: string, key: string): string | undefined {
  const own = isSupportedLocale(locale) ? lookupIn(locale, key) : undefined;
  return own ?? (locale === "en" ? undefined : lookupIn("en", key));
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
