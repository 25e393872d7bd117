import { describe, expect, it } from "vitest";
import type { WatchConversion } from "../registry";
import { audioWatchRequests, filesByWatchedFolder } from "./watch-convert";

describe("an audio watch's files keep their place below the watched folder", () => {
  it.each([
    ["one watched folder", ["/watch"], ["/watch/Sub2/song.wav", "/watch/Sub3/deep/song.wav"], [], [["/watch", ["/watch/Sub2/song.wav", "/watch/Sub3/deep/song.wav"]]]],
    ["nested folders take the deepest", ["/watch", "/watch/Sub2/"], ["/watch/Sub2/a.wav", "/watch/b.wav"], [], [["/watch/Sub2/", ["/watch/Sub2/a.wav"]], ["/watch", ["/watch/b.wav"]]]],
    ["a name that only starts like the folder is not in it", ["/watch"], ["/watched/a.wav", "/watch"], ["/watched/a.wav", "/watch"], []],
    ["Windows paths in any case and separator", ["C:\\Music\\In"], ["c:/music/in/Sub/a.flac"], [], [["C:\\Music\\In", ["c:/music/in/Sub/a.flac"]]]],
  ])("%s", (_, folders, paths, loose, byFolder) => {
    expect(filesByWatchedFolder(folders, paths)).toEqual({ loose, byFolder: byFolder.map(([folder, files]) => ({ folder, files })) });
  });

  it("asks the engine to plan each file below its watched folder, not as a loose file", () => {
    const watch = {
      input: { folders: ["/watch"], includeFormats: ["wav"], skipJunkDirectories: true },
      output: { folder: "/out", preserveStructure: true, plan: { outputFormats: ["ogg"], onConflict: "overwrite", onSelfConvert: "skip", dedupeInputs: true, oggCodec: "vorbis" } },
    } as unknown as WatchConversion;
    const request = audioWatchRequests.prepare(watch, [{ path: "/watch/Sub2/sub2-song.wav", size: 1 }]) as Record<string, unknown>;
    expect(request.inputFiles).toEqual([]);
    expect(request.inputFolderFiles).toEqual([{ folder: "/watch", files: ["/watch/Sub2/sub2-song.wav"] }]);
  });
});
