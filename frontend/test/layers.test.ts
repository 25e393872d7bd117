// The page's layers, read from its import statements: the documented layer order as a table (a folder
// imports only folders of its own layer or below), module folders one by one (a module imports no other
// module; outside modules/ only the registry, the flow table and the product toggles are imported, so
// the Watchdog and the AI connection reach modules through their manifests), and no cycle between
// folders, nor an import path from a module's manifest back to the registry (the registry imports the
// manifests: they and what they load read module records from modules/module-manifest), nor from a
// module's command table back to it (its types come from files that lead to no sender). A folder is the
// first path segment under frontend/; a lazy `import()` load is an edge like a static import (the code
// it loads is still tied to the importer), test files are not. Also: the page's local storage is
// reached only through the settings store.
import { readdirSync, readFileSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const SKIP = new Set(["node_modules", "dist", "dist-bench", "dist-fixtures", "test"]);

/** The layers of docs/frontend-layout.md, bottom to top. */
export const LAYERS: ReadonlyArray<readonly [string, readonly string[]]> = [
  ["bridge", ["host", "formats"]],
  ["services", ["services"]],
  ["kit", ["kit", "integrations"]],
  ["analytics", ["analytics"]],
  ["engines", ["sidecar"]],
  ["flows", ["flows"]],
  ["shared screens", ["presets", "preview", "wizard"]],
  ["modules", ["modules"]],
  ["jobs and player", ["jobs", "player"]],
  ["Watchdog and AI connection", ["watchdog", "automation"]],
  ["app chrome", ["shell"]],
  ["harnesses", ["bench", "fixtures"]],
];

/** What outside modules/ may import of it: the registry (with the manifests), the flow table and the product toggles. */
const MODULES_SHARED = new Set(["modules/registry", "modules/flow-table", "modules/product-toggles"]);
/** Benchmark and fixture pages are entries of their own builds that drive a module's parts directly. */
const HARNESSES = new Set(["bench", "fixtures"]);

export type FolderEdges = Map<string, Map<string, string[]>>;

/** One static import: the importing file, the specifier and the path it names (without extension). */
export interface ImportEdge {
  file: string;
  spec: string;
  target: string;
}

function sourceFiles(dir: string, out: string[] = []): string[] {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    if (entry.name.startsWith(".") || SKIP.has(entry.name)) continue;
    const path = join(dir, entry.name);
    if (entry.isDirectory()) sourceFiles(path, out);
    else if (/\.tsx?$/.test(entry.name) && !/\.test\.tsx?$/.test(entry.name) && !entry.name.endsWith(".d.ts")) out.push(path);
  }
  return out;
}

/** The folder of a file ("." at the top), or of an import's target (a bare folder name is that folder's index). */
const folderOf = (path: string) => (path.includes("/") ? path.split("/")[0] : ".");
const targetFolder = (target: string) => target.split("/")[0];
/** The module folder a path lies in (modules/<id>/...), or null. */
const moduleOf = (path: string) => {
  const parts = path.split("/");
  return parts[0] === "modules" && parts.length > 2 ? parts[1] : null;
};

/** Relative imports (and re-exports), with `import type` and lazy `import()` loads included: each still ties two layers. */
export function importSpecifiers(text: string): string[] {
  const specs: string[] = [];
  const re = /^\s*(?:import|export)\s[^;]*?from\s+["'](\.{1,2}\/[^"']+)["']|^\s*import\s+["'](\.{1,2}\/[^"']+)["']|\bimport\(\s*["'](\.{1,2}\/[^"']+)["']\s*\)/gm;
  for (let m = re.exec(text); m; m = re.exec(text)) specs.push(m[1] ?? m[2] ?? m[3]);
  return specs;
}

export function importEdges(files: ReadonlyMap<string, string>): ImportEdge[] {
  const edges: ImportEdge[] = [];
  for (const [file, text] of files)
    for (const spec of importSpecifiers(text)) edges.push({ file, spec, target: relative(".", join(dirname(file), spec)).replace(/\.(tsx?|css)$/, "") });
  return edges;
}

/** Folder -> folder -> the "file => import" pairs that make the edge. */
export function folderEdges(files: ReadonlyMap<string, string>): FolderEdges {
  const edges: FolderEdges = new Map();
  for (const { file, spec, target } of importEdges(files)) {
    const from = folderOf(file);
    const to = targetFolder(target);
    if (to === from || to === "." || from === ".") continue;
    const row = edges.get(from) ?? new Map<string, string[]>();
    edges.set(from, row);
    row.set(to, [...(row.get(to) ?? []), `${file} => ${spec}`]);
  }
  return edges;
}

