// The job list's own dictionaries: the words the convert and compress entries of every module share, and
// the actions the list offers on them (all but English loaded when the page first shows their locale).
// modules/texts.ts merges them into the translator with the modules'.
import { moduleDictionaries } from "../../services/i18n";
import en from "./en";

export type JobListTextKey = keyof typeof en;

export default moduleDictionaries({
  en,
  es: () => import("./es"),
  de: () => import("./de"),
  fr: () => import("./fr"),
  "pt-BR": () => import("./pt-br"),
  ja: () => import("./ja"),
  ml: () => import("./ml"),
});

declare module "../../services/i18n" {
  interface ModuleTranslationKeys {
    "job-list": JobListTextKey;
  }
}
