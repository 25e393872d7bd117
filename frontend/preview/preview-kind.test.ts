import { describe, expect, it } from "vitest";
import { describePreviewError, fluidSynthInstallHint, soundfontFolderHint } from "./preview-guidance";
import { looksBinary, prefersEnginePreview, previewKindForPath } from "./preview-kind";

describe("previewKindForPath", () => {
  it.each([
    ["C:\\Music\\Song.MP3", "audio"],
    ["/clips/take.mts", "video"], // video is consulted before text
    ["/clips/app.ts", "video"],
    ["/pics/photo.HEIC", "image"],
    ["/notes/readme.md", "text"],
    ["/src/README", "text"],
    ["/src/Makefile/", "text"], // trailing separators removed
    ["/src/.gitignore", null], // only a leading dot: no extension
    ["/src/notes", null],
    ["/docs/report.docx", "office"],
    ["/data/archive.zip", null],
    ["/data/folder.v2/file", null],
  ])("%s is %s", (path, kind) => {
    expect(previewKindForPath(path)).toBe(kind);
  });
});

describe("prefersEnginePreview", () => {
  it.each([
    ["/m/song.flac", true],
    ["/m/song.alac.m4a", true],
    ["/m/SONG.TIFF", true],
    ["/m/song.m4a", false],
    ["/m/photo.png", false],
    ["/m.alac.d/song.m4a", false],
  ])("%s: %s", (path, expected) => {
    expect(prefersEnginePreview(path)).toBe(expected);
  });
});

describe("looksBinary", () => {
  const withControls = (count: number) => "\u0001".repeat(count) + "a".repeat(100 - count);
  it.each([
    ["a single NUL byte", "hello\u0000world", true],
    ["3% control characters", withControls(3), false],
    ["6% control characters", withControls(6), true],
    ["DEL counts as a control character", "\u007f".repeat(6) + "a".repeat(94), true],
    ["tabs, line feeds and carriage returns do not", "\t\r\n".repeat(30), false],
    ["an empty file", "", false],
  ])("%s", (_, text, expected) => {
    expect(looksBinary(text)).toBe(expected);
  });

  it("counts only the first 2,048 characters (a NUL anywhere still counts)", () => {
    expect(looksBinary("a".repeat(2048) + "\u0001".repeat(500))).toBe(false);
    expect(looksBinary("a".repeat(100_000) + "\u0000")).toBe(true);
  });
});

describe("describePreviewError", () => {
  it.each([
    ["No SoundFont configured", "linux", "soundfont-missing", true],
    ["cannot open /x/GeneralUser.SF2", "windows", "soundfont-missing", true],
    ["fluidsynth: command missing", "linux", "fluidsynth-missing", true],
    ["ffprobe not found in PATH", "linux", "tools-missing", true],
    ["Not found: /music/gone.flac", "linux", "file-missing", true],
    ["open failed: No such file or directory", "macos", "file-missing", true],
    ["/x is not a file", "linux", "file-missing", true],
    ["This file looks binary; text preview skipped.", "linux", "not-text", false],
    ["decoder exploded", "linux", "unknown", true],
    ["", "linux", "unknown", true],
  ])("%j on %s is %s", (text, platform, kind, retryable) => {
    const guidance = describePreviewError(text, platform);
    expect(guidance.kind).toBe(kind);
    expect(guidance.retryable).toBe(retryable);
    expect(guidance.links).toEqual([]);
  });

  it("keeps the error as the detail for the tools, file, text and unknown kinds only", () => {
    expect(describePreviewError("  no such file: /a.wav ", "linux")).toMatchObject({ title: "File is no longer there", detail: "no such file: /a.wav" });
    expect(describePreviewError("soundfont missing", "linux").detail).toBe("");
    expect(describePreviewError("", "linux").summary).toBe("The preview could not be generated for this file, and no reason was reported.");
  });

  it("offers the platform's way to get FluidSynth and the soundfont folder", () => {
    const windows = describePreviewError("FluidSynth failed", "windows");
    expect(windows.summary.split("\n")).toEqual([
      "MIDI preview needs FluidSynth to turn the soundfont into audio.",
      "Vorn Suite can download the official Windows build from GitHub for you.",
    ]);
    expect(windows.steps[0]).toBe('Press "Download & install FluidSynth" below.');
    expect(describePreviewError("fluidsynth failed", "macos").steps).toEqual(["Install it with Homebrew: brew install fluid-synth.", "Press Retry."]);
    expect(fluidSynthInstallHint("linux")).toMatch(/^Install the fluidsynth package .* sudo pacman -S fluidsynth$/);
    expect(describePreviewError("soundfont", "windows").hint).toBe(
      "Prefer a kit you already have? Drop any .sf2 into %APPDATA%\\Vorn-Suite\\soundfonts and press Retry.",
    );
    expect(soundfontFolderHint("macos")).toBe("~/Library/Application Support/Vorn-Suite/soundfonts");
    expect(soundfontFolderHint("linux")).toBe("~/.local/share/vorn-suite/soundfonts");
  });
});
