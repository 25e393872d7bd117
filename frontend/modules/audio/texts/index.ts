// The audio module's dictionaries, one per locale, each holding exactly the English keys; all but the
// English one are loaded when the page first shows their locale. modules/texts.ts merges them into the
// translator; the declaration below adds their keys to the translator's key type.
import { moduleDictionaries } from "../../../services/i18n";
import en from "./en";

export type AudioTextKey = keyof typeof en;

export default moduleDictionaries({
  en,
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
