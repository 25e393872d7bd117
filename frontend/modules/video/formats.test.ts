import { describe, expect, it } from "vitest";
import {
  clampVideoQuality,
  codecsForContainer,
  defaultCodecForContainer,
  defaultVideoTarget,
  formatVideoFormatLabel,
  newVideoTarget,
  parseVideoPresetId,
  sameContainerCompressTargets,
  selectedCardIds,
  simpleMismatch,
  targetsForPresets,
  VIDEO_CONTAINER_FILTER,
  VIDEO_CONTAINERS,
  VIDEO_INPUT_FORMATS,
  videoContainerSummary,
  videoPresetId,
  videoPresetLabel,
} from "./formats";
import { loadVideoConvertSettings, recommendedConcurrentEncoders, VIDEO_CONVERT_SETTINGS_KEY } from "./settings";
import { limitsInUse } from "./settings-panel";

describe("video vocabulary", () => {
  it("knows which codecs a container takes and picks a default that fits", () => {
    expect(codecsForContainer("webp")).toEqual([]);
    expect(codecsForContainer("m4v")).toEqual([]);
    expect(defaultCodecForContainer("webp")).toBe("h264");
    expect(defaultCodecForContainer("webm")).toBe("vp9");
    expect(defaultCodecForContainer("ogv")).toBe("theora");
    // Every container the user can pick as a default starts with a codec it carries.
    for (const c of VIDEO_CONTAINERS.filter((c) => codecsForContainer(c).length > 0)) {
      expect(codecsForContainer(c)).toContain(defaultVideoTarget(c, "rename").videoCodec.codec);
    }
  });

  it.each([
    ["mp4-h265", { container: "mp4", codec: "hevc" }],
    ["mkv-vp9", { container: "mkv", codec: "vp9" }],
    ["mp4", null],
    ["-vp9", null],
  ])("parses the preset id %s", (id, parsed) => expect(parseVideoPresetId(id)).toEqual(parsed));

  it("writes ids, labels and display forms", () => {
    expect(videoPresetId("mp4", "hevc")).toBe("mp4-h265");
    expect(videoPresetLabel("webm", "vp9")).toBe("WEBM (VP9)");
    expect(formatVideoFormatLabel("mkv (h265)")).toBe("MKV (H.265)");
    expect(formatVideoFormatLabel("MP4 (H264)")).toBe("MP4 (H.264)");
    expect(formatVideoFormatLabel("ogv")).toBe("OGV");
    expect(formatVideoFormatLabel("MP4 compressed")).toBe("MP4 COMPRESSED");
    expect(formatVideoFormatLabel("  ")).toBe("");
    expect(videoContainerSummary([], false)).toBe("Select at least one container below.");
    expect(videoContainerSummary(["mp4", "webm"], false)).toBe("Formats: MP4, WebM");
    expect(videoContainerSummary([...VIDEO_CONTAINERS], true)).toBe("Formats: all supported video containers");
    expect(videoContainerSummary([], true)).toBe("Select at least one container below.");
  });

  it("filters scans by all twelve containers, the write-only ones reading no file", () => {
    expect(Object.keys(VIDEO_CONTAINER_FILTER)).toEqual([...VIDEO_CONTAINERS]);
    expect(VIDEO_CONTAINER_FILTER.gif).toEqual([]);
    expect(VIDEO_CONTAINER_FILTER.webp).toEqual([]);
    expect(VIDEO_CONTAINER_FILTER.mkv).toEqual(VIDEO_INPUT_FORMATS.mkv);
  });

  it.each([
    [101.6, 100],
    [-3, 0],
    [Number.NaN, 0],
    ["50", 0],
  ])("clamps the quality %s to %s", (value, clamped) => expect(clampVideoQuality(value)).toBe(clamped));

  it("derives one compress target per source container from the first target", () => {
    const first = { ...newVideoTarget("target-1", "mkv", "prores", "rename") };
    const out = sameContainerCompressTargets({ inputs: [{ container: "mkv" }, { container: "mp4" }, { container: "mkv" }, { container: "webp" }], targets: [first] });
    expect(out.map((t) => [t.id, t.outputContainer, t.videoCodec.codec, t.label])).toEqual([
      ["target-1-same-mkv", "mkv", "prores", "MKV compressed"],
      ["target-1-same-mp4", "mp4", "h264", "MP4 compressed"],
    ]);
  });
});

