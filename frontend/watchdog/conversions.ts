// How a watch run reaches its module's engine (the module's manifest: its convert part's requests and
// its engine as watch runs drive it), how the result rows become one status per source file, and what
// happens to a source after its successful conversion when the watch moves or deletes sources. A source
// is moved or trashed only when it is still the very file that was converted (same size, time and
// identity).
import { exists, isDesktopRuntime, mkdir, removePath, renamePath, resolveDirectory, stat, writeTextFile, type FileInfo } from "../host";
import { translateEn } from "../services/i18n";
import { normalizePathKey } from "../services/paths";
import { moduleById, type WatchConvertRequests, type WatchEngine, type WatchResultRow } from "../modules/registry";
import { moduleLabel, type Watch } from "./model";
import type { SourceIdentity, WatchCandidate } from "./scan";

export interface ProgressPayload {
  completed?: unknown;
  total?: unknown;
}

// ---------------------------------------------------------------------------------------------------
// Engines

/** How a watch's module plans and runs its files, as the module's manifest declares it. */
export function watchRequests(module: string): WatchConvertRequests {
  const part = moduleById(module)?.convert?.watch;
  if (!part) throw new Error(`The ${module} module does not convert files.`);
  return part;
}

/**
 * Each module's engine as its watch runs drive it, from its manifest: made once per module; null for a
 * module whose engine is not there or that converts nothing.
 */
export function manifestWatchEngines(): (module: string) => WatchEngine | null {
  const made = new Map<string, WatchEngine | null>();
  return (module) => {
    if (!made.has(module)) made.set(module, moduleById(module)?.convert?.watch.engine() ?? null);
    return made.get(module) ?? null;
  };
}

/** The run's error when the module's engine is not there, naming the module as the Watchdog does (the screen translates it). */
export const engineUnavailableMessage = (module: string) => `The ${moduleLabel(translateEn, module)} engine is not available.`;

// ---------------------------------------------------------------------------------------------------
// Results

export type ResultStatus = "success" | "failed" | "skipped" | "missing";
export type SourceStatus = "completed" | "skipped" | "failed";

export function resultStatusOf(status: unknown): ResultStatus {
  if (typeof status !== "string") return "missing";
  const s = status.toLowerCase();
  if (s === "completed" || s === "success" || s === "succeeded") return "success";
  if (s === "failed") return "failed";
  if (s === "skipped" || s === "cancelled") return "skipped";
  return "missing";
}

export function summarizeResultRows(
  rows: readonly WatchResultRow[],
  expected: number,
  required?: readonly string[] | null,
): { statuses: Map<string, SourceStatus>; details: Map<string, string> } {
  const groups = new Map<string, WatchResultRow[]>();
  for (const row of rows) {
    if (!row.source) continue;
    const key = normalizePathKey(row.source);
    groups.set(key, [...(groups.get(key) ?? []), row]);
  }
  const statuses = new Map<string, SourceStatus>();
  const details = new Map<string, string>();
  for (const [key, group] of groups) {
    const results = group.map((r) => resultStatusOf(r.status));
    const keys = new Set(group.flatMap((r) => r.outputs));
    const enough = expected === 1 ? group.length > 0 : keys.size >= expected;
    if (expected > 0 && enough && (required ?? []).every((k) => keys.has(k)) && results.every((r) => r === "success")) {
      statuses.set(key, "completed");
    } else if (results.every((r) => r === "skipped")) {
      statuses.set(key, "skipped");
    } else {
      statuses.set(key, "failed");
      const failed = group.find((r) => resultStatusOf(r.status) === "failed");
      details.set(key, failed?.detail || "Not every requested output succeeded.");
    }
  }
  return { statuses, details };
}

// ---------------------------------------------------------------------------------------------------
// Source actions

export interface WatchdogSourceActions {
  move?: (path: string, folder: string, candidate: WatchCandidate) => Promise<void>;
  remove?: (path: string, candidate: WatchCandidate) => Promise<void>;
}

const sameIdentity = (a: SourceIdentity, b: SourceIdentity) => a.dev === b.dev && a.ino === b.ino && a.birthtimeMs === b.birthtimeMs;

/**
 * The source action after a successful conversion: nothing when it succeeded or was not needed, else
 * the message that counts the file as a cleanup failure.
 */
export async function afterSuccess(
  watch: Watch,
  candidate: WatchCandidate,
  fresh: ReadonlyMap<string, WatchCandidate>,
  actions: WatchdogSourceActions | undefined,
  isDeleted: () => boolean = () => false,
): Promise<string | null> {
  if (isDeleted()) return null;
  const { sourceAction, processedFolder, deleteConfirmed } = watch.onSuccess;
  if (sourceAction !== "move" && sourceAction !== "delete") return null;
  const now = fresh.get(normalizePathKey(candidate.path));
  if (!now || now.size !== candidate.size || now.mtimeMs !== candidate.mtimeMs || (candidate.identity && !sameIdentity(now.identity, candidate.identity)))
    return "Source changed after conversion; it was preserved.";
  try {
    if (sourceAction === "move") {
      if (processedFolder && actions?.move) await actions.move(candidate.path, processedFolder, candidate);
    } else {
      if (deleteConfirmed !== true) return "Source deletion was not confirmed.";
      if (actions?.remove) await actions.remove(candidate.path, candidate);
    }
  } catch (error) {
    return `Source cleanup failed: ${error instanceof Error ? error.message : String(error)}`;
  }
  return null;
}

