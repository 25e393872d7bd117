import { execFileSync } from "node:child_process";
import { closeSync, mkdtempSync, openSync, readSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, join } from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import { setHostForTests } from "../host";
import { installMockHost } from "../host/testing";
import { createDefaultWatch, type Watch, type WatchModule } from "./model";
import { acceptsWatchFile, isFileSettled, isQuietHours, matchesWatchGlob, readWatchFolder, scanWatchFolders, startFolderWatch, type FolderEntry, type FolderReader } from "./scan";

function watchOf(module: WatchModule, patch: (w: Watch) => void = () => {}): Watch {
  const w = createDefaultWatch(module);
  w.input.folders = ["/in"];
  w.output.folder = "/out";
  patch(w);
  return w;
}

/** A folder tree from a list of file paths (folders implied); `unreadable` folders fail to list. */
function treeReader(files: readonly string[], unreadable: readonly string[] = []): FolderReader & { reads: string[] } {
  const reads: string[] = [];
  const inodes = new Map<string, number>();
  const inodeOf = (p: string) => inodes.get(p) ?? (inodes.set(p, inodes.size + 1), inodes.size);
  const reader = (async (folder: string) => {
    reads.push(folder);
    if (unreadable.includes(folder)) throw new Error("EACCES");
    const prefix = `${folder}/`;
    const names = new Map<string, boolean>();
    for (const f of files) {
      if (!f.startsWith(prefix)) continue;
      const rest = f.slice(prefix.length).split("/");
      names.set(rest[0], (names.get(rest[0]) ?? false) || rest.length > 1);
    }
    return [...names].map(([name, isDirectory]): FolderEntry => ({
      name,
      path: `${prefix}${name}`,
      isDirectory,
      isFile: !isDirectory,
      size: 10,
      mtimeMs: 1000,
      identity: { dev: 1, ino: inodeOf(`${prefix}${name}`), birthtimeMs: null },
    }));
  }) as FolderReader & { reads: string[] };
  reader.reads = reads;
  return reader;
}

describe("acceptsWatchFile", () => {
  it.each<[string, WatchModule, (w: Watch) => void, string, boolean]>([
    ["a partial download", "audio", () => {}, "/in/song.mp3.part", false],
    ["the finished file beside it", "audio", () => {}, "/in/song.mp3", true],
    ["a file below an engine work folder, in another case", "audio", () => {}, "/in/.VORN-work/song.mp3", false],
    ["a file in the output folder", "audio", (w) => (w.output.folder = "/in/out"), "/in/out/song.mp3", false],
    ["a file in the done folder of a moving watch", "audio", (w) => (w.onSuccess = { sourceAction: "move", processedFolder: "/in/done" }), "/in/done/a.wav", false],
    ["the done folder of a watch that leaves sources", "audio", (w) => (w.onSuccess = { sourceAction: "leave", processedFolder: "/in/done" }), "/in/done/a.wav", true],
    ["'other' without its own list takes .ape", "audio", (w) => (w.input.includeFormats = ["other"]), "/in/a.ape", true],
    ["'other' without its own list takes .mka", "audio", (w) => (w.input.includeFormats = ["other"]), "/in/a.MKA", true],
    ["'other' leaves out .wav", "audio", (w) => (w.input.includeFormats = ["other"]), "/in/a.wav", false],
    ["'other' with its own list", "audio", (w) => ((w.input.includeFormats = ["other"]), (w.input.otherInputExtensions = ["XYZ"])), "/in/a.xyz", true],
    ["no formats takes every file", "audio", (w) => (w.input.includeFormats = []), "/in/notes.txt", true],
    ["pictures: jpeg takes .JFIF", "pictures", () => {}, "/in/photo.JFIF", true],
    ["pictures: heic takes .heif", "pictures", () => {}, "/in/photo.heif", true],
    ["pictures: no .tif unless asked", "pictures", () => {}, "/in/scan.tif", false],
    ["video: mkv", "video", () => {}, "/in/clip.mkv", true],
    ["video: avi not by default", "video", () => {}, "/in/clip.avi", false],
    ["video: mp4 takes .m4v", "video", () => {}, "/in/clip.M4V", true],
    ["video: ts takes a camera's .mts", "video", (w) => (w.input.includeFormats = ["ts"]), "/in/00001.MTS", true],
    ["video: ts takes .m2ts", "video", (w) => (w.input.includeFormats = ["ts"]), "/in/show.m2ts", true],
    ["video: ts takes .ts by its name (the scan reads its bytes)", "video", (w) => (w.input.includeFormats = ["ts"]), "/in/show.ts", true],
    ["video: an animated GIF asked for by name", "video", (w) => (w.input.includeFormats = ["gif"]), "/in/loop.gif", true],
    ["video: .qt by its extension", "video", (w) => (w.input.includeFormats = ["qt"]), "/in/old.qt", true],
    ["exclude **/old/**", "audio", (w) => (w.input.excludeGlobs = ["**/old/**"]), "/in/a/old/b/x.wav", false],
    ["exclude **/old/** keeps others", "audio", (w) => (w.input.excludeGlobs = ["**/old/**"]), "/in/a/older/x.wav", true],
    ["include **/*.wav", "audio", (w) => (w.input.includeGlobs = ["**/*.wav"]), "/in/x.flac", false],
  ])("%s", (_, module, patch, path, accepted) => {
    expect(acceptsWatchFile(watchOf(module, patch), path)).toBe(accepted);
  });

  it.each([
    ["**/*.wav", "/in/a/b.WAV", true],
    ["*.wav", "/in/b.wav", false],
    ["/in/*.wav", "/in/sub/b.wav", false],
    ["/in/?.wav", "/in/b.wav", true],
    ["C:\\in\\**", "c:/in/x/y.wav", true],
    ["/in/a+b(1).wav", "/in/a+b(1).wav", true],
  ])("glob %s against %s", (glob, path, match) => {
    expect(matchesWatchGlob(glob, path)).toBe(match);
  });
});

