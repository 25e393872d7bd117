import { afterEach, describe, expect, it, vi } from "vitest";
import {
  explorerOutputFolder,
  extensionOfPath,
  modulesForExtension,
  pickModuleForPaths,
  planExplorerConvertJobs,
  registerExplorerConvertController,
  waitForExplorerConvertController,
  type ExplorerConvertController,
  type ExplorerPathEntry,
} from "./explorer-convert";

const file = (path: string): ExplorerPathEntry => ({ path, kind: "file" });
const folder = (path: string): ExplorerPathEntry => ({ path, kind: "folder" });
const request = (module: "audio" | "pictures" | "video", id: string) => ({ requestId: "r1", module, output: { kind: "", id } });

describe("extensions and modules", () => {
  it.each([
    ["/a/song.MP3", "mp3"],
    ["C:\\x\\clip.tar.gz", "gz"],
    ["/a/.hidden", ""],
    ["/a/name.", ""],
    ["/a.b/noext", ""],
  ])("extension of %s is %j", (path, ext) => expect(extensionOfPath(path)).toBe(ext));

  it.each([
    ["asf", ["audio", "video"]],
    [".TS", []],
    ["gif", ["pictures"]],
    ["m4a", ["audio"]],
    ["mka", ["video"]],
    ["", []],
    ["jpg", ["pictures"]],
  ])("modules of %j", (ext, modules) => expect(modulesForExtension(ext)).toEqual(modules));

  it("picks the module most files belong to, ties to the earlier module", () => {
    const twoPictures = [file("/a/1.jpg"), file("/a/2.png"), file("/a/3.mp3")];
    expect(pickModuleForPaths(twoPictures, ["audio", "pictures"])).toBe("pictures");
    expect(pickModuleForPaths([file("/a/1.jpg"), file("/a/3.mp3")], ["pictures", "audio"])).toBe("audio");
    expect(pickModuleForPaths([folder("/a")], ["video", "pictures"])).toBe("pictures");
    expect(pickModuleForPaths(twoPictures, ["catalog"])).toBeNull();
  });
});

describe("planExplorerConvertJobs", () => {
  it("keeps the module's files, counts the others once, and writes beside the source", () => {
    const plan = planExplorerConvertJobs(request("audio", "mp3"), [file("/m/a.mp3"), file("/m/b.jpg")]);
    expect(plan.jobs).toHaveLength(1);
    expect(plan.jobs[0]).toMatchObject({ files: ["/m/a.mp3"], outputPath: "/m/Vorn Converted", skippedUnsupportedCount: 1, preserveStructure: false });
    expect(plan.output.label).toBe("MP3");
    expect(plan.noWorkMessage).toBeNull();
  });

  it("makes one job per folder, files' groups first, a folder equal to a file's parent joining it", () => {
    const plan = planExplorerConvertJobs(request("video", "mp4"), [folder("/x"), folder("/y"), file("/z/c.mkv"), folder("/z"), file("/z/d.ts")]);
    expect(plan.jobs.map((j) => [j.outputPath, j.files, j.folders, j.preserveStructure])).toEqual([
      ["/z/Vorn Converted", ["/z/c.mkv"], ["/z"], true],
      ["/x/Vorn Converted", [], ["/x"], true],
      ["/y/Vorn Converted", [], ["/y"], true],
    ]);
    expect(plan.jobs.map((j) => j.skippedUnsupportedCount)).toEqual([1, 0, 0]);
  });

  it.each([
    ["C:\\song.mp3", "C:/Vorn Converted"],
    ["C:\\music\\song.mp3", "C:\\music\\Vorn Converted"],
    ["/song.mp3", "/Vorn Converted"],
  ])("the output folder of %s is %s", (path, out) => {
    expect(planExplorerConvertJobs(request("audio", "flac"), [file(path)]).jobs[0].outputPath).toBe(out);
  });

  it("a selected drive root writes into the drive", () => expect(explorerOutputFolder("D:\\")).toBe("D:\\Vorn Converted"));

  it("names the kind of file when nothing is kept, and refuses an output that is not shipped", () => {
    const plan = planExplorerConvertJobs(request("pictures", "webp"), [file("/a/x.mp3")]);
    expect(plan.jobs).toEqual([]);
    expect(plan.noWorkMessage).toBe("No supported picture files to convert to WebP.");
    expect(() => planExplorerConvertJobs(request("audio", "jpeg"), [file("/a/x.mp3")])).toThrow("Explorer convert output is not a shipped convert type.");
  });
});

describe("controller registry", () => {
  afterEach(() => vi.useRealTimers());
  const controller = (module: "audio" | "video"): ExplorerConvertController => ({ module, isBusy: () => false, start: async () => undefined });

  it("hands a waiter the first controller registered, and a stale unregister leaves the newer one", async () => {
    const waiting = waitForExplorerConvertController("video", 1000);
    const first = controller("video");
    const offFirst = registerExplorerConvertController(first);
    await expect(waiting).resolves.toBe(first);
    const second = controller("video");
    const offSecond = registerExplorerConvertController(second);
    offFirst();
    await expect(waitForExplorerConvertController("video", 10)).resolves.toBe(second);
    offSecond();
  });

  it("times out naming the module", async () => {
    vi.useFakeTimers();
    const waiting = waitForExplorerConvertController("audio", 8000);
    const check = expect(waiting).rejects.toThrow("Explorer convert controller for audio did not mount.");
    await vi.advanceTimersByTimeAsync(8000);
    await check;
  });
});