/** Every cycle between folders, each once, as its folder list. */
export function folderCycles(edges: FolderEdges): string[][] {
  const cycles = new Map<string, string[]>();
  const walk = (start: string, at: string, path: string[]) => {
    for (const next of edges.get(at)?.keys() ?? []) {
      if (next === start) {
        const key = [...path].sort().join(",");
        if (!cycles.has(key)) cycles.set(key, [...path, start]);
      } else if (!path.includes(next) && next > start) walk(start, next, [...path, next]);
    }
  };
  for (const start of edges.keys()) walk(start, start, [start]);
  return [...cycles.values()];
}

/** The imports that break the layer order, each as "rule: file => import". */
export function layerViolations(edges: FolderEdges): string[] {
  const layerOf = new Map(LAYERS.flatMap(([name, folders], level) => folders.map((f) => [f, { name, level }] as const)));
  const found: string[] = [];
  for (const [from, row] of edges) {
    const own = layerOf.get(from);
    for (const [to, pairs] of row) {
      const other = layerOf.get(to);
      const rule = !own
        ? `${from}/ is in no layer of the table`
        : !other
          ? `${to}/ is in no layer of the table`
          : other.level > own.level
            ? `the ${own.name} layer sits below the ${other.name} layer`
            : null;
      if (rule) for (const pair of pairs) found.push(`${rule}: ${pair}`);
    }
  }
  return found;
}

/** The imports that break the module rules, each as "rule: file => import". */
export function moduleViolations(edges: readonly ImportEdge[]): string[] {
  const found: string[] = [];
  for (const { file, spec, target } of edges) {
    if (targetFolder(target) !== "modules") continue;
    const from = moduleOf(file);
    const to = moduleOf(target);
    const folder = folderOf(file);
    if (from !== null) {
      if (to !== null && to !== from) found.push(`a module imports no other module: ${file} => ${spec}`);
    } else if (folder !== "modules" && !HARNESSES.has(folder) && !MODULES_SHARED.has(target)) {
      const rule =
        folder === "watchdog" || folder === "automation"
          ? "the Watchdog and the AI connection reach modules through their manifests"
          : "outside modules/ only the registry, the flow table and the product toggles are imported";
      found.push(`${rule}: ${file} => ${spec}`);
    }
  }
  return found;
}

/** The files each file imports (statically or lazily), by path without extension. */
function fileGraph(files: ReadonlyMap<string, string>): Map<string, Set<string>> {
  const known = new Set([...files.keys()].map((f) => f.replace(/\.tsx?$/, "")));
  const graph = new Map<string, Set<string>>();
  for (const { file, target } of importEdges(files)) {
    const from = file.replace(/\.tsx?$/, "");
    const to = known.has(target) ? target : known.has(`${target}/index`) ? `${target}/index` : null;
    if (to === null) continue;
    const row = graph.get(from) ?? new Set<string>();
    graph.set(from, row);
    row.add(to);
  }
  return graph;
}

/**
 * The import paths from a module's manifest back to the registry, each as "file => file => …": the
 * registry imports the manifests, so any such path closes a circle. Manifests and what they load
 * (screens included) read the module records from modules/module-manifest instead.
 */
export function registryCircles(files: ReadonlyMap<string, string>): string[] {
  const graph = fileGraph(files);
  const found: string[] = [];
  for (const manifest of [...graph.keys()].filter((f) => /^modules\/[^/]+\/manifest$/.test(f)).sort()) {
    const seen = new Map<string, string | null>([[manifest, null]]);
    const queue = [manifest];
    while (queue.length > 0) {
      const at = queue.shift()!;
      if (at === "modules/registry") {
        const path: string[] = [];
        for (let step: string | null = at; step !== null; step = seen.get(step) ?? null) path.unshift(step);
        found.push(`the registry and the manifests import each other: ${path.join(" => ")}`);
        break;
      }
      for (const next of [...(graph.get(at) ?? [])].sort()) if (!seen.has(next)) (seen.set(next, at), queue.push(next));
    }
  }
  return found;
}

/**
 * The import loops through a module's command table, each as "file => file => …" back to the table: the
 * table takes its payload and answer types from files that must lead back to none of the files that send
 * its commands (the engine, its hooks and screens). Type-only and lazy imports count.
 */
