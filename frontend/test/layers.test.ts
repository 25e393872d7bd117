// The page's layers, read from its import statements: page services at the bottom (they reach only the
// host bridge), the kit above them, engine clients beside the kit, and screens over both. A folder is
// the first path segment under frontend/ (modules/<id> count as the one folder "modules"); test files
// and lazy `import()` loads are not edges. Also: the page's local storage is reached only through the settings store.
import { readdirSync, readFileSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const SKIP = new Set(["node_modules", "dist", "dist-bench", "dist-fixtures", "test"]);
const SCREENS = ["shell", "jobs", "wizard", "preview", "presets", "modules", "player", "fixtures", "bench"];

export type FolderEdges = Map<string, Map<string, string[]>>;

function sourceFiles(dir: string, out: string[] = []): string[] {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    if (entry.name.startsWith(".") || SKIP.has(entry.name)) continue;
    const path = join(dir, entry.name);
    if (entry.isDirectory()) sourceFiles(path, out);
    else if (/\.tsx?$/.test(entry.name) && !/\.test\.tsx?$/.test(entry.name) && !entry.name.endsWith(".d.ts")) out.push(path);
  }
  return out;
}

const folderOf = (path: string) => (path.includes("/") ? path.split("/")[0] : ".");

/** Static relative imports (and re-exports), with `import type` included: a type still ties two layers. */
export function importSpecifiers(text: string): string[] {
  const specs: string[] = [];
  const re = /^\s*(?:import|export)\s[^;]*?from\s+["'](\.{1,2}\/[^"']+)["']|^\s*import\s+["'](\.{1,2}\/[^"']+)["']/gm;
  for (let m = re.exec(text); m; m = re.exec(text)) specs.push(m[1] ?? m[2]);
  return specs;
}

/** Folder -> folder -> the "file => import" pairs that make the edge. */
export function folderEdges(files: ReadonlyMap<string, string>): FolderEdges {
  const edges: FolderEdges = new Map();
  for (const [file, text] of files) {
    const from = folderOf(file);
    for (const spec of importSpecifiers(text)) {
      const target = relative(".", join(dirname(file), spec));
      const to = folderOf(target);
      if (to === from || to === "." || from === ".") continue;
      const row = edges.get(from) ?? new Map<string, string[]>();
      edges.set(from, row);
      row.set(to, [...(row.get(to) ?? []), `${file} => ${spec}`]);
    }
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

/** The imports that break a layer rule, each as "rule: file => import". */
export function layerViolations(edges: FolderEdges): string[] {
  const rules: Array<[string, string[], string]> = [
    ["services", ["kit", "sidecar", "flows", "analytics", ...SCREENS], "services sit below the kit"],
    ["kit", ["shell", "sidecar"], "the kit imports neither the app chrome nor an engine client"],
    ["sidecar", SCREENS, "engine clients import no screen"],
  ];
  const found: string[] = [];
  for (const [from, banned, rule] of rules)
    for (const to of banned) for (const edge of edges.get(from)?.get(to) ?? []) found.push(`${rule}: ${edge}`);
  return found;
}

describe("page layers", () => {
  const files = new Map(sourceFiles(ROOT).map((path) => [relative(ROOT, path), readFileSync(path, "utf8")]));
  const edges = folderEdges(files);

  it("reads the page's folders", () => {
    for (const folder of ["services", "kit", "sidecar", "flows", "analytics", "shell", "wizard"]) expect(edges.has(folder)).toBe(true);
  });

  it("keeps each layer to what it may import", () => {
    expect(layerViolations(edges)).toEqual([]);
  });

  it("has no import cycle between folders", () => {
    expect(folderCycles(edges)).toEqual([]);
  });

  it("reaches the page's local storage only through the settings store", () => {
    const reaching = [...files].filter(([path, text]) => path !== "services/settings-store.ts" && /\blocalStorage\s*[.[]/.test(text)).map(([path]) => path);
    expect(reaching).toEqual([]);
  });

  it("catches a kit -> shell import, an engine client importing a screen and a folder cycle", () => {
    const bad = folderEdges(
      new Map([
        ["kit/a.tsx", 'import { x } from "../shell/app-shell";'],
        ["sidecar/b.ts", 'import type { Y } from "../wizard/records";\nexport { z } from "../kit/utils";'],
        ["flows/c.ts", 'import { d } from "../jobs/derive";'],
        ["jobs/d.ts", 'import { c } from "../flows/c";\nconst lazy = () => import("../shell/app-shell");'],
        ["services/e.ts", 'import "../kit/kit.css";'],
      ]),
    );
    expect(layerViolations(bad)).toEqual([
      'services sit below the kit: services/e.ts => ../kit/kit.css',
      "the kit imports neither the app chrome nor an engine client: kit/a.tsx => ../shell/app-shell",
      "engine clients import no screen: sidecar/b.ts => ../wizard/records",
    ]);
    expect(folderCycles(bad)).toEqual([["flows", "jobs", "flows"]]);
  });
});
