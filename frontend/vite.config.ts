// Build and test configuration of the page that the shell embeds.
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { availableParallelism } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";
import type { Plugin, Rollup } from "vite";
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

// A build check: the code that runs at start (the page's first script, that is the entry and the chunks
// it imports statically, and the code loaded on demand that runs at start all the same, such as the
// Watchdog's) names no key of the English texts loaded after the first screen (services/locales/en.ts,
// modules/<id>/texts/en.ts). That code may run before those texts are in, so the texts it shows or
// sends belong in the en-start.ts beside; the build fails naming the key and the chunk otherwise. Keys
// are found as whole string literals, and as the fixed start of a template (`audio.format.${id}`).

/** The English dictionaries loaded after the first screen: the shell's and each module's. */
function laterEnglishFiles(root: string): string[] {
  const modules = join(root, "modules");
  const files = [join(root, "services", "locales", "en.ts")];
  for (const entry of readdirSync(modules, { withFileTypes: true })) {
    const file = join(modules, entry.name, "texts", "en.ts");
    if (entry.isDirectory() && existsSync(file)) files.push(file);
  }
  return files;
}

/** The keys of the later English dictionaries, and every "a.b." start of them. */
function laterEnglishKeys(files: readonly string[]): { keys: Set<string>; starts: Set<string> } {
  const keys = new Set<string>();
  const starts = new Set<string>();
  for (const file of files) {
    for (const [, key] of readFileSync(file, "utf8").matchAll(/^\s*"([^"]+)":/gm)) {
      keys.add(key);
      // A plural's variants ("files_one", "files_other") are asked for by their base key.
      const plural = /^(.*)_(one|other)$/.exec(key);
      if (plural) keys.add(plural[1]);
      const parts = key.split(".");
      // Two parts at least ("audio.format."): a template on a namespace alone names no key.
      for (let n = 2; n < parts.length; n++) starts.add(`${parts.slice(0, n).join(".")}.`);
    }
  }
  return { keys, starts };
}

/** The later keys `code` names: whole literals, and the templates that start like one. */
function laterKeysNamed(code: string, later: { keys: Set<string>; starts: Set<string> }): string[] {
  const named = new Set<string>();
  for (const [, token, end] of code.matchAll(/["'`]([A-Za-z][\w-]*(?:\.[\w-]+)+(\.)?)(?=["'`]|\$\{)/g)) {
    if (end ? later.starts.has(token) : later.keys.has(token)) named.add(token);
  }
  return [...named].sort();
}

/** The chunks that run as the page's first script: the entry, the chunks of `atStart` files, and the chunks they import statically. */
function firstScriptChunks(bundle: Rollup.OutputBundle, atStart: readonly string[] = []): Set<string> {
  const first = new Set<string>();
  const visit = (name: string) => {
    const chunk = bundle[name];
    if (!chunk || chunk.type !== "chunk" || first.has(name)) return;
    first.add(name);
    chunk.imports.forEach(visit);
  };
  for (const [name, chunk] of Object.entries(bundle)) {
    if (chunk.type === "chunk" && (chunk.isEntry || (chunk.facadeModuleId !== null && atStart.includes(chunk.facadeModuleId)))) visit(name);
  }
  return first;
}

/** `alsoAtStart`: the files loaded on demand that still run at start, before the later texts are in (their chunks are checked too). */
function firstScriptTexts(root: string, alsoAtStart: readonly string[]): Plugin {
  return {
    name: "vorn-first-script-texts",
    apply: "build",
    generateBundle(_options, bundle) {
      const later = laterEnglishKeys(laterEnglishFiles(root));
      const first = firstScriptChunks(bundle, alsoAtStart.map((file) => join(root, file)));
      const found: string[] = [];
      for (const name of first) {
        const chunk = bundle[name];
        if (chunk.type !== "chunk") continue;
        for (const key of laterKeysNamed(chunk.code, later)) found.push(`${key} (${name})`);
      }
      if (found.length) {
        this.error(
          `The page's first script names English texts that come only after the first screen; move them to ` +
            `en-start.ts beside their en.ts, or load the code that uses them on demand:\n  ${found.join("\n  ")}`,
        );
      }
    },
  };
}

// A build check: code the first screen does not need and that is loaded on demand stays out of the
// page's first script; a static import that pulls it back in fails the build, naming the file.

/** `later`: the files (from the front end's folder) that only chunks loaded on demand may carry. */
function keptOutOfFirstScript(root: string, later: readonly string[]): Plugin {
  return {
    name: "vorn-kept-out-of-first-script",
    apply: "build",
    generateBundle(_options, bundle) {
      const files = new Set(later.map((file) => join(root, file)));
      const found: string[] = [];
      for (const name of firstScriptChunks(bundle)) {
        const chunk = bundle[name];
        if (chunk.type !== "chunk") continue;
        for (const id of Object.keys(chunk.modules)) if (files.has(id)) found.push(`${id.slice(root.length)} (${name})`);
      }
      if (found.length) {
        this.error(`The page's first script carries code meant to load on demand; import it with import() where it is used:\n  ${found.join("\n  ")}`);
      }
    },
  };
}

const here = fileURLToPath(new URL(".", import.meta.url));

export default defineConfig({
  plugins: [
    react(),
    tailwindcss(),
    firstScriptTexts(here, ["watchdog/start.ts"]),
    keptOutOfFirstScript(here, [
      "automation/dispatcher.ts",
      "automation/confirmations.ts",
      "automation/confirmation-review.ts",
      "modules/catalog/archive/archive-state.ts",
      "modules/catalog/archive/connection.ts",
      "shell/updates.ts",
    ]),
  ],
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
