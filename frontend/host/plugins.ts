// Wrappers of the host plugins the page uses: dialogs, opener, path and file system.
import { invoke } from "./core";

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  directory?: boolean;
  multiple?: boolean;
  defaultPath?: string;
  filters?: DialogFilter[];
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

/** The system's open dialog: one path, a list of paths, or null when the user cancels. */
export function openDialog(options: OpenDialogOptions): Promise<string | string[] | null> {
  return invoke<string | string[] | null>("plugin:dialog|open", { options });
}

/** The system's save dialog: the chosen path, or null when the user cancels. */
export function saveDialog(options: SaveDialogOptions): Promise<string | null> {
  return invoke<string | null>("plugin:dialog|save", { options });
}

/** Opens a web, mail or telephone address with the system's default handler. */
export function openUrl(url: string): Promise<void> {
  return invoke("plugin:opener|open_url", { url });
}

/** Opens a file or folder with the system's default handler. */
export function openPath(path: string): Promise<void> {
  return invoke("plugin:opener|open_path", { path });
}

/** Shows the items selected in their folder in the system's file manager. */
export function revealItemInDir(paths: string | string[]): Promise<void> {
  return invoke("plugin:opener|reveal_item_in_dir", { paths: Array.isArray(paths) ? paths : [paths] });
}

export type BaseDirectory = "appData" | "appLocalData" | "appConfig" | "appCache" | "appLog" | "home" | "data" | "localData" | "temp" | "document" | "download" | "audio" | "picture" | "video" | "resource";

/** A base directory of the user (for example the per-user data directory), optionally joined with `path`. */
export function resolveDirectory(directory: BaseDirectory, path?: string): Promise<string> {
  return invoke<string>("plugin:path|resolve_directory", path ? { directory, path } : { directory });
}

export interface FileInfo {
  isFile: boolean;
  isDirectory: boolean;
  isSymlink?: boolean;
  size?: number;
  mtime?: number | null;
}

export function stat(path: string): Promise<FileInfo> {
  return invoke<FileInfo>("plugin:fs|stat", { path });
}

export function mkdir(path: string, options: { recursive?: boolean } = {}): Promise<void> {
  return invoke("plugin:fs|mkdir", { path, options });
}

export interface DirEntry {
  name: string;
  isDirectory: boolean;
  isFile: boolean;
  isSymlink: boolean;
}

export function readDir(path: string): Promise<DirEntry[]> {
  return invoke<DirEntry[]>("plugin:fs|read_dir", { path });
}

export function writeTextFile(path: string, data: string): Promise<void> {
  return invoke("plugin:fs|write_text_file", { path, data });
}

export function exists(path: string): Promise<boolean> {
  return invoke<boolean>("plugin:fs|exists", { path });
}

/** The running application's version, as the configuration gives it. */
export function appVersion(): Promise<string> {
  return invoke<string>("plugin:app|version");
}

/** The whole of a UTF-8 text file. */
export function readTextFile(path: string): Promise<string> {
  return invoke<string>("plugin:fs|read_text_file", { path });
}

/** The whole of a file, as bytes. */
export async function readFileBytes(path: string): Promise<Uint8Array> {
  return new Uint8Array(await invoke<ArrayBuffer>("plugin:fs|read_file", { path }));
}

/** Up to `length` bytes from the start of a file; the file is closed on every path. */
export async function readFileHead(path: string, length: number): Promise<Uint8Array> {
  const rid = await invoke<number>("plugin:fs|open", { path, options: { read: true } });
  try {
    return new Uint8Array(await invoke<ArrayBuffer>("plugin:fs|read", { rid, len: length }));
  } finally {
    await invoke("plugin:resources|close", { rid }).catch(() => undefined);
  }
}
