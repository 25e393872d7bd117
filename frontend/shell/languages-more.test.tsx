// The other half of the languages of languages.test.tsx: every screen in each, with no English word.
import { SUPPORTED_LOCALES } from "../services/i18n";
import { describeScreensIn } from "../test/language-scenes";

const FOREIGN = SUPPORTED_LOCALES.filter((l) => l !== "en");
describeScreensIn(FOREIGN.slice(Math.ceil(FOREIGN.length / 2)));
