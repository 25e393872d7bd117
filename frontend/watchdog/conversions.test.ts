import { describe, expect, it } from "vitest";
import type { FileInfo } from "../host";
import {
  afterSuccess,
  sourceActionsOver,
  suffixedName,
  summarizeResultRows,
  type SourceActionFs,
  watchRequests,
} from "./conversions";
import { createDefaultWatch, type AudioWatchPlan, type VideoWatchPlan, type Watch } from "./model";
import type { WatchCandidate } from "./scan";

const candidate = (path: string, patch: Partial<WatchCandidate> = {}): WatchCandidate => ({
  path,
  size: 100,
  mtimeMs: 5000,
  identity: { dev: 1, ino: 7, birthtimeMs: 4000 },
  ...patch,
});

describe("requests", () => {
  it("builds the audio prepare and run requests from the watch's own plan", () => {
    const w = createDefaultWatch("audio");
    w.input.folders = ["/in"];
    w.output.folder = "/out";
    w.input.includeFormats = ["flac", "bogus"];
    const plan = w.output.plan as AudioWatchPlan;
    plan.onConflict = "skip";
    plan.loudnessNormalize = "album";
    plan.trimSilence = "off";
    expect(watchRequests("audio").prepare(w, [candidate("/in/a.flac")])).toEqual({
      inputFiles: [],
      inputFolderFiles: [{ folder: "/in", files: ["/in/a.flac"] }],
      outputPath: "/out",
      inputFormats: ["flac"],
      outputFormats: ["mp3"],
      policy: { onConflict: "skip", onSelfConvert: "skip", oggCodec: "opus", dedupeInputs: true, preserveStructure: true },
      skipJunkDirectories: true,
      omitRows: true,
    });
    w.input.includeFormats = [];
    expect(watchRequests("audio").prepare(w, []).inputFormats).toHaveLength(9);
    const run = watchRequests("audio").run(w, "plan-1", "attempt-1");
    expect(run).toMatchObject({ conversionItems: [], usePreparedBatch: true, planId: "plan-1", attemptId: "attempt-1", preparedBatchConflictResolution: "skip-pending", convertWorkerCpuPercent: 100 });
    expect(run.preparedBatchRunContext).toEqual({ outputChannelMode: "source", outputQuality: 6, outputEncodingByFormat: undefined, loudnessNormalize: "album", loudnessTargetLufs: -14 });
  });

  it("sends a picture's format by its extension, jpeg when unknown, and a video's first conflict with ask as rename", () => {
    const w = createDefaultWatch("pictures");
    w.input.folders = ["/in", " "];
    const inputs = watchRequests("pictures").prepare(w, [candidate("/in/a.JFIF"), candidate("/in/b.xyz"), candidate("/in/c.png")]);
    expect((inputs.inputs as { format: string }[]).map((i) => i.format)).toEqual(["jpeg", "jpeg", "png"]);
    expect(inputs.sourceRoots).toEqual(["/in"]);
    const v = createDefaultWatch("video");
    (v.output.plan as VideoWatchPlan).targets[0].conflict = "ask";
    expect(watchRequests("video").run(v, "p", "a").preparedPlanConflictResolution).toBe("rename");
    (v.output.plan as VideoWatchPlan).targets = [];
    expect(watchRequests("video").run(v, "p", "a").preparedPlanConflictResolution).toBe("overwrite");
  });
});

