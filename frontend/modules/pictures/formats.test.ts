import { describe, expect, it } from "vitest";
import { canGenerate, emptyResultMessage, isIncompleteResult, padOpacity, pickedColor, withOpacity } from "./icon-plan";
import {
  clampPictureQuality,
  fixedEncodingNote,
  pictureEncodingSummary,
  pictureQualityHint,
  pictureQualitySliderEnds,
  type PictureEncoding,
  isValidPictureQuality,
  normalizePictureEncoding,
  optimizeWebButtonLabel,
  optimizeWebOutputFolder,
  optimizeWebSavingsText,
  optimizeWebSettings,
  pictureFormatsSummary,
  qualityToSliderValue,
  readPictureAdvancedSettings,
  sliderValueToQuality,
} from "./formats";
import { percentField, toggledFormats, withFormatEncoding } from "./output-settings";
import { DEFAULT_PICTURE_CONVERT_SETTINGS, pictureConvertSettingsSpec, sanitizePictureConvertSettings } from "./settings";

describe("picture quality scales", () => {
  it.each([
    ["jxl", 2.34, 2.3],
    ["jxl", 15.06, 15],
    ["jxl", Number.NaN, 2.3],
    ["jxl", 0.26, 0.3],
    ["jpeg", 1, 2],
    ["jpeg", 40, 31],
    ["jpeg", 6.4, 6],
    ["jpeg", Number.NaN, 6],
    ["webp", -5, 0],
    ["avif", Number.POSITIVE_INFINITY, 9],
    // Formats without a scale keep a whole number, 85 when it is none.
    ["gif", 12.6, 13],
    ["gif", Number.NaN, 85],
  ])("clampPictureQuality(%s, %s) is %s", (format, value, expected) => expect(clampPictureQuality(format, value)).toBe(expected));

  it.each([
    ["jxl", 2.3, true],
    ["jxl", 2.35, false],
    ["jxl", 15, true],
    ["png", 9, true],
    ["png", 9.0000005, false],
    ["webp", 100.0000005, false],
    ["webp", 100, true],
    ["jpeg", 1, false],
    ["avif", 64, false],
    ["jpeg", Number.NaN, false],
    ["gif", 50, false],
  ])("isValidPictureQuality(%s, %s) is %s", (format, value, expected) => expect(isValidPictureQuality(format, value)).toBe(expected));

  it.each([
    ["no encoding for png", null, "png", "Compression 6"],
    ["lossless on a format without it", { preset: "custom", qualityValue: 6, lossless: true }, "jpeg", "Quality (q:v 6)"],
    ["lossless where the format has it", { preset: "lossless", qualityValue: 9, lossless: true }, "avif", "Lossless"],
    ["no encoding and no format", null, null, "Quality 85"],
    ["a fixed format", { preset: "custom", qualityValue: 70, lossless: false }, "bmp", "Fixed encoding"],
    ["a value out of range", { preset: "custom", qualityValue: 50, lossless: false }, "jpeg", "Quality (q:v 31)"],
    ["a distance", { preset: "custom", qualityValue: 2, lossless: false }, "jxl", "Quality (distance 2.0)"],
    ["a CRF", { preset: "high", qualityValue: 8, lossless: false }, "heic", "Quality (CRF 8)"],
    ["a webp quality", { preset: "high", qualityValue: 80.4, lossless: false }, "webp", "Quality 80"],
  ] as const)("summary of %s", (_, encoding, format, expected) => expect(pictureEncodingSummary(encoding as PictureEncoding | null, format)).toBe(expected));

  it("normalises an encoding: lossless only where the format has it, the preset saying so, other fields kept", () => {
    expect(normalizePictureEncoding("png", { preset: "lossless", qualityValue: 12, lossless: true })).toEqual({ preset: "lossless", qualityValue: 9, lossless: false });
    expect(normalizePictureEncoding("webp", { preset: "custom", qualityValue: 70, lossless: true })).toEqual({ preset: "lossless", qualityValue: 70, lossless: true });
    const advanced = { avif: { speed: 6 } };
    expect(normalizePictureEncoding("avif", { preset: "high", qualityValue: 9.4, lossless: false, advanced })).toEqual({ preset: "high", qualityValue: 9, lossless: false, advanced });
  });

  it("runs every slider from the worse picture (left) to the better one (right)", () => {
    expect(qualityToSliderValue("jpeg", 6)).toBe(27);
    expect(sliderValueToQuality("jpeg", 27)).toBe(6);
    expect(qualityToSliderValue("jxl", 2.3)).toBe(12.7);
    expect(sliderValueToQuality("jxl", 12.7)).toBe(2.3);
    expect(sliderValueToQuality("avif", 63)).toBe(0);
    expect(qualityToSliderValue("webp", 80)).toBe(80);
    expect(qualityToSliderValue("jpeg", 50)).toBe(2);
    // The words at the ends and the hint say the same as the direction.
    expect(pictureQualitySliderEnds("jpeg")).toEqual({ low: "Low", high: "High" });
    expect(pictureQualitySliderEnds("png")).toEqual({ low: "Faster", high: "Smaller" });
    expect(pictureQualityHint("jpeg")).toBe("Drag right for higher quality (lower q:v).");
    expect(pictureQualityHint("avif")).toBe("Drag right for higher quality (lower crf).");
    expect(pictureQualityHint("jxl")).toBe("Drag right for higher quality (lower Distance).");
    expect(pictureQualityHint("webp")).toBe("Drag right for higher quality.");
    expect(pictureQualityHint("gif")).toBeNull();
  });

  it.each([
    [["jpeg", "webp"], null],
    [["gif"], "GIF uses fixed encoding (no quality control)."],
    [["gif", "bmp"], "GIF and BMP use fixed encoding (no quality control)."],
    [["jpeg", "gif", "bmp", "tiff"], "GIF, BMP, and TIFF use fixed encoding (no quality control)."],
  ])("fixedEncodingNote(%j)", (formats, expected) => expect(fixedEncodingNote(formats)).toBe(expected));
});

