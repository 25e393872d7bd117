import { act, render, renderHook, screen, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { openPathDialog } from "../../../services/native";
import { addMigrationSources, allResultRows, completedOutputsByInput, useMigrationHandoff } from "./convert-handoff";
import { LibraryMigrationScreen } from "./library-migration-screen";
import { clearMigrationSession, loadMigrationSession, MIGRATION_HANDOFF_KEY, MIGRATION_SESSION_KEY, saveMigrationSession, takeMigrationHandoff } from "./session";
import { useLibraryMigrationFlow, type LibraryMigrationFlow } from "./use-library-migration-flow";
import type { ConvertFlow } from "../../../wizard/convert-flow/use-convert-flow";
import type { ResultRow } from "../../../wizard/records";
import { BlockingThrobberProvider } from "../../../wizard/throbber";

// The screens' audio engine is the test's fake.
const engine = vi.hoisted(() => ({ current: { client: null as unknown, isDesktop: true } }));
vi.mock("../audio-engine", async (original) => ({ ...(await original<object>()), useAudioEngine: () => engine.current }));

vi.mock("../../../host/core", async (original) => ({ ...(await original<object>()), isDesktopRuntime: () => true }));
vi.mock("../../../services/native", async (original) => ({ ...(await original<object>()), openPathDialog: vi.fn() }));
const dialog = vi.mocked(openPathDialog);

const MODEL = { tracks: [{ id: 1 }, { id: 2 }, { id: 3 }], playlists: [{ name: "A" }, { name: "B" }] };
const MATCHES = [
  { track: { id: 1, name: "One", artist: "Band" }, confidence: "Exact path", inputFile: "/m/one.flac" },
  { track: { id: 2, name: "Two" }, confidence: "Unmatched", inputFile: null, unresolvedReason: "Several files match its tags equally: /a; /b." },
  { track: { id: 3, name: "Three", artist: "Band" }, confidence: "Matched by tags", inputFile: "/n/three.mp3" },
];

// The audio engine's four migration commands, recording what the page sends.
function fakeEngine(overrides: Record<string, unknown> = {}) {
  return {
    parseLibraryExport: vi.fn(async () => ({ model: MODEL })),
    matchLibraryTracks: vi.fn(async () => ({ matches: MATCHES, matchedCount: 2, unmatchedCount: 1 })),
    planLibraryMigration: vi.fn(async () => ({ plannedCount: 2, lossSummary: { libraryOnlyCount: 1 } })),
    ...overrides,
  };
}

/** Makes `fake` the screens' engine; answers a wrapper that adds nothing. */
function wrapperFor(fake: unknown) {
  engine.current = { client: fake, isDesktop: true };
  return ({ children }: { children: ReactNode }) => <>{children}</>;
}

async function toReport(flow: { current: LibraryMigrationFlow }) {
  dialog.mockResolvedValueOnce("/home/u/Library.xml");
  await act(() => flow.current.pickExportFile());
  await act(() => flow.current.parseExport());
  dialog.mockResolvedValueOnce("/m").mockResolvedValueOnce("/n").mockResolvedValueOnce("/m");
  for (let i = 0; i < 3; i += 1) await act(() => flow.current.pickMediaRoot());
  await act(() => flow.current.runMatch());
}

beforeEach(() => {
  clearMigrationSession();
  sessionStorage.clear();
  dialog.mockReset();
});

describe("the migration's session storage", () => {
  it("writes the session with the matched files beside it; the list is taken once", () => {
    saveMigrationSession({ model: MODEL, matches: MATCHES, outputFormat: "flac" });
    expect(loadMigrationSession()).toEqual({ model: MODEL, matches: MATCHES, outputFormat: "flac" });
    expect(takeMigrationHandoff()).toEqual(["/m/one.flac", "/n/three.mp3"]);
    expect(takeMigrationHandoff()).toEqual([]);
    expect(loadMigrationSession()).not.toBeNull();
    clearMigrationSession();
    expect(loadMigrationSession()).toBeNull();
  });

  it.each([
    ["not JSON", "{no", null],
    ["an array", "[]", null],
    ["a record without its matches", JSON.stringify({ model: {}, outputFormat: "mp3" }), null],
  ])("reads a stored session that is %s as none", (_, raw, expected) => {
    sessionStorage.setItem(MIGRATION_SESSION_KEY, raw);
    expect(loadMigrationSession()).toBe(expected);
  });

  it.each([
    ["not JSON", "[/a", []],
    ["not a list", JSON.stringify({ paths: ["/a"] }), []],
    ["a list with other items", JSON.stringify(["/a", 3, "", null, "/b"]), ["/a", "/b"]],
  ])("takes a hand-off list that is %s as what it can read, and removes it", (_, raw, expected) => {
    sessionStorage.setItem(MIGRATION_HANDOFF_KEY, raw);
    expect(takeMigrationHandoff()).toEqual(expected);
    expect(sessionStorage.getItem(MIGRATION_HANDOFF_KEY)).toBeNull();
  });

  it("keeps a session too large for the page's storage in the page alone, with no older one left in storage", () => {
    sessionStorage.setItem(MIGRATION_SESSION_KEY, JSON.stringify({ model: {}, matches: [], outputFormat: "wav" }));
    const setItem = vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("full", "QuotaExceededError");
    });
    saveMigrationSession({ model: MODEL, matches: MATCHES, outputFormat: "mp3" });
    setItem.mockRestore();
    expect(sessionStorage.getItem(MIGRATION_SESSION_KEY)).toBeNull();
    expect(loadMigrationSession()).toEqual({ model: MODEL, matches: MATCHES, outputFormat: "mp3" });
    expect(takeMigrationHandoff()).toEqual(["/m/one.flac", "/n/three.mp3"]);
    expect(takeMigrationHandoff()).toEqual([]);
  });
});