// Two watched folders that each hold CD2/01.flac must not place both outputs at out/CD2/01.mp3: with
// several folders each keeps a branch of its own (its name, numbered when two share one); a watch of
// one folder places its outputs exactly as before.
describe("each watched folder of a watch keeps a branch of its own", () => {
  const watchOf = (module: "audio" | "pictures" | "video", folders: string[], preserveStructure = true): Watch => {
    const w = createDefaultWatch(module);
    w.input.folders = folders;
    w.output.folder = "/out";
    w.output.preserveStructure = preserveStructure;
    return w;
  };
  const cd2 = (folder: string, ext: string) => `${folder}/CD2/01.${ext}`;

  it.each([
    ["two folders", ["/a/Rips", "/b/Imports"], [["/a/Rips", "Rips"], ["/b/Imports", "Imports"]]],
    ["two folders of one name, told apart by number", ["/a/Music", "/b/music", "/c/Music"], [["/a/Music", "Music"], ["/b/music", "music (2)"], ["/c/Music", "Music (3)"]]],
    ["Windows folders and a drive's top folder", ["D:\\", "C:\\Users\\Ana\\Rips\\"], [["D:\\", "D"], ["C:\\Users\\Ana\\Rips\\", "Rips"]]],
  ])("audio: %s", (_, folders, expected) => {
    const w = watchOf("audio", [...folders, " "]);
    const request = watchRequests("audio").prepare(w, folders.map((f) => candidate(cd2(f, "flac")))) as { inputFiles: string[]; inputFolderFiles: { folder: string; files: string[]; branch?: string }[] };
    expect(request.inputFiles).toEqual([]);
    expect(request.inputFolderFiles.map((g) => [g.folder, g.branch])).toEqual(expected);
    expect(new Set(request.inputFolderFiles.map((g) => g.branch)).size).toBe(folders.length);
  });

  it("keeps a watch of one folder, and a watch that does not preserve the structure, as they were", () => {
    const one = watchRequests("audio").prepare(watchOf("audio", ["/a/Rips", ""]), [candidate(cd2("/a/Rips", "flac"))]);
    expect(one.inputFolderFiles).toEqual([{ folder: "/a/Rips", files: ["/a/Rips/CD2/01.flac"] }]);
    // The same folder listed twice is still one folder.
    expect(watchRequests("audio").prepare(watchOf("audio", ["/a/Rips", "/a/Rips/"]), [candidate(cd2("/a/Rips", "flac"))]).inputFolderFiles).toEqual([
      { folder: "/a/Rips", files: ["/a/Rips/CD2/01.flac"] },
    ]);
    const flat = watchRequests("audio").prepare(watchOf("audio", ["/a/Rips", "/b/Imports"], false), [candidate(cd2("/a/Rips", "flac"))]);
    expect(flat.inputFolderFiles).toEqual([{ folder: "/a/Rips", files: ["/a/Rips/CD2/01.flac"] }]);
    for (const module of ["pictures", "video"] as const) {
      const single = watchRequests(module).prepare(watchOf(module, ["/a/Rips"]), [candidate(cd2("/a/Rips", "png"))]);
      expect([single.sourceRoots, single.sourceBranches]).toEqual([["/a/Rips"], undefined]);
      expect(watchRequests(module).prepare(watchOf(module, ["/a/Rips", "/b/Imports"], false), []).sourceRoots).toEqual([]);
    }
  });

  it.each(["pictures", "video"] as const)("%s: every source root comes with its branch, the deepest root first, in the plan and in the run", (module) => {
    const w = watchOf(module, ["/a/Music", "/b/Music", "/a/Music/Live"]);
    const expected = { sourceRoots: ["/a/Music/Live", "/a/Music", "/b/Music"], sourceBranches: ["Live", "Music", "Music (2)"] };
    expect(watchRequests(module).prepare(w, [candidate(cd2("/a/Music", "png"))])).toMatchObject(expected);
    expect(watchRequests(module).run(w, "p", "a").plan).toMatchObject(expected);
  });
});

describe("summarizeResultRows", () => {
  const row = (source: string, status: string, outputs: string[] = [], detail?: string) => ({ source, status, outputs, ...(detail ? { detail } : {}) });
  it.each([
    ["two formats, only mp3 done", [row("/a.wav", "completed", ["mp3"])], 2, ["mp3", "flac"], "failed", "Not every requested output succeeded."],
    ["two formats, both done", [row("/a.wav", "completed", ["mp3"]), row("/a.wav", "success", ["flac"])], 2, ["mp3", "flac"], "completed", undefined],
    ["video, two targets to two paths", [row("C:\\v\\a.mkv", "succeeded", ["C:\\o\\a.mp4"]), row("c:/v/a.mkv", "completed", ["C:\\o\\a.webm"])], 2, null, "completed", undefined],
    ["video, two targets to one path", [row("/v/a.mkv", "completed", ["/o/a.mp4"]), row("/v/a.mkv", "completed", ["/o/a.mp4"])], 2, null, "failed", "Not every requested output succeeded."],
    ["all skipped or cancelled", [row("/a.png", "skipped"), row("/a.png", "Cancelled")], 1, null, "skipped", undefined],
    ["a failure with its detail", [row("/a.png", "failed", [], "bad header"), row("/a.png", "completed")], 1, null, "failed", "bad header"],
    ["an unknown status", [row("/a.png", "weird")], 1, null, "failed", "Not every requested output succeeded."],
  ])("%s", (_, rows, expected, required, status, detail) => {
    const { statuses, details } = summarizeResultRows(rows, expected, required);
    expect([...statuses.values()]).toEqual([status]);
    expect([...details.values()][0]).toBe(detail);
  });
});

/** Files by path with their status; renames and removals are logged. */
function fakeFs(files: Record<string, Partial<FileInfo>>) {
  const table = new Map(Object.entries(files).map(([p, f]) => [p, { isFile: true, isDirectory: false, size: 100, mtime: 5000, dev: 1, ino: 7, birthtime: 4000, ...f } as FileInfo]));
  const texts = new Map<string, string>();
  const log: string[] = [];
  const fs: SourceActionFs = {
    stat: async (p) => {
      const f = table.get(p);
      if (!f) throw new Error(`no ${p}`);
      return f;
    },
    exists: async (p) => table.has(p) || texts.has(p),
    mkdir: async () => {},
    rename: async (a, b) => {
      log.push(`rename ${a} -> ${b}`);
      table.set(b, table.get(a)!);
      table.delete(a);
    },
    remove: async (p) => {
      log.push(`remove ${p}`);
      texts.delete(p);
      table.delete(p);
    },
    createText: async (p, t) => {
      if (texts.has(p)) throw new Error("File exists");
      texts.set(p, t);
    },
    dataDir: async () => "/home/u/.local/share",
    now: () => new Date(2026, 0, 5, 9, 30, 0),
  };
  return { fs, table, texts, log };
}

