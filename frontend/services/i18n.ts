// Translations: dictionaries, lookup with English fallback and plurals, and locale resolution. English is
// part of the page: the texts the first screen and the code loaded with it use in its first script, the
// others in chunks loaded once the first screen is drawn (`loadLaterEnglish`). Every other locale's
// dictionaries (the shell's and each module's) are fetched the first time the page needs that locale
// (`loadLocale`), so a start carries one language, not seven.
import type later from "./locales/en";
import en from "./locales/en-start";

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
 * add it to locales/en.ts (or en-start.ts, when the first screen or the code loaded with it uses it)
 * and the same key to each of the six other locale files; a locale file that lacks a key or holds a key
 * English lacks fails the type check below.
 */
export type CoreTranslationKey = keyof typeof en | keyof typeof later;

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

/** A dictionary holding exactly the keys of `E`: a missing key fails, a stray key's type becomes `never`. */
type Exact<E, D> = Readonly<Record<keyof E, string>> & Readonly<Record<Exclude<keyof D, keyof E>, never>>;

/** A dictionary, or the loader of the file that holds it (a dynamic import, so it ships in a chunk of its own). */
export type Loadable<D> = D | (() => Promise<{ default: D }>);

/** What an owner hands the translator: its English dictionary, and each other locale's or its loader. */
export type LocaleSources = Readonly<
  {
    en: Dictionary;
    /**
     * The rest of the English texts, when the owner keeps them out of the page's first script: only the
     * texts the first screen and the code loaded with it use are in `en` (see `loadLaterEnglish`).
     */
    enLater?: () => Promise<{ default: Dictionary }>;
  } & Record<Exclude<Locale, "en">, Loadable<Dictionary>>
>;

/**
 * A module's dictionaries, one per locale (English itself, the others as loaders), each checked to hold
 * exactly the keys of its English one. The module's texts file exports the result, which
 * modules/texts.ts registers.
 */
export function moduleDictionaries<
  E extends Dictionary,
  ES extends Exact<E, ES>,
  DE extends Exact<E, DE>,
  FR extends Exact<E, FR>,
  PT extends Exact<E, PT>,
  JA extends Exact<E, JA>,
  ML extends Exact<E, ML>,
>(texts: { en: E; es: Loadable<ES>; de: Loadable<DE>; fr: Loadable<FR>; "pt-BR": Loadable<PT>; ja: Loadable<JA>; ml: Loadable<ML> }): LocaleSources {
  return texts;
}

/**
 * A module's dictionaries with its English in two files: `en`, the texts in place from the start (what
 * the first screen shows and the code loaded with it uses), and `enLater`, the loader of the others,
 * loaded once the first screen is drawn or when a screen of the module first needs them. Every other
 * locale's dictionary holds exactly the keys of both.
 */
export function moduleDictionariesInTwo<
  S extends Dictionary,
  L extends Dictionary,
  ES extends Exact<S & L, ES>,
  DE extends Exact<S & L, DE>,
  FR extends Exact<S & L, FR>,
  PT extends Exact<S & L, PT>,
  JA extends Exact<S & L, JA>,
  ML extends Exact<S & L, ML>,
>(texts: {
  en: S;
  enLater: () => Promise<{ default: L }>;
  es: Loadable<ES>;
  de: Loadable<DE>;
  fr: Loadable<FR>;
  "pt-BR": Loadable<PT>;
  ja: Loadable<JA>;
  ml: Loadable<ML>;
}): LocaleSources {
  return texts;
}

/**
 * The shell's own dictionaries; every locale holds exactly the keys of the English one, which comes in
 * two files like a module's: the texts in place from the start, and the others once the first screen
 * is drawn.
 */
const SHELL_SOURCES = moduleDictionariesInTwo({
  en,
  enLater: () => import("./locales/en"),
  es: () => import("./locales/es"),
  de: () => import("./locales/de"),
  fr: () => import("./locales/fr"),
  "pt-BR": () => import("./locales/pt-br"),
  ja: () => import("./locales/ja"),
  ml: () => import("./locales/ml"),
});

const emptyLocales = (): Record<Locale, Record<string, string>> => ({ en: {}, es: {}, de: {}, fr: {}, "pt-BR": {}, ja: {}, ml: {} });

/** The shell's dictionaries per locale: English from the start, another locale once it is loaded. */
export const TRANSLATIONS: Readonly<Record<Locale, Dictionary>> = { ...emptyLocales(), en: { ...en } };

/** The registered module dictionaries merged per locale, and which module brought each set. */
const MODULE_TEXTS = emptyLocales();
const registeredOwners = new Map<string, LocaleSources>();
/** Each owner's dictionaries as far as they are loaded. */
const ownerTexts = new Map<string, Record<Locale, Dictionary>>();
/** The loaders not run yet, by locale and owner ("" is the shell itself). */
const pendingLoads = new Map<Locale, Map<string, () => Promise<{ default: Dictionary }>>>();
const loadsInFlight = new Map<Locale, Promise<void>>();
/** The loaders of the English texts kept out of the first script, by owner, not run yet. */
const laterEnglish = new Map<string, () => Promise<{ default: Dictionary }>>();
let laterEnglishInFlight: Promise<void> | null = null;

