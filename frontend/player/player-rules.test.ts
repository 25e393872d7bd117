import { describe, expect, it } from "vitest";
import { FlowStore } from "../flows/flow-store";
import { addRecognised, clearQueue, coverArtFor, currentForFilter, filterLibrary, makeLibraryItem, parseStoredLibrary, playFromLibrary, queueAll, storedLibraryText, type MediaLibraryItem, type PlayerLists } from "./library";
import { mediaKindOfExtension } from "../formats/media-kinds";
import { AUDIO_EXTENSIONS, IMAGE_EXTENSIONS, VIDEO_EXTENSIONS, detectMediaKind, looksLikeTransportStream, mediaKindOf } from "./media-kinds";
import { actionAtEnd, formatPlaybackTime, loopRangeFromProbe, nextRepeatMode, shownRepeatMode, stepInQueue, type RepeatMode } from "./playback-rules";
import { STREAM_ABOVE_BYTES, resolvePlaybackSource, type PlaybackIo } from "./playback-source";
import { MAX_SCAN_DEPTH, childPath, runFolderScan, type FolderEntry } from "./folder-scan";

const src = (p: string) => `asset://${p}`;
const item = (path: string, kind: MediaLibraryItem["kind"]) => makeLibraryItem(path, kind, 1, src);
const lists = (library: MediaLibraryItem[], queue: string[] = [], currentId: string | null = null): PlayerLists => ({ library, queue, currentId });

function tsBytes(length: number, syncAt: number[]): Uint8Array {
  const bytes = new Uint8Array(length).fill(0x20);
  for (const at of syncAt) bytes[at] = 0x47;
  return bytes;
}

describe("media kinds", () => {
  it.each([
    ["/m/Song.FLAC", "audio"],
    ["/m/a.b.mid", "audio"],
    ["C:\\Music\\clip.MKV", "video"],
    ["/m/pic.heic", "image"],
    ["/m/clip.ts", null],
    ["/m/readme", null],
    ["/m.mp3/readme", null],
    ["/m/notes.txt", null],
  ])("%s is %s by extension", (path, kind) => {
    expect(mediaKindOf(path)).toBe(kind);
  });

  it("plays what the formats vocabulary shows, each extension of the kind the catalog gives it", () => {
    const played = { audio: AUDIO_EXTENSIONS, image: IMAGE_EXTENSIONS, video: VIDEO_EXTENSIONS };
    expect(Object.fromEntries(Object.entries(played).map(([kind, list]) => [kind, [...list].sort()]))).toEqual({
      audio: ["aac", "aif", "aiff", "flac", "m4a", "mid", "midi", "mp3", "oga", "ogg", "opus", "wav", "wave", "wma"],
      image: ["avif", "bmp", "gif", "heic", "jpeg", "jpg", "png", "svg", "tif", "tiff", "webp"],
      video: ["avi", "flv", "m2ts", "m4v", "mkv", "mov", "mp4", "mpeg", "mpg", "ogv", "webm", "wmv"],
    });
    for (const [kind, list] of Object.entries(played)) for (const ext of list) expect(mediaKindOfExtension(ext), ext).toBe(kind);
  });

  it.each([
    ["sync at 5 and 193", tsBytes(752, [5, 193]), true],
    ["sync in four packets from offset 187", tsBytes(752, [187, 375, 563]), true],
    ["one sync byte only", tsBytes(752, [5]), false],
    ["syncs not a packet apart", tsBytes(752, [5, 200]), false],
    ["fewer than 376 bytes", tsBytes(375, [0, 188]), false],
    ["a text file", new TextEncoder().encode("export const x = 1;\n".repeat(40)), false],
  ])("transport stream check: %s", (_, bytes, expected) => {
    expect(looksLikeTransportStream(bytes)).toBe(expected);
  });

  it("sniffs .ts and .mts only, and a failing read is not media", async () => {
    const reads: string[] = [];
    const reader = async (path: string) => {
      reads.push(path);
      if (path.includes("gone")) throw new Error("ENOENT");
      return path.includes("video") ? tsBytes(752, [0, 188, 376]) : new TextEncoder().encode("x".repeat(752));
    };
    expect(await detectMediaKind("/a/video.MTS", reader)).toBe("video");
    expect(await detectMediaKind("/a/code.ts", reader)).toBeNull();
    expect(await detectMediaKind("/a/gone.ts", reader)).toBeNull();
    expect(await detectMediaKind("/a/song.mp3", reader)).toBe("audio");
    expect(reads).toEqual(["/a/video.MTS", "/a/code.ts", "/a/gone.ts"]);
  });
});

