import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi, type Mock } from "vitest";
import { DRAFT_IDLE_MS } from "../../../kit/input";
import { defaultTagOpsConfig } from "./tag-ops";
import { TagTableEditor } from "./tag-table";
import { BulkTagOpsPanel } from "./tools";
import type { MetadataEditorFlow, TagRowView } from "./use-metadata-flow";

// A sheet of two loaded files with a title column, and the bulk operations over default settings.
function sheetFlow(setCellValue = vi.fn()) {
  const row = (index: number): TagRowView => ({ index, path: `/music/${index}.flac`, status: "ready", warnings: [], selected: true, cells: { title: { original: "Old", current: "Old", dirty: false } } });
  return { columns: ["title"], visibleTotal: 2, total: 2, dataVersion: 0, allSelected: true, getRowView: row, ensureWindow: vi.fn(), sortBy: vi.fn(), toggleAllSelected: vi.fn(), setCellValue } as unknown as MetadataEditorFlow;
}
function opsFlow(setOpsConfig = vi.fn()) {
  return { opsConfig: defaultTagOpsConfig(), setOpsConfig, columns: ["title"], enabledOpCount: 0, selectedRowCount: 2, resetPendingOps: vi.fn(), prepareReview: vi.fn() } as unknown as MetadataEditorFlow;
}
type Commit = Mock<(...args: unknown[]) => void>;
const typeInto = (field: HTMLElement, text: string) => {
  for (let i = 1; i <= text.length; i++) fireEvent.change(field, { target: { value: text.slice(0, i) } });
};

describe("the tag editor's fields while typing", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  // Each key used to go to the editor's state at once, re-rendering the whole editor per key.
  it.each([
    ["a tag cell", (commit: Commit) => render(<TagTableEditor flow={sheetFlow(commit)} />), () => screen.getByLabelText("title of /music/0.flac"), (commit: Commit) => expect(commit).toHaveBeenCalledWith("/music/0.flac", "title", "New title ")],
    ["a bulk operation's value", (commit: Commit) => render(<BulkTagOpsPanel flow={opsFlow(commit)} />), () => screen.getAllByRole("textbox")[0], (commit: Commit) => expect(JSON.stringify(commit.mock.calls[0][0])).toContain('"New title "')],
  ])("%s hands over the whole text once typing pauses, not a key at a time", (_name, show, field, handedOver) => {
    const commit: Commit = vi.fn();
    show(commit);
    const input = field() as HTMLInputElement;
    typeInto(input, "New title ");
    expect(input.value).toBe("New title ");
    expect(commit).not.toHaveBeenCalled();
    act(() => void vi.advanceTimersByTime(DRAFT_IDLE_MS));
    expect(commit).toHaveBeenCalledTimes(1);
    handedOver(commit);
  });
});

describe("the tag sheet's file cell", () => {
  // A file reached through a link, or under several names, is one row that says so.
  it("shows a file reached through links as a link, with every name it stands for", () => {
    const flow = sheetFlow();
    const rows: Record<number, TagRowView> = {
      0: { index: 0, path: "/music/a.flac", status: "ready", warnings: [], selected: true, cells: {}, link: { names: 2, alsoLoadedAs: [{ path: "/music/b.flac", kind: "hardlink" }, { path: "/music/c.flac", kind: "symlink" }] } },
      1: { index: 1, path: "/music/d.flac", status: "ready", warnings: [], selected: true, cells: {}, link: { symlinkTo: "/elsewhere/d.flac" } },
    };
    (flow as { getRowView: (index: number) => TagRowView }).getRowView = (index) => rows[index];
    render(<TagTableEditor flow={flow} />);
    const marks = screen.getAllByRole("img");
    expect(marks).toHaveLength(2);
    expect(marks[0].getAttribute("aria-label")).toBe([
      "One file under 2 names (hard links). Its tags are written into that file, which every name keeps.",
      "Also loaded as /music/b.flac, another name (hard link) of this file.",
      "Also loaded as /music/c.flac, a symbolic link to this file.",
    ].join("\n"));
    expect(marks[1].getAttribute("aria-label")).toBe("Symbolic link to /elsewhere/d.flac. Its tags are written into that file; the link stays a link.");
  });
});
