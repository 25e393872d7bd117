// Which files a watch may take: the filters (extensions, partial downloads, the engines' work folders,
// the output and done folders, globs), the folder scan, the settle test and quiet hours, and the
// folder watch that wakes the scheduler.
import { MODULE_FORMAT_INPUTS } from "../formats/formats.generated";
import { isContentJudgedExtension, isMediaByContent, type FileHeadReader } from "../formats/media-kinds";
import { isDesktopRuntime, readDir, readFileHead, stat, watchPaths } from "../host";
import { formatTableExtensions, moduleById } from "../modules/registry";
import { pathExtension } from "../services/paths";
import { clockMinutes, isClockTime, isInsideFolder, type QuietHours, type Watch, type WatchLedgerEntry } from "./model";

export interface SourceIdentity {
  dev: number | null;
  ino: number | null;
  birthtimeMs: number | null;
}

export interface WatchCandidate {
  path: string;
  size: number;
  mtimeMs: number;
  identity: SourceIdentity;
}

export interface FolderEntry extends WatchCandidate {
  name: string;
  isDirectory: boolean;
  isFile: boolean;
}

export type FolderReader = (folder: string) => Promise<FolderEntry[]>;

export const IGNORED_PARTIAL_EXTENSIONS: readonly string[] = [".crdownload", ".part", ".tmp", ".download", ".partial"];
export const WATCH_JUNK_FOLDER_NAMES: readonly string[] = ["node_modules", ".git", ".svn", "__macosx", "system volume information", "$recycle.bin", "thumbs.db"];
export const WORK_SEGMENT_PREFIX = ".vorn-";
export const WATCH_SCAN_MAX_DEPTH = 40;
export const FS_WATCH_DELAY_MS = 2000;

export { pathExtension };

const isWorkSegment = (segment: string) => segment.toLowerCase().startsWith(WORK_SEGMENT_PREFIX);

/** The extensions a watch takes in: those its module's convert part gives its formats (else each format's own). */
export function watchExtensions(watch: Watch): Set<string> {
  const formats = watch.input.includeFormats ?? [];
  const inputs = moduleById(watch.module)?.convert?.watch.inputs;
  return inputs ? inputs.extensions(formats, watch.input.otherInputExtensions) : formatTableExtensions(MODULE_FORMAT_INPUTS[watch.module], formats);
}

/** A glob over the whole path: "**" crosses folders, "*" and "?" stay within one; case does not count. */
export function matchesWatchGlob(glob: string, path: string): boolean {
  const pattern = glob.replace(/\\/g, "/");
  let source = "";
  for (let i = 0; i < pattern.length; i++) {
    const c = pattern[i];
    if (c === "*" && pattern[i + 1] === "*") {
      source += ".*";
      i += 1;
      if (pattern[i + 1] === "/") i += 1;
    } else if (c === "*") source += "[^/]*";
    else if (c === "?") source += "[^/]";
    else source += c.replace(/[.+^${}()|[\]\\]/g, "\\$&");
  }
  return new RegExp(`^${source}$`, "is").test(path.replace(/\\/g, "/"));
}

export function acceptsWatchFile(watch: Watch, path: string): boolean {
  const extension = pathExtension(path);
  if (IGNORED_PARTIAL_EXTENSIONS.includes(extension)) return false;
  if (path.split(/[\\/]/).some(isWorkSegment)) return false;
  if (isInsideFolder(path, watch.output.folder)) return false;
  const { sourceAction, processedFolder } = watch.onSuccess;
  if (sourceAction === "move" && processedFolder && isInsideFolder(path, processedFolder)) return false;
  const extensions = watchExtensions(watch);
  if (extensions.size > 0 && !extensions.has(extension)) return false;
  const include = watch.input.includeGlobs ?? [];
  if (include.length > 0 && !include.some((g) => matchesWatchGlob(g, path))) return false;
  if ((watch.input.excludeGlobs ?? []).some((g) => matchesWatchGlob(g, path))) return false;
  return true;
}

const finiteOr = (value: unknown, fallback: number) => (typeof value === "number" && Number.isFinite(value) ? value : fallback);
const orNull = (value: unknown) => (typeof value === "number" && Number.isFinite(value) ? value : null);

