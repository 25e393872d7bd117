import { describe, expect, it, vi } from "vitest";
import { loadPlanRows } from "../../wizard/convert-flow/use-convert-flow";
import type { ReviewRow } from "../../wizard/records";
import { audioConvertEngine, type AudioConvertClient } from "./convert-engine";
import { audioRouteMode } from "./module-shell";

const row = (id: string, extra: Partial<ReviewRow> = {}): ReviewRow => ({
  id,
  inputFile: `/in/${id}.flac`,
  outputFile: `/out/${id}.mp3`,
  outputFormat: "mp3",
  conflictKind: "none",
  decision: "convert",
  ...extra,
});

function fakeClient(overrides: Partial<AudioConvertClient> = {}) {
  const none = () => () => undefined;
  const client: AudioConvertClient = {
    scanFiles: vi.fn(async (p: unknown) => ({ files: (p as { inputPath: string }).inputPath === "/music" ? ["/music/a.flac", "/music/Disc/b.flac"] : [] })),
    prepareBatch: vi.fn(async () => ({ planId: "plan-1", rowCount: 2, rows: [row("a", { conflictKind: "existing-output", decision: "pending" }), row("b")], pendingConflictCount: 1 })),
    getPreparedBatch: vi.fn(async () => ({ rows: [] })),
    runConversion: vi.fn(async () => ({ summary: { totalCount: 1 }, rows: [] })),
    retryFailedJob: vi.fn(async () => ({})),
    pauseConversion: vi.fn(async () => ({})),
    resumeConversion: vi.fn(async () => ({})),
    cancelConversion: vi.fn(async () => ({})),
    previewConversion: vi.fn(async () => ({})),
    onScanFilesProgress: none,
    onPrepareBatchProgress: none,
    onProgress: none,
    onWorkerStats: none,
    ...overrides,
  };
  const engine = audioConvertEngine(client, { runContext: () => ({ outputQuality: 4 }), runSettings: () => ({ convertWorkerCpuPercent: 50 }), listFolder: async (f) => (f === "/out" ? ["/out/a.mp3", "/out/a-copy(1).mp3"] : []) });
  return { client, engine };
}

const planRequest = (files: { path: string; root?: string }[], outputFormats = ["mp3"]) => ({ files, outputPath: "/out", outputFormats, preserveStructure: true, inputFormats: ["flac"] });

