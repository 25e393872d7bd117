// Wrappers of the host plugins the page uses: dialogs, opener, path and file system.
import { Channel, invoke } from "./core";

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
  /** Creation time in ms, when the file system keeps one. */
  birthtime?: number | null;
  /** The volume's device number and the file's index number on it. */
  dev?: number | null;
  ino?: number | null;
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
  /** The entry's whole path when it is not UTF-8 (the name then shows "\uFFFD" for those bytes): its token, which every file command takes. */
  path?: string;
}

export function readDir(path: string): Promise<DirEntry[]> {
  return invoke<DirEntry[]>("plugin:fs|read_dir", { path });
}

export interface WriteTextOptions {
  /** The data reaches the disk before the promise resolves. */
  sync?: boolean;
  /** Fails when the file exists already. */
  createNew?: boolean;
}

export function writeTextFile(path: string, data: string, options?: WriteTextOptions): Promise<void> {
  return invoke("plugin:fs|write_text_file", options ? { path, data, options } : { path, data });
}

/** Moves a file or folder (one system rename: both ends on one volume). */
export function renamePath(oldPath: string, newPath: string): Promise<void> {
  return invoke("plugin:fs|rename", { oldPath, newPath, options: {} });
}

export function removePath(path: string, options: { recursive?: boolean } = {}): Promise<void> {
  return invoke("plugin:fs|remove", { path, options });
}

/**
 * Watches folders for changes; `onChange` hears each (debounced by `delayMs`) change. Resolves to the
 * function that ends the watch.
 */
export async function watchPaths(
  paths: string | string[],
  onChange: (event: unknown) => void,
  options: { recursive?: boolean; delayMs?: number } = {},
): Promise<() => Promise<void>> {
  const channel = new Channel<unknown>((event) => onChange(event));
  let rid: number;
  try {
    rid = await invoke<number>("plugin:fs|watch", { paths: Array.isArray(paths) ? paths : [paths], options, onEvent: channel });
  } catch (error) {
    channel.close();
    throw error;
  }
  return async () => {
    channel.close();
    await invoke("plugin:fs|unwatch", { rid });
  };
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