describe("library", () => {
  it("keeps one item per path whatever its letter case, queues every recognised path once and makes the first current", () => {
    const first = addRecognised(lists([]), [{ path: "/M/Song.mp3", kind: "audio" }, { path: "/m/song.MP3", kind: "audio" }, { path: "/m/video.webm", kind: "video" }], 5, src);
    expect(first.library.map((i) => i.path)).toEqual(["/M/Song.mp3", "/m/video.webm"]);
    expect(first.queue).toEqual(["/m/song.mp3", "/m/video.webm"]);
    expect(first.currentId).toBe("/m/song.mp3");
    expect(first.library[0]).toMatchObject({ name: "Song.mp3", folder: "M", addedAt: 5, src: "asset:///M/Song.mp3" });
    // A library item that left the queue is queued again by a new add, without a second library entry.
    const again = addRecognised({ ...first, queue: ["/m/video.webm"], currentId: "/m/video.webm" }, [{ path: "/m/SONG.mp3", kind: "audio" }], 9, src);
    expect(again.library).toHaveLength(2);
    expect(again.queue).toEqual(["/m/video.webm", "/m/song.mp3"]);
    expect(again.currentId).toBe("/m/video.webm");
  });

  it.each([
    ["track numbers, one or two digits, and a cover", ["/M/Album/10 Ten.flac", "/M/Album/cover.jpg", "/M/Album/2 Two.flac", "/M/Album/01 One.flac"], ["01 One.flac", "2 Two.flac", "10 Ten.flac", "cover.jpg"]],
    ["a disc before its track", ["/M/Album/2-01 B.flac", "/M/Album/1-10 A10.flac", "/M/Album/1-02 A2.flac"], ["1-02 A2.flac", "1-10 A10.flac", "2-01 B.flac"]],
    ["disc folders", ["/M/Album/CD2/01 c.flac", "/M/Album/CD1/02 b.flac", "/M/Album/CD10/01 d.flac", "/M/Album/CD1/01 a.flac"], ["01 a.flac", "02 b.flac", "01 c.flac", "01 d.flac"]],
    ["names without numbers", ["/M/Live/encore.flac", "/M/Live/Applause.flac", "/M/Live/1 Opening.flac"], ["1 Opening.flac", "Applause.flac", "encore.flac"]],
  ])("queues an album found in disk order in album order: %s", (_case, paths, names) => {
    const added = addRecognised(lists([]), paths.map((path) => ({ path, kind: path.endsWith(".jpg") ? ("image" as const) : ("audio" as const) })), 1, src);
    expect(added.queue.map((id) => added.library.find((i) => i.id === id)!.name)).toEqual(names);
    expect(added.currentId).toBe(added.queue[0]);
  });

  it("drops stored entries that are malformed or whose kind disagrees with the extension", () => {
    const good = item("/m/a.flac", "audio");
    const stored = JSON.stringify([
      good,
      { ...item("/m/b.png", "image"), kind: "audio" },
      { ...item("/m/c.ts", "video") },
      { ...item("/m/d.txt", "video") },
      { path: "/m/e.mp3", kind: "audio" },
      { ...item("/m/f.mp3", "audio"), kind: "music" },
      null,
      "x",
    ]);
    expect(parseStoredLibrary(stored).map((i) => i.path)).toEqual(["/m/a.flac", "/m/c.ts", "/m/e.mp3"]);
    for (const broken of ['{"a":1}', "not json", "7", null, '[{"kind":"audio"}]']) expect(parseStoredLibrary(broken)).toEqual([]);
  });

  it("stores each item's path, kind and time only, and reads both that and whole items back", () => {
    const toSrc = (path: string) => `asset://localhost/${encodeURIComponent(path)}`;
    const library = Array.from({ length: 50 }, (_, i) => makeLibraryItem(`/Music/Artist ${i}/Album/${i} - Track.flac`, "audio", 1_700_000_000_000 + i, toSrc));
    const text = storedLibraryText(library);
    expect(text.length * 2).toBeLessThan(JSON.stringify(library).length);
    expect(parseStoredLibrary(text, toSrc)).toEqual(library);
    // An earlier build stored whole items: they read back as they were.
    expect(parseStoredLibrary(JSON.stringify(library), () => "other")).toEqual(library);
  });

  it("searches name, folder, path and extension within the type filter", () => {
    const library = [item("/music/Live/intro.flac", "audio"), item("/films/trip.mkv", "video"), item("/films/poster.png", "image")];
    const names = (search: string, filter: Parameters<typeof filterLibrary>[2] = "all") => filterLibrary(library, search, filter).map((i) => i.name);
    expect(names("  LIVE ")).toEqual(["intro.flac"]);
    expect(names("mkv")).toEqual(["trip.mkv"]);
    expect(names("films")).toEqual(["trip.mkv", "poster.png"]);
    expect(names("films", "image")).toEqual(["poster.png"]);
    expect(names("", "audio")).toEqual(["intro.flac"]);
  });

  it("picks cover art from the audio item's folder, a cover-like name first", () => {
    const song = item("/a/Album/01.mp3", "audio");
    const back = item("/a/album/back.jpg", "image");
    const front = item("/a/ALBUM/Front.png", "image");
    const elsewhere = item("/b/cover.jpg", "image");
    expect(coverArtFor(song, [song, back, front, elsewhere])).toBe(front);
    expect(coverArtFor(song, [song, back, elsewhere])).toBe(back);
    expect(coverArtFor(song, [song, elsewhere])).toBeNull();
  });

  it("clears the whole queue, or only one kind with the current item when it is of that kind", () => {
    const a = item("/m/a.mp3", "audio");
    const v = item("/m/v.mp4", "video");
    const byId = new Map([a, v].map((i) => [i.id, i]));
    const l = lists([a, v], [a.id, v.id], a.id);
    expect(clearQueue(l, "all", byId)).toMatchObject({ queue: [], currentId: null });
    expect(clearQueue(l, "audio", byId)).toMatchObject({ queue: [v.id], currentId: null });
    expect(clearQueue(l, "video", byId)).toMatchObject({ queue: [a.id], currentId: a.id });
  });

  it("plays from the library, widening a filter of another kind, and keeps the current item inside the filtered queue", () => {
    const a = item("/m/a.mp3", "audio");
    const v = item("/m/v.mp4", "video");
    const byId = new Map([a, v].map((i) => [i.id, i]));
    expect(playFromLibrary(lists([a, v], [a.id]), v, "audio")).toEqual({ lists: lists([a, v], [a.id, v.id], v.id), filter: "all" });
    expect(playFromLibrary(lists([a, v], [a.id]), a, "audio").filter).toBe("audio");
    expect(currentForFilter(v.id, [a.id, v.id], byId, "audio")).toBe(a.id);
    expect(currentForFilter(v.id, [v.id], byId, "audio")).toBeNull();
    expect(currentForFilter(v.id, [a.id], byId, "all")).toBe(v.id);
    expect(queueAll([a.id], [a, v])).toEqual([a.id, v.id]);
  });
});