describe("useLibraryMigrationFlow", () => {
  it("goes from the export through matching to the report and hands the matched files to Convert", async () => {
    const engine = fakeEngine();
    const { result: flow } = renderHook(() => useLibraryMigrationFlow(), { wrapper: wrapperFor(engine) });
    await toReport(flow);
    expect(dialog.mock.calls[0][0]).toMatchObject({ memoryKey: "audio.migrate-library.export-file", title: "Choose iTunes Library.xml", filters: [{ name: "iTunes library export", extensions: ["xml"] }] });
    expect(dialog.mock.calls[1][0]).toMatchObject({ memoryKey: "audio.migrate-library.media-root", directory: true });
    expect(engine.parseLibraryExport).toHaveBeenCalledWith({ exportFilePath: "/home/u/Library.xml" });
    // The same folder added twice is kept once.
    expect(flow.current.mediaRoots).toEqual(["/m", "/n"]);
    expect(engine.matchLibraryTracks).toHaveBeenCalledWith({ model: MODEL, mediaRoots: ["/m", "/n"] });
    expect(engine.planLibraryMigration).toHaveBeenCalledWith({ matches: MATCHES, outputFormat: "mp3" });
    expect(flow.current).toMatchObject({ step: "report", busy: false, error: null, planResult: { plannedCount: 2 } });

    const navigate = vi.fn();
    act(() => flow.current.setOutputFormat("flac"));
    act(() => flow.current.sendMatchedToConvert(navigate));
    expect(navigate).toHaveBeenCalledWith("/audio/convert");
    expect(loadMigrationSession()).toEqual({ model: MODEL, matches: MATCHES, outputFormat: "flac" });
    expect(JSON.parse(sessionStorage.getItem(MIGRATION_HANDOFF_KEY) ?? "")).toEqual(["/m/one.flac", "/n/three.mp3"]);
  });

  it("keeps the chosen export when a dropped file is not an XML export", () => {
    const { result: flow } = renderHook(() => useLibraryMigrationFlow(), { wrapper: wrapperFor(fakeEngine()) });
    act(() => flow.current.acceptExportPath("  /x/Library.XML "));
    expect(flow.current.exportPath).toBe("/x/Library.XML");
    for (const dropped of ["/x/song.mp3", "  "]) {
      act(() => flow.current.acceptExportPath(dropped));
      expect(flow.current).toMatchObject({ exportPath: "/x/Library.XML", error: "Drop a Library.xml export file." });
    }
  });

  it("stays on matching when planning fails, keeps the match, and matches again on the next try", async () => {
    const engine = fakeEngine({ planLibraryMigration: vi.fn().mockRejectedValueOnce(new Error("outputFormat: an output format")).mockResolvedValueOnce({ plannedCount: 2 }) });
    const { result: flow } = renderHook(() => useLibraryMigrationFlow(), { wrapper: wrapperFor(engine) });
    await toReport(flow);
    expect(flow.current).toMatchObject({ step: "match", busy: false, planResult: null, matchResult: { matchedCount: 2 } });
    expect(flow.current.error).toContain("outputFormat");
    await act(() => flow.current.runMatch());
    expect(engine.matchLibraryTracks).toHaveBeenCalledTimes(2);
    expect(flow.current).toMatchObject({ step: "report", error: null });
  });

  it("shows a parse failure and stays on the export step; refuses to parse without a path", async () => {
    const engine = fakeEngine({ parseLibraryExport: vi.fn(async () => Promise.reject(new Error("The library export is written in UTF-16."))) });
    const { result: flow } = renderHook(() => useLibraryMigrationFlow(), { wrapper: wrapperFor(engine) });
    await act(() => flow.current.parseExport());
    expect(flow.current.error).toBe("Choose a Library.xml export first.");
    act(() => flow.current.acceptExportPath("/x/Library.xml"));
    await act(() => flow.current.parseExport());
    expect(flow.current).toMatchObject({ step: "import", busy: false, model: null });
    expect(flow.current.error).toContain("UTF-16");
  });
});

