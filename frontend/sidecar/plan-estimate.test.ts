import { estimatePlanWork, planProgressPercent, planProgressText, timeProgressPercent } from "./plan-estimate";

describe("plan-progress estimate", () => {
  it.each([
    [{ inputFiles: ["a", "b", "c"], outputFormats: ["mp3", "flac"] }, 0, 6, 5_168, 2_500],
    [{ omitRows: true }, 100_000, 100_000, 6_144, 35_800],
    [{ omitRows: true }, 1_000_000, 1_000_000, 6_144, 300_000],
    [{}, 0, 0, 2_048, 2_500],
    [{ inputFiles: [] }, -4, 0, 2_048, 2_500],
  ])("estimatePlanWork(%j, files %i): %i rows, %i bytes, %i ms", (request, files, rows, bytes, ms) => {
    expect(estimatePlanWork({ request, supportedFileCount: files })).toEqual({
      estimatedOutputRows: rows,
      estimatedResponseBytes: bytes,
      estimatedDurationMs: ms,
    });
  });

  it("grows with the request once its size outweighs the floor", () => {
    const big = { inputFiles: Array.from({ length: 3 }, () => "x".repeat(20_000)), outputFormats: ["mp3", "flac"] };
    const { estimatedDurationMs } = estimatePlanWork({ request: big });
    const kib = JSON.stringify(big).length / 1024;
    expect(estimatedDurationMs).toBeCloseTo((5_168 / 1024) * 120 + kib * 40 + 500, 6);
  });

  it("climbs by time to 90 at the estimate and creeps towards 95, never past it", () => {
    expect(timeProgressPercent(0, 1000)).toBe(0);
    expect(timeProgressPercent(1000, 1000)).toBe(90);
    expect(timeProgressPercent(2000, 1000)).toBeCloseTo(93.16, 2);
    expect(timeProgressPercent(1e9, 1000)).toBe(95);
  });

  it("prefers phase reports, then answer bytes, and never passes 99", () => {
    const estimate = estimatePlanWork({ request: { inputFiles: ["a"], outputFormats: ["mp3"] } });
    expect(planProgressPercent(0, estimate, 0, { phase: "planning-rows", completed: 50, total: 100 })).toBe(42);
    expect(planProgressPercent(0, estimate, estimate.estimatedResponseBytes / 2)).toBe(93.5);
    expect(planProgressPercent(0, estimate, 1e9)).toBe(99);
    expect(planProgressPercent(0, estimate, 0, { phase: "preflight", completed: 9, total: 1 })).toBe(98);
    expect(planProgressPercent(0, estimate, 0, { phase: "mystery", completed: 1, total: 2 })).toBe(0);
  });

  it.each([
    [{ estimatedOutputRows: 1200, estimatedResponseBytes: 0, estimatedDurationMs: 62_000 }, 1_000, 50, "Planning 1,200 outputs. About 2 minutes left."],
    [{ estimatedOutputRows: 1, estimatedResponseBytes: 0, estimatedDurationMs: 3_000 }, 2_000, 50, "Planning 1 output. About 1 second left."],
    [{ estimatedOutputRows: 0, estimatedResponseBytes: 0, estimatedDurationMs: 2_500 }, 9_000, 94, "Planning 0 outputs. Still working."],
    [{ estimatedOutputRows: 5, estimatedResponseBytes: 0, estimatedDurationMs: 2_500 }, 0, 98, "Planning 5 outputs. Finishing up."],
  ])("planProgressText(%j at %i ms, %i%%)", (estimate, elapsed, percent, text) => {
    expect(planProgressText(estimate, elapsed, percent)).toBe(text);
  });

  it("names the phase, the counts and the current file's name", () => {
    const estimate = estimatePlanWork({ request: {} });
    expect(planProgressText(estimate, 0, 40, { phase: "scanning-sources", completed: 1500, total: 20000, currentInput: "C:\\Music\\a b.flac" })).toBe(
      "Scanning sources: 1,500 of 20,000. Current file: a b.flac.",
    );
  });
});
