// Where the page's storage copy lives: a file of the app's data folder, written through the shell's
// file commands, a new file synced to the disk and then renamed over the old one.
import { exists, mkdir, readTextFile, renamePath, resolveDirectory, writeTextFile } from "../host";
import { appDataDir } from "./app-data";
import { STORAGE_MIRROR_FILE, type MirrorFiles } from "./storage-mirror";

let folder: Promise<string> | null = null;
const mirrorPath = async () => {
  const dir = await (folder ??= resolveDirectory("data").then((d) => appDataDir(d)));
  return { dir, file: `${dir}${dir.includes("\\") ? "\\" : "/"}${STORAGE_MIRROR_FILE}` };
};

export const hostMirrorFiles: MirrorFiles = {
  async read() {
    const { file } = await mirrorPath();
    return (await exists(file)) ? readTextFile(file) : null;
  },
  async write(text) {
    const { dir, file } = await mirrorPath();
    await mkdir(dir, { recursive: true });
    await writeTextFile(`${file}.tmp`, text, { sync: true });
    await renamePath(`${file}.tmp`, file);
  },
};

/** Where the page's session keeps that it took the shell's copy (the window's session storage). */
export const HANDED_COPY_TAKEN_KEY = "vorn-suite::storage-copy-taken";

/**
 * The copy's text as the shell read it at its start and handed it to the page before the page's scripts
 * (null: there was no copy), so the first render needs no call to the shell; undefined when the page
 * must read the file itself. The shell reads the file once, so only the window's first document takes
 * it: a reloaded page reads the file, which the page may have written since.
 */
export function takeHandedStorageCopy(): string | null | undefined {
  const page = globalThis as { __VORN_PAGE_STORAGE_COPY__?: unknown };
  const handed = page.__VORN_PAGE_STORAGE_COPY__;
  delete page.__VORN_PAGE_STORAGE_COPY__;
  if (handed !== null && typeof handed !== "string") return undefined;
  try {
    if (sessionStorage.getItem(HANDED_COPY_TAKEN_KEY) !== null) return undefined;
    sessionStorage.setItem(HANDED_COPY_TAKEN_KEY, "1");
  } catch {
    return undefined;
  }
  return handed;
}
