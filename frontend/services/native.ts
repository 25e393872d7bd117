// Native folders, web pages and dialogs with a remembered folder per purpose.
import { useCallback, useState } from "react";
import { errorText } from "../host/core";
import { openDialog, openPath, openUrl, readDir, saveDialog, type DialogFilter } from "../host/plugins";
import { publishNotification } from "./notifications";
import { displayPath, joinPath, parentDir, plainPath } from "./paths";
import { SHELL_NAMESPACE, SettingsStore } from "./settings-store";

const MEMORY_KEY = "picker-last-directories";

function rememberedFolders(): Record<string, unknown> {
  const value = SettingsStore.get<unknown>(SHELL_NAMESPACE, MEMORY_KEY, {});
  return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
}

export function readRememberedDirectory(memoryKey: string | undefined): string | null {
  if (!memoryKey) return null;
  const value = rememberedFolders()[memoryKey];
  return typeof value === "string" && value.trim() ? value : null;
}

export function rememberDirectory(memoryKey: string | undefined, folder: string | null | undefined): void {
  if (!memoryKey?.trim() || !folder?.trim()) return;
  SettingsStore.set(SHELL_NAMESPACE, MEMORY_KEY, { ...rememberedFolders(), [memoryKey]: folder.trim() });
}

export function useRememberedDirectory(memoryKey: string): [string, (folder: string) => void] {
  const [folder, setFolder] = useState(() => readRememberedDirectory(memoryKey) ?? "");
  const update = useCallback(
    (next: string) => {
      setFolder(next);
      if (next.trim()) rememberDirectory(memoryKey, next);
    },
    [memoryKey],
  );
  return [folder, update];
}

export interface OpenPathDialogOptions {
  title?: string;
  directory?: boolean;
  multiple?: boolean;
  defaultPath?: string;
  filters?: DialogFilter[];
  memoryKey?: string;
}

function rememberPick(memoryKey: string | undefined, path: string, directory: boolean): void {
  rememberDirectory(memoryKey, directory ? path : parentDir(path));
}

export async function openPathDialog(options: OpenPathDialogOptions): Promise<string | string[] | null> {
  const location = options.defaultPath?.trim() || readRememberedDirectory(options.memoryKey) || undefined;
  const directory = options.directory === true;
  let chosen: string | string[] | null;
  try {
    chosen = await openDialog({
      title: options.title,
      directory,
      multiple: options.multiple === true,
      ...(location ? { defaultPath: location } : {}),
      ...(options.filters ? { filters: options.filters } : {}),
    });
  } catch (error) {
    console.error("[pathDialog] native open dialog failed", error);
    throw error instanceof Error ? error : new Error("Could not open the system file picker.", { cause: error });
  }
  if (typeof chosen === "string" && chosen) {
    rememberPick(options.memoryKey, chosen, directory);
    return chosen;
  }
  if (Array.isArray(chosen) && chosen.length > 0) {
    const first = chosen.find((p) => typeof p === "string" && p.length > 0);
    if (first) rememberPick(options.memoryKey, first, directory);
    return chosen;
  }
  return null;
}

/** Where the save dialog opens: an explicit path, a bare name in the remembered folder, or either alone. */
export function saveDialogLocation(remembered: string | null, defaultPath: string | undefined): string | undefined {
  const d = defaultPath?.trim() ?? "";
  if (d && /[\\/]/.test(d)) return d;
  if (remembered && d) {
    const separator = remembered.includes("\\") && !remembered.includes("/") ? "\\" : "/";
    return `${remembered.replace(/[\\/]+$/, "")}${separator}${d}`;
  }
  return remembered || d || undefined;
}

export async function savePathDialog(options: Omit<OpenPathDialogOptions, "directory" | "multiple">): Promise<string | null> {
  const location = saveDialogLocation(readRememberedDirectory(options.memoryKey), options.defaultPath);
  let chosen: string | null;
  try {
    chosen = await saveDialog({
      title: options.title,
      ...(location ? { defaultPath: location } : {}),
      ...(options.filters ? { filters: options.filters } : {}),
    });
  } catch (error) {
    console.error("[pathDialog] native save dialog failed", error);
    throw error instanceof Error ? error : new Error("Could not open the system save dialog.", { cause: error });
  }
  if (typeof chosen === "string" && chosen.trim()) {
    rememberPick(options.memoryKey, chosen, false);
    return chosen;
  }
  return null;
}

/** The whole paths of a folder's entries: one whose path is not UTF-8 as the shell's token for it. */
export async function listFolderPaths(folder: string): Promise<string[]> {
  return (await readDir(folder)).map((entry) => entry.path ?? joinPath(folder, entry.name));
}

/** A folder the system's file manager did not open; its message is the sentence for the user. */
export class FolderNotOpenedError extends Error {}

/** The sentence for a folder the system's file manager did not open: it names the folder, to copy. */
export function folderNotOpenedText(path: string): string {
  return `No file manager opened the folder. Its path, to copy: ${path}`;
}

/** The sentence for a web page no browser opened: it names the address, to copy. */
export function pageNotOpenedText(url: string): string {
  return `No web browser opened the page. Its address, to copy: ${url}`;
}

/** Opens a folder in the system's file manager; answers null, or the sentence that says it did not. */
export async function tryOpenFolder(path: string): Promise<string | null> {
  if (!path) return null;
  try {
    await openPath(path);
    return null;
  } catch (error) {
    console.error("[native] opening a folder failed:", error);
    return folderNotOpenedText(path);
  }
}

/** Opens a folder in the system's file manager, and says so in a notification when it cannot. */
export async function openFolderInNative(path: string): Promise<void> {
  const failure = await tryOpenFolder(path);
  if (failure) publishNotification({ level: "warning", source: "files", message: failure });
}

/** The folder that shows a file: its containing folder (a drive root keeps its separator). */
export function containingFolder(path: string): string {
  const trimmed = path.replace(/[\\/]+$/, "");
  const cut = Math.max(trimmed.lastIndexOf("/"), trimmed.lastIndexOf("\\"));
  if (cut <= 0) return path;
  const folder = trimmed.slice(0, cut);
  return /^[A-Za-z]:$/.test(folder) ? folder + trimmed[cut] : folder;
}

export async function revealPathInNative(path: string, kind: "file" | "folder" = "file"): Promise<void> {
  if (!path) return;
  // The folder of a file whose name is not UTF-8 is mostly plain text: it opens as such.
  const folder = plainPath(kind === "folder" ? path : containingFolder(path));
  try {
    await openPath(folder);
  } catch (error) {
    console.error("[native] revealing a file failed:", error);
    publishNotification({ level: "warning", source: "files", message: folderNotOpenedText(displayPath(folder)), detail: errorText(error) });
  }
}

/** Opens a web page in the system's browser; answers null, or the sentence that says it did not. */
export async function tryOpenExternalUrl(url: string): Promise<string | null> {
  try {
    await openUrl(url);
    return null;
  } catch (error) {
    console.error("[native] opening a web page failed:", error);
    return pageNotOpenedText(url);
  }
}

/** Opens a web page in the system's browser, and says so in a notification when it cannot. */
export async function openExternalUrl(url: string): Promise<void> {
  const failure = await tryOpenExternalUrl(url);
  if (failure) publishNotification({ level: "warning", source: "web", message: failure });
}

export function base64ToBlob(text: string, mimeType: string): Blob {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return new Blob([bytes], { type: mimeType });
}