describe("scanWatchFolders", () => {
  it("skips junk, work and output folders, and stays within the depth limit", async () => {
    const deep = Array.from({ length: 45 }, (_, i) => `d${i + 1}`);
    const files = [
      "/in/a.wav",
      "/in/node_modules/x.wav",
      "/in/.VORN-work/y.wav",
      "/in/out/z.wav",
      "/in/sub/b.flac",
      "/in/sub/c.txt",
      ...deep.map((_, i) => `/in/${deep.slice(0, i + 1).join("/")}/f.wav`),
    ];
    const reader = treeReader(files, ["/in/locked"]);
    const w = watchOf("audio", (x) => (x.output.folder = "/in/out"));
    const found = (await scanWatchFolders(w, reader)).map((c) => c.path);
    expect(found).toContain("/in/a.wav");
    expect(found).toContain("/in/sub/b.flac");
    expect(found.some((p) => /node_modules|VORN|\/out\/|\.txt/.test(p))).toBe(false);
    expect(found.filter((p) => p.endsWith("/f.wav"))).toHaveLength(40);
    expect(reader.reads.some((f) => f.includes(".VORN") || f.endsWith("/out") || f.endsWith("node_modules"))).toBe(false);
  });

  it("reads each folder once, passes over unreadable folders and respects recursion off", async () => {
    const reader = treeReader(["/in/a.wav", "/in/sub/b.wav", "/other/c.wav"], ["/other"]);
    const w = watchOf("audio", (x) => (x.input.folders = ["/in", "/IN", " ", "/other"]));
    expect((await scanWatchFolders(w, reader)).map((c) => c.path)).toEqual(["/in/a.wav", "/in/sub/b.wav"]);
    expect(reader.reads).toEqual(["/in", "/in/sub", "/other"]);
    w.input.recursive = false;
    expect((await scanWatchFolders(w, treeReader(["/in/a.wav", "/in/sub/b.wav"]))).map((c) => c.path)).toEqual(["/in/a.wav"]);
  });
});

