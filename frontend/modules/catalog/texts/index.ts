// The catalog module's dictionaries, one per locale, each holding exactly the English keys. modules/texts.ts
// merges them into the translator; the declaration below adds their keys to the translator's key type.
import { moduleDictionaries } from "../../../services/i18n";
import de from "./de";
import en from "./en";
import es from "./es";
import fr from "./fr";
import ja from "./ja";
import ml from "./ml";
import ptBR from "./pt-br";

export type CatalogTextKey = keyof typeof en;

export default moduleDictionaries({ en, es, de, fr, "pt-BR": ptBR, ja, ml });

declare module "../../../services/i18n" {
  interface ModuleTranslationKeys {
    cleanup: CatalogTextKey;
  }
}