describe("simple mode cards", () => {
  it("builds new targets from the first one and drops unchosen ones", () => {
    const first = { ...newVideoTarget("target-1", "mp4", "h264", "rename"), resize: { ...newVideoTarget("x", "mp4", "h264", "rename").resize, mode: "percent" as const, percent: 50 } };
    const next = targetsForPresets([first], ["mp4-h265", "webm-vp9"], "rename");
    expect(next.map((t) => [t.id, t.outputContainer, t.videoCodec.codec, t.resize.percent])).toEqual([
      ["target-2", "mp4", "hevc", 50],
      ["target-3", "webm", "vp9", 50],
    ]);
    expect(targetsForPresets([first], [], "rename")).toEqual([first]);
  });

  it.each([
    ["one MKV (H.264) target no card stands for", [["mkv", "h264"]], [], true],
    ["two targets on the one MP4 (H.264) card", [["mp4", "h264"], ["mp4", "h264"]], ["mp4-h264"], true],
    ["one target per card", [["mp4", "h264"], ["webm", "vp9"]], ["mp4-h264", "webm-vp9"], false],
    ["a card's target beside one no card stands for", [["mov", "prores"], ["avi", "mpeg2"]], ["mov-prores"], true],
  ])("simple mode and %s", (_, pairs, cards, mismatch) => {
    const targets = pairs.map(([container, codec], i) => ({ ...newVideoTarget(`target-${i + 1}`, container!, codec!, "rename") }));
    expect(selectedCardIds(targets)).toEqual(cards);
    expect(simpleMismatch(targets)).toBe(mismatch);
  });

  it("flattens an MKV target to the card chosen again", () => {
    const mkv = defaultVideoTarget("mkv", "rename");
    const next = targetsForPresets([mkv], ["mp4-h264"], "rename");
    expect(next.map((t) => videoPresetId(t.outputContainer, t.videoCodec.codec))).toEqual(["mp4-h264"]);
    expect(simpleMismatch(next)).toBe(false);
  });
});

describe("stored video settings", () => {
  it.each([
    [{ maxConcurrentEncoders: 100 }, { maxConcurrentEncoders: 64 }],
    [{ maxConcurrentEncoders: 0.4 }, { maxConcurrentEncoders: 1 }],
    [{ maxConcurrentEncoders: "8" }, { maxConcurrentEncoders: null }],
    [{ defaultOutputContainer: "m4v" }, { defaultOutputContainer: "mp4" }],
    [{ defaultConflict: "prompt" }, { defaultConflict: "rename" }],
    [{ skipJunkDirectories: false, defaultSelfConvert: "skip" }, { skipJunkDirectories: false, defaultSelfConvert: "skip" }],
  ])("repairs %j field by field", (stored, expected) => {
    localStorage.setItem(VIDEO_CONVERT_SETTINGS_KEY, JSON.stringify(stored));
    expect(loadVideoConvertSettings()).toMatchObject(expected);
  });

  it("falls back to the defaults for text that is not a record", () => {
    localStorage.setItem(VIDEO_CONVERT_SETTINGS_KEY, "[1,2]");
    expect(loadVideoConvertSettings().defaultOutputContainer).toBe("mp4");
  });
});

describe("processing limits", () => {
  it("recommends encoders by cores and derives the threads each may use", () => {
    expect([recommendedConcurrentEncoders(16), recommendedConcurrentEncoders(6), recommendedConcurrentEncoders(1)]).toEqual([4, 2, 1]);
    expect(limitsInUse({ maxConcurrentEncoders: null, ffmpegThreadsPerEncoder: null }, 16, 4)).toEqual({ encoders: 4, threads: 4 });
    expect(limitsInUse({ maxConcurrentEncoders: 3, ffmpegThreadsPerEncoder: 2 }, 16, 4)).toEqual({ encoders: 3, threads: 2 });
  });
});
