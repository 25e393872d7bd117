import { describe, expect, it } from "vitest";
import {
  directValueDomain,
  directValueErrorText,
  encodingMapError,
  encodingSummaryText,
  isValueInDomain,
  nextDomainValue,
  nudgeSteps,
  resolveAudioEncoding,
  snapToDomain,
  stepDomainValue,
  type AudioEncodingSettings,
  type RateControl,
} from "./encoding";

const domain = (format: string, rate: RateControl) => directValueDomain(format, rate)!;
const direct = (rateControl: RateControl, directValue: number): AudioEncodingSettings => ({ rateControl, useDirectValue: true, qualityLevel: 6, directValue });

describe("stored encodings", () => {
  it("are repaired field by field, and a missing entry takes the format's defaults at the fallback quality", () => {
    expect(resolveAudioEncoding("mp3", { mp3: { qualityLevel: 11, rateControl: "abr" as RateControl } }, 6)).toMatchObject({ qualityLevel: 10, rateControl: "vbr" });
    expect(resolveAudioEncoding("opus", { opus: { qualityLevel: 6.3 } }, 6).qualityLevel).toBe(6.5);
    expect(resolveAudioEncoding("flac", {}, 8)).toEqual({ rateControl: "vbr", useDirectValue: false, qualityLevel: 8, directValue: 5 });
    // A stored direct value is kept as it is, even outside the codec's values: the check says so.
    expect(resolveAudioEncoding("mp3", { mp3: direct("cbr", 130) }, 6).directValue).toBe(130);
    expect(resolveAudioEncoding("mp3", {}, 6).directValue).toBe(4);
    expect(resolveAudioEncoding("m4a-aac", {}, 6).directValue).toBe(256);
  });

  it("refuse a preset or a start while a direct value is not one the codec takes", () => {
    expect(encodingMapError(["mp3", "wav"], { mp3: direct("cbr", 130) }, 6)).toBe("Enter a valid bitrate or quality for each selected format.");
    expect(encodingMapError(["mp3"], { mp3: direct("cbr", 128) }, 6)).toBeNull();
    expect(encodingMapError(["mp3"], { mp3: direct("cbr", 130) }, 6, true)).toBeNull();
    // The format is not selected, so its value does not matter; on the scale the direct value is unused.
    expect(encodingMapError(["flac"], { mp3: direct("cbr", 130) }, 6)).toBeNull();
    expect(encodingMapError(["mp3"], { mp3: { ...direct("cbr", 130), useDirectValue: false } }, 6)).toBeNull();
  });
});

describe("direct value domains", () => {
  it.each([
    ["mp3", "cbr", 130, false],
    ["mp3", "cbr", 128, true],
    ["ogg-vorbis", "vbr", 4.05, false],
    ["ogg-vorbis", "vbr", 4.1, true],
    ["flac", "vbr", 12, true],
    ["flac", "vbr", 12.5, false],
    ["ac3", "cbr", 640, true],
    ["m4a-aac", "vbr", 0, false],
  ] as const)("%s %s %s is allowed: %s", (format, rate, value, allowed) => {
    expect(isValueInDomain(domain(format, rate), value)).toBe(allowed);
  });

  it("snap to the nearest value (the earlier on a tie) and step to the next allowed one", () => {
    expect(snapToDomain(domain("mp3", "cbr"), 130)).toBe(128);
    expect(snapToDomain(domain("mp3", "cbr"), 36)).toBe(32);
    expect(snapToDomain(domain("ac3", "cbr"), 700)).toBe(640);
    expect(snapToDomain(domain("ogg-vorbis", "vbr"), 4.04)).toBe(4);
    expect(nextDomainValue(domain("mp3", "cbr"), 128, 1)).toBe(160);
    expect(nextDomainValue(domain("mp3", "cbr"), 32, -1)).toBe(32);
    expect(nextDomainValue(domain("mp3", "cbr"), 130, -1)).toBe(128);
    expect(stepDomainValue(domain("mp3", "cbr"), 128, 2)).toBe(192);
    expect(stepDomainValue(domain("mp3", "cbr"), 320, 1)).toBe(320);
    expect(stepDomainValue(domain("ogg-vorbis", "vbr"), 9.5, 1)).toBe(10);
    expect(stepDomainValue(domain("ogg-vorbis", "vbr"), 4, -0.1)).toBe(3.9);
    expect(nudgeSteps(domain("ogg-vorbis", "vbr"))).toEqual({ fine: 0.1, coarse: 1 });
    expect(nudgeSteps(domain("mp3", "cbr"))).toBeNull();
    expect(nudgeSteps(domain("opus", "cbr"))).toBeNull();
  });
});

describe("encoding texts", () => {
  it("name the format, its unit and what is allowed", () => {
    expect(directValueErrorText("mp3", "cbr", 130)).toBe("130 is not a valid MP3 CBR bitrate. Allowed: 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320 kbps.");
    expect(directValueErrorText("flac", "vbr", 13)).toBe("13 is not a valid FLAC compression level. Use 0 to 12.");
    expect(directValueErrorText("ogg-vorbis", "vbr", 10.5)).toBe("10.5 is not a valid OGG Vorbis quality. Use -1 to 10 in steps of 0.1.");
    expect(directValueErrorText("opus", "cbr", Number.NaN)).toBe("Enter a valid Opus kbps.");
    expect(directValueErrorText("wav", "vbr", 1)).toBe("Enter a valid WAV value.");
  });

  it.each([
    ["mp3", undefined, "VBR | Quality 6/10"],
    ["opus", { rateControl: "cbr", useDirectValue: true, qualityLevel: 6, directValue: 96 }, "96 kbps"],
    ["ogg-vorbis", { rateControl: "vbr", useDirectValue: true, qualityLevel: 6, directValue: 4 }, "Value 4.0"],
    ["flac", { rateControl: "vbr", useDirectValue: true, qualityLevel: 6, directValue: 5 }, "FLAC | Level 5"],
    ["m4a-aac", { rateControl: "cbr", useDirectValue: false, qualityLevel: 7.5, directValue: 256 }, "CBR | Quality 7.5/10"],
    ["wav", undefined, "--"],
  ] as const)("%s summarises as %s", (format, settings, text) => {
    expect(encodingSummaryText(format, settings as AudioEncodingSettings | undefined)).toBe(text);
  });
});