describe("the output formats card's rules", () => {
  it.each([
    ["a new format goes last", ["webp"], "jpeg", ["webp", "jpeg"]],
    ["a chosen one is let go", ["webp", "jpeg"], "webp", ["jpeg"]],
    ["the only format stays", ["webp"], "webp", ["webp"]],
  ])("%s", (_, formats, id, expected) => expect(toggledFormats(formats, id)).toEqual(expected));

  it("reads a cleared percentage as 100, and keeps quality on the first format's encoding", () => {
    expect([percentField(""), percentField("0"), percentField("abc"), percentField("250")]).toEqual([100, 100, 100, 250]);
    const custom = { preset: "custom" as const, qualityValue: 60, lossless: false };
    const changedOther = withFormatEncoding(optimizeWebSettings(), ["jpeg", "webp"], "webp", custom);
    expect(changedOther.quality).toEqual({ preset: "high", qualityValue: 6, lossless: false });
    expect(withFormatEncoding(optimizeWebSettings(), ["webp"], "webp", custom).quality).toEqual(custom);
  });
});

describe("stored picture settings", () => {
  it("keeps every stored advanced setting (a restarted review runs with them) and repairs only damaged fields", () => {
    const stored = JSON.parse(JSON.stringify(optimizeWebSettings()));
    stored.conflict = "overwrite";
    expect(readPictureAdvancedSettings(stored)).toEqual({ ...optimizeWebSettings(), conflict: "overwrite" });
    const damaged = { ...stored, resize: { mode: "fit", width: 0, height: 500, filter: "blur" }, metadata: "none" };
    const read = readPictureAdvancedSettings(damaged, "skip");
    expect(read.resize).toEqual({ mode: "fit", height: 500, filter: "lanczos", noUpscale: true });
    expect(read.metadata.mode).toBe("keep-all");
    expect(readPictureAdvancedSettings(null, "skip").conflict).toBe("skip");
  });

  it.each([
    ["a source-only picture format stays the default output", { defaultOutputFormat: "psd" }, { defaultOutputFormat: "psd" }],
    ["a RAW id is no picture format", { defaultOutputFormat: "cr2" }, { defaultOutputFormat: "jpeg" }],
    ["an output format stays", { defaultOutputFormat: "avif" }, { defaultOutputFormat: "avif" }],
    ["counts are held to 1..64 and null stays automatic", { maxConcurrentEncoders: 100.4, ffmpegThreadsPerEncoder: null }, { maxConcurrentEncoders: 64, ffmpegThreadsPerEncoder: null }],
    ["a count that is not a number is automatic", { maxConcurrentEncoders: "4" }, { maxConcurrentEncoders: null }],
    ["a conflict or self-convert choice outside its list", { defaultConflict: "merge", defaultSelfConvert: "overwrite" }, { defaultConflict: "rename", defaultSelfConvert: "ask" }],
  ])("repairs the record: %s", (_, stored, expected) => expect(pictureConvertSettingsSpec.repair(stored)).toMatchObject(expected));

  it("loads a stored record field by field, and anything but a record as the defaults", () => {
    expect(sanitizePictureConvertSettings({ maxConcurrentEncoders: 100.4, ffmpegThreadsPerEncoder: "4", defaultOutputFormat: "psd" })).toEqual({
      ...DEFAULT_PICTURE_CONVERT_SETTINGS,
      maxConcurrentEncoders: 64,
      ffmpegThreadsPerEncoder: null,
      defaultOutputFormat: "psd",
    });
    for (const stored of [null, undefined, "jpeg", 7, ["psd"]]) expect(sanitizePictureConvertSettings(stored)).toEqual(DEFAULT_PICTURE_CONVERT_SETTINGS);
  });
});