describe("LibraryMigrationScreen's report", () => {
  function Page({ engine, navigate }: { engine: unknown; navigate?: (p: string) => void }) {
    return wrapperFor(engine)({ children: <BlockingThrobberProvider><Harness navigate={navigate} /></BlockingThrobberProvider> });
  }
  let current: LibraryMigrationFlow;
  function Harness({ navigate }: { navigate?: (p: string) => void }) {
    current = useLibraryMigrationFlow();
    return <LibraryMigrationScreen flow={current} navigate={navigate} />;
  }

  it("shows the figures, the plan line and every track with its file or reason", async () => {
    render(<Page engine={fakeEngine()} />);
    await toReport({ get current() { return current; } });
    await screen.findByText("Review migration matches");
    const figures = [...document.querySelectorAll(".migrate-figure")].map((f) => f.textContent);
    expect(figures).toEqual(["Matched2", "Unmatched1", "Playlists2"]);
    expect(screen.getByTestId("migrate-plan").textContent).toBe("Planned conversions: 2. Library-only metadata warnings: 1.");
    const rows = [...document.querySelectorAll("tbody tr")].map((r) => [...r.querySelectorAll("td")].map((c) => c.textContent));
    expect(rows).toEqual([
      ["One", "Band", "Exact path", "/m/one.flac"],
      ["Two", "-", "Unmatched", "Several files match its tags equally: /a; /b."],
      ["Three", "Band", "Matched by tags", "/n/three.mp3"],
    ]);
    expect(screen.getByRole("button", { name: /Send to Convert/ })).toBeEnabled();
  });

  it("holds Send to Convert when no track was matched", async () => {
    const none = MATCHES.map((m) => ({ ...m, inputFile: null, unresolvedReason: "Not found at its library path or in the media folders." }));
    render(<Page engine={fakeEngine({ matchLibraryTracks: vi.fn(async () => ({ matches: none, matchedCount: 0, unmatchedCount: 3 })) })} />);
    await toReport({ get current() { return current; } });
    await screen.findByText("Review migration matches");
    expect(screen.getAllByText("Not found at its library path or in the media folders.")).toHaveLength(3);
    expect(screen.getByRole("button", { name: /Send to Convert/ })).toBeDisabled();
  });
});

