// Shared set-up of the page tests: DOM matchers, the modules' dictionaries merged into the translator (as
// the registry has them merged when the page loads), and a clean host and storage per test.
import "@testing-library/jest-dom/vitest";
import { afterEach, vi } from "vitest";
import { cleanup } from "@testing-library/react";
import { setHostForTests } from "../host/core";
import { resetSettingsStoreForTests } from "../services/settings-store";
import "../modules/texts";

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  setHostForTests(null);
  resetSettingsStoreForTests();
  window.localStorage.clear();
  window.sessionStorage.clear();
});
