import { audioOutputFileName, compressFormatForInput, compressOutputsFor, normalizeAudioOutputFormat } from "./output-formats";

describe("audio output formats", () => {
  it.each([
    [["m4a", "other"], [], ["m4a-aac", "m4a-alac", "ac3", "mp2"]],
    [["mp3"], [".MP2"], ["mp3", "mp2"]],
    [["midi"], [], ["mp3"]],
    [["ogg", "ogg"], [".ac3"], ["ogg-vorbis", "opus", "ac3"]],
  ])("compress outputs of %j with %j are %j", (groups, others, outputs) => {
    expect(compressOutputsFor(groups, others)).toEqual(outputs);
  });

  it.each([
    ["song.opus", "ogg-vorbis"],
    ["a.AAC", "m4a-aac"],
    ["x.ac3", "ac3"],
    ["clip.mid", undefined],
    ["no-dot", undefined],
  ])("compressFormatForInput(%s) is %s", (path, format) => {
    expect(compressFormatForInput(path)).toBe(format);
  });

  it("normalises aliases and names files with the double extensions", () => {
    expect(["OGG", "m4a", "alac", "FLAC", "mp4"].map(normalizeAudioOutputFormat)).toEqual(["ogg-opus", "m4a-aac", "m4a-alac", "flac", undefined]);
    expect(audioOutputFileName("song", "m4a-alac")).toBe("song.alac.m4a");
    expect(audioOutputFileName("song", "ogg-opus")).toBe("song.opus.ogg");
    expect(audioOutputFileName("song", "m4a-aac")).toBe("song.m4a");
  });
});