describe("the audio engine as a convert engine", () => {
  it.each([
    ["every scanned file of the folder goes as the folder", ["/music/a.flac", "/music/Disc/b.flac"], { inputFolders: ["/music"], inputFiles: ["/x/c.flac"] }],
    ["a folder with a file left out goes file by file", ["/music/a.flac"], { inputFolders: [], inputFiles: ["/x/c.flac", "/music/a.flac"] }],
  ])("plans: %s", async (_, fromFolder, expected) => {
    const { client, engine } = fakeClient();
    await engine.scan({ folders: ["/music"], extensions: [".flac"], formats: ["flac"] });
    await engine.plan(planRequest([{ path: "/x/c.flac" }, ...fromFolder.map((path) => ({ path, root: "/music" }))]));
    expect(client.prepareBatch).toHaveBeenCalledWith(expect.objectContaining({ ...expected, inputFormats: ["flac"], omitRows: false, policy: expect.objectContaining({ onConflict: "prompt", preserveStructure: true }) }));
  });

  it("answers a plan with the names on disk beside its conflicts, and pages a large one from the engine", async () => {
    const { client, engine } = fakeClient();
    const small = await engine.plan(planRequest([{ path: "/in/a.flac" }, { path: "/in/b.flac" }]));
    expect(small).toMatchObject({ planId: "plan-1", rowCount: 2, filesBesideConflicts: ["/out/a.mp3", "/out/a-copy(1).mp3"] });

    const files = Array.from({ length: 300 }, (_, i) => ({ path: `/in/${i}.flac` }));
    vi.mocked(client.prepareBatch).mockResolvedValueOnce({ planId: "plan-2", rowCount: 600, rows: [], pendingConflictCount: 3 });
    const pages = [Array.from({ length: 400 }, (_, i) => row(`p${i}`)), Array.from({ length: 200 }, (_, i) => row(`q${i}`))];
    vi.mocked(client.getPreparedBatch).mockImplementation(async () => ({ rows: pages.shift() ?? [] }));
    const answer = await engine.plan(planRequest(files, ["mp3", "flac"]));
    expect(client.prepareBatch).toHaveBeenLastCalledWith(expect.objectContaining({ omitRows: true }));
    const progress: number[] = [];
    const rows = await loadPlanRows(answer, engine.plans, (loaded) => progress.push(loaded));
    expect(rows).toHaveLength(600);
    expect(progress).toEqual([0, 400, 600]);
    expect(client.getPreparedBatch).toHaveBeenLastCalledWith({ planId: "plan-2", offset: 400, limit: 200 });
    expect(await engine.plans!.rows({ planId: "plan-2", offset: 0, limit: 1 })).toMatchObject({ total: 600, pendingConflicts: 3 });
    await expect(engine.plans!.rows({ planId: "plan-9", offset: 0, limit: 1 })).rejects.toThrow("no longer held");
  });

  it("reports a plan that stops short instead of reviewing part of it", async () => {
    const { engine } = fakeClient({ prepareBatch: vi.fn(async () => ({ planId: "plan-1", rowCount: 3, rows: [] })) });
    const answer = await engine.plan(planRequest([{ path: "/in/a.flac" }]));
    await expect(loadPlanRows(answer, engine.plans, () => undefined)).rejects.toThrow("stopped after 0 of 3 files");
  });

  it("runs the reviewed rows but the skipped ones, and ends the attempt with the result or a sentence", async () => {
    let fail: (e: Error) => void = () => undefined;
    const { client, engine } = fakeClient();
    const events: [string, unknown][] = [];
    engine.onEvent((event, payload) => events.push([event, payload]));
    await engine.run({ rows: [row("a", { decision: "rename", outputEncoding: { qualityLevel: 8 } }), row("b", { decision: "skip" })], outputPath: "/out", attemptId: "t1" });
    expect(client.runConversion).toHaveBeenCalledWith({
      conversionItems: [{ id: "a", inputFile: "/in/a.flac", outputFile: "/out/a.mp3", outputFormat: "mp3", decision: "rename", outputEncoding: { qualityLevel: 8 } }],
      outputFilePath: "/out",
      attemptId: "t1",
      convertWorkerCpuPercent: 50,
      preparedBatchRunContext: { outputQuality: 4 },
    });
    await vi.waitFor(() => expect(events).toContainEqual(["batch-complete", { summary: { totalCount: 1 }, rows: [], attemptId: "t1" }]));

    vi.mocked(client.runConversion).mockImplementationOnce(() => new Promise((_, reject) => (fail = reject)));
    await engine.run({ rows: [row("a")], outputPath: "/out", attemptId: "t2" });
    fail(new Error("An audio conversion is already running. Wait for it to finish or cancel it before starting another."));
    await vi.waitFor(() => expect(events.at(-1)).toEqual(["run-failed", { attemptId: "t2", message: expect.stringContaining("already running") }]));
  });

  it("refuses a run list the engine could not read, before sending it", async () => {
    const { client, engine } = fakeClient();
    const long = "/in/" + "x".repeat(2000);
    const rows = Array.from({ length: 8000 }, (_, i) => row(`r${i}`, { inputFile: `${long}/${i}.flac` }));
    await expect(engine.run({ rows, outputPath: "/out", attemptId: "t3" })).rejects.toThrow("too large to start as one run (8,000 outputs)");
    expect(client.runConversion).not.toHaveBeenCalled();
  });
});

describe("audio routes", () => {
  it.each([
    ["/audio/compress", "compress"],
    ["/audio/compress/anything", "compress"],
    ["/audio/convert", "convert"],
    ["/audio", "convert"],
    ["/audio/unknown", "convert"],
    ["/audio/metadata", "other"],
    ["/audio/migrate-library", "other"],
    ["/audio/quality-guide", "quality-guide"],
    ["/audio/rip-cd", "rip"],
  ])("%s shows %s", (path, mode) => expect(audioRouteMode(path)).toBe(mode));
});