describe("queue and repeat", () => {
  const q = ["a", "b", "c"];
  it.each([
    ["next", "b", 1, "c"],
    ["next wraps", "c", 1, "a"],
    ["previous wraps", "a", -1, "c"],
    ["unknown current counts as the first", "zz", 1, "b"],
    ["no current counts as the first", null, -1, "c"],
  ])("%s", (_, current, step, expected) => {
    expect(stepInQueue(q, current, step, false)).toBe(expected);
  });

  it("shuffles to another item, or the only one", () => {
    for (const r of [0, 0.5, 0.99]) expect(stepInQueue(q, "b", 1, true, () => r)).not.toBe("b");
    expect(stepInQueue(["only"], "only", 1, true, () => 0.3)).toBe("only");
    expect(stepInQueue([], null, 1, false)).toBeNull();
  });

  const range = { start: 1.5, end: 4 };
  it.each<[string, { current: string; repeat: RepeatMode; autoplay?: boolean; shuffle?: boolean; loop?: typeof range | null }, unknown]>([
    ["autoplay goes to the next item", { current: "a", repeat: "off" }, { kind: "play", id: "b" }],
    ["autoplay stops after the last item", { current: "c", repeat: "off" }, { kind: "stop" }],
    ["without autoplay it stops", { current: "a", repeat: "off", autoplay: false }, { kind: "stop" }],
    ["repeat all starts again at the first", { current: "c", repeat: "all" }, { kind: "play", id: "a" }],
    ["repeat one rewinds", { current: "b", repeat: "one" }, { kind: "seek", to: 0 }],
    ["loop tags jump to the loop start", { current: "b", repeat: "tags", loop: range }, { kind: "seek", to: 1.5 }],
    ["autoplay with shuffle picks another item", { current: "c", repeat: "off", shuffle: true }, { kind: "play", id: "a" }],
  ])("at the end: %s", (_, o, expected) => {
    expect(actionAtEnd({ queue: q, currentId: o.current, repeat: o.repeat, loopRange: o.loop ?? null, autoplay: o.autoplay ?? true, shuffle: o.shuffle ?? false, random: () => 0 })).toEqual(expected);
  });

  it("cycles repeat through loop tags only where the item has a loop range", () => {
    const cycle = (has: boolean) => {
      const seen: RepeatMode[] = ["off"];
      for (let i = 0; i < 4; i++) seen.push(nextRepeatMode(seen[seen.length - 1], has));
      return seen;
    };
    expect(cycle(true)).toEqual(["off", "all", "one", "tags", "off"]);
    expect(cycle(false)).toEqual(["off", "all", "one", "off", "all"]);
    expect(shownRepeatMode("tags", false)).toBe("one");
    expect(shownRepeatMode("tags", true)).toBe("tags");
  });

  it.each([
    ["tags with points", { results: [{ sourceHasLoopTags: true, loopStart: 44100, loopLength: 88200, sampleRateHz: 44100 }] }, { start: 1, end: 3 }],
    ["a start of zero", { results: [{ sourceHasLoopTags: true, loopStart: 0, loopLength: 100, sampleRateHz: 100 }] }, { start: 0, end: 1 }],
    ["no tags", { results: [{ sourceHasLoopTags: false, loopStart: 0, loopLength: 100, sampleRateHz: 100 }] }, null],
    ["tags without points", { results: [{ sourceHasLoopTags: true }] }, null],
    ["an empty loop", { results: [{ sourceHasLoopTags: true, loopStart: 5, loopLength: 0, sampleRateHz: 100 }] }, null],
    ["a negative start", { results: [{ sourceHasLoopTags: true, loopStart: -1, loopLength: 5, sampleRateHz: 100 }] }, null],
    ["a rate of zero", { results: [{ sourceHasLoopTags: true, loopStart: 1, loopLength: 5, sampleRateHz: 0 }] }, null],
    ["text numbers", { results: [{ sourceHasLoopTags: true, loopStart: "1", loopLength: 5, sampleRateHz: 100 }] }, null],
    ["an infinite length", { results: [{ sourceHasLoopTags: true, loopStart: 1, loopLength: Infinity, sampleRateHz: 100 }] }, null],
    ["no answer", null, null],
  ])("loop range from the probe: %s", (_, answer, expected) => {
    expect(loopRangeFromProbe(answer)).toEqual(expected);
  });

  it.each([
    [0, "0:00"],
    [59.9, "0:59"],
    [61, "1:01"],
    [3600, "1:00:00"],
    [3725, "1:02:05"],
    [NaN, "--:--"],
    [null, "--:--"],
  ])("time %s reads %s", (seconds, text) => {
    expect(formatPlaybackTime(seconds)).toBe(text);
  });
});