describe("the convert wizard's side of a migration", () => {
  const row = (id: string, status: ResultRow["status"], outputFile = `/out/${id}.mp3`): ResultRow => ({ id, inputFile: `/in/${id}.flac`, outputFile, status });

  it("maps each converted source to its output, reading every window of a large result", async () => {
    const window = vi.fn(async ({ offset }: { offset: number }) =>
      offset === 2 ? { rows: [row("c", "completed"), row("d", "failed")], hasMore: true } : { rows: [row("e", "completed")], hasMore: false },
    );
    const rows = await allResultRows({ getConversionResultWindow: window as never }, { summary: {} as never, rows: [row("a", "completed"), row("b", "skipped")], hasMore: true, resultId: "job-1" });
    expect(window.mock.calls.map(([r]) => r)).toEqual([
      { resultId: "job-1", offset: 2, limit: 500 },
      { resultId: "job-1", offset: 4, limit: 500 },
    ]);
    expect(completedOutputsByInput(rows)).toEqual({ "/in/a.flac": "/out/a.mp3", "/in/c.flac": "/out/c.mp3", "/in/e.flac": "/out/e.mp3" });
  });

  function convertFlow(runResult: unknown, outputPath = " /out ") {
    const store = new Map<string, unknown>([["sourceEntries", []]]);
    const state = { get: (k: string) => store.get(k), setMany: (v: Record<string, unknown>) => Object.entries(v).forEach(([k, x]) => store.set(k, x)) };
    return { store, flow: { state, runResult, outputPath, leaveResults: vi.fn() } as unknown as ConvertFlow };
  }

  it("takes the hand-off once when the page opens, exports the playlists after a run, then lets the session go", async () => {
    saveMigrationSession({ model: MODEL, matches: MATCHES, outputFormat: "mp3" });
    const result = { summary: {}, rows: [{ id: "1", inputFile: "/m/one.flac", outputFile: "/out/one.mp3", status: "completed" }], hasMore: false };
    const { store, flow } = convertFlow(result);
    const client = { getConversionResultWindow: vi.fn(), exportMigrationPlaylists: vi.fn(async () => ({ playlistDir: "/out/Playlists", playlistsWritten: 3 })) };
    const hook = renderHook(() => useMigrationHandoff(flow, client, true));
    expect((store.get("sourceEntries") as { kind: string; path: string }[]).map((e) => `${e.kind}:${e.path}`).sort()).toEqual(["file:/m/one.flac", "file:/n/three.mp3"]);
    expect(store.get("sourcePickerNote")).toBe("2 files loaded from library migration.");
    expect(store.get("step")).toBe("setup-source");
    // Opened again, the page adds nothing more.
    renderHook(() => useMigrationHandoff(convertFlow(result).flow, client, true));
    expect(hook.result.current.canExport).toBe(true);

    await act(() => hook.result.current.exportPlaylists());
    expect(client.exportMigrationPlaylists).toHaveBeenCalledWith({
      model: MODEL,
      matches: MATCHES,
      outputByInputFile: { "/m/one.flac": "/out/one.mp3" },
      playlistOutputDir: "/out",
      writeLibraryArtifacts: true,
    });
    expect(hook.result.current.canExport).toBe(false);
    expect(loadMigrationSession()).toBeNull();
    // What was written and where stays to be said on the results.
    expect(hook.result.current.exported).toEqual({ folder: "/out/Playlists", count: 3 });
  });

  it("adds the files without taking a running batch's progress out of view", () => {
    const { store, flow } = convertFlow(null);
    store.set("step", "progress");
    store.set("sourceEntries", [{ kind: "folder", path: "/music", displayName: "music" }]);
    addMigrationSources(flow, ["/m/one.flac"], "1 file loaded from library migration.");
    expect(store.get("step")).toBe("progress");
    expect((store.get("sourceEntries") as unknown[]).length).toBe(2);
  });

  it.each([
    ["a dry run", { summary: {}, rows: [{ id: "1", inputFile: "/m/one.flac", outputFile: "/out/one.mp3", status: "completed" }], hasMore: false, dryRun: true }],
    ["a run that converted nothing", { summary: {}, rows: [{ id: "1", inputFile: "/m/one.flac", outputFile: "/out/one.mp3", status: "failed" }], hasMore: false }],
  ])("offers no playlist export after %s", (_, result) => {
    saveMigrationSession({ model: MODEL, matches: MATCHES, outputFormat: "mp3" });
    const { result: hook } = renderHook(() => useMigrationHandoff(convertFlow(result).flow, { getConversionResultWindow: vi.fn(), exportMigrationPlaylists: vi.fn() }, true));
    expect(hook.current.canExport).toBe(false);
  });

  it("keeps the session and shows why when the export fails; starting over lets it go", async () => {
    saveMigrationSession({ model: MODEL, matches: MATCHES, outputFormat: "mp3" });
    const result = { summary: {}, rows: [{ id: "1", inputFile: "/m/one.flac", outputFile: "/out/one.mp3", status: "completed" }], hasMore: false };
    const { flow } = convertFlow(result);
    const client = { getConversionResultWindow: vi.fn(), exportMigrationPlaylists: vi.fn(async () => Promise.reject(new Error("The playlist folder does not exist: /out"))) };
    const { result: hook } = renderHook(() => useMigrationHandoff(flow, client, true));
    await act(() => hook.current.exportPlaylists());
    expect(hook.current.exportError).toContain("The playlist folder does not exist");
    expect(hook.current.canExport).toBe(true);
    act(() => hook.current.leaveResults(false));
    expect(flow.leaveResults).toHaveBeenCalledWith(false);
    await waitFor(() => expect(hook.current.canExport).toBe(false));
    expect(loadMigrationSession()).toBeNull();
  });
});
