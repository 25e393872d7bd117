import { afterEach, describe, expect, it, vi } from "vitest";
import { MIRROR_COUNT_KEY, createStorageMirror, type MirrorFiles, type MirrorStorage } from "./storage-mirror";
import { HANDED_COPY_TAKEN_KEY, takeHandedStorageCopy } from "./storage-mirror-files";

/** A local storage in memory and a file in memory, with the writes recorded. */
function world(file: string | null, local: Record<string, string> = {}) {
  const items = new Map(Object.entries(local));
  const storage: MirrorStorage = {
    getItem: (k) => items.get(k) ?? null,
    setItem: (k, v) => void items.set(k, v),
    removeItem: (k) => void items.delete(k),
  };
  const disk = { text: file, writes: 0, fail: false };
  const files: MirrorFiles = {
    read: async () => disk.text,
    write: async (text) => {
      if (disk.fail) throw new Error("disk full");
      disk.writes += 1;
      disk.text = text;
    },
  };
  return { items, storage, disk, mirror: createStorageMirror(files, () => storage, 10_000) };
}

const copy = (count: number, entries: Record<string, string>, removed: string[] = []) => JSON.stringify({ version: 1, count, entries, removed });

afterEach(() => vi.restoreAllMocks());

describe("the copy of the page's storage", () => {
  it.each([
    ["local storage lost the last writes: the copy is put back", copy(5, { a: "new", b: "kept" }, ["gone"]), { a: "old", gone: "x", other: "o", [MIRROR_COUNT_KEY]: "3" }, { a: "new", b: "kept", other: "o", [MIRROR_COUNT_KEY]: "5" }],
    ["local storage kept them: nothing changes", copy(5, { a: "new" }), { a: "newer", [MIRROR_COUNT_KEY]: "6" }, { a: "newer", [MIRROR_COUNT_KEY]: "6" }],
    ["no copy yet", null, { a: "x" }, { a: "x" }],
    ["an unreadable copy", "{not json", { a: "x" }, { a: "x" }],
    ["a copy of another form", JSON.stringify({ version: 9, count: 50, entries: { a: "y" } }), { a: "x" }, { a: "x" }],
  ])("%s", async (_, file, local, after) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const read = world(file, local);
    await read.mirror.restore();
    expect(Object.fromEntries(read.items)).toEqual(after);
    // The text the shell handed over gives the same, at once.
    const handed = world(null, local);
    handed.mirror.restoreFrom(file);
    expect(Object.fromEntries(handed.items)).toEqual(after);
  });

  it("a copy handed over counts on from the copy's count", async () => {
    const { disk, mirror, storage } = world(null, { [MIRROR_COUNT_KEY]: "3" });
    mirror.restoreFrom(copy(5, { a: "new" }));
    storage.setItem("b", "1");
    mirror.noteChange("b", "1");
    await mirror.flush();
    expect(JSON.parse(disk.text!)).toEqual({ version: 1, count: 6, entries: { a: "new", b: "1" }, removed: [] });
  });

  it("writes every change with the count on flush, keeps what earlier starts wrote, and a next start takes it back", async () => {
    const { items, disk, mirror, storage } = world(copy(2, { early: "1" }), { early: "1", [MIRROR_COUNT_KEY]: "2" });
    await mirror.restore();
    storage.setItem("a", "1");
    mirror.noteChange("a", "1");
    storage.removeItem("early");
    mirror.noteChange("early", null);
    expect(items.get(MIRROR_COUNT_KEY)).toBe("4");
    expect(disk.writes).toBe(0);
    await mirror.flush();
    expect(JSON.parse(disk.text!)).toEqual({ version: 1, count: 4, entries: { a: "1" }, removed: ["early"] });
    await mirror.flush();
    expect(disk.writes).toBe(1);

    // The web view lost both changes; the next start's copy puts them back.
    const next = world(disk.text, { early: "1", [MIRROR_COUNT_KEY]: "2" });
    await next.mirror.restore();
    expect(Object.fromEntries(next.items)).toEqual({ a: "1", [MIRROR_COUNT_KEY]: "4" });
  });

  it("a failed write is tried again at the next flush", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const { disk, mirror } = world(null);
    await mirror.restore();
    disk.fail = true;
    mirror.noteChange("a", "1");
    await mirror.flush();
    expect(disk.text).toBeNull();
    expect(warn).toHaveBeenCalledTimes(1);
    disk.fail = false;
    await mirror.flush();
    expect(JSON.parse(disk.text!).entries).toEqual({ a: "1" });
  });

  it("gathers changes and writes them on its own after the delay", async () => {
    vi.useFakeTimers();
    try {
      const { disk, mirror } = world(null);
      await mirror.restore();
      mirror.noteChange("a", "1");
      mirror.noteChange("a", "2");
      await vi.advanceTimersByTimeAsync(10_000);
      expect(disk.writes).toBe(1);
      expect(JSON.parse(disk.text!).entries).toEqual({ a: "2" });
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("the copy the shell hands to the page", () => {
  const page = globalThis as { __VORN_PAGE_STORAGE_COPY__?: unknown };
  afterEach(() => {
    delete page.__VORN_PAGE_STORAGE_COPY__;
    sessionStorage.clear();
  });

  it.each([
    ["a copy", copy(2, { a: "1" }), copy(2, { a: "1" })],
    ["no copy on the disk", null, null],
    ["nothing handed: the page reads the file", undefined, undefined],
    ["something else than text", 42, undefined],
  ])("%s", (_, handed, taken) => {
    if (handed !== undefined) page.__VORN_PAGE_STORAGE_COPY__ = handed;
    expect(takeHandedStorageCopy()).toBe(taken);
    expect("__VORN_PAGE_STORAGE_COPY__" in page).toBe(false);
  });

  it("only the window's first document takes it; a reloaded page reads the file again", () => {
    page.__VORN_PAGE_STORAGE_COPY__ = copy(2, { a: "1" });
    expect(takeHandedStorageCopy()).toBe(copy(2, { a: "1" }));
    expect(sessionStorage.getItem(HANDED_COPY_TAKEN_KEY)).toBe("1");
    // The reload gets the same start script, with the text of the shell's start.
    page.__VORN_PAGE_STORAGE_COPY__ = copy(2, { a: "1" });
    expect(takeHandedStorageCopy()).toBeUndefined();
  });
});