describe("playback source", () => {
  function io(size: number, failRead = false): PlaybackIo & { blobs: Blob[]; revoked: string[] } {
    const blobs: Blob[] = [];
    const revoked: string[] = [];
    return {
      blobs,
      revoked,
      fileSize: async () => size,
      readFile: async () => {
        if (failRead) throw new Error("EACCES");
        return new Uint8Array(4);
      },
      mediaUrl: (p) => `media://${p}`,
      objectUrl: (b) => (blobs.push(b), `blob:${blobs.length}`),
      revokeObjectUrl: (u) => revoked.push(u),
    };
  }

  it("plays a video of exactly 256 MiB from memory and streams one byte more", async () => {
    const small = io(STREAM_ABOVE_BYTES);
    const fromMemory = await resolvePlaybackSource(item("/v/a.webm", "video"), small);
    expect(fromMemory).toMatchObject({ mode: "memory", src: "blob:1" });
    expect(small.blobs[0].type).toBe("video/webm");
    fromMemory.release?.();
    expect(small.revoked).toEqual(["blob:1"]);
    expect(await resolvePlaybackSource(item("/v/a.webm", "video"), io(STREAM_ABOVE_BYTES + 1))).toEqual({ mode: "stream", src: "media:///v/a.webm" });
  });

  it("falls back to the asset address when reading fails, and plays audio from it", async () => {
    expect(await resolvePlaybackSource(item("/v/a.mkv", "video"), io(10, true))).toEqual({ mode: "asset", src: "asset:///v/a.mkv" });
    expect(await resolvePlaybackSource(item("/v/a.ogg", "audio"), io(10))).toEqual({ mode: "asset", src: "asset:///v/a.ogg" });
  });

  it.each([
    ["a.ogv", "video/ogg"],
    ["a.MKV", "video/x-matroska"],
    ["a.mts", "video/mp2t"],
    ["a.mov", "video/mp4"],
  ])("%s is wrapped as %s", async (name, type) => {
    const files = io(10);
    await resolvePlaybackSource(item(`/v/${name}`, "video"), files);
    expect(files.blobs[0].type).toBe(type);
  });
});

