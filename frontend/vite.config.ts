// Build and test configuration of the page that the shell embeds.
import { readdirSync, readFileSync } from "node:fs";
import { availableParallelism } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// The build's version is the shell configuration's, so the title bar and the shell never disagree.
const appConfig = JSON.parse(readFileSync(new URL("../config/app.json", import.meta.url), "utf8")) as { identity: { version: string } };

const EXCLUDED = ["node_modules/**", "dist/**", "dist-bench/**", "dist-fixtures/**"];
const SKIPPED_FOLDERS = new Set(["node_modules", "dist", "dist-bench", "dist-fixtures"]);

/**
 * The test files that replace modules (`vi.mock` and kin). Most files share one module registry per
 * worker, which keeps importing React, jsdom and the page's modules to once per worker instead of once
 * per file (four times the tests' own time before); a replaced module only takes effect when the file
 * gets a registry of its own, so these run isolated, as do files that say so in a line starting
 * `// isolated:` (those that end state every file shares, such as all engine clients). Found by reading
 * the files, so a new one is never missed.
 */
function filesReplacingModules(folder = fileURLToPath(new URL(".", import.meta.url)), prefix = ""): string[] {
  const found: string[] = [];
  for (const entry of readdirSync(folder, { withFileTypes: true })) {
    if (entry.isDirectory() && !SKIPPED_FOLDERS.has(entry.name) && !entry.name.startsWith(".")) {
      found.push(...filesReplacingModules(join(folder, entry.name), `${prefix}${entry.name}/`));
    } else if (entry.isFile() && /\.test\.tsx?$/.test(entry.name)) {
      const text = readFileSync(join(folder, entry.name), "utf8");
      if (/\bvi\.(mock|doMock|resetModules)\(/.test(text) || /^\/\/ isolated:/m.test(text)) found.push(prefix + entry.name);
    }
  }
  return found;
}
const isolatedTests = filesReplacingModules();

export default defineConfig({
  plugins: [react(), tailwindcss()],
  define: { __APP_VERSION__: JSON.stringify(appConfig.identity.version) },
  base: "/",
  build: {
    outDir: "dist",
    assetsDir: "assets",
    emptyOutDir: true,
    target: "es2022",
    // Every asset becomes its own file: the content security policy allows no data: scripts or fonts.
    assetsInlineLimit: 0,
    rolldownOptions: {
      // The component kit's files only define components: a page that takes one component through the
      // kit's index does not carry the others (the first screen's script needs no table, menu, select or
      // slider).
      treeshake: { moduleSideEffects: [{ test: /\/frontend\/kit\/[^/]+\.tsx?$/, sideEffects: false }] },
    },
  },
  test: {
    environment: "jsdom",
    globals: true,
    setupFiles: ["./test/setup.ts"],
    css: false,
    pool: "threads",
    // Nothing a test changes may outlive it in a shared registry: the shared set-up resets the host,
    // storage, timers and stubbed globals after every test.
    projects: [
      // The files that need a registry of their own run each in a context of its own within a shared
      // worker, which keeps the installed packages loaded between files: 38 s against 60 s for a worker
      // started per file (two cores). The shared files stay as they are, where it was twice as slow.
      { extends: true, test: { name: "isolated", include: isolatedTests, isolate: true, pool: "vmThreads" } },
      { extends: true, test: { name: "shared", include: ["**/*.test.{ts,tsx}"], exclude: [...EXCLUDED, ...isolatedTests], isolate: false } },
    ],
    // A worker per core: the default leaves one core out, which on two cores is half the machine.
    maxWorkers: availableParallelism(),
    // jsdom component tests run many at a time; on a loaded two-core machine 5 s is too tight.
    testTimeout: 20_000,
  },
});