/** The folder's entries with their status; an entry whose status cannot be read is left out. */
export const readWatchFolder: FolderReader = async (folder) => {
  const entries = await readDir(folder);
  const base = folder.replace(/[\\/]+$/, "");
  const separator = folder.includes("\\") ? "\\" : "/";
  const out: FolderEntry[] = [];
  for (const entry of entries) {
    // A path that is not UTF-8 comes whole, as its token: the name alone shows "\uFFFD" for its bytes.
    const path = entry.path ?? `${base}${separator}${entry.name}`;
    try {
      const info = await stat(path);
      out.push({
        name: entry.name,
        path,
        isDirectory: info.isDirectory,
        isFile: !info.isDirectory,
        size: finiteOr(info.size, 0),
        mtimeMs: finiteOr(info.mtime, 0),
        identity: { dev: orNull(info.dev), ino: orNull(info.ino), birthtimeMs: orNull(info.birthtime) },
      });
    } catch {
      // gone or unreadable since the listing
    }
  }
  return out;
};

/**
 * The files of a watch's folders it may take. A file of an extension other files share (".ts" is as
 * often program text) is taken only when its first bytes, read by `readHead`, make it media.
 */
export async function scanWatchFolders(watch: Watch, read: FolderReader, readHead: FileHeadReader = readFileHead): Promise<WatchCandidate[]> {
  const seen = new Set<string>();
  // Folders by their identity too: links that lead back up the tree are read once, not down to the
  // depth limit along every combination of them.
  const seenFolders = new Set<string>();
  const found: WatchCandidate[] = [];
  const junk = new Set(WATCH_JUNK_FOLDER_NAMES);
  const walk = async (folder: string, depth: number): Promise<void> => {
    if (depth > WATCH_SCAN_MAX_DEPTH) return;
    const key = folder.toLowerCase().replace(/\\/g, "/");
    if (seen.has(key)) return;
    seen.add(key);
    let entries: FolderEntry[];
    try {
      entries = await read(folder);
    } catch {
      return;
    }
    for (const entry of entries) {
      if (entry.isDirectory) {
        if (!watch.input.recursive) continue;
        if (watch.input.skipJunkDirectories && junk.has(entry.name.trim().toLowerCase())) continue;
        if (isWorkSegment(entry.name)) continue;
        if (isInsideFolder(entry.path, watch.output.folder)) continue;
        const { dev, ino } = entry.identity;
        if (dev !== null && ino) {
          const id = `${dev}:${ino}`;
          if (seenFolders.has(id)) continue;
          seenFolders.add(id);
        }
        await walk(entry.path, depth + 1);
      } else if (acceptsWatchFile(watch, entry.path) && (!isContentJudgedExtension(pathExtension(entry.path)) || (await isMediaByContent(entry.path, readHead)))) {
        found.push({ path: entry.path, size: entry.size, mtimeMs: entry.mtimeMs, identity: entry.identity });
      }
    }
  };
  for (const folder of watch.input.folders) if (folder.trim()) await walk(folder, 0);
  return found;
}

export async function listWatchCandidates(watch: Watch): Promise<WatchCandidate[]> {
  if (!isDesktopRuntime()) return [];
  return scanWatchFolders(watch, readWatchFolder);
}

/**
 * Whether a file has rested long enough to be taken by an automatic run. A file whose size differs
 * from its ledger entry has changed since the watch handled it; it is judged by its own modification
 * time like any other file, so a changed file is taken again once it rests.
 */
export function isFileSettled(candidate: Pick<WatchCandidate, "mtimeMs">, settleMs: number, nowMs: number, _entry?: WatchLedgerEntry | null): boolean {
  if (settleMs <= 0) return true;
  if (candidate.mtimeMs <= 0) return true;
  return nowMs - candidate.mtimeMs >= settleMs;
}

export { clockMinutes, isClockTime };

export function isQuietHours(date: Date, quiet: QuietHours | null | undefined): boolean {
  if (!quiet) return false;
  const start = clockMinutes(quiet.start);
  const end = clockMinutes(quiet.end);
  if (start === null || end === null) return false;
  if (start === end) return true;
  const m = date.getHours() * 60 + date.getMinutes();
  return start < end ? m >= start && m < end : m >= start || m < end;
}

export type StopFolderWatch = () => void;
export type FolderWatchStarter = (folder: string, recursive: boolean, callback: () => void) => Promise<StopFolderWatch | null>;

/** The host's debounced folder watch; null outside the desktop shell or when it cannot start. */
export const startFolderWatch: FolderWatchStarter = async (folder, recursive, callback) => {
  if (!isDesktopRuntime() || !folder.trim()) return null;
  try {
    const stop = await watchPaths(folder, () => callback(), { recursive, delayMs: FS_WATCH_DELAY_MS });
    return () => void stop().catch(() => {});
  } catch {
    return null;
  }
};
