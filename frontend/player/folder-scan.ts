// The folder scan behind "Add folder": walks each chosen folder (at most 40 levels down), records the
// media files it finds and writes its progress into the player's flow store at most every 120 ms, so
// the blocking overlay can show it and cancel it.
import { mediaPlayerState } from "../flows/app-flows";
import type { FlowStore } from "../flows/flow-store";
import { detectMediaKind, type HeadReader } from "./media-kinds";

export const MAX_SCAN_DEPTH = 40;
export const SCAN_PROGRESS_INTERVAL_MS = 120;

export type { ScanStatus } from "../flows/app-flows";

export const SCAN_KEYS = {
  status: "scanStatus",
  cancelRequested: "scanCancelRequested",
  foundPaths: "scanFoundPaths",
  foldersVisited: "scanFoldersVisited",
  filesFound: "scanFilesFound",
} as const;

export interface FolderEntry {
  name: string;
  isDirectory: boolean;
  isFile: boolean;
  /** Given whole (as its token) when the path is not UTF-8. */
  path?: string;
}

export interface ScanFileSystem {
  readDir(path: string): Promise<FolderEntry[]>;
  readHead: HeadReader;
}

export interface ScanContext {
  progress: { foldersVisited: number; filesFound: number };
  reportProgress(): void;
  shouldCancel(): boolean;
  onMediaFound(path: string): void;
}

/** The child path: the folder without one trailing separator, then its own kind of separator, then the name. */
export function childPath(folder: string, name: string): string {
  const base = folder.endsWith("/") || folder.endsWith("\\") ? folder.slice(0, -1) : folder;
  return `${base}${folder.includes("\\") ? "\\" : "/"}${name}`;
}

export async function scanMediaFolder(folder: string, context: ScanContext, depth: number, fs: ScanFileSystem): Promise<void> {
  if (depth > MAX_SCAN_DEPTH || context.shouldCancel()) return;
  context.progress.foldersVisited += 1;
  context.reportProgress();
  let entries: FolderEntry[];
  try {
    entries = await fs.readDir(folder);
  } catch {
    return; // a folder that cannot be read is passed over
  }
  for (const entry of entries) {
    if (context.shouldCancel()) return;
    const path = entry.path ?? childPath(folder, entry.name);
    if (entry.isDirectory) {
      await scanMediaFolder(path, context, depth + 1, fs);
    } else if (entry.isFile && (await detectMediaKind(path, fs.readHead))) {
      context.onMediaFound(path);
      context.progress.filesFound += 1;
      context.reportProgress();
    }
  }
}

/** Scans the folders in order into the flow store; ends in "complete", "cancelled" or "error". */
export async function runFolderScan(store: FlowStore, folders: readonly string[], fs: ScanFileSystem, now: () => number = Date.now): Promise<void> {
  store.setMany({ [SCAN_KEYS.status]: "scanning", [SCAN_KEYS.cancelRequested]: false, [SCAN_KEYS.foundPaths]: [], [SCAN_KEYS.foldersVisited]: 0, [SCAN_KEYS.filesFound]: 0 });
  const found: string[] = [];
  const progress = { foldersVisited: 0, filesFound: 0 };
  let lastWrite = Number.NEGATIVE_INFINITY;
  const write = () => store.setMany({ [SCAN_KEYS.foldersVisited]: progress.foldersVisited, [SCAN_KEYS.filesFound]: progress.filesFound, [SCAN_KEYS.foundPaths]: [...found] });
  const context: ScanContext = {
    progress,
    reportProgress: () => {
      const t = now();
      if (t - lastWrite < SCAN_PROGRESS_INTERVAL_MS) return;
      lastWrite = t;
      write();
    },
    shouldCancel: () => mediaPlayerState(store).flag(SCAN_KEYS.cancelRequested),
    onMediaFound: (path) => found.push(path),
  };
  try {
    for (const folder of folders) {
      if (context.shouldCancel()) break;
      await scanMediaFolder(folder, context, 0, fs);
      context.reportProgress();
    }
    store.setMany({
      [SCAN_KEYS.status]: context.shouldCancel() ? "cancelled" : "complete",
      [SCAN_KEYS.cancelRequested]: false,
      [SCAN_KEYS.foundPaths]: [...found],
      [SCAN_KEYS.foldersVisited]: progress.foldersVisited,
      [SCAN_KEYS.filesFound]: progress.filesFound,
    });
  } catch {
    store.setMany({ [SCAN_KEYS.status]: "error", [SCAN_KEYS.cancelRequested]: false });
  }
}
