import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { LoudnessMeasurement } from "./types";

const applyLoudness = vi.fn();
vi.mock("./catalog-engine", async (actual) => ({
  ...(await actual<typeof import("./catalog-engine")>()),
  catalogEngineApi: { applyLoudness: (p: unknown) => applyLoudness(p), catalogMarkApplied: async () => ({}) },
  onCatalogEngineEvent: () => () => {},
}));
const { LoudnessTool } = await import("./organize-tools");

const measured: LoudnessMeasurement[] = [
  { path: "/lib/a.flac", integratedLufs: -20, loudnessRangeLu: 5, truePeakDbtp: -3 },
  { path: "/lib/b.m4a", integratedLufs: -9, loudnessRangeLu: 4, truePeakDbtp: 0.2 },
];

afterEach(() => {
  applyLoudness.mockReset();
  localStorage.clear();
});

describe("the loudness tool", () => {
  it("asks before re-encoding and before writing tags, and sends nothing when refused", async () => {
    applyLoudness.mockResolvedValue({ ok: 2, failed: 0, skipped: 0, undoJournalPath: "/j/l" });
    const questions: string[] = [];
    const answers = [false, false, true];
    render(<LoudnessTool findings={measured} scanResult={null} onResultChanged={() => {}} ask={async (q) => (questions.push(q), answers.shift() ?? false)} />);
    const reencode = screen.getByLabelText("Re-encode (destructive)") as HTMLInputElement;
    if (!reencode.checked) fireEvent.click(reencode);
    fireEvent.click(screen.getByRole("button", { name: "Apply to 2" }));
    await waitFor(() => expect(questions).toEqual(["Re-encode 2 files? Their audio is rewritten; the originals are kept for the undo."]));
    expect(applyLoudness).not.toHaveBeenCalled();

    fireEvent.click(reencode);
    fireEvent.click(screen.getByRole("button", { name: "Apply to 2" }));
    const tags = "Write ReplayGain tags to 2 files? Track and album gain are written against the ReplayGain reference (−18 LUFS); the audio is not changed, and Undo puts the tags back.";
    await waitFor(() => expect(questions).toEqual([questions[0], tags]));
    expect(applyLoudness).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("button", { name: "Apply to 2" }));
    await waitFor(() => expect(applyLoudness).toHaveBeenCalledTimes(1));
    expect(applyLoudness.mock.calls[0][0].plan).toMatchObject({ reencode: false, writeReplayGain: true });
    expect(questions).toEqual([questions[0], tags, tags]);
  });

  it("lists a file once with its other names under it, and sends only the file", async () => {
    applyLoudness.mockResolvedValue({ ok: 1, failed: 0, skipped: 0, undoJournalPath: "/j/l" });
    const linked: LoudnessMeasurement[] = [{
      path: "/lib/Album/02 Legends.flac", integratedLufs: -20, loudnessRangeLu: 5, truePeakDbtp: -3,
      links: [
        { path: "/lib/Favourites/Legends of the North.flac", linkKind: "hard link", linkOf: "/lib/Album/02 Legends.flac" },
        { path: "/lib/Favourites/Legends.flac", linkKind: "symbolic link", linkOf: "/lib/Album/02 Legends.flac" },
      ],
    }];
    render(<LoudnessTool findings={linked} scanResult={null} onResultChanged={() => {}} ask={async () => true} />);
    expect(screen.getByText("Also named /lib/Favourites/Legends of the North.flac (a hard link): the same file, changed with it.")).toBeTruthy();
    expect(screen.getByText("/lib/Favourites/Legends.flac is a symbolic link to this file: it still leads to it once changed.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Apply to 1" }));
    await waitFor(() => expect(applyLoudness).toHaveBeenCalledTimes(1));
    expect(applyLoudness.mock.calls[0][0].plan.paths).toEqual(["/lib/Album/02 Legends.flac"]);
  });
});
