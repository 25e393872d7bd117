import { describe, expect, it } from "vitest";
import { steppedRange } from "./windowed-list";

describe("steppedRange", () => {
  const placed = (startIndex: number, endIndex: number, overscan: number, count: number) => {
    const rows = steppedRange({ startIndex, endIndex, overscan, count });
    return rows.length === 0 ? null : [rows[0], rows[rows.length - 1], rows.length];
  };

  it.each([
    // rows in view, overscan, count: first and last placed, how many
    [0, 6, 8, 10_000, [0, 22, 23]],
    [3, 9, 8, 10_000, [0, 22, 23]],
    [11, 17, 8, 10_000, [0, 22, 23]],
    [12, 18, 8, 10_000, [8, 30, 23]],
    [19, 25, 8, 10_000, [8, 30, 23]],
    [20, 26, 8, 10_000, [16, 38, 23]],
    [9_993, 9_999, 8, 10_000, [9_984, 9_999, 16]],
    [0, 2, 8, 3, [0, 2, 3]],
    [40, 45, 0, 100, [40, 45, 6]],
    [0, 0, 5, 0, null],
  ])("rows %d to %d in view, overscan %d of %d rows", (start, end, overscan, count, expected) => {
    expect(placed(start, end, overscan, count)).toEqual(expected);
  });

  it("keeps rows beyond the view on both sides and never places more than the view and the overscan", () => {
    for (let start = 0; start < 200; start += 1) {
      const rows = steppedRange({ startIndex: start, endIndex: start + 6, overscan: 8, count: 1_000 });
      expect(rows[0]).toBeLessThanOrEqual(Math.max(start - 4, 0));
      expect(rows[rows.length - 1]).toBeGreaterThanOrEqual(start + 6 + 5);
      expect(rows.length).toBe(7 + 16);
    }
  });
});