describe("folder scan", () => {
  type Tree = { [name: string]: Tree | string };
  function fakeFs(tree: Tree, options: { unreadable?: string[]; onRead?: (path: string) => void } = {}) {
    const at = (path: string): Tree | string | undefined => path.split("/").filter(Boolean).reduce<Tree | string | undefined>((node, part) => (typeof node === "object" ? node[part] : undefined), tree);
    return {
      readDir: async (path: string): Promise<FolderEntry[]> => {
        options.onRead?.(path);
        const node = at(path);
        if (typeof node !== "object" || options.unreadable?.includes(path)) throw new Error("EACCES");
        return Object.entries(node).map(([name, child]) => ({ name, isDirectory: typeof child === "object", isFile: typeof child === "string" }));
      },
      readHead: async (path: string) => new TextEncoder().encode(String(at(path))),
    };
  }

  it("finds media in subfolders, skips unreadable folders and non-media, and ends complete", async () => {
    const store = new FlowStore();
    const tree: Tree = { lib: { "a.mp3": "", "notes.txt": "", sub: { "b.webm": "", "code.ts": "text" }, locked: { "c.mp3": "" } } };
    await runFolderScan(store, ["/lib/"], fakeFs(tree, { unreadable: ["/lib/locked"] }));
    expect(store.get("scanStatus", "")).toBe("complete");
    expect(store.get("scanFoundPaths", [])).toEqual(["/lib/a.mp3", "/lib/sub/b.webm"]);
    expect(store.get("scanFoldersVisited", 0)).toBe(3);
    expect(store.get("scanFilesFound", 0)).toBe(2);
    expect(store.get("scanCancelRequested", true)).toBe(false);
  });

  it("goes no deeper than the depth limit", async () => {
    let tree: Tree = { "deep.mp3": "" };
    // "at<k>.mp3" lies k - 1 levels below the chosen folder.
    for (let i = MAX_SCAN_DEPTH + 2; i >= 1; i--) tree = { [`d${i}`]: tree, [`at${i}.mp3`]: "" };
    const store = new FlowStore();
    await runFolderScan(store, ["/root"], fakeFs({ root: tree }));
    const found = store.get<string[]>("scanFoundPaths", []);
    expect(found.some((p) => p.endsWith(`/at${MAX_SCAN_DEPTH + 1}.mp3`))).toBe(true);
    expect(found.some((p) => p.endsWith(`/at${MAX_SCAN_DEPTH + 2}.mp3`))).toBe(false);
    expect(found).toHaveLength(MAX_SCAN_DEPTH + 1);
  });

  it("stops on a cancel request, keeping what it found, and writes progress at most every 120 ms", async () => {
    const store = new FlowStore();
    const tree: Tree = { r: { a: { "1.mp3": "", "2.mp3": "" }, b: { "3.mp3": "" }, c: { "4.mp3": "" } } };
    let clock = 0;
    const writes: number[] = [];
    store.subscribe("scanFilesFound", () => writes.push(store.get("scanFilesFound", 0)));
    const fs = fakeFs(tree, {
      onRead: (path) => {
        clock += 50;
        if (path === "/r/b") store.set("scanCancelRequested", true);
      },
    });
    await runFolderScan(store, ["/r", "/other"], fs, () => clock);
    expect(store.get("scanStatus", "")).toBe("cancelled");
    expect(store.get("scanFoundPaths", [])).toEqual(["/r/a/1.mp3", "/r/a/2.mp3"]);
    expect(store.get("scanCancelRequested", true)).toBe(false);
    expect(writes.length).toBeLessThan(4);
  });

  it("records an error when the walk itself fails", async () => {
    const store = new FlowStore();
    await runFolderScan(store, ["/r"], { readDir: async () => [{ name: "x.mp3", isDirectory: false, isFile: true }], readHead: async () => new Uint8Array() }, () => {
      throw new Error("clock broke");
    });
    expect(store.get("scanStatus", "")).toBe("error");
  });

  it.each([
    ["/m", "a.mp3", "/m/a.mp3"],
    ["/m/", "a.mp3", "/m/a.mp3"],
    ["C:\\Music\\", "a.mp3", "C:\\Music\\a.mp3"],
    ["C:\\Music", "a.mp3", "C:\\Music\\a.mp3"],
  ])("child of %s is %s", (folder, name, path) => {
    expect(childPath(folder, name)).toBe(path);
  });
});
