// Shared set-up of the page tests: DOM matchers, the dictionaries of every locale merged into the translator
// (as the registry and the translations provider have a locale's merged before the page shows it), and a
// clean host, storage, clock and globals per test. The test files share one module registry per worker (the run is not isolated per file, which
// keeps the suite's set-up cost down), so nothing a test changes may outlive it.
import "@testing-library/jest-dom/vitest";
import { afterEach, beforeEach, vi } from "vitest";
import { cleanup } from "@testing-library/react";
import { setHostForTests } from "../host/core";
import { resetSettingsStoreForTests } from "../services/settings-store";
import { runHistory } from "../flows/run-history";
import { resetAnalyticsForTests } from "../analytics/analytics";
import { SUPPORTED_LOCALES, loadLaterEnglish, loadLocale } from "../services/i18n";
import "../modules/texts";

// Every locale's dictionaries are in the translator before the tests start, as the page has its
// locale's before it shows anything (tests of the loading itself register their own loaders).
await Promise.all([...SUPPORTED_LOCALES.map(loadLocale), loadLaterEnglish()]);

// Testing Library turns React's act environment on in a hook it registers when first imported and back
// off after that file; in a shared registry later files would run without it (updates not flushed
// inside act, stale handlers). Every test gets it.
beforeEach(() => {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
});

// What the page's root element carries when the suite starts: a test that sets its language, colour
// mode or other attributes (the translator of code outside React reads `lang` from it) gets it back.
const rootAttributes = [...document.documentElement.attributes].map((a) => [a.name, a.value] as const);

function restoreRootAttributes() {
  const root = document.documentElement;
  for (const name of root.getAttributeNames()) root.removeAttribute(name);
  for (const [name, value] of rootAttributes) root.setAttribute(name, value);
}

afterEach(() => {
  cleanup();
  restoreRootAttributes();
  vi.restoreAllMocks();
  vi.useRealTimers();
  vi.unstubAllGlobals();
  setHostForTests(null);
  resetSettingsStoreForTests();
  window.localStorage.clear();
  window.sessionStorage.clear();
  runHistory.forget();
  resetAnalyticsForTests(null);
});