export function commandTableLoops(files: ReadonlyMap<string, string>): string[] {
  const graph = fileGraph(files);
  const found: string[] = [];
  for (const table of [...graph.keys()].filter((f) => /^modules\/[^/]+\/commands\.generated$/.test(f)).sort()) {
    const seen = new Map<string, string | null>([[table, null]]);
    const queue = [table];
    search: while (queue.length > 0) {
      const at = queue.shift()!;
      for (const next of [...(graph.get(at) ?? [])].sort()) {
        if (next === table) {
          const path = [table];
          for (let step: string | null = at; step !== null && step !== table; step = seen.get(step) ?? null) path.splice(1, 0, step);
          found.push(`a module's command table leads back to itself: ${[...path, table].join(" => ")}`);
          break search;
        }
        if (!seen.has(next)) (seen.set(next, at), queue.push(next));
      }
    }
  }
  return found;
}

/** Shared folders that spell no module's name: what they need of a module, its manifest (or convert part, or the formats vocabulary) says. */
const NAMELESS_SHARED = new Set(["flows", "jobs", "watchdog", "wizard", "shell"]);

/** The module ids and folder names, as the manifests under modules/ give them. */
export function moduleNames(files: ReadonlyMap<string, string>): string[] {
  const names = new Set<string>();
  for (const [path, text] of files) {
    const m = /^modules\/([^/]+)\/manifest\.tsx?$/.exec(path);
    if (!m) continue;
    names.add(m[1]);
    const id = /\bid:\s*["']([\w-]+)["']/.exec(text);
    if (id) names.add(id[1]);
  }
  return [...names].sort();
}

/** Each quoted module name ("audio", "audio.convert", "/audio/convert") in the code (not the comments) of a shared folder that spells none, as "rule: file: text". */
export function moduleNameViolations(files: ReadonlyMap<string, string>, names: readonly string[]): string[] {
  const quoted = new RegExp(`(["'\`])\\/?(?:${names.join("|")})(?:[./][\\w-]+)*\\1`, "g");
  const found: string[] = [];
  for (const [path, text] of files) {
    if (!NAMELESS_SHARED.has(folderOf(path))) continue;
    const code = text.replace(/\/\*[\s\S]*?\*\//g, "").replace(/(^|[^:])\/\/.*$/gm, "$1");
    for (const m of code.matchAll(quoted)) found.push(`a module's name is spelled in shared code (its manifest says what is needed): ${path}: ${m[0]}`);
  }
  return found;
}

/** The files other than the settings store that reach the page's local storage themselves. */
export function localStorageReaches(files: ReadonlyMap<string, string>): string[] {
  return [...files].filter(([path, text]) => path !== "services/settings-store.ts" && /\blocalStorage\s*[.[]/.test(text)).map(([path]) => path);
}

describe("page layers", () => {
  const files = new Map(sourceFiles(ROOT).map((path) => [relative(ROOT, path), readFileSync(path, "utf8")]));
  const edges = folderEdges(files);

  it("reads the page's folders and places each in a layer", () => {
    for (const folder of ["services", "kit", "sidecar", "flows", "analytics", "shell", "wizard", "watchdog", "automation"]) expect(edges.has(folder)).toBe(true);
    const placed = new Set(LAYERS.flatMap(([, folders]) => folders));
    const folders = new Set([...files.keys()].map(folderOf).filter((f) => f !== "."));
    expect([...folders].filter((f) => !placed.has(f))).toEqual([]);
  });

  it("keeps each layer to what it may import", () => {
    expect(layerViolations(edges)).toEqual([]);
  });

  it("keeps each module to itself and reaches modules only through the registry, the flow table and the toggles", () => {
    expect(moduleViolations(importEdges(files))).toEqual([]);
  });

  it("has no import cycle between folders", () => {
    expect(folderCycles(edges)).toEqual([]);
  });

  it("has the manifests reach the registry by no import path (the registry imports them)", () => {
    expect(registryCircles(files)).toEqual([]);
  });

  it("has no module's command table lead back to itself", () => {
    expect(commandTableLoops(files)).toEqual([]);
  });

  it("spells no module's name in the shared folders that reach modules through their manifests", () => {
    // The names come from the manifests themselves: every module folder with a manifest gives its folder
    // name and its id.
    const manifests = [...files.keys()].filter((path) => /^modules\/[^/]+\/manifest\.tsx?$/.test(path));
    expect(manifests.length).toBeGreaterThan(0);
    for (const path of manifests) {
      expect(moduleNames(new Map([[path, files.get(path)!]])).length, path).toBeGreaterThan(0);
      expect(moduleNames(files), path).toContain(path.split("/")[1]);
    }
    expect(moduleNameViolations(files, moduleNames(files))).toEqual([]);
  });

  it("reaches the page's local storage only through the settings store", () => {
    expect(localStorageReaches(files)).toEqual([]);
  });

  it("catches each rule's bad example", () => {
    const bad = new Map([
      ["kit/a.tsx", 'import { x } from "../shell/app-shell";\nimport { Card } from "../kit";'],
      ["sidecar/runtime.ts", 'import { track } from "../flows/flow-store";\nexport { z } from "../kit/utils";\nimport { sh } from "../host";'],
      ["flows/c.ts", 'import { d } from "../jobs/derive";'],
      ["jobs/d.ts", 'import { c } from "../flows/c";\nconst lazy = () => import("../shell/app-shell");\nimport { e } from "../modules/pictures/pictures-engine";\nimport { r } from "../modules/registry";'],
      ["services/e.ts", 'import "../kit/kit.css";'],
      ["stray/f.ts", 'import { g } from "../kit/utils";'],
      ["modules/video/convert.ts", 'import type { M } from "../audio/controls/encoding";\nimport { h } from "./formats";\nimport { r } from "../registry";'],
      ["watchdog/provider.tsx", 'import { v } from "../modules/video/video-engine";\nimport { m } from "../modules/registry";'],
      ["automation/dispatch.ts", 'import { o } from "../modules/media-engine";'],
      ["shell/intake.ts", 'const add = async (f: string[]) => (await import("../modules/catalog/catalog-paths")).addFoldersToCatalog(f);'],
      ["bench/main.tsx", 'import { a } from "../modules/audio/convert-engine";'],
    ]);
    expect(layerViolations(folderEdges(bad)).sort()).toEqual(
      [
        "the kit layer sits below the app chrome layer: kit/a.tsx => ../shell/app-shell",
        "the engines layer sits below the flows layer: sidecar/runtime.ts => ../flows/flow-store",
        "the flows layer sits below the jobs and player layer: flows/c.ts => ../jobs/derive",
        "the jobs and player layer sits below the app chrome layer: jobs/d.ts => ../shell/app-shell",
        "the services layer sits below the kit layer: services/e.ts => ../kit/kit.css",
        "stray/ is in no layer of the table: stray/f.ts => ../kit/utils",
      ].sort(),
    );
    expect(moduleViolations(importEdges(bad))).toEqual([
      "outside modules/ only the registry, the flow table and the product toggles are imported: jobs/d.ts => ../modules/pictures/pictures-engine",
      "a module imports no other module: modules/video/convert.ts => ../audio/controls/encoding",
      "the Watchdog and the AI connection reach modules through their manifests: watchdog/provider.tsx => ../modules/video/video-engine",
      "the Watchdog and the AI connection reach modules through their manifests: automation/dispatch.ts => ../modules/media-engine",
      "outside modules/ only the registry, the flow table and the product toggles are imported: shell/intake.ts => ../modules/catalog/catalog-paths",
    ]);
    expect(folderCycles(folderEdges(bad))).toEqual([["flows", "jobs", "flows"]]);
    const storage = new Map([
      ["services/settings-store.ts", 'const raw = window.localStorage.getItem("k");'],
      ["shell/theme.ts", 'localStorage.setItem("theme", "dark");'],
      ["kit/table.tsx", 'const w = window.localStorage["widths"];'],
      ["flows/notes.ts", "// localStorage is reached through the settings store"],
    ]);
    expect(localStorageReaches(storage)).toEqual(["shell/theme.ts", "kit/table.tsx"]);
  });

  it("catches a module's name spelled in shared code, and not one in a comment or a module's own folder", () => {
    const bad = new Map([
      ["modules/audio/manifest.ts", 'export const m = { id: "audio", jobs: [] };'],
      ["modules/catalog/manifest.ts", 'export const m = { id: "cleanup" };'],
      ["modules/audio/jobs.ts", 'const ids = ["audio.convert"];'],
      ["jobs/jobs-screen.tsx", 'const PAUSE_ALL_IDS = new Set(["audio.convert", \'cleanup\']);\n// the "audio" convert run'],
      ["watchdog/scan.ts", '/* the "catalog" scan */ if (watch.module === `audio`) return;\nconst route = "/audio/convert";'],
      ["flows/job-kind.ts", 'kind: "audio" | "media";\nconst url = "http://x"; const key = "audiobook";'],
      ["shell/app.tsx", 'const home = "audio";'],
      ["wizard/output-step.tsx", 'return module === "audio" ? t("a") : t("b");\nconst noun = { pictures: "picture" };'],
      ["shell/intake.tsx", 'this.navigate("/cleanup/sources");\nconst doc = "/docs/cleanup";'],
    ]);
    expect(moduleNames(bad)).toEqual(["audio", "catalog", "cleanup"]);
    expect(moduleNameViolations(bad, moduleNames(bad)).sort()).toEqual(
      [
        'a module\'s name is spelled in shared code (its manifest says what is needed): jobs/jobs-screen.tsx: "audio.convert"',
        "a module's name is spelled in shared code (its manifest says what is needed): jobs/jobs-screen.tsx: 'cleanup'",
        "a module's name is spelled in shared code (its manifest says what is needed): watchdog/scan.ts: `audio`",
        'a module\'s name is spelled in shared code (its manifest says what is needed): watchdog/scan.ts: "/audio/convert"',
        'a module\'s name is spelled in shared code (its manifest says what is needed): flows/job-kind.ts: "audio"',
        'a module\'s name is spelled in shared code (its manifest says what is needed): shell/app.tsx: "audio"',
        'a module\'s name is spelled in shared code (its manifest says what is needed): wizard/output-step.tsx: "audio"',
        'a module\'s name is spelled in shared code (its manifest says what is needed): shell/intake.tsx: "/cleanup/sources"',
      ].sort(),
    );
  });

  it("catches a manifest that reaches the registry, also through a lazily loaded screen", () => {
    const bad = new Map([
      ["modules/registry.ts", 'import { audio } from "./audio/manifest";\nimport { video } from "./video/manifest";\nexport * from "./module-manifest";'],
      ["modules/module-manifest.ts", "export const DEFAULT_MODULE = null;"],
      ["modules/flow-table.ts", 'import { registeredModules } from "./registry";'],
      ["modules/audio/manifest.ts", 'import type { ModuleManifest } from "../module-manifest";\nconst shell = () => import("./module-shell");'],
      ["modules/audio/module-shell.tsx", 'import { hasDefaultModule } from "../module-manifest";'],
      ["modules/video/manifest.ts", 'const shell = () => import("./module-shell");'],
      ["modules/video/module-shell.tsx", 'import { Screen } from "./screen";'],
      ["modules/video/screen.tsx", 'import { useFlowStore } from "../flow-table";'],
    ]);
    expect(registryCircles(bad)).toEqual([
      "the registry and the manifests import each other: modules/video/manifest => modules/video/module-shell => modules/video/screen => modules/flow-table => modules/registry",
    ]);
  });

  it("catches a command table whose types lead back to it, also by a type-only or lazy import", () => {
    const bad = new Map([
      ["modules/audio/commands.generated.ts", 'import { command } from "../../sidecar/commands";\nimport type { TagSession } from "./answers";'],
      ["modules/audio/answers.ts", 'import type { TagRow } from "./metadata/use-metadata-flow";'],
      ["modules/audio/metadata/use-metadata-flow.ts", 'import { useMetadataState } from "./use-metadata-state";\nimport type { TagRow } from "./tag-types";'],
      ["modules/audio/metadata/use-metadata-state.ts", 'import type { MetadataWriteResult } from "../answers";\nimport { useAudioEngine } from "../audio-engine";'],
      ["modules/audio/metadata/tag-types.ts", "export interface TagRow { id: string }"],
      ["modules/audio/audio-engine.ts", 'import { AUDIO_COMMANDS } from "./commands.generated";'],
      ["modules/pictures/commands.generated.ts", 'import type { PicturePreviewAnswer } from "./preview-dialog";'],
      ["modules/pictures/preview-dialog.tsx", 'const engine = () => import("./convert-engine");'],
      ["modules/pictures/convert-engine.ts", 'import type { PICTURE_ENGINE_COMMANDS } from "./commands.generated";'],
      ["modules/video/commands.generated.ts", 'import type { VideoPlanRow } from "./answers";'],
      ["modules/video/answers.ts", "export interface VideoPlanRow { id: string }"],
      ["modules/video/video-engine.ts", 'import { VIDEO_COMMANDS } from "./commands.generated";\nimport type { VideoPlanRow } from "./answers";'],
    ]);
    expect(commandTableLoops(bad)).toEqual([
      "a module's command table leads back to itself: modules/audio/commands.generated => modules/audio/answers => modules/audio/metadata/use-metadata-flow => modules/audio/metadata/use-metadata-state => modules/audio/audio-engine => modules/audio/commands.generated",
      "a module's command table leads back to itself: modules/pictures/commands.generated => modules/pictures/preview-dialog => modules/pictures/convert-engine => modules/pictures/commands.generated",
    ]);
  });
});
