// The audio module's dictionaries, one per locale, each holding exactly the English keys. The English
// texts of en-start.ts are in place from the start; those of en.ts come once the first screen is drawn
// (or before a screen of the module first shows), and each other locale's when the page first shows it.
// modules/texts.ts merges them into the translator; the declaration below adds their keys to the
// translator's key type.
import { moduleDictionariesInTwo } from "../../../services/i18n";
import type later from "./en";
import start from "./en-start";

export type AudioTextKey = keyof typeof start | keyof typeof later;

export default moduleDictionariesInTwo({
  en: start,
  enLater: () => import("./en"),
  es: () => import("./es"),
  de: () => import("./de"),
  fr: () => import("./fr"),
  "pt-BR": () => import("./pt-br"),
  ja: () => import("./ja"),
  ml: () => import("./ml"),
});

declare module "../../../services/i18n" {
  interface ModuleTranslationKeys {
    audio: AudioTextKey;
  }
}
