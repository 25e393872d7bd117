// The modules' own dictionaries: every module folder's `texts/index.ts` (its default export, made by
// `moduleDictionariesInTwo`) is merged into the translator under the folder's name when this file loads.
// The registry loads it, so the English texts the first screen shows are in place before the page
// renders (the module's other English texts once the first screen is drawn, the other locales' when the
// page first needs them, services/i18n.ts); a module adds texts by adding that folder, with no line here.
// The job list's shared words come with them.
import jobListTexts from "../flows/texts";
import { registerTranslations, type LocaleSources } from "../services/i18n";

const found = import.meta.glob<LocaleSources>("./*/texts/index.ts", { eager: true, import: "default" });

// Folder order by code unit: a locale-aware comparison would load the web view's locale data (about
// 9 ms of the start) to order a few ASCII paths.
for (const [path, texts] of Object.entries(found).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))) {
  registerTranslations(path.split("/")[1], texts);
}
registerTranslations("job-list", jobListTexts);
