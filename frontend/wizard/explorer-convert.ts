// File-manager "Convert to" requests on the page: the shipped outputs, which module a file belongs to,
// the planning of a request into one job per output folder, and the registry through which each
// module's convert wizard offers itself as the receiver of those jobs.
import { useEffect } from "react";
import {
  FORMAT_MODULES,
  MODULE_EXPLORER_CLAIMS,
  MODULE_EXTENSIONS,
  MODULE_FILE_NOUNS,
  MODULE_MEDIA_TYPES,
  SHIPPED_CONVERT_OUTPUTS,
  type FormatModule,
} from "../formats/formats.generated";

/** The converting modules of the formats vocabulary, in its order. */
export type ExplorerModule = FormatModule;
export const EXPLORER_MODULES: readonly ExplorerModule[] = FORMAT_MODULES;

export interface ShippedConvertOutput {
  id: string;
  label: string;
  kind: string;
  module: ExplorerModule;
}

const SHIPPED = new Map<string, ShippedConvertOutput>(
  SHIPPED_CONVERT_OUTPUTS.map((o) => [`${o.module}:${o.id}`, { id: o.id, label: o.title, kind: o.kind, module: o.module }]),
);

export function findShippedConvertOutput(module: string, id: string): ShippedConvertOutput | null {
  return SHIPPED.get(`${module}:${id}`) ?? null;
}

/**
 * The modules that take files of this extension, in the vocabulary's order: the one module that claims
 * it when another takes it too, none for ".ts" (as often program source: a name never decides it).
 */
export function modulesForExtension(extension: string): ExplorerModule[] {
  const ext = extension.trim().toLowerCase().replace(/^\./, "");
  if (ext === "" || ext === "ts") return [];
  const claimant = EXPLORER_MODULES.find((m) => MODULE_EXPLORER_CLAIMS[m].includes(ext));
  if (claimant) return [claimant];
  return EXPLORER_MODULES.filter((m) => (MODULE_EXTENSIONS[m] as readonly string[]).includes(ext));
}

function lastSegment(path: string): string {
  const parts = path.split(/[/\\]/);
  return parts[parts.length - 1] ?? "";
}

/** The lower-cased text after the last dot of the last segment; "" for none (no dot, a leading dot only, a trailing dot). */
export function extensionOfPath(path: string): string {
  const name = lastSegment(path);
  const dot = name.lastIndexOf(".");
  if (dot <= 0 || dot === name.length - 1) return "";
  return name.slice(dot + 1).toLowerCase();
}

export interface ExplorerPathEntry {
  path: string;
  kind: "file" | "folder";
}

/** A path's kind when it cannot be asked of the disk: a last segment holding a dot is a file. */
export function guessPathKind(path: string): "file" | "folder" {
  return lastSegment(path.replace(/[/\\]+$/, "")).includes(".") ? "file" : "folder";
}

export function pickModuleForPaths(entries: readonly ExplorerPathEntry[], modules: readonly string[]): ExplorerModule | null {
  const candidates = EXPLORER_MODULES.filter((m) => modules.includes(m));
  if (candidates.length === 0) return null;
  const points = new Map<ExplorerModule, number>(candidates.map((m) => [m, 0]));
  for (const entry of entries) {
    if (entry.kind !== "file") continue;
    const owner = modulesForExtension(extensionOfPath(entry.path)).find((m) => points.has(m));
    if (owner) points.set(owner, (points.get(owner) ?? 0) + 1);
  }
  // Candidates are in the vocabulary's order: a strict "more" keeps the earlier one on a tie.
  let best = candidates[0];
  for (const m of candidates) if ((points.get(m) ?? 0) > (points.get(best) ?? 0)) best = m;
  return best;
}

/** A converting module's convert route, "/<module id>/convert". */
export function convertRouteForModule(module: ExplorerModule): string {
  return `/${module}/convert`;
}

export interface ExplorerConvertRequestLike {
  requestId: string;
  module: ExplorerModule;
  output: { kind: string; id: string };
}

export interface ExplorerConvertJob {
  requestId: string;
  module: ExplorerModule;
  output: ShippedConvertOutput;
  files: string[];
  folders: string[];
  outputPath: string;
  skippedUnsupportedCount: number;
  preserveStructure: boolean;
}

export interface ExplorerConvertPlan {
  requestId: string;
  module: ExplorerModule;
  output: ShippedConvertOutput;
  jobs: ExplorerConvertJob[];
  skippedUnsupportedCount: number;
  matchingCount: number;
  noWorkMessage: string | null;
}

export const CONVERTED_FOLDER_NAME = "Vorn Converted";

const trimSeparators = (path: string) => {
  const trimmed = path.replace(/[/\\]+$/, "");
  return trimmed === "" ? path : trimmed;
};

