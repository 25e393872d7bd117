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
