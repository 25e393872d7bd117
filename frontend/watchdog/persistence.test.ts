import { describe, expect, it } from "vitest";
import { createDefaultWatch, type WatchRun } from "./model";
import {
  createFileWatchdogStore,
  layeredPersistence,
  openWatchdogPersistence,
  watchdogFilePaths,
  WatchdogCorruptStateError,
  type WatchdogFileSystem,
} from "./persistence";

/** Files in a map; `failRename` makes the next rename fail (a crash between write and rename). */
function memoryDisk() {
  const files = new Map<string, string>();
  const dirs = new Set<string>();
  let failRename = false;
  const log: string[] = [];
  const fs: WatchdogFileSystem = {
    mkdir: async (p) => void dirs.add(p),
    exists: async (p) => files.has(p),
    readText: async (p) => {
      const text = files.get(p);
      if (text === undefined) throw new Error(`missing ${p}`);
      return text;
    },
    writeText: async (p, t) => {
      log.push(`write ${p}`);
      files.set(p, t);
    },
    rename: async (a, b) => {
      log.push(`rename ${a}`);
      if (failRename) {
        failRename = false;
        throw new Error("disk gone");
      }
      files.set(b, files.get(a)!);
      files.delete(a);
    },
    removeFile: async (p) => void files.delete(p),
  };
  return { fs, files, dirs, log, breakNextRename: () => (failRename = true) };
}

const PATHS = watchdogFilePaths("/home/u/.local/share/", "vorn-suite");
const run = (watchId: string, id: string, status: WatchRun["status"] = "succeeded"): WatchRun => ({
  id,
  watchId,
  trigger: "manual",
  startedAt: "2026-01-01T00:00:00.000Z",
  status,
  fileCount: 0,
  successCount: 0,
  failCount: 0,
});

describe("file paths", () => {
  it("joins below the data directory with its own separator", () => {
    expect(PATHS).toEqual({
      root: "/home/u/.local/share/vorn-suite/watchdog",
      watchesFile: "/home/u/.local/share/vorn-suite/watchdog/watches.json",
      ledgerDir: "/home/u/.local/share/vorn-suite/watchdog/ledger",
      runsDir: "/home/u/.local/share/vorn-suite/watchdog/runs",
    });
    expect(watchdogFilePaths("C:\\Users\\u\\AppData\\Roaming\\", "Vorn-Suite").ledgerDir).toBe("C:\\Users\\u\\AppData\\Roaming\\Vorn-Suite\\watchdog\\ledger");
  });
});

