// Shared set-up of the page tests: DOM matchers and a clean host and storage per test.
import "@testing-library/jest-dom/vitest";
import { afterEach } from "vitest";
import { cleanup } from "@testing-library/react";
import { setHostForTests } from "../host/core";

afterEach(() => {
  cleanup();
  setHostForTests(null);
  window.localStorage.clear();
  window.sessionStorage.clear();
});