describe("the source step's formats line and Optimize for Web's texts", () => {
  it.each([
    ["an empty list wins over the all-formats flag", [], true, "Select at least one input format below."],
    ["every format", ["jpeg", "png"], true, "Formats: all supported images"],
    ["some formats by their labels, RAW ids in capitals", ["jpeg", "heic", "jxl", "cr2"], false, "Formats: JPEG, HEIC/HEIF, JPEG XL, CR2"],
  ])("%s", (_, formats, all, expected) => expect(pictureFormatsSummary(formats, all)).toBe(expected));

  it.each([
    [0, "Optimize for Web"],
    [-3, "Optimize for Web"],
    [1, "Optimize 1 image"],
    [2, "Optimize 2 images"],
    [12345, "Optimize 12,345 images"],
  ])("names the start button for %d pictures %s", (count, expected) => expect(optimizeWebButtonLabel(count)).toBe(expected));

  it.each([
    ["a smaller batch", 4096, 1024, "4 KB → 1 KB\nSaved 75%"],
    ["a batch that grew saves 0%", 2048, 4096, "2 KB → 4 KB\nSaved 0%"],
    ["nothing to start from", 0, 10, null],
    ["a total that is no number", 2048, Number.NaN, null],
    ["a missing total", 2048, undefined as unknown as number, null],
  ])("reports the savings of %s", (_, bytesIn, bytesOut, expected) => expect(optimizeWebSavingsText(bytesIn, bytesOut)).toBe(expected));

  it.each([
    ["no sources", [], null],
    ["a single file", [{ kind: "file" as const, path: "C:\\Photos\\a.jpg" }], "C:\\Photos\\optimized"],
    ["a folder with a trailing separator", [{ kind: "folder" as const, path: "D:/Shots/" }], "D:/Shots/optimized"],
    ["the first folder before an earlier file", [{ kind: "file" as const, path: "/a/b.png" }, { kind: "folder" as const, path: "/pics" }], "/pics/optimized"],
    ["a file with no folder above it", [{ kind: "file" as const, path: "a.jpg" }], null],
    // Never inside another source folder: a first folder that lies in a later one gives way to the outermost.
    ["a subfolder put first before its parent", [{ kind: "folder" as const, path: "/pics/2023" }, { kind: "folder" as const, path: "/pics" }], "/pics/optimized"],
    [
      "folders nested three deep, in any order",
      [{ kind: "folder" as const, path: "/p/a/b" }, { kind: "folder" as const, path: "/p" }, { kind: "folder" as const, path: "/p/a/" }],
      "/p/optimized",
    ],
    ["a Windows parent named in another case", [{ kind: "folder" as const, path: "D:\\Shots\\Trip" }, { kind: "folder" as const, path: "d:\\shots" }], "d:\\shots\\optimized"],
    ["two folders side by side", [{ kind: "folder" as const, path: "/x/b" }, { kind: "folder" as const, path: "/x/a" }], "/x/b/optimized"],
    ["a folder whose name only begins like the first", [{ kind: "folder" as const, path: "/pics2/a" }, { kind: "folder" as const, path: "/pics" }], "/pics2/a/optimized"],
  ])("puts Optimize for Web's copies for %s", (_, entries, expected) => expect(optimizeWebOutputFolder(entries)).toBe(expected));
});

