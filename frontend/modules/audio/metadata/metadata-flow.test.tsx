import { act, fireEvent, render, renderHook, screen, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { buildTagOps, defaultTagOpsConfig, reviewHint } from "./tag-ops";
import { TagTableEditor } from "./tag-table";
import { MetadataLookupPanel } from "./lookup-panel";
import { RenameFromTagsPanel } from "./tools";
import { lookupTerms } from "./use-tag-lookup";
import { historyWrites, useMetadataEditorFlow, type MetadataEditorFlow } from "./use-metadata-flow";

// The screens' audio engine is the test's fake.
const engine = vi.hoisted(() => ({ current: { client: null as unknown, isDesktop: true } }));
vi.mock("../audio-engine", async (original) => ({ ...(await original<object>()), useAudioEngine: () => engine.current }));

vi.mock("../../../host/core", async (original) => ({ ...(await original<object>()), isDesktopRuntime: () => true }));
vi.mock("../settings/secrets", async (original) => ({ ...(await original<object>()), readAudioSecret: vi.fn(async () => "stored-key") }));

describe("bulk operations and the editor's hint", () => {
  it("turns enabled sections into operations in section order, one per chosen field", () => {
    const c = defaultTagOpsConfig();
    c.setOrClear = { enabled: true, fields: ["title", " ", "album"], mode: "clear", value: "x" };
    c.cleanup = { enabled: true, fields: ["artist"], mode: "collapse" };
    c.numbering = { enabled: true, field: "disc", start: "0", padTo: "two", groupBy: "none" };
    c.template = { enabled: true, fields: ["comment"], template: "{filename}" };
    c.append.fields = ["title"]; // not enabled: no operation
    expect(buildTagOps(c)).toEqual([
      { kind: "clear", field: "title" },
      { kind: "clear", field: "album" },
      { kind: "collapseSpaces", field: "artist" },
      { kind: "autoNumber", field: "disc", start: 1, padTo: 0, groupBy: "none" },
      { kind: "fromTemplate", field: "comment", template: "{filename}" },
    ]);
  });

  it.each([
    [0, 0, 0, 5, false, "Include an operation or edit a cell, then review before writing."],
    [2, 1, 0, 0, false, "Select at least one file to review."],
    [2, 2, 3, 40, true, "2 operations enabled plus 3 cell edits. Applies to 40 selected files."],
    [1, 1, 0, 1, true, "1 operation enabled. Applies to 1 selected file."],
    [0, 0, 1, 0, true, "1 cell edit. Review before writing."],
  ])("hint for %i ops / %i sections / %i edits / %i selected", (ops, sections, edits, selected, can, text) => {
    expect(reviewHint(ops, sections, edits, selected)).toEqual({ canReview: can, text });
  });

  it("looks an untagged file up by its cleaned name", () => {
    expect(lookupTerms({ id: "1", inputFile: "/m/03_-_Some_Song.flac", format: "flac", tags: {}, warnings: [] }).text).toBe("Some Song");
    expect(lookupTerms({ id: "1", inputFile: "/m/x.flac", format: "flac", tags: { artist: "A", albumartist: "B", album: "C" }, warnings: [] })).toEqual({ artist: "B", release: "C", text: "B C" });
  });
});

// An engine stand-in holding two files; records what the page sends.
function fakeClient(overrides: Record<string, unknown> = {}, tags: Record<string, string>[] = [{ title: "A" }, { title: "B" }]) {
  const rows = tags.map((t, i) => {
    const path = `/m/${"abcdefgh"[i]}.flac`;
    return { index: i, path, status: "ready", row: { id: `tag-${i}`, inputFile: path, format: "flac", tags: t, warnings: [] } };
  });
  const preview = { previewId: "p1", selectedFileCount: 2, changedFileCount: 2, changedCellCount: 2, warningCount: 0, unchangedFileCount: 0, failedFileCount: 0, rows: [], offset: 0, hasMore: false, cancelled: false };
  return {
    openTagSession: vi.fn(async () => ({ sessionId: "s1", total: rows.length })),
    getTagWindow: vi.fn(async () => ({ rows, scanned: rows.length, total: rows.length, visibleTotal: rows.length })),
    lookupMusicBrainz: vi.fn(async () => ({ matches: [{ releaseId: "r", title: "Album", artist: "Band", year: "2001", trackCount: 9 }] })),
    prepareTagChanges: vi.fn(async () => preview),
    closeTagChangePreview: vi.fn(async () => ({})),
    commitTagChanges: vi.fn(async () => ({
      totalCount: 2, completedCount: 1, failedCount: 1, skippedCount: 0, cancelled: false,
      rows: [{ id: "tag-0", status: "completed", inputFile: "/m/a.flac" }, { id: "tag-1", status: "failed", inputFile: "/m/b.flac", detail: "read-only" }],
    })),
    fingerprintAcoustId: vi.fn(async ({ files }: { files: string[] }) => ({ rows: files.map((f) => ({ inputFile: f, status: "matched", title: "T", artist: "R", detail: "" })) })),
    ...overrides,
  };
}

function mount(client: ReturnType<typeof fakeClient>) {
  engine.current = { client, isDesktop: true };
  return renderHook(() => useMetadataEditorFlow());
}

async function openWithEdits(flow: { current: MetadataEditorFlow }, edits = true) {
  await act(async () => { await flow.current.loadFromFiles(["/m/a.flac", "/m/b.flac", "/m/a.flac"]); });
  act(() => flow.current.ensureWindow(0, 2));
  await waitFor(() => expect(flow.current.getRowView(1).path).toBe("/m/b.flac"));
  if (edits) act(() => { flow.current.setCellValue("/m/a.flac", "title", "A2"); flow.current.setCellValue("/m/b.flac", "title", "B2"); });
}

describe("the tag editor flow", () => {
  it("keeps the edits of files whose write failed and drops those written", async () => {
    const client = fakeClient();
    const { result } = mount(client);
    await openWithEdits(result);
    expect(client.openTagSession).toHaveBeenCalledWith({ files: ["/m/a.flac", "/m/b.flac"] });
    expect(result.current.statusMessage).toBe("Loaded 2 file(s). Dropped 1 duplicate(s).");
    await act(async () => { await result.current.prepareReview(); });
    expect(result.current.step).toBe("review-write");
    act(() => result.current.setDryRun(false));
    await act(async () => { await result.current.startWrite(); });
    expect(result.current.statusMessage).toBe("Write complete (1 ok, 1 failed).");
    expect(result.current.getRowView(1).cells.title).toBeUndefined(); // the cache was reset; the overlay holds:
    expect(result.current.dirtyRowCount).toBe(1);
    expect(result.current.reviewPreview).toBeNull();
  });

  it("follows renamed files with their edits and selection", async () => {
    const client = fakeClient();
    const { result } = mount(client);
    await openWithEdits(result);
    act(() => result.current.toggleRowSelected("/m/b.flac"));
    act(() => result.current.followRenames([{ from: "/m/b.flac", to: "/m/02 - B.flac" }]));
    await act(async () => { await result.current.prepareReview(); });
    const calls = client.prepareTagChanges.mock.calls as unknown as { overlay: object; selection: { exceptions: string[] } }[][];
    const sent = calls[calls.length - 1][0];
    expect(Object.keys(sent.overlay).sort()).toEqual(["/m/02 - B.flac", "/m/a.flac"]);
    expect(sent.selection.exceptions).toEqual(["/m/02 - B.flac"]);
  });

  it("sends the stored fingerprint key with identification, and stages matches as edits", async () => {
    const client = fakeClient();
    const { result } = mount(client);
    await openWithEdits(result);
    const view = render(<MetadataLookupPanel flow={result.current} />);
    fireEvent.click(screen.getByRole("button", { name: "Identify selected audio (2)" }));
    await waitFor(() => expect(client.fingerprintAcoustId).toHaveBeenCalled());
    expect(client.fingerprintAcoustId).toHaveBeenCalledWith({ files: ["/m/a.flac", "/m/b.flac"], apiKey: "stored-key", allowOnline: true });
    view.rerender(<MetadataLookupPanel flow={result.current} />);
    fireEvent.click((await screen.findAllByRole("button", { name: "Queue match for 1 file" }))[0]);
    await waitFor(() => expect(result.current.getRowView(0).cells.artist?.current).toBe("R"));
  });
});

describe("the tag editor's tools and sheet", () => {
  it("looks files up once per album and once per lone title, and stages a chosen release", async () => {
    const client = fakeClient({}, [{ albumartist: "Band", album: "Album", title: "x" }, { albumartist: "band", album: "ALBUM" }, { title: "Lone" }]);
    const { result } = mount(client);
    await openWithEdits(result, false);
    render(<MetadataLookupPanel flow={result.current} />);
    fireEvent.click(screen.getByRole("button", { name: "Look up selected files (3)" }));
    await waitFor(() => expect(client.lookupMusicBrainz).toHaveBeenCalledTimes(2));
    expect(client.lookupMusicBrainz.mock.calls.map((c) => c as unknown[]).map((c) => c[0])).toEqual([
      { artist: "Band", release: "Album", limit: 10, allowOnline: true },
      { query: "Lone", limit: 10, allowOnline: true },
    ]);
    fireEvent.click((await screen.findAllByRole("button", { name: "Review matches" }))[0]);
    fireEvent.click(screen.getByRole("button", { name: "Queue album tags for 2 files" }));
    await waitFor(() => expect(result.current.dirtyRowCount).toBe(2));
    expect(result.current.getRowView(1).cells.albumartist).toEqual({ original: "band", current: "Band", dirty: true });
  });

  it("draws only the rows in view of 10,000 and asks the engine for them with a margin", async () => {
    const ensureWindow = vi.fn();
    const flow = {
      visibleTotal: 10_000, total: 10_000, columns: ["title"], allSelected: true, dataVersion: 0,
      ensureWindow, getRowView: (index: number) => ({ index, path: `/m/${index}.flac`, status: "ready", warnings: [], cells: { title: { current: `t${index}`, dirty: false } }, selected: true }),
      toggleRowSelected: vi.fn(), toggleAllSelected: vi.fn(), setCellValue: vi.fn(), sortBy: vi.fn(),
    } as unknown as MetadataEditorFlow;
    const view = render(<TagTableEditor flow={flow} />);
    await waitFor(() => expect(ensureWindow).toHaveBeenCalled());
    const rows = view.container.querySelectorAll('[role="row"]').length - 1;
    expect(rows).toBeGreaterThan(10);
    expect(rows).toBeLessThan(60);
    const [start, count] = ensureWindow.mock.calls.at(-1) as [number, number];
    expect(start).toBe(0);
    expect(count).toBe(rows + 20);
  });

  it("says so when the engine shortened a name from tags to fit the length limit", async () => {
    const note = "The name was shortened to fit the 255-byte limit for file names.";
    const setMessage = vi.fn();
    const flow = {
      getLoadedSelectedRows: () => [{ id: "tag-0", inputFile: "/m/a.mp3", tags: { title: "x" } }],
      client: { renameFromTags: vi.fn(async () => ({ rows: [{ status: "completed", inputFile: "/m/a.mp3", outputFile: "/m/xxx.mp3", note }] })) },
      setMessage, setError: vi.fn(), followRenames: vi.fn(),
    } as unknown as MetadataEditorFlow;
    render(<RenameFromTagsPanel flow={flow} />);
    fireEvent.click(screen.getByRole("button", { name: "Preview renames" }));
    await waitFor(() => expect(setMessage).toHaveBeenCalled());
    expect(setMessage.mock.calls[0][0]).toBe(`Rename preview: 1 ok, 0 skipped, 0 failed. ${note}`);
  });

  it("heads its columns with tag names, keeping a file's own tag by its key", () => {
    const flow = {
      visibleTotal: 1, total: 1, columns: ["albumartist", "encodedby", "TXXX:MOOD"], allSelected: true, dataVersion: 0,
      ensureWindow: vi.fn(), getRowView: (index: number) => ({ index, path: "/m/a.flac", status: "ready", warnings: [], cells: {}, selected: true }),
      toggleRowSelected: vi.fn(), toggleAllSelected: vi.fn(), setCellValue: vi.fn(), sortBy: vi.fn(),
    } as unknown as MetadataEditorFlow;
    render(<TagTableEditor flow={flow} />);
    expect(screen.getAllByRole("columnheader").map((h) => h.textContent)).toEqual(expect.arrayContaining(["Album artist", "Encoded by", "TXXX:MOOD"]));
    expect(screen.queryByRole("columnheader", { name: "albumartist" })).toBeNull();
  });
});

describe("the tag history as writes", () => {
  const entry = (id: string, file: string, writeId?: string, mode = "inPlace") => ({ id, ts: "2026-12-14T10:00:00Z", file, mode, prevTags: { title: "a" }, newTags: { title: "b" }, ...(writeId ? { writeId } : {}) });
  it("puts the files of one write in one row, keeps older entries without a write id apart, and a revert's files together", () => {
    const writes = historyWrites([
      entry("h3", "/m/a.mp3", "r-1", "revert"),
      entry("h4", "/m/b.mp3", "r-1", "revert"),
      entry("h1", "/m/a.mp3", "w-1"),
      entry("h2", "/m/b.mp3", "w-1"),
      entry("h0", "/m/a.mp3"),
      entry("hx", "/m/c.mp3"),
    ]);
    expect(writes.map((w) => [w.id, w.mode, w.files])).toEqual([
      ["h3", "revert", ["/m/a.mp3", "/m/b.mp3"]],
      ["h1", "inPlace", ["/m/a.mp3", "/m/b.mp3"]],
      ["h0", "inPlace", ["/m/a.mp3"]],
      ["hx", "inPlace", ["/m/c.mp3"]],
    ]);
  });
});