describe("the file store", () => {
  it("reads a bare list, writes the object form, and replaces files through a synced temporary file", async () => {
    const disk = memoryDisk();
    const store = layeredPersistence(createFileWatchdogStore(disk.fs, PATHS));
    const w = createDefaultWatch("audio");
    w.failure.poisonAfter = 0;
    disk.files.set(PATHS.watchesFile, JSON.stringify([w]));
    const loaded = await store.loadWatches();
    expect(loaded.map((x) => x.id)).toEqual([w.id]);
    expect(loaded[0].failure.poisonAfter).toBe(1);
    await store.saveWatches(loaded);
    const saved = disk.files.get(PATHS.watchesFile)!;
    expect(JSON.parse(saved)).toMatchObject({ schemaVersion: 1, watches: [{ id: w.id }] });
    expect(saved).toContain('\n  "watches": [');
    expect(disk.log.slice(-2)).toEqual([`write ${PATHS.watchesFile}.tmp`, `rename ${PATHS.watchesFile}.tmp`]);

    // A crash between the write and the rename leaves the old content whole.
    await store.saveLedger(w.id, { "/in/a.wav": { size: 1, mtimeMs: 2, lastStatus: "success", attempts: 0, updatedAt: "t" } });
    disk.breakNextRename();
    await expect(store.saveLedger(w.id, {})).rejects.toThrow("disk gone");
    expect(Object.keys(await store.loadLedger(w.id))).toEqual(["/in/a.wav"]);
    await store.saveLedger(w.id, {});
    expect(await store.loadLedger(w.id)).toEqual({});
  });

  it.each([
    ["watches.json", PATHS.watchesFile, "{", "Watchdog watches file is not valid JSON."],
    ["watches.json", PATHS.watchesFile, '{"watches": 3}', "Watchdog watches file does not contain a watch list."],
    ["ledger", `${PATHS.ledgerDir}/ID.json`, "nope", "Watchdog ledger file is not valid JSON."],
    ["ledger", `${PATHS.ledgerDir}/ID.json`, "[]", "Watchdog ledger file is not a ledger object."],
    ["runs", `${PATHS.runsDir}/ID.json`, "{}", "Watchdog run history file is not a run list."],
  ])("refuses a broken %s without touching it: %s", async (_, path, text, message) => {
    const disk = memoryDisk();
    const store = layeredPersistence(createFileWatchdogStore(disk.fs, PATHS));
    const id = createDefaultWatch("audio").id;
    const file = path.replace("ID", id);
    disk.files.set(file, text);
    const load = file === PATHS.watchesFile ? store.loadWatches() : file.includes("/ledger/") ? store.loadLedger(id) : store.appendRun(run(id, "r"));
    await expect(load).rejects.toThrow(new WatchdogCorruptStateError(message));
    expect(disk.files.get(file)).toBe(text);
  });

  it("keeps the newest 200 runs, moving a repeated id to the front", async () => {
    const disk = memoryDisk();
    const store = layeredPersistence(createFileWatchdogStore(disk.fs, PATHS));
    const id = createDefaultWatch("audio").id;
    for (let i = 0; i < 201; i++) await store.appendRun(run(id, `r${i}`));
    let runs = await store.loadRuns(id);
    expect(runs).toHaveLength(200);
    expect(runs[0].id).toBe("r200");
    expect(runs.at(-1)!.id).toBe("r1");
    runs = await store.appendRun(run(id, "r5", "failed"));
    expect(runs.filter((r) => r.id === "r5")).toEqual([expect.objectContaining({ status: "failed" })]);
    expect(runs[0].id).toBe("r5");
  });

  it("never names a file from an id that is not a UUID", async () => {
    const disk = memoryDisk();
    const store = layeredPersistence(createFileWatchdogStore(disk.fs, PATHS));
    await expect(store.saveLedger("../../escape", {})).rejects.toThrow("Watch id is not valid.");
    await expect(store.appendRun(run("../x", "r"))).rejects.toThrow("Watch id is not valid.");
    await store.deleteLedger("../../watches");
    expect([...disk.files.keys()]).toEqual([]);
    disk.files.set(`${PATHS.root}/escape.json`, "[]");
    expect(await store.loadRuns("../escape")).toEqual([]);
    expect(await store.loadLedger("unknown_id-1")).toEqual({});
  });

  it("ignores writes for a deleted watch, also one under way when it was deleted", async () => {
    const disk = memoryDisk();
    const store = layeredPersistence(createFileWatchdogStore(disk.fs, PATHS));
    const id = createDefaultWatch("audio").id;
    await store.saveLedger(id, {});
    await store.appendRun(run(id, "r1"));
    const pending = store.appendRun(run(id, "r2"));
    await store.deleteLedger(id);
    expect(await pending).toEqual(expect.any(Array));
    await store.saveLedger(id, {});
    expect(await store.appendRun(run(id, "r3"))).toEqual([]);
    await store.replaceRuns(id, [run(id, "r4")]);
    expect([...disk.files.keys()]).toEqual([]);
  });

  it("serialises one watch's writes and lets a failure reach only its caller", async () => {
    const disk = memoryDisk();
    const store = layeredPersistence(createFileWatchdogStore(disk.fs, PATHS));
    const id = createDefaultWatch("audio").id;
    disk.breakNextRename();
    const first = store.saveLedger(id, { a: { size: 1, mtimeMs: 1, lastStatus: "success", attempts: 0, updatedAt: "t" } });
    const second = store.appendRun(run(id, "r1"));
    await expect(first).rejects.toThrow("disk gone");
    expect((await second).map((r) => r.id)).toEqual(["r1"]);
  });
});

describe("openWatchdogPersistence", () => {
  it("creates its folders, and reports a missing data directory or a failing disk as unavailable", async () => {
    const disk = memoryDisk();
    await openWatchdogPersistence({ isDesktop: () => true, dataDir: async () => "/data", fs: disk.fs, folderName: "vorn-suite" });
    expect([...disk.dirs]).toEqual(["/data/vorn-suite/watchdog", "/data/vorn-suite/watchdog/ledger", "/data/vorn-suite/watchdog/runs"]);
    await expect(openWatchdogPersistence({ isDesktop: () => true, dataDir: async () => " ", fs: disk.fs })).rejects.toMatchObject({
      name: "WatchdogDiskUnavailableError",
      message: "Watchdog could not open its saved files: Watchdog data directory is unavailable",
    });
    const refusing = { ...disk.fs, mkdir: async () => Promise.reject(new Error("read-only file system")) };
    await expect(openWatchdogPersistence({ isDesktop: () => true, dataDir: async () => "/data", fs: refusing })).rejects.toThrow(
      "Watchdog could not open its saved files: read-only file system",
    );
  });

  it("keeps watches in memory outside the desktop shell", async () => {
    const store = await openWatchdogPersistence({ isDesktop: () => false });
    const w = createDefaultWatch("video");
    w.maxFilesPerRun = -1;
    await store.saveWatches([w]);
    expect((await store.loadWatches())[0].maxFilesPerRun).toBe(1);
  });
});
