import { render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { ConvertRunResult } from "../../wizard/records";
import { CompressSavings } from "./convert-screen";

const result = (extra: Record<string, unknown>): ConvertRunResult =>
  ({ summary: { totalCount: 3, completedCount: 1, failedCount: 0, skippedCount: 2, jobStartTime: "" }, rows: [], hasMore: false, ...extra }) as ConvertRunResult;

describe("compress results", () => {
  it.each([
    ["the saving over the files written", { totalBytesIn: 3_140_000, totalBytesOut: 2_355_000 }, /^Saved .+ \(25%\): .+ → .+$/],
    ["that every original was kept when none came out smaller", { totalBytesIn: 0, totalBytesOut: 0 }, /every original was kept/],
  ])("show %s", (_, totals, text) => {
    render(<CompressSavings result={result(totals)} />);
    expect(screen.getByTestId("audio-savings").textContent).toMatch(text);
  });

  it("say nothing of a dry run or of a result without totals", () => {
    const { container } = render(
      <>
        <CompressSavings result={result({ totalBytesIn: 10, totalBytesOut: 5, dryRun: true })} />
        <CompressSavings result={result({})} />
        <CompressSavings result={null} />
      </>,
    );
    expect(container.textContent).toBe("");
  });
});