describe("source actions", () => {
  const moving = (patch: (w: Watch) => void = () => {}) => {
    const w = createDefaultWatch("audio");
    w.onSuccess = { sourceAction: "move", processedFolder: "/done" };
    patch(w);
    return w;
  };

  it("moves into the done folder under the next free name", async () => {
    const disk = fakeFs({ "/in/a.mp3": {}, "/done/a.mp3": {}, "/done/a (1).mp3": {} });
    const c = candidate("/in/a.mp3");
    const result = await afterSuccess(moving(), c, new Map([["/in/a.mp3", c]]), sourceActionsOver(disk.fs));
    expect(result).toBeNull();
    expect(disk.log).toEqual(["rename /in/a.mp3 -> /done/a (2).mp3"]);
    expect(suffixedName(".profile", 2)).toBe(".profile (2)");
    expect(suffixedName("clip.wav", 1)).toBe("clip (1).wav");
  });

  it.each([
    ["size changed after the conversion", { size: 101 }, "Source changed after conversion; it was preserved."],
    ["time changed", { mtimeMs: 6000 }, "Source changed after conversion; it was preserved."],
    ["another file under the same name", { identity: { dev: 1, ino: 8, birthtimeMs: 4000 } }, "Source changed after conversion; it was preserved."],
  ])("preserves a source whose %s", async (_, fresh, message) => {
    const disk = fakeFs({ "/in/a.mp3": {} });
    const c = candidate("/in/a.mp3");
    expect(await afterSuccess(moving(), c, new Map([["/in/a.mp3", { ...c, ...fresh }]]), sourceActionsOver(disk.fs))).toBe(message);
    expect(disk.log).toEqual([]);
  });

  it("checks the file itself again just before it acts", async () => {
    const c = candidate("/in/a.mp3");
    const fresh = new Map([["/in/a.mp3", c]]);
    const cases: Array<[Partial<FileInfo>, string]> = [
      [{ ino: 9 }, "Source cleanup failed: Source changed after conversion; source preserved."],
      [{ birthtime: null, ino: 0 }, "Source cleanup failed: Source identity cannot be verified."],
      [{ isFile: false }, "Source cleanup failed: Source changed after conversion; source preserved."],
    ];
    for (const [status, message] of cases) {
      const disk = fakeFs({ "/in/a.mp3": status });
      expect(await afterSuccess(moving(), c, fresh, sourceActionsOver(disk.fs))).toBe(message);
      expect(disk.table.has("/in/a.mp3")).toBe(true);
    }
  });

  it("sends a deleted source to the trash with its restore record, never unlinking it", async () => {
    const disk = fakeFs({ "/in/my song.mp3": {}, "/home/u/.local/share/Trash/files/my song.mp3": {} });
    const c = candidate("/in/my song.mp3");
    const w = createDefaultWatch("audio");
    w.onSuccess = { sourceAction: "delete" };
    expect(await afterSuccess(w, c, new Map([["/in/my song.mp3", c]]), sourceActionsOver(disk.fs))).toBe("Source deletion was not confirmed.");
    w.onSuccess.deleteConfirmed = true;
    expect(await afterSuccess(w, c, new Map([["/in/my song.mp3", c]]), sourceActionsOver(disk.fs))).toBeNull();
    expect(disk.log.filter((l) => !l.includes(".trashinfo"))).toEqual(["rename /in/my song.mp3 -> /home/u/.local/share/Trash/files/my song (1).mp3"]);
    expect(disk.texts.get("/home/u/.local/share/Trash/info/my song (1).mp3.trashinfo")).toBe("[Trash Info]\nPath=/in/my%20song.mp3\nDeletionDate=2026-01-05T09:30:00\n");
  });

  it("keeps the source and drops the trash record when the trash cannot take it", async () => {
    const disk = fakeFs({ "/in/a.mp3": {} });
    disk.fs.rename = async () => Promise.reject(new Error("Invalid cross-device link (os error 18)"));
    const c = candidate("/in/a.mp3");
    const w = createDefaultWatch("audio");
    w.onSuccess = { sourceAction: "delete", deleteConfirmed: true };
    expect(await afterSuccess(w, c, new Map([["/in/a.mp3", c]]), sourceActionsOver(disk.fs))).toBe("Source cleanup failed: Invalid cross-device link (os error 18)");
    expect(disk.table.has("/in/a.mp3")).toBe(true);
    expect(disk.texts.size).toBe(0);
  });
});