/** "clip.wav" with 1 gives "clip (1).wav"; ".profile" with 2 gives ".profile (2)". */
export function suffixedName(name: string, n: number): string {
  const dot = name.lastIndexOf(".");
  if (dot <= 0) return `${name} (${n})`;
  return `${name.slice(0, dot)} (${n})${name.slice(dot)}`;
}

/** The file-system calls the source actions use (the host's, or a test's). */
export interface SourceActionFs {
  stat(path: string): Promise<FileInfo>;
  exists(path: string): Promise<boolean>;
  mkdir(path: string): Promise<void>;
  rename(from: string, to: string): Promise<void>;
  remove(path: string): Promise<void>;
  /** Creates a new file with the text; fails when the name is taken. */
  createText(path: string, text: string): Promise<void>;
  /** The user's data folder, whose "Trash" holds removed files. */
  dataDir(): Promise<string>;
  now(): Date;
}

const hostSourceActionFs: SourceActionFs = {
  stat,
  exists,
  mkdir: (p) => mkdir(p, { recursive: true }),
  rename: renamePath,
  remove: (p) => removePath(p),
  createText: (p, t) => writeTextFile(p, t, { createNew: true, sync: true }),
  dataDir: () => resolveDirectory("data"),
  now: () => new Date(),
};

const joinFolder = (folder: string, name: string) => `${folder.replace(/[\\/]+$/, "")}${folder.includes("\\") ? "\\" : "/"}${name}`;
const baseName = (path: string) => path.split(/[\\/]/).pop() ?? path;
const finiteOrNull = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : null);

async function verifySource(fs: SourceActionFs, path: string, candidate: WatchCandidate): Promise<void> {
  if (!candidate.identity) throw new Error("Source identity is unavailable; source preserved.");
  const info = await fs.stat(path);
  const identity: SourceIdentity = { dev: finiteOrNull(info.dev), ino: finiteOrNull(info.ino), birthtimeMs: finiteOrNull(info.birthtime) };
  if (identity.birthtimeMs === null && (!identity.ino || identity.dev === null)) throw new Error("Source identity cannot be verified.");
  if (!info.isFile || info.size !== candidate.size || finiteOrNull(info.mtime) !== candidate.mtimeMs || !sameIdentity(identity, candidate.identity))
    throw new Error("Source changed after conversion; source preserved.");
}

const trashDate = (d: Date) => {
  const p = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
};
const trashPath = (path: string) => path.split("/").map((s) => encodeURIComponent(s)).join("/");

/**
 * Moves a file into the user's trash (files/ and info/ of the data folder's "Trash"), where it can be
 * restored. The record's name is taken first and exclusively; a trash on another volume cannot take the
 * file in one rename, and the file then stays where it is.
 */
export async function moveToTrash(fs: SourceActionFs, path: string): Promise<string> {
  const trash = joinFolder(await fs.dataDir(), "Trash");
  const files = joinFolder(trash, "files");
  const info = joinFolder(trash, "info");
  await fs.mkdir(files);
  await fs.mkdir(info);
  const name = baseName(path);
  const record = `[Trash Info]\nPath=${trashPath(path)}\nDeletionDate=${trashDate(fs.now())}\n`;
  for (let n = 0; n < 10_000; n++) {
    const candidate = n === 0 ? name : suffixedName(name, n);
    const infoFile = joinFolder(info, `${candidate}.trashinfo`);
    const target = joinFolder(files, candidate);
    try {
      await fs.createText(infoFile, record);
    } catch {
      continue;
    }
    if (await fs.exists(target)) {
      await fs.remove(infoFile).catch(() => {});
      continue;
    }
    try {
      await fs.rename(path, target);
    } catch (error) {
      await fs.remove(infoFile).catch(() => {});
      throw error;
    }
    return target;
  }
  throw new Error("The trash has no free name for this file.");
}

/** Move into the done folder, or into the trash where the user chose delete; each after checking the source. */
export function sourceActionsOver(fs: SourceActionFs): Required<WatchdogSourceActions> {
  return {
    async move(path, folder, candidate) {
      await fs.mkdir(folder);
      const name = baseName(path);
      let target = joinFolder(folder, name);
      for (let n = 1; await fs.exists(target); n++) target = joinFolder(folder, suffixedName(name, n));
      await verifySource(fs, path, candidate);
      await fs.rename(path, target);
    },
    async remove(path, candidate) {
      await verifySource(fs, path, candidate);
      await moveToTrash(fs, path);
    },
  };
}

export async function createWatchdogSourceActions(): Promise<WatchdogSourceActions> {
  if (!isDesktopRuntime()) return {};
  return sourceActionsOver(hostSourceActionFs);
}