function takeDictionary(owner: string, locale: Locale, dictionary: Dictionary): void {
  if (owner === "") Object.assign(TRANSLATIONS[locale], dictionary);
  else {
    Object.assign(MODULE_TEXTS[locale], dictionary);
    const texts = ownerTexts.get(owner);
    if (texts) texts[locale] = locale === "en" ? { ...texts.en, ...dictionary } : dictionary;
  }
}

/** Refuses English texts of `owner` whose key the shell or another module holds already. */
function checkEnglishKeys(owner: string, dictionary: Dictionary): void {
  for (const key of Object.keys(dictionary)) {
    if (Object.prototype.hasOwnProperty.call(TRANSLATIONS.en, key) || Object.prototype.hasOwnProperty.call(MODULE_TEXTS.en, key)) {
      throw new Error(`Translation key "${key}" of "${owner}" is held elsewhere already.`);
    }
  }
}

function takeSources(owner: string, texts: LocaleSources): void {
  for (const locale of SUPPORTED_LOCALES) {
    const source = texts[locale];
    if (typeof source === "function") {
      let pending = pendingLoads.get(locale);
      if (!pending) pendingLoads.set(locale, (pending = new Map()));
      pending.set(owner, source);
    } else if (locale !== "en" || owner !== "") {
      takeDictionary(owner, locale, source);
    }
  }
  if (texts.enLater) laterEnglish.set(owner, texts.enLater);
}
takeSources("", SHELL_SOURCES);

/**
 * Merges a module's dictionaries into the translator (English at once, another locale when it is
 * loaded). Registering the same dictionaries again does nothing; a second set for the same owner, or a
 * key the central files or another module already hold, is refused (one text per key, whichever module
 * asks).
 */
export function registerTranslations(owner: string, texts: LocaleSources): void {
  const known = registeredOwners.get(owner);
  if (known === texts) return;
  if (known) throw new Error(`Translations for "${owner}" are registered already.`);
  checkEnglishKeys(owner, texts.en);
  registeredOwners.set(owner, texts);
  ownerTexts.set(owner, emptyLocales());
  takeSources(owner, texts);
}

/** Whether every English text is in the translator (none is waiting to be loaded). */
export function isLaterEnglishLoaded(): boolean {
  return laterEnglish.size === 0;
}

/**
 * Loads the English texts the shell and the modules kept out of the first script. Resolves once they
 * are in the translator; rejects when one could not be loaded (a later call tries it again). Whatever
 * shows or sends texts beyond those of the first screen and the code loaded with it awaits this first
 * (`withLaterEnglish`).
 */
export function loadLaterEnglish(): Promise<void> {
  if (!laterEnglish.size) return Promise.resolve();
  if (laterEnglishInFlight) return laterEnglishInFlight;
  const load = Promise.all(
    [...laterEnglish].map(async ([owner, loader]) => {
      const dictionary = (await loader()).default;
      if (laterEnglish.get(owner) !== loader) return;
      checkEnglishKeys(owner, dictionary);
      laterEnglish.delete(owner);
      takeDictionary(owner, "en", dictionary);
    }),
  ).then(
    () => {
      laterEnglishInFlight = null;
    },
    (error: unknown) => {
      laterEnglishInFlight = null;
      throw error;
    },
  );
  laterEnglishInFlight = load;
  return load;
}

/** Whether every registered dictionary of `locale` is in the translator. */
export function isLocaleLoaded(locale: Locale): boolean {
  return !pendingLoads.get(locale)?.size;
}

/**
 * Loads every dictionary of `locale` not loaded yet. Resolves once they are in the translator; rejects
 * when one could not be loaded (its texts then come from English, and a later call tries it again).
 */
export function loadLocale(locale: Locale): Promise<void> {
  const pending = pendingLoads.get(locale);
  if (!pending?.size) return Promise.resolve();
  const running = loadsInFlight.get(locale);
  if (running) return running;
  const load = Promise.all(
    [...pending].map(async ([owner, loader]) => {
      const dictionary = (await loader()).default;
      // Taken only while it is still the owner's loader (a test may have registered it anew).
      if (pending.get(owner) !== loader) return;
      pending.delete(owner);
      takeDictionary(owner, locale, dictionary);
    }),
  ).then(
    () => {
      loadsInFlight.delete(locale);
    },
    (error: unknown) => {
      loadsInFlight.delete(locale);
      throw error;
    },
  );
  loadsInFlight.set(locale, load);
  return load;
}

/**
 * The loader of code loaded on demand (a screen, a module's settings panel or watch controls) made to
 * resolve only once the English texts left out of the first screen are in as well: what it shows uses
 * them from its first frame. Both load at once.
 */
export function withLaterEnglish<T>(load: () => Promise<T>): () => Promise<T> {
  return () => Promise.all([load(), loadLaterEnglish()]).then(([loaded]) => loaded);
}

/** The registered module dictionaries by owner, in registration order: each locale's as far as it is loaded. */
export function registeredTranslations(): ReadonlyMap<string, LocaleDictionaries> {
  return ownerTexts;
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