describe("Icon Maker's plan rules", () => {
  const preview = (requested: number, missing: number) => ({ sourceWidth: 64, sourceHeight: 64, targets: [{ target: "ios", requestedSizes: Array(requested).fill(16), missingSizes: Array(missing).fill(1024) }] });
  const base = { source: "/s.png", outputDir: "/out", targets: ["ios"], running: false, padColor: "#00000000", checkedCurrentPlan: true, checking: false, preview: preview(4, 0), partialAcknowledged: false };
  it.each([
    ["a checked plan with every size", {}, true],
    ["an invalid pad colour", { padColor: "#12345" }, false],
    ["missing sizes until the partial set is acknowledged", { preview: preview(4, 1) }, false],
    ["missing sizes acknowledged", { preview: preview(4, 1), partialAcknowledged: true }, true],
    ["nothing that can be made", { preview: preview(4, 4), partialAcknowledged: true }, false],
    ["an answer for an older plan", { checkedCurrentPlan: false }, false],
    ["no targets", { targets: [] }, false],
  ])("Generate with %s: %s", (_, change, expected) => expect(canGenerate({ ...base, ...change })).toBe(expected));

  it("calls a result incomplete or cancelled by what it holds", () => {
    const outputs = (n: number) => Array.from({ length: n }, (_, i) => ({ target: `t${i}`, path: `/out/${i}` }));
    expect(isIncompleteResult({ outputs: outputs(5), warnings: [] }, ["t0", "t1", "t2", "t3", "t4", "t5", "t6"])).toBe(true);
    expect(isIncompleteResult({ outputs: outputs(2), warnings: [] }, ["t0", "t1"])).toBe(false);
    // A warning about how a whole set was made is no missing size; a cancelled run is never whole.
    const whole = { outputs: outputs(2), sizeSummary: [{ target: "t0", requestedSizes: [16, 32], missingSizes: [] }] };
    expect(isIncompleteResult({ ...whole, warnings: ["t1: these icons cannot be transparent; transparent parts are filled with white."] }, ["t0", "t1"])).toBe(false);
    expect(isIncompleteResult({ ...whole, warnings: ["Icon set cancelled."] }, ["t0", "t1"])).toBe(true);
    expect(emptyResultMessage({ outputs: [], warnings: ["Icon set CANCELED by user"] })).toBe("Generation cancelled.");
    expect(emptyResultMessage({ outputs: [], warnings: [] })).toMatch(/^No icon assets were written/);
  });

  it("keeps the pad colour's opacity through picks and the range", () => {
    expect(padOpacity("#ff000080")).toBe(128);
    expect(padOpacity("#ff0000")).toBe(255);
    expect(pickedColor("#00ff00", "#ff000080")).toBe("#00ff0080");
    expect(pickedColor("#00ff00", "#ff0000")).toBe("#00ff00");
    expect(withOpacity("nonsense", 10)).toBe("#0000000a");
  });
});
