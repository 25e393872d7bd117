import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { BlockingThrobberProvider } from "../../../wizard/throbber";
import { MetadataEditorScreen } from "./metadata-screen";
import type { MetadataEditorFlow, TagChangePreview } from "./use-metadata-flow";

const preview: TagChangePreview = {
  previewId: "p", selectedFileCount: 12, changedFileCount: 12, changedCellCount: 12, warningCount: 0, unchangedFileCount: 0,
  failedFileCount: 0, rows: [], offset: 0, hasMore: false,
};

// The review step's page over a flow record with the given values.
function reviewPage(values: Partial<MetadataEditorFlow>) {
  const flow = {
    step: "review-write", sourceLoadBusy: null, pendingOps: [], enabledOpCount: 0, dirtyRowCount: 1, selectedRowCount: 12,
    reviewWriteFileCount: 12, writeMode: "inPlace", outputFolder: "", outputFormat: "flac", dryRun: true, createBackup: true,
    isWriting: false, writeProgress: { completed: 0, total: 0 }, writeResult: null, reviewPreview: preview, previewLoading: false,
    statusMessage: null, errorMessage: null, history: [], loadFromSourceEntries: vi.fn(), startWrite: vi.fn(), setStep: vi.fn(),
    ...values,
  } as unknown as MetadataEditorFlow;
  render(<BlockingThrobberProvider><MetadataEditorScreen flow={flow} /></BlockingThrobberProvider>);
}

describe("the review and write step", () => {
  it.each([
    ["a dry run only previews, and its button says so", {}, "Preview 12 files", true, null],
    ["an apply writes", { dryRun: false }, "Apply changes to 12 files", true, null],
    ["a lost preview cannot be applied", { reviewPreview: null }, "Preview 12 files", false, "Go back to the Editor and choose Review changes."],
    ["a convert pass needs a folder", { writeMode: "convertPass" }, "Preview 12 files", false, "Choose an output folder before applying converted files."],
    ["nothing to change", { reviewWriteFileCount: 0, reviewPreview: { ...preview, changedFileCount: 0 } }, "Preview 0 files", false, "Nothing would change. No files will be written."],
  ])("%s", (_name, values, label, enabled, hint) => {
    reviewPage(values as Partial<MetadataEditorFlow>);
    const next = screen.getByRole("button", { name: new RegExp(label) });
    expect((next as HTMLButtonElement).disabled).toBe(!enabled);
    if (hint) expect(screen.getAllByText(hint).length).toBeGreaterThan(0);
  });

  it("says the preview is gone after the user left the module", () => {
    reviewPage({ reviewPreview: null });
    expect(screen.getByText("Preview is no longer available")).toBeTruthy();
  });

  it("names how each history entry wrote, not the engine's mode id", () => {
    const entry = (id: string, mode: string) => ({ id, ts: "2026-12-14T10:00:00Z", file: `/m/${id}.mp3`, mode, prevTags: {}, newTags: { title: "x" } });
    reviewPage({ step: "history", refreshHistory: vi.fn(async () => {}), history: [entry("a", "inPlace"), entry("b", "convertPass"), entry("c", "revert")] } as unknown as Partial<MetadataEditorFlow>);
    const table = screen.getByRole("table", { name: "History" });
    expect(table).toHaveTextContent("Update files directly");
    expect(table).toHaveTextContent("Create converted files");
    expect(table).toHaveTextContent("Reverted");
    expect(table.textContent).not.toMatch(/inPlace|convertPass/);
  });
});

describe("the pick-files step", () => {
  it("offers the loading's Cancel on its overlay when the task can be stopped", async () => {
    const cancelPrepareOrWrite = vi.fn(async () => undefined);
    reviewPage({ step: "pick-files", hasRows: true, pickerNote: "", sourceLoadBusy: { message: "Preparing review", detail: "Comparing 12 files", cancellable: true }, cancelPrepareOrWrite });
    fireEvent.click(await screen.findByRole("button", { name: "Cancel" }));
    expect(cancelPrepareOrWrite).toHaveBeenCalledTimes(1);
  });
});
