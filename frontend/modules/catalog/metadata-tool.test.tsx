import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { MetadataDiff, MetadataProposal } from "./types";

const applyMetadataFixes = vi.fn();
vi.mock("./catalog-engine", async (actual) => ({
  ...(await actual<typeof import("./catalog-engine")>()),
  catalogEngineApi: { applyMetadataFixes: (p: unknown) => applyMetadataFixes(p), catalogMarkApplied: async () => ({}) },
  onCatalogEngineEvent: () => () => {},
}));
const { MetadataTool } = await import("./organize-tools");

const diff = (field: string, current: string | null, proposed: string, guess: boolean): MetadataDiff => ({
  field,
  current,
  proposed,
  confidence: 0.8,
  reason: guess ? "taken from the folder name" : "Extra spaces",
  ...(guess ? { guess: true } : {}),
});

// Six files whose artist has extra spaces, each also given an album guessed from its folder "Untagged".
const proposals: MetadataProposal[] = Array.from({ length: 6 }, (_, i) => ({
  path: `/lib/Untagged/${i + 1}.mp3`,
  meanConfidence: 0.8,
  warnings: [],
  diffs: [diff("artist", "The Frosty  Band ", "The Frosty Band", false), diff("album", null, "Untagged", true)],
}));

afterEach(() => applyMetadataFixes.mockReset());

describe("the metadata tool", () => {
  it("leaves guesses from names unticked, shows white space as it is, and asks with the true count", async () => {
    applyMetadataFixes.mockResolvedValue({ ok: 6, failed: 0, skipped: 0, undoJournalPath: "/j/m" });
    const questions: string[] = [];
    const answers = [false, true];
    render(<MetadataTool findings={proposals} scanResult={null} onResultChanged={() => {}} ask={async (q) => (questions.push(q), answers.shift() ?? false)} />);

    const first = within(screen.getAllByRole("table")[0]);
    expect((first.getByLabelText('Write artist "The Frosty Band" to 1.mp3') as HTMLInputElement).checked).toBe(true);
    expect((first.getByLabelText('Write album "Untagged" to 1.mp3') as HTMLInputElement).checked).toBe(false);
    const shown = first.getByText((_, el) => el?.classList.contains("catalog-tag-value") === true && el.textContent === "The Frosty  Band ");
    expect(shown.style.whiteSpace).toBe("pre-wrap");

    fireEvent.click(screen.getByRole("button", { name: "Apply to 6" }));
    await waitFor(() => expect(questions).toEqual(["Write tags into 6 files? The files themselves change; the undo puts their old tags back."]));
    expect(applyMetadataFixes).not.toHaveBeenCalled();

    // The user ticks one guess: only that file gets an album.
    fireEvent.click(first.getByLabelText('Write album "Untagged" to 1.mp3'));
    fireEvent.click(screen.getByRole("button", { name: "Apply to 6" }));
    await waitFor(() => expect(applyMetadataFixes).toHaveBeenCalledTimes(1));
    const fixes = applyMetadataFixes.mock.calls[0][0].fixes as { path: string; fields: Record<string, string | null> }[];
    expect(fixes).toHaveLength(6);
    expect(fixes[0].fields).toEqual({ artist: "The Frosty Band", album: "Untagged" });
    for (const fix of fixes.slice(1)) expect(fix.fields).toEqual({ artist: "The Frosty Band" });
  });

  it("applies a few files without asking, and nothing when every diff is a guess", async () => {
    applyMetadataFixes.mockResolvedValue({ ok: 1, failed: 0, skipped: 0, undoJournalPath: "/j/m" });
    const ask = vi.fn(async () => true);
    const guessesOnly = proposals.slice(0, 2).map((p) => ({ ...p, diffs: p.diffs.filter((d) => d.guess) }));
    const { unmount } = render(<MetadataTool findings={guessesOnly} scanResult={null} onResultChanged={() => {}} ask={ask} />);
    expect((screen.getByRole("button", { name: "Apply to 0" }) as HTMLButtonElement).disabled).toBe(true);
    unmount();

    render(<MetadataTool findings={proposals.slice(0, 2)} scanResult={null} onResultChanged={() => {}} ask={ask} />);
    fireEvent.click(screen.getByRole("button", { name: "Apply to 2" }));
    await waitFor(() => expect(applyMetadataFixes).toHaveBeenCalledTimes(1));
    expect(ask).not.toHaveBeenCalled();
  });

  it("names on each tick what it writes and to which file, so files of one name in two folders read apart", () => {
    const twins: MetadataProposal[] = ["/lib/Rock/track01.mp3", "/lib/Jazz/track01.mp3"].map((path, i) => ({
      path,
      meanConfidence: 0.8,
      warnings: [],
      diffs: [diff("title", "track01", i === 0 ? "Wanderer" : "Blue", false), { ...diff("comment", "rip", "x", false), proposed: null }],
    }));
    render(<MetadataTool findings={twins} scanResult={null} onResultChanged={() => {}} ask={async () => true} />);
    const labels = [...document.querySelectorAll<HTMLInputElement>("input[type=checkbox]")].map((box) => box.getAttribute("aria-label"));
    expect(labels).toEqual([
      'Write title "Wanderer" to Rock/track01.mp3',
      "Clear comment of Rock/track01.mp3",
      'Write title "Blue" to Jazz/track01.mp3',
      "Clear comment of Jazz/track01.mp3",
    ]);
  });
});