/** The folder a file's outputs go under: its parent; a drive-root file groups under "C:", a root file under "/". */
export function parentGroup(path: string): string {
  const trimmed = trimSeparators(path);
  const cut = Math.max(trimmed.lastIndexOf("/"), trimmed.lastIndexOf("\\"));
  // A file right under the root groups under the root itself, not under its own name.
  if (cut === 0) return trimmed[0];
  if (cut < 0) return trimmed;
  return trimmed.slice(0, cut);
}

export function explorerOutputFolder(group: string): string {
  const base = group.replace(/[/\\]+$/, "");
  const separator = group.includes("\\") && !group.includes("/") ? "\\" : "/";
  return `${base}${separator}${CONVERTED_FOLDER_NAME}`;
}

// A module's files are named by its media type, unless the word for them is another.
const nounOf = (module: ExplorerModule): string => MODULE_FILE_NOUNS[module] ?? MODULE_MEDIA_TYPES[module] ?? module;

export const explorerTexts = {
  queued: (label: string) => `Convert to ${label} queued`,
  started: (label: string) => `Convert to ${label} started`,
  parked: (label: string) =>
    `Convert to ${label} started from File Explorer. Your unfinished Convert setup was saved. Click Start over after this job to get it back.`,
  noWork: (module: ExplorerModule, label: string) => `No supported ${nounOf(module)} files to convert to ${label}.`,
  cannotConvert: "This install cannot convert to that type.",
  cannotCatalog: "This install cannot add folders to Vorn Catalog.",
  catalogCancelled: "Add to Vorn Catalog cancelled.",
};

export function planExplorerConvertJobs(request: ExplorerConvertRequestLike, entries: readonly ExplorerPathEntry[]): ExplorerConvertPlan {
  const output = findShippedConvertOutput(request.module, request.output.id);
  if (!output) throw new Error("Explorer convert output is not a shipped convert type.");
  const keptFiles = entries.filter((e) => e.kind === "file" && modulesForExtension(extensionOfPath(e.path)).includes(request.module));
  const keptFolders = entries.filter((e) => e.kind === "folder");
  const skipped = entries.length - keptFiles.length - keptFolders.length;
  const groups = new Map<string, { files: string[]; folders: string[] }>();
  const groupOf = (key: string) => {
    let g = groups.get(key);
    if (!g) groups.set(key, (g = { files: [], folders: [] }));
    return g;
  };
  for (const f of keptFiles) groupOf(parentGroup(f.path)).files.push(f.path);
  for (const d of keptFolders) groupOf(d.path).folders.push(d.path);
  const jobs = [...groups.entries()].map(([group, g], index) => ({
    requestId: request.requestId,
    module: request.module,
    output,
    files: g.files,
    folders: g.folders,
    outputPath: explorerOutputFolder(group),
    skippedUnsupportedCount: index === 0 ? skipped : 0,
    preserveStructure: g.folders.length > 0,
  }));
  const matching = keptFiles.length + keptFolders.length;
  return {
    requestId: request.requestId,
    module: request.module,
    output,
    jobs,
    skippedUnsupportedCount: skipped,
    matchingCount: matching,
    noWorkMessage: matching === 0 ? explorerTexts.noWork(request.module, output.label) : null,
  };
}

// ---- The controllers the convert wizards register ----------------------------------------------

export interface ExplorerConvertController {
  module: ExplorerModule;
  isBusy: () => boolean;
  start: (job: ExplorerConvertJob, plan: ExplorerConvertPlan) => Promise<void>;
}

const controllers = new Map<string, ExplorerConvertController>();
const waiters = new Set<() => void>();
const wake = () => [...waiters].forEach((w) => w());

export function registerExplorerConvertController(controller: ExplorerConvertController): () => void {
  controllers.set(controller.module, controller);
  wake();
  return () => {
    if (controllers.get(controller.module) !== controller) return;
    controllers.delete(controller.module);
    wake();
  };
}


export function waitForExplorerConvertController(module: string, timeoutMs = 8000): Promise<ExplorerConvertController> {
  const ready = controllers.get(module);
  if (ready) return Promise.resolve(ready);
  return new Promise((resolve, reject) => {
    const done = () => {
      waiters.delete(check);
      clearTimeout(timer);
    };
    const check = () => {
      const c = controllers.get(module);
      if (!c) return;
      done();
      resolve(c);
    };
    const timer = setTimeout(() => {
      done();
      reject(new Error(`Explorer convert controller for ${module} did not mount.`));
    }, timeoutMs);
    waiters.add(check);
  });
}

/** A convert wizard's offer to take file-manager jobs while it is mounted. */
export function useExplorerConvertBinding(module: ExplorerModule | undefined, isBusy: () => boolean, start: ExplorerConvertController["start"]): void {
  useEffect(() => (module ? registerExplorerConvertController({ module, isBusy, start }) : undefined), [module, isBusy, start]);
}
