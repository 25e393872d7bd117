import { describe, expect, it, vi } from "vitest";
import type { ReviewRow } from "../../wizard/records";
import { audioEncodingSummary } from "./convert-config";
import { applyLoopTagAnswer, probeLoopTagsForReviewRow } from "./loop-tags";

const row = (id: string, inputFile: string, outputFormat: string, extra: Partial<ReviewRow> = {}): ReviewRow => ({
  id, inputFile, outputFile: `/out/${id}`, outputFormat, conflictKind: "none", decision: "convert", ...extra,
});

describe("the loop-tag probe of a row's sample", () => {
  const rows = [row("a-wav", "/m/Loop.ogg", "wav"), row("a-ac3", "/m/loop.OGG", "ac3"), row("a-ogg", "/m/Loop.ogg", "ogg-vorbis"), row("b-wav", "/m/other.ogg", "wav")];

  it("asks only for a tagless format whose answer is unknown, and a failed probe changes nothing", async () => {
    const probeLoopTags = vi.fn(async () => ({ results: [{ sourceHasLoopTags: true }] }));
    expect(await probeLoopTagsForReviewRow({ probeLoopTags }, rows[0])).toBe(true);
    expect(probeLoopTags).toHaveBeenCalledWith({ inputFiles: ["/m/Loop.ogg"] });
    expect(await probeLoopTagsForReviewRow({ probeLoopTags }, rows[2])).toBeNull();
    expect(await probeLoopTagsForReviewRow({ probeLoopTags }, { ...rows[0], sourceHasLoopTags: false })).toBeNull();
    expect(await probeLoopTagsForReviewRow(null, rows[0])).toBeNull();
    expect(probeLoopTags).toHaveBeenCalledTimes(1);
    expect(await probeLoopTagsForReviewRow({ probeLoopTags: async () => Promise.reject(new Error("gone")) }, rows[0])).toBeNull();
    expect(await probeLoopTagsForReviewRow({ probeLoopTags: async () => ({}) }, rows[0])).toBe(false);
  });

  it("marks every tagless row of that source and warns once per row, however often the sample opens", () => {
    const first = applyLoopTagAnswer("/m/Loop.ogg", true, rows, [{ code: "lossy-to-lossy", severity: "info" }]);
    expect(first.rows.map((r) => r.sourceHasLoopTags)).toEqual([true, true, undefined, undefined]);
    expect(first.findings).toEqual([
      { code: "lossy-to-lossy", severity: "info" },
      { severity: "warning", code: "loop-tags-unsupported", rowId: "a-wav", message: "WAV cannot store loop tags. Any LOOPSTART/LOOPLENGTH on the source will be lost." },
      { severity: "warning", code: "loop-tags-unsupported", rowId: "a-ac3", message: "AC3 cannot store loop tags. Any LOOPSTART/LOOPLENGTH on the source will be lost." },
    ]);
    expect(applyLoopTagAnswer("/m/Loop.ogg", true, first.rows, first.findings).findings).toHaveLength(3);
    const none = applyLoopTagAnswer("/m/other.ogg", false, rows, []);
    expect(none.findings).toEqual([]);
    expect(none.rows[3].sourceHasLoopTags).toBe(false);
  });
});

describe("the review's encoding column", () => {
  it("reads a row's own encoding, else its format's batch encoding, else the batch quality", () => {
    const batch = { outputQuality: 7, outputEncodingByFormat: { mp3: { rateControl: "cbr" as const, useDirectValue: true, qualityLevel: 6, directValue: 192 } } };
    expect(audioEncodingSummary(row("1", "/a.wav", "mp3"), batch)).toBe("CBR | 192 kbps");
    expect(audioEncodingSummary(row("2", "/a.wav", "mp3", { outputEncoding: { rateControl: "vbr", useDirectValue: false, qualityLevel: 9, directValue: 4 } }), batch)).toBe("VBR | Quality 9/10");
    expect(audioEncodingSummary(row("3", "/a.wav", "opus"), batch)).toBe("Quality 7/10");
    expect(audioEncodingSummary(row("4", "/a.wav", "wav"), batch)).toBe("--");
  });
});
