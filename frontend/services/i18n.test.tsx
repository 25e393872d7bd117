import { act, render, renderHook, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { SETTINGS_STORAGE_KEY, SettingsStore } from "./settings-store";
import {
  LOCALE_NAMES,
  SUPPORTED_LOCALES,
  TRANSLATIONS,
  isLaterEnglishLoaded,
  isLocaleLoaded,
  loadLaterEnglish,
  loadLocale,
  moduleDictionaries,
  moduleDictionariesInTwo,
  registerTranslations,
  registeredTranslations,
  resolveSystemLocale,
  translate,
  type LocaleDictionaries,
  type TranslationKey,
} from "./i18n";
import { I18nProvider, useI18n, useT } from "./i18n-provider";

const placeholders = (text: string) => (text.match(/\{[A-Za-z0-9_]+\}/g) ?? []).sort();

afterEach(() => {
  document.documentElement.lang = "en";
});

describe("dictionaries", () => {
  it("hold the same keys with the same placeholders in all seven locales, the shell's and each module's, keeping the word Vorn", () => {
    const sets: [string, LocaleDictionaries][] = [["shell", TRANSLATIONS], ...registeredTranslations()];
    expect(sets.map(([owner]) => owner)).toEqual(expect.arrayContaining(["shell", "audio", "pictures", "video", "job-list"]));
    for (const [owner, dictionaries] of sets) {
      const english = dictionaries.en;
      expect(Object.keys(english).length, owner).toBeGreaterThan(0);
      for (const locale of SUPPORTED_LOCALES) {
        const dictionary = dictionaries[locale];
        expect(Object.keys(dictionary).sort(), `${owner} ${locale}`).toEqual(Object.keys(english).sort());
        for (const [key, text] of Object.entries(english)) {
          expect(placeholders(dictionary[key]), `${locale} ${key}`).toEqual(placeholders(text));
          if (text.includes("Vorn")) expect(dictionary[key], `${locale} ${key}`).toContain("Vorn");
        }
      }
    }
    expect(Object.keys(LOCALE_NAMES)).toEqual([...SUPPORTED_LOCALES]);
  });

  it("take a module folder's dictionaries into the lookup", () => {
    expect(translate("de", "nav.ripCd")).toBe("CD rippen");
    expect(translate("ja", "nav.iconMaker")).not.toBe("nav.iconMaker");
    expect(translate("fr", "launcher.pictures.proof1")).not.toBe("launcher.pictures.proof1");
  });

  it("check a module's locales to hold exactly its English keys", () => {
    const en = { "check.a": "A" } as const;
    moduleDictionaries({
      en,
      es: en,
      de: en,
      fr: en,
      "pt-BR": en,
      // @ts-expect-error a locale without "check.a"
      ja: {},
      // @ts-expect-error a stray key
      ml: { "check.a": "A", "check.b": "B" },
    });
    const later = { "check.b": "B" } as const;
    const both = { ...en, ...later };
    moduleDictionariesInTwo({
      en,
      enLater: async () => ({ default: later }),
      es: both,
      de: both,
      fr: both,
      "pt-BR": both,
      // @ts-expect-error a locale without the later English's "check.b"
      ja: en,
      // @ts-expect-error a stray key
      ml: { ...both, "check.c": "C" },
    });
  });
});

describe("module dictionaries", () => {
  const en = {
    "testModule.title": "Title",
    "testModule.only": "Only {name}",
    "testModule.files_one": "{count} file",
    "testModule.files_other": "{count} files",
  };
  const de = { "testModule.title": "Titel", "testModule.files_one": "{count} Datei", "testModule.files_other": "{count} Dateien" };
  const texts = { en, es: {}, de, fr: {}, "pt-BR": {}, ja: {}, ml: {} } as LocaleDictionaries;
  beforeAll(() => registerTranslations("test-module", texts));
  const key = (name: string) => `testModule.${name}` as TranslationKey;

  it.each([
    ["de", "title", undefined, "Titel"],
    ["de", "only", { name: "x" }, "Only x"],
    ["ja", "title", undefined, "Title"],
    ["de", "files", { count: 1 }, "1 Datei"],
    ["de", "files", { count: 3 }, "3 Dateien"],
    ["fr", "files", { count: 3 }, "3 files"],
    ["xx", "only", { name: "y" }, "Only y"],
  ])("translate(%s, testModule.%s, %j) is %s, a key the locale lacks coming from English", (locale, name, values, expected) => {
    expect(translate(locale, key(name), values)).toBe(expected);
  });

  it("refuse a second set for one owner and a key held elsewhere; the same set again changes nothing", () => {
    registerTranslations("test-module", texts);
    expect(() => registerTranslations("test-module", { ...texts })).toThrow(/registered already/);
    const clash = (k: string) => ({ ...texts, en: { [k]: "X" } }) as LocaleDictionaries;
    expect(() => registerTranslations("other", clash("testModule.title"))).toThrow(/testModule\.title/);
    expect(() => registerTranslations("other", clash("common.back"))).toThrow(/common\.back/);
    expect(() => registerTranslations("other", clash("audio.sample.preview"))).toThrow(/audio\.sample\.preview/);
    expect(translate("en", "common.back")).toBe("Back");
    expect(registeredTranslations().has("other")).toBe(false);
  });
});

describe("translate", () => {
  it.each([
    ["de", "settings.title", undefined, "Einstellungen"],
    ["en", "no.such.key" as TranslationKey, { count: 2 }, "no.such.key"],
    ["en", "settings.productsCount", { enabled: 3, total: 5 }, "3 of 5 on"],
    ["en", "settings.productsCount", undefined, "{enabled} of {total} on"],
    ["en", "settings.productsCount", { enabled: 3 }, "3 of {total} on"],
    ["en", "settings.analyticsRequestFailures", { count: 2, errorClass: "network" }, "PostHog request failures this session: 2. Last class: network."],
    ["xx", "common.back", undefined, "Back"],
    ["en", "error.title", undefined, "Something went wrong"],
  ])("translate(%s, %s, %j) is %s", (locale, key, values, expected) => {
    expect(translate(locale, key as TranslationKey, values)).toBe(expected);
  });

  it("takes only known keys: a misspelt key fails the type check and comes back unchanged", () => {
    // @ts-expect-error "settings.titel" is not a translation key
    expect(translate("en", "settings.titel")).toBe("settings.titel");
  });

  it("prefers plural variants for a numeric count, then the base key", () => {
    const dictionary = TRANSLATIONS.en as Record<string, string>;
    const items = "test.items" as TranslationKey;
    dictionary["test.items_one"] = "{count} item";
    dictionary["test.items_other"] = "{count} items";
    try {
      expect(translate("en", items, { count: 1 })).toBe("1 item");
      expect(translate("en", items, { count: 0 })).toBe("0 items");
      expect(translate("de", items, { count: 4 })).toBe("4 items");
      expect(translate("en", items, { count: "1" })).toBe("test.items");
    } finally {
      delete dictionary["test.items_one"];
      delete dictionary["test.items_other"];
    }
  });

  it.each([
    ["pt-PT", "pt-BR"],
    ["pt", "pt-BR"],
    ["pt-br-x-custom", "pt-BR"],
    ["en_GB", "en"],
    ["zh-CN", "en"],
    ["ML-IN", "ml"],
    ["de_AT", "de"],
    ["", "en"],
    [undefined, "en"],
  ])("resolveSystemLocale(%s) is %s", (language, locale) => {
    expect(resolveSystemLocale(language)).toBe(locale);
  });
});

function setLanguage(language: string) {
  vi.spyOn(navigator, "language", "get").mockReturnValue(language);
}

describe("I18nProvider", () => {
  it("follows the window language for 'system' and switches on languagechange", () => {
    setLanguage("pt-PT");
    function Title() {
      return <h1>{useT()("settings.title")}</h1>;
    }
    render(
      <I18nProvider>
        <Title />
      </I18nProvider>,
    );
    expect(screen.getByRole("heading")).toHaveTextContent("Configurações");
    expect(document.documentElement.lang).toBe("pt-BR");
    setLanguage("ja-JP");
    act(() => {
      window.dispatchEvent(new Event("languagechange"));
    });
    expect(screen.getByRole("heading")).toHaveTextContent("設定");
    expect(document.documentElement.lang).toBe("ja");
  });

  it("treats an unsupported stored preference as system and stores a chosen one", () => {
    setLanguage("fr-CA");
    window.localStorage.setItem(SETTINGS_STORAGE_KEY, JSON.stringify({ "__shell:locale": "it" }));
    const { result } = renderHook(() => useI18n(), { wrapper: I18nProvider });
    expect(result.current.preference).toBe("system");
    expect(result.current.locale).toBe("fr");
    act(() => result.current.setPreference("de"));
    expect(result.current.locale).toBe("de");
    expect(result.current.t("common.back")).toBe("Zurück");
    expect(SettingsStore.get("__shell", "locale", null)).toBe("de");
  });

  it("gives English and a no-op setter outside the provider", () => {
    const { result } = renderHook(() => useI18n());
    expect(result.current.locale).toBe("en");
    expect(result.current.preference).toBe("system");
    result.current.setPreference("de");
    expect(result.current.t("common.back")).toBe("Back");
  });
});

describe("locales loaded when first needed", () => {
  /** An owner whose German dictionary comes from a loader the test answers (or fails) itself. */
  function lazyOwner(owner: string, english: string, german: string) {
    const key = `${owner}.title` as TranslationKey;
    let answer: (outcome: { default: Record<string, string> } | Error) => void = () => {};
    const loader = vi.fn(
      () => new Promise<{ default: Record<string, string> }>((resolve, reject) => (answer = (o) => (o instanceof Error ? reject(o) : resolve(o)))),
    );
    const other = { [key]: english };
    registerTranslations(owner, { en: other, es: other, de: loader, fr: other, "pt-BR": other, ja: other, ml: other });
    const Title = () => <h1>{useT()(key)}</h1>;
    return { key, loader, Title, load: () => answer({ default: { [key]: german } }), fail: () => answer(new Error("chunk missing")) };
  }

  it("shows nothing before the first language is in, then that language; a later switch keeps the current one until the next is in", async () => {
    const lazy = lazyOwner("lazy-first", "Title", "Titel");
    try {
      expect(isLocaleLoaded("de")).toBe(false);
      expect(translate("de", lazy.key)).toBe("Title");
      setLanguage("de-DE");
      const { unmount } = render(
        <I18nProvider>
          <lazy.Title />
        </I18nProvider>,
      );
      expect(screen.queryByRole("heading")).toBeNull();
      await act(async () => lazy.load());
      expect(await screen.findByRole("heading")).toHaveTextContent("Titel");
      expect(document.documentElement.lang).toBe("de");
      expect(lazy.loader).toHaveBeenCalledTimes(1);
      unmount();
    } finally {
      lazy.load();
      await loadLocale("de");
    }

    const next = lazyOwner("lazy-switch", "Heading", "Überschrift");
    try {
      setLanguage("en-US");
      const { result } = renderHook(() => ({ i18n: useI18n(), t: useT() }), { wrapper: I18nProvider });
      expect(result.current.t(next.key)).toBe("Heading");
      act(() => result.current.i18n.setPreference("de"));
      expect(result.current.i18n.locale).toBe("en");
      expect(result.current.t(next.key)).toBe("Heading");
      await act(async () => next.load());
      await waitFor(() => expect(result.current.i18n.locale).toBe("de"));
      expect(result.current.t(next.key)).toBe("Überschrift");
    } finally {
      next.load();
      await loadLocale("de");
    }
  });

  it("shows a language whose texts could not be loaded in English, and tries the load again when asked", async () => {
    const lazy = lazyOwner("lazy-failing", "Title", "Titel");
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    try {
      setLanguage("de-DE");
      render(
        <I18nProvider>
          <lazy.Title />
        </I18nProvider>,
      );
      await act(async () => lazy.fail());
      expect(await screen.findByRole("heading")).toHaveTextContent("Title");
      expect(warn).toHaveBeenCalledWith(expect.stringContaining("de texts could not be loaded"), expect.any(Error));
      expect(isLocaleLoaded("de")).toBe(false);
      const again = loadLocale("de");
      lazy.load();
      await again;
      expect(lazy.loader).toHaveBeenCalledTimes(2);
      expect(translate("de", lazy.key)).toBe("Titel");
    } finally {
      lazy.load();
      await loadLocale("de");
    }
  });
});

describe("English texts loaded after the first screen", () => {
  /** An owner with one English text from the start and one from a loader the test answers (or fails) itself. */
  function laterOwner(owner: string, later: Record<string, string>) {
    const start = { [`${owner}.name`]: "Name" };
    const all = { ...start, ...later };
    let answer: (outcome: { default: Record<string, string> } | Error) => void = () => {};
    const loader = vi.fn(
      () => new Promise<{ default: Record<string, string> }>((resolve, reject) => (answer = (o) => (o instanceof Error ? reject(o) : resolve(o)))),
    );
    registerTranslations(owner, { en: start, enLater: loader, es: all, de: all, fr: all, "pt-BR": all, ja: all, ml: all });
    return { loader, load: (dictionary = later) => answer({ default: dictionary }), fail: () => answer(new Error("chunk missing")) };
  }

  it("are in the translator once loaded, beside the start texts; a failed load is tried again by the next call", async () => {
    const owner = laterOwner("later-texts", { "later-texts.body": "Body {name}" });
    const body = "later-texts.body" as TranslationKey;
    expect(isLaterEnglishLoaded()).toBe(false);
    expect(translate("en", "later-texts.name" as TranslationKey)).toBe("Name");
    expect(translate("en", body, { name: "x" })).toBe("later-texts.body");

    const first = loadLaterEnglish();
    expect(loadLaterEnglish()).toBe(first);
    owner.fail();
    await expect(first).rejects.toThrow(/chunk missing/);
    expect(isLaterEnglishLoaded()).toBe(false);

    const again = loadLaterEnglish();
    owner.load();
    await again;
    expect(owner.loader).toHaveBeenCalledTimes(2);
    expect(isLaterEnglishLoaded()).toBe(true);
    expect(translate("en", body, { name: "x" })).toBe("Body x");
    expect(registeredTranslations().get("later-texts")?.en).toEqual({ "later-texts.name": "Name", "later-texts.body": "Body {name}" });
  });

  it("refuse a later key another owner holds already, keeping the other's text", async () => {
    const owner = laterOwner("later-clash", { "common.back": "Backwards" });
    const load = loadLaterEnglish();
    owner.load();
    await expect(load).rejects.toThrow(/"common\.back" of "later-clash"/);
    expect(translate("en", "common.back")).toBe("Back");
    expect(isLaterEnglishLoaded()).toBe(false);
    // Answered without the clash, so that no later load of the run meets it again.
    const retry = loadLaterEnglish();
    owner.load({ "later-clash.body": "Body" });
    await retry;
    expect(isLaterEnglishLoaded()).toBe(true);
  });
});
