// The job list's own dictionaries: the words the convert and compress entries of every module share, and
// the actions the list offers on them. modules/texts.ts merges them into the translator with the modules'.
import { moduleDictionaries } from "../../services/i18n";
import de from "./de";
import en from "./en";
import es from "./es";
import fr from "./fr";
import ja from "./ja";
import ml from "./ml";
import ptBR from "./pt-br";

export type JobListTextKey = keyof typeof en;

export default moduleDictionaries({ en, es, de, fr, "pt-BR": ptBR, ja, ml });

declare module "../../services/i18n" {
  interface ModuleTranslationKeys {
    "job-list": JobListTextKey;
  }
}
