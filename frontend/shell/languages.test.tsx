// Every screen in the user's language: each module's screens, the chrome and the Jobs page are rendered in
// every language, with runs and plans in their stores, and no English word of the page may show in
// another language than English, except the names, units and formats any language writes the same. The
// languages are shared with languages-more.test.tsx (the screens are in test/language-scenes.tsx), so
// that the two halves run at once.
import { describe, expect, it } from "vitest";
import { registeredTranslations, SUPPORTED_LOCALES, TRANSLATIONS, translate, type TranslationKey } from "../services/i18n";
import { describeScreensIn, englishOnly, LANGUAGE_HALVES, withoutNames, words } from "../test/language-scenes";

describeScreensIn(LANGUAGE_HALVES[0]);

describe("German", () => {
  // The German texts spoke to the user as "Sie" mostly and as "du" in between ("Wähle deine Bilder").
  const INFORMAL = /(?:^|[\s„“(])(?:du|dich|dir|dein(?:e[mnrs]?)?)(?=[\s,.!?…“)]|$)|(?:^|[.!?:]\s+|^)(?:Wähle|Prüfe|Gib|Füge|Klicke|Schließe|Beschreibe|Melde|Lösche|Aktiviere|Teile|Verarbeite|Behebe|Warte|Starte|Öffne|Markiere|Entscheide|Passe|Ändere|Finde|Konvertiere|Wechsle|Brich|Suche nach dem Namen)\s(?!Sie\b)/iu;
  it("speaks to the user as Sie in every text", () => {
    const informal: string[] = [];
    for (const dictionaries of [TRANSLATIONS, ...registeredTranslations().values()])
      for (const [key, text] of Object.entries(dictionaries.de)) if (INFORMAL.test(text)) informal.push(`${key}: ${text}`);
    expect(informal).toEqual([]);
  });
});

describe("counts", () => {
  // French read "1 terminés": a count takes the word its number takes.
  it.each([
    ["fr", 1, "1 terminé"],
    ["fr", 3, "3 terminés"],
    ["pt-BR", 1, "1 concluído"],
    ["es", 1, "1 terminado"],
  ] as const)("%s progress: %i finished", (locale, n, expected) => {
    expect(translate(locale, "progress.finished", { count: n, n: String(n) })).toBe(expected);
  });

  it("say the Jobs page's counts with the word of each number", async () => {
    const { countsText } = await import("../flows/job-entries");
    const fr = (key: TranslationKey, values?: Record<string, string | number>) => translate("fr", key, values);
    expect(countsText(1, 0, 0, fr)).toBe("1 terminé");
    expect(countsText(1, 0, 1, fr)).toBe("1 terminé · 1 ignoré");
    expect(countsText(4, 2, 0, fr)).toBe("2 en échec · 4 terminés");
  });
});

describe("texts built in code", () => {
  it.each(SUPPORTED_LOCALES.filter((l) => l !== "en"))("%s: sample bit rates and refused files are in the language", async (locale) => {
    const { bitrateText } = await import("../modules/audio/controls/compare");
    const { refusedInputsText } = await import("../wizard/sources");
    const t = (key: TranslationKey, values?: Record<string, string | number>) => translate(locale, key, values);
    const foreign = englishOnly(locale);
    const texts = [
      bitrateText({ rateControl: "vbr", bitrateKbps: 190 }, t),
      bitrateText({ rateControl: "lossless", bitrateKbps: 900 }, t),
      bitrateText({ rateControl: "lossless", bitrateKbps: null }, t),
      bitrateText({ rateControl: "vbr", bitrateKbps: null, codecName: "mp3" }, t),
      refusedInputsText(["/p/a.png", "/p/b.png", "/p/c.png", "/p/d.png", "/p/e.png"], ["WAV", "MP3"], t),
    ];
    for (const text of texts) expect(words(withoutNames(text)).filter((w) => foreign.has(w)), text).toEqual([]);
  });
});