describe("files told by their first bytes", () => {
  /** The folder as the host lists it, read from the disk. */
  const diskReader: FolderReader = async (folder) =>
    readdirSync(folder).map((name) => {
      const path = join(folder, name);
      const info = statSync(path);
      return { name, path, isDirectory: info.isDirectory(), isFile: info.isFile(), size: info.size, mtimeMs: info.mtimeMs, identity: { dev: info.dev, ino: info.ino, birthtimeMs: null } };
    });
  const diskHead = async (path: string, length: number) => {
    const fd = openSync(path, "r");
    try {
      const bytes = new Uint8Array(length);
      return bytes.subarray(0, readSync(fd, bytes, 0, length, 0));
    } finally {
      closeSync(fd);
    }
  };

  it("takes a .ts recording made by ffmpeg and a camera's .mts, and leaves TypeScript sources of those names", async () => {
    const dir = mkdtempSync(join(tmpdir(), "watch-ts-"));
    try {
      const clip = (name: string, ...format: string[]) =>
        execFileSync("ffmpeg", ["-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=1", "-c:v", "mpeg2video", ...format, join(dir, name)]);
      clip("show.ts");
      clip("00001.MTS", "-f", "mpegts", "-mpegts_m2ts_mode", "1");
      writeFileSync(join(dir, "app.ts"), "export const answer: number = 42;\n".repeat(60));
      writeFileSync(join(dir, "worker.mts"), "import { answer } from './app';\n".repeat(60));
      const w = watchOf("video", (x) => ((x.input.folders = [dir]), (x.input.includeFormats = ["ts"])));
      expect((await scanWatchFolders(w, diskReader, diskHead)).map((c) => basename(c.path)).sort()).toEqual(["00001.MTS", "show.ts"]);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
});

describe("scanning through links", () => {
  it("reads a folder reached by several links once", async () => {
    const reads: string[] = [];
    // /in holds a file and two links back to itself: without a check the scan would branch 2^40 times.
    const loop: FolderReader = async (folder) => {
      reads.push(folder);
      const dirEntry = (name: string): FolderEntry => ({ name, path: `${folder}/${name}`, isDirectory: true, isFile: false, size: 0, mtimeMs: 1, identity: { dev: 1, ino: 5, birthtimeMs: null } });
      return [{ ...dirEntry("a.wav"), isDirectory: false, isFile: true, identity: { dev: 1, ino: 9, birthtimeMs: null } }, dirEntry("x"), dirEntry("y")];
    };
    const found = await scanWatchFolders(watchOf("audio"), loop);
    expect(reads).toEqual(["/in", "/in/x"]);
    expect(found.map((c) => c.path)).toEqual(["/in/a.wav", "/in/x/a.wav"]);
  });
});

describe("settling and quiet hours", () => {
  it.each([
    [3000, 10_000, 7_000, true],
    [3000, 10_000, 7_001, false],
    [0, 10_000, 9_999, true],
    [3000, 10_000, 0, true],
  ])("settle %i ms at %i for mtime %i", (settle, now, mtime, settled) => {
    expect(isFileSettled({ mtimeMs: mtime }, settle, now, null)).toBe(settled);
  });

  const at = (h: number, m: number, s = 0) => new Date(2026, 0, 5, h, m, s);
  it.each([
    [{ start: "22:00", end: "07:00" }, at(22, 0), true],
    [{ start: "22:00", end: "07:00" }, at(6, 59, 59), true],
    [{ start: "22:00", end: "07:00" }, at(7, 0), false],
    [{ start: "22:00", end: "07:00" }, at(21, 59, 59), false],
    [{ start: "22:00", end: "22:00" }, at(12, 0), true],
    [{ start: "08:00", end: "17:00" }, at(16, 59), true],
    [{ start: "08:00", end: "17:00" }, at(17, 0), false],
    [{ start: "8:00", end: "17:00" }, at(9, 0), false],
    [undefined, at(9, 0), false],
  ])("quiet %o at %s", (quiet, date, expected) => {
    expect(isQuietHours(date, quiet)).toBe(expected);
  });
});

describe("the host's folders", () => {
  afterEach(() => setHostForTests(null));

  it("watches a folder with the debounce delay, hears its changes and stops it; a refused watch is null", async () => {
    const host = installMockHost();
    host.handle("plugin:fs|watch", () => 7);
    host.handle("plugin:fs|unwatch", () => null);
    let changes = 0;
    const stop = await startFolderWatch("/in", true, () => (changes += 1));
    const [call] = host.callsOf("plugin:fs|watch");
    expect(call.args).toMatchObject({ paths: ["/in"], options: { recursive: true, delayMs: 2000 } });
    const channel = Number(String(call.args.onEvent).split(":")[1]);
    host.runCallback(channel, { index: 0, message: { type: { create: { kind: "file" } }, paths: ["/in/a.wav"] } });
    host.runCallback(channel, { index: 1, message: { type: "any", paths: [] } });
    expect(changes).toBe(2);
    stop!();
    await Promise.resolve();
    expect(host.callsOf("plugin:fs|unwatch")[0].args).toEqual({ rid: 7 });

    host.handle("plugin:fs|watch", () => {
      throw "failed to watch /gone: No such file or directory (os error 2)";
    });
    const before = host.callbackIds().length;
    expect(await startFolderWatch("/gone", false, () => {})).toBeNull();
    expect(host.callbackIds().length).toBe(before);
    expect(await startFolderWatch("  ", false, () => {})).toBeNull();
  });

  it("reads a folder's entries with their identity and leaves out one whose status fails", async () => {
    const host = installMockHost();
    host.handle("plugin:fs|read_dir", () => [
      { name: "a.wav", isDirectory: false, isFile: true, isSymlink: false },
      { name: "gone.wav", isDirectory: false, isFile: true, isSymlink: false },
      { name: "sub", isDirectory: true, isFile: false, isSymlink: false },
      // A name that is not UTF-8: shown with U+FFFD, given whole as the token the shell reads back.
      { name: "caf\uFFFD.wav", path: "vorn-path:/in/caf%E9.wav", isDirectory: false, isFile: true, isSymlink: false },
    ]);
    host.handle("plugin:fs|stat", (args) => {
      if (String(args.path).endsWith("gone.wav") || String(args.path).includes("\uFFFD")) throw "failed to get information of path: No such file or directory (os error 2)";
      const dir = String(args.path).endsWith("sub");
      return { isFile: !dir, isDirectory: dir, size: dir ? 4096 : 12, mtime: 1000, birthtime: null, dev: 2049, ino: 77 };
    });
    expect(await readWatchFolder("/in/")).toEqual([
      { name: "a.wav", path: "/in/a.wav", isDirectory: false, isFile: true, size: 12, mtimeMs: 1000, identity: { dev: 2049, ino: 77, birthtimeMs: null } },
      { name: "sub", path: "/in/sub", isDirectory: true, isFile: false, size: 4096, mtimeMs: 1000, identity: { dev: 2049, ino: 77, birthtimeMs: null } },
      { name: "caf\uFFFD.wav", path: "vorn-path:/in/caf%E9.wav", isDirectory: false, isFile: true, size: 12, mtimeMs: 1000, identity: { dev: 2049, ino: 77, birthtimeMs: null } },
    ]);
  });
});
