import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { FlowStore, JobsContext } from "../../flows/flow-store";
import { deriveJobs } from "../../jobs/derive";
import { registeredModules } from "../registry";
import { catalogFlows } from "./flows";
import type { CatalogScanResult, JunkFinding } from "./types";

const calls: string[] = [];
const applyJunk = vi.fn();
const revertApplyJournal = vi.fn();
vi.mock("./catalog-engine", async (actual) => ({
  ...(await actual<typeof import("./catalog-engine")>()),
  catalogEngineApi: {
    applyJunk: (p: unknown) => applyJunk(p),
    revertApplyJournal: (p: unknown) => revertApplyJournal(p),
    // The catalog answers late: the lists must not be read again before it has.
    catalogMarkApplied: async () => {
      await new Promise((r) => setTimeout(r, 20));
      calls.push("marked");
      return {};
    },
  },
}));
const { JunkTool } = await import("./cleanup-tools");

const junk: JunkFinding[] = [
  { path: "/lib/in/download.part", kind: "file", sizeBytes: 15, confidence: 0.75, reasons: ["unfinished or temporary file"] },
  { path: "/lib/in/Thumbs.db", kind: "file", sizeBytes: 9, confidence: 0.95, reasons: ["system thumbnail or folder settings file"] },
];

function Review() {
  const [result, setResult] = useState<CatalogScanResult | null>({ junk, clusters: [] } as unknown as CatalogScanResult);
  const changed = (next: CatalogScanResult | null) => {
    calls.push("lists reloaded");
    setResult(next);
  };
  return <JunkTool findings={result?.junk ?? []} scanResult={result} onResultChanged={changed} ask={async () => true} />;
}

afterEach(() => {
  calls.length = 0;
  applyJunk.mockReset();
  revertApplyJournal.mockReset();
});

describe("the junk tool", () => {
  it("is on the Jobs page while it applies and with its counts once done", async () => {
    let answer!: (r: unknown) => void;
    applyJunk.mockReturnValue(new Promise((r) => (answer = r)));
    const store = new FlowStore();
    const jobs = { getStore: () => store, subscribeActive: () => () => {}, getActiveSnapshot: () => new Set<string>() };
    render(
      <JobsContext.Provider value={jobs}>
        <Review />
      </JobsContext.Provider>,
    );
    fireEvent.click(screen.getByRole("button", { name: "Apply to 2 file(s)" }));
    const entries = () => {
      const b = deriveJobs(() => store, registeredModules);
      return [...b.current, ...b.past].filter((e) => e.id.startsWith("cleanup.apply:")).map((e) => [e.bucket, e.status, e.title, e.detail]);
    };
    await waitFor(() => expect(entries()).toEqual([["current", "running", "Remove junk files", "Applying changes"]]));
    expect(catalogFlows[0].isActive(store)).toBe(true);
    answer({ applied: 1, failed: 1, skipped: 0, irreversibleCount: 0, undoJournalPath: "/j/junk", removedPaths: ["/lib/in/download.part"] });
    await screen.findByText(/Result: 1 applied/);
    expect(entries()).toEqual([["past", "failed", "Remove junk files", "1 applied · 1 failed · 0 skipped"]]);
    expect(catalogFlows[0].isActive(store)).toBe(false);
    // Only the file the engine names as gone leaves the list.
    await waitFor(() => expect(screen.queryByTitle("/lib/in/download.part")).toBeNull());
    expect(screen.getByTitle("/lib/in/Thumbs.db")).toBeTruthy();
  });

  it("an apply's end reaches the stored scan result and the catalog when the page was left before the engine answered", async () => {
    let answer!: (r: unknown) => void;
    applyJunk.mockReturnValue(new Promise((r) => (answer = r)));
    const store = new FlowStore();
    store.set("scanResult", { junk, clusters: [] });
    const stored = () => store.get<CatalogScanResult | null>("scanResult", null);
    const { unmount } = render(<JunkTool findings={junk} scanResult={stored()} onResultChanged={(next) => store.set("scanResult", next)} ask={async () => true} />);
    fireEvent.click(screen.getByRole("button", { name: "Apply to 2 file(s)" }));
    await waitFor(() => expect(applyJunk).toHaveBeenCalled());
    unmount();
    answer({ applied: 1, failed: 1, skipped: 0, irreversibleCount: 0, undoJournalPath: "/j/junk", removedPaths: ["/lib/in/download.part"] });
    await waitFor(() => expect(stored()?.junk.map((f) => f.path)).toEqual(["/lib/in/Thumbs.db"]));
    expect(calls).toEqual(["marked"]);
  });

  it("reloads the lists only once the catalog knows what was trashed, and lists the files again after the undo", async () => {
    applyJunk.mockResolvedValue({ applied: 2, failed: 0, skipped: 0, irreversibleCount: 0, undoJournalPath: "/j/junk" });
    revertApplyJournal.mockResolvedValue({ reverted: 2, failed: 0, skipped: 0, remaining: 0, errors: [] });
    render(<Review />);
    expect(screen.getByTitle("/lib/in/download.part")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Apply to 2 file(s)" }));
    await screen.findByText(/Result: 2 applied/);
    await waitFor(() => expect(calls).toEqual(["marked", "lists reloaded"]));
    await waitFor(() => expect(screen.queryByTitle("/lib/in/download.part")).toBeNull());
    expect((screen.getByRole("button", { name: "Apply to 0 file(s)" }) as HTMLButtonElement).disabled).toBe(true);

    fireEvent.click(screen.getByRole("button", { name: "Undo changes" }));
    await screen.findByTitle("/lib/in/download.part");
    expect(revertApplyJournal).toHaveBeenCalledWith({ journalPath: "/j/junk" });
    expect(screen.getByTitle("/lib/in/Thumbs.db")).toBeTruthy();
  });
});
