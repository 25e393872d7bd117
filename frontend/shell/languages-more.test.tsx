// The other half of the languages of languages.test.tsx: every screen in each, with no English word.
import { describeScreensIn, LANGUAGE_HALVES } from "../test/language-scenes";

describeScreensIn(LANGUAGE_HALVES[1]);
