import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

const hydrate = vi.fn();
const revertApplyJournal = vi.fn();
const listUndoJournals = vi.fn();
const listInbox = vi.fn(async () => ({ items: [] as unknown[], total: 0 }));
const indexScan = vi.fn();
const noFindings = { fromCatalog: true, counts: { inbox: 0, dedupe: 0, junk: 0, loudness: 0, trimSilence: 0, metadata: 0, rename: 0 }, clusters: [], junk: [], loudness: [], trimSilence: [], metadataProposals: [], indexedFiles: [] };
vi.mock("./catalog-engine", async (actual) => ({
  ...(await actual<typeof import("./catalog-engine")>()),
  catalogEngineApi: {
    catalogHydrateReview: (p: unknown) => hydrate(p),
    catalogBuildPlan: async () => ({ rows: [], summary: { total: 0, byAction: {} } }),
    catalogListDuplicateGroups: async () => ({ groups: [], totalReclaimableBytes: 0 }),
    catalogListIgnoredDuplicates: async () => ({ groups: [] }),
    catalogListInbox: () => listInbox(),
    catalogIndexScan: (p: unknown) => indexScan(p),
    catalogAnalyzeDuplicates: async () => ({ groups: [], totalReclaimableBytes: 0 }),
    listUndoJournals: (p: unknown) => listUndoJournals(p),
    revertApplyJournal: (p: unknown) => revertApplyJournal(p),
  },
  onCatalogEngineEvent: () => () => {},
}));
const { CatalogReviewScreen } = await import("./review");
const { syncScanToCatalog } = await import("./scan");

afterEach(() => {
  // Unmount first: a screen left mounted would read the review again through a reset mock.
  cleanup();
  hydrate.mockReset();
  revertApplyJournal.mockReset();
  listUndoJournals.mockReset();
});

describe("applies left by an earlier run", () => {
  it("are offered for undo on the review of their stage, also when nothing is left to review, and the review is read again after the undo", async () => {
    hydrate.mockResolvedValue(noFindings);
    listUndoJournals.mockResolvedValue({
      journals: [
        { journalPath: "/data/journals/metadata-1.jsonl", kind: "metadata", createdAt: Date.UTC(2026, 11, 16, 2, 0), changes: 77, irreversibleCount: 0, recovered: false },
        { journalPath: "/data/journals/junk-1.jsonl", kind: "junk", createdAt: Date.UTC(2026, 11, 16, 1, 0), changes: 3, irreversibleCount: 0, recovered: false },
      ],
    });
    revertApplyJournal.mockResolvedValue({ reverted: 77, failed: 0, skipped: 0, remaining: 0, errors: [] });
    render(<CatalogReviewScreen scanResult={null} onNewScan={() => {}} onResultChanged={() => {}} navigate={() => {}} tabs={["rename", "metadata", "loudness", "trim_silence"]} title="Organize" />);
    const panel = await screen.findByTestId("catalog-earlier-applies", {}, { timeout: 5000 });
    expect(panel.textContent).toMatch(/Metadata · .* · 77 change\(s\)/);
    expect(panel.textContent).not.toMatch(/Junk/);
    expect(screen.getByText("Nothing to organize yet")).toBeTruthy();
    const calls = hydrate.mock.calls.length;
    fireEvent.click(screen.getByRole("button", { name: "Undo 77 change(s)" }));
    await screen.findByText("Undid 77 change(s)");
    expect(revertApplyJournal).toHaveBeenCalledWith({ journalPath: "/data/journals/metadata-1.jsonl" });
    await waitFor(() => expect(hydrate.mock.calls.length).toBeGreaterThan(calls));
    expect(screen.queryByRole("button", { name: "Undo 77 change(s)" })).toBeNull();
  });

  it("keep an undo that could not put everything back on offer", async () => {
    hydrate.mockResolvedValue(noFindings);
    listUndoJournals.mockResolvedValue({ journals: [{ journalPath: "/j/dedupe.jsonl", kind: "dedupe", createdAt: 1, changes: 4, irreversibleCount: 1, recovered: true }] });
    revertApplyJournal.mockResolvedValue({ reverted: 2, failed: 1, skipped: 0, remaining: 1, errors: ["Changed since it was written, left as it is: /lib/a"] });
    render(<CatalogReviewScreen scanResult={null} onNewScan={() => {}} onResultChanged={() => {}} navigate={() => {}} tabs={["all", "outliers", "dedupe", "junk"]} title="Clean Up" />);
    fireEvent.click(await screen.findByRole("button", { name: "Undo 3 change(s)" }, { timeout: 5000 }));
    await screen.findByText(/Changed since it was written/);
    expect(screen.getByTestId("catalog-earlier-applies").textContent).toMatch(/interrupted/);
    expect(screen.getByRole("button", { name: "Undo 3 change(s)" })).toBeTruthy();
  });
});

describe("New scan", () => {
  it("asks before the results on screen are discarded", async () => {
    hydrate.mockResolvedValue(noFindings);
    listUndoJournals.mockResolvedValue({ journals: [] });
    const onNewScan = vi.fn();
    const scanResult = { files: [], clusters: [], junk: [], loudness: [], metadataProposals: [], warnings: [], filesScanned: 3, durationMs: 10, truncated: false, startedAt: 0, finishedAt: 10 };
    render(<CatalogReviewScreen scanResult={scanResult} onNewScan={onNewScan} onResultChanged={() => {}} navigate={() => {}} tabs={["all", "outliers", "dedupe", "junk"]} title="Clean Up" />);
    fireEvent.click(screen.getByRole("button", { name: "New scan" }));
    expect(await screen.findByText(/Start a new scan\? The findings shown here leave the review/)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    await waitFor(() => expect(screen.queryByText(/Start a new scan/)).toBeNull());
    expect(onNewScan).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("button", { name: "New scan" }));
    fireEvent.click(await screen.findByRole("button", { name: "Continue" }));
    await waitFor(() => expect(onNewScan).toHaveBeenCalledTimes(1));
  });
});

describe("the inbox right after a scan", () => {
  it("says it is loading, not that nothing was found, until the scan is in the catalog, and then lists it", async () => {
    hydrate.mockResolvedValue(noFindings);
    listUndoJournals.mockResolvedValue({ journals: [] });
    let stored: () => void = () => {};
    indexScan.mockReturnValue(new Promise<void>((resolve) => (stored = resolve)));
    const scanResult = { files: [], clusters: [], junk: [], loudness: [], metadataProposals: [], warnings: [], filesScanned: 1, durationMs: 10, truncated: false, startedAt: 0, finishedAt: 10 };
    const sync = syncScanToCatalog({ paths: ["/lib"], scanResult, merge: false, includeRename: false });
    render(<CatalogReviewScreen scanResult={scanResult} onNewScan={() => {}} onResultChanged={() => {}} navigate={() => {}} tabs={["all", "outliers", "dedupe", "junk"]} title="Clean Up" />);
    expect(await screen.findByText("Loading inbox…", {}, { timeout: 5000 })).toBeTruthy();
    await waitFor(() => expect(listInbox).toHaveBeenCalled());
    expect(screen.queryByText("No open inbox items match these filters.")).toBeNull();
    const junk = { id: "1", kind: "junk", sourcePath: "/lib/empty.wav", proposedAction: "recycle", riskLevel: "low", reason: "Empty file", status: "open" };
    listInbox.mockResolvedValue({ items: [junk], total: 1 });
    stored();
    await sync;
    expect(await screen.findByText("1 open item(s) in catalog inbox")).toBeTruthy();
    expect(screen.getByTitle("/lib/empty.wav")).toBeTruthy();
  });
});
