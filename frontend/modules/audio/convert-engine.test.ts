import { describe, expect, it, vi } from "vitest";
import { loadPlanRows } from "../../wizard/convert-flow/plan-progress";
import type { ReviewRow } from "../../wizard/records";
import { audioConvertEngine, heldRow, planChanges, type AudioConvertClient, type AudioInputSettings } from "./convert-engine";
import { audioRouteMode } from "./module-shell";
import { audioConvertConfig } from "./convert-config";
import { defaultOtherExtensions, defaultSearchFormats, engineInputFormats, selectionExtensions } from "../../wizard/convert-flow/flow-schema";
import { translateEn } from "../../services/i18n";
import { AUDIO_MAJOR_INPUT_GROUPS, AUDIO_MAJOR_INPUT_GROUPS_NO_MIDI, audioFormatsLine, audioInputExtensions, audioScanPayload } from "./input-formats";
import { TAG_EDITOR_EXTENSIONS } from "./metadata/tag-ops";

const row = (id: string, extra: Partial<ReviewRow> = {}): ReviewRow => ({
  id,
  inputFile: `/in/${id}.flac`,
  outputFile: `/out/${id}.mp3`,
  outputFormat: "mp3",
  conflictKind: "none",
  decision: "convert",
  ...extra,
});

function fakeClient(overrides: Partial<AudioConvertClient> = {}, inputSettings?: () => AudioInputSettings) {
  const none = () => () => undefined;
  const client: AudioConvertClient = {
    scanFiles: vi.fn(async (p: unknown) => ({ files: (p as { inputPath: string }).inputPath === "/music" ? ["/music/a.flac", "/music/Disc/b.flac"] : [] })),
    prepareBatch: vi.fn(async () => ({ planId: "plan-1", rowCount: 2, rows: [row("a", { conflictKind: "existing-output", decision: "pending" }), row("b")], pendingConflictCount: 1 })),
    getPreparedBatch: vi.fn(async () => ({ rows: [] })),
    applyPreparedEncodingOverrides: vi.fn(async () => ({})),
    runConversion: vi.fn(async () => ({ summary: { totalCount: 1 }, rows: [] })),
    retryFailedJob: vi.fn(async () => ({})),
    listJobs: vi.fn(async () => ({ jobs: [] })),
    getConversionResultWindow: vi.fn(async () => ({ rows: [], hasMore: false })),
    restoreQuarantinedOutput: vi.fn(async () => ({})),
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
  const engine = audioConvertEngine(client, { runContext: () => ({ outputQuality: 4 }), runSettings: () => ({ convertWorkerCpuPercent: 50 }), listFolder: async (f) => (f === "/out" ? ["/out/a.mp3", "/out/a-copy(1).mp3"] : []), inputSettings });
  return { client, engine };
}

const planRequest = (files: { path: string; root?: string }[], outputFormats = ["mp3"]) => ({ files, outputPath: "/out", outputFormats, preserveStructure: true, inputFormats: ["flac"] });

describe("the audio input formats", () => {
  const config = audioConvertConfig("convert", translateEn, () => ({ outputQuality: 6, outputEncodingByFormat: {} }));
  const ALL = [".aac", ".ape", ".wv", ".tta", ".amr", ".au", ".snd", ".caf", ".ac3", ".mp2", ".mka", ".ra", ".rm", ".mpc", ".spx"];

  it("take the seven major groups and every additional format by default, each additional one chosen apart, and MIDI only when chosen", () => {
    const groups = defaultSearchFormats(config);
    expect(groups).toEqual(["wav", "aiff", "flac", "mp3", "m4a", "ogg", "wma"]);
    expect(defaultOtherExtensions(config)).toEqual(ALL);
    expect(selectionExtensions(config, groups, [".APE"])).toEqual(expect.arrayContaining([".ape", ".flac", ".aac"]));
    expect(selectionExtensions(config, groups, [".ape"])).not.toContain(".wv");
    expect(selectionExtensions(config, groups, ALL)).not.toContain(".mid");
    expect(engineInputFormats(config, ["mp3"], [".ape"])).toEqual(["mp3", "other"]);
    expect(engineInputFormats(config, ["mp3"], [])).toEqual(["mp3"]);
    expect(config.inputFormatLabels?.m4a).toBe("M4A / AAC / ALAC");
    expect(config.inputFormatLabels?.ogg).toBe("OGG / Opus");
  });

  it("word the inputs a plan left out as same-name siblings, not as files added twice", () => {
    expect(String(config.texts.droppedInputs?.(1))).toMatch(/^1 same-folder filename group matched by name only\. The highest-priority extension was kept;/);
    expect(String(config.texts.droppedInputs?.(3))).toMatch(/^3 same-folder filename groups matched/);
    expect(String(config.texts.droppedInputs?.(3))).not.toMatch(/more than once/);
  });

  it.each([
    [["mp3", "other"], ALL, { inputFormats: ["mp3", "other"] }],
    [["mp3", "other"], [".ape"], { inputFormats: ["mp3", "other"], otherInputExtensions: [".ape"] }],
    [["mp3"], [], { inputFormats: ["mp3"] }],
  ])("names the selection %j with %j to the engine", (groups, other, payload) => {
    expect(audioScanPayload(groups, other)).toEqual(payload);
  });

  it.each([
    [["wav", "midi"], [".ape", ".wv"], "Formats: WAV, MIDI, Additional audio formats (2)"],
    [["m4a", "ogg"], ALL, "Formats: M4A / AAC / ALAC, OGG / Opus, Additional audio formats"],
    [[], [], "Select at least one input format below."],
  ])("reads the selection %j with %j as %s", (groups, other, line) => {
    expect(audioFormatsLine(groups, other, translateEn)).toBe(line);
  });

  it("lists the extensions of a selection once each, lower-cased, the additional ones after the groups'", () => {
    expect(audioInputExtensions(["m4a"], [".AAC"])).toEqual([".m4a", ".m4b", ".aac", ".alac"]);
    expect(audioInputExtensions(["midi", "other", "wav"], [" .Ape", "", ".wv"])).toEqual([".midi", ".mid", ".wav", ".wave", ".ape", ".wv"]);
    expect(audioInputExtensions([], [])).toEqual([]);
    expect(audioInputExtensions(["bogus", "other"])).toEqual([]);
    // The major groups are all but the additional one; the wizard's default leaves MIDI out too.
    expect([AUDIO_MAJOR_INPUT_GROUPS, AUDIO_MAJOR_INPUT_GROUPS_NO_MIDI]).toEqual([["wav", "aiff", "flac", "mp3", "m4a", "ogg", "wma", "midi"], ["wav", "aiff", "flac", "mp3", "m4a", "ogg", "wma"]]);
    expect(defaultSearchFormats(config)).toEqual([...AUDIO_MAJOR_INPUT_GROUPS_NO_MIDI]);
    // The tag editor's picker takes the eight major groups' extensions.
    expect(TAG_EDITOR_EXTENSIONS).toEqual(audioInputExtensions(AUDIO_MAJOR_INPUT_GROUPS).map((e) => e.slice(1)));
    expect(TAG_EDITOR_EXTENSIONS).toEqual(expect.arrayContaining(["aif", "alac", "oga", "asf", "mid"]));
  });

  it("scans and plans with the additional extensions chosen", async () => {
    const client = fakeClient().client;
    const engine = audioConvertEngine(client, { runContext: () => ({}), runSettings: () => ({}), listFolder: async () => [], otherInputExtensions: () => [".ape", ".wv"] });
    await engine.scan({ folders: ["/music"], extensions: [".flac", ".ape", ".wv"], formats: ["flac", "other"] });
    expect(client.scanFiles).toHaveBeenCalledWith(expect.objectContaining({ inputPath: "/music", inputFormats: ["flac", "other"], otherInputExtensions: [".ape", ".wv"] }));
    await engine.plan({ ...planRequest([{ path: "/x/c.ape" }]), inputFormats: ["flac", "other"] });
    expect(client.prepareBatch).toHaveBeenCalledWith(expect.objectContaining({ inputFormats: ["flac", "other"], otherInputExtensions: [".ape", ".wv"] }));
  });
});

describe("the audio engine as a convert engine", () => {
  const many = (n: number) => Array.from({ length: n }, (_, i) => `/music/Disc/${i}.flac`);
  it.each([
    ["a folder of 500 files, none left out, goes as the folder", many(500), 500, { inputFolders: ["/music"], inputFiles: ["/x/c.flac"] }],
    ["a folder of 499 files goes by name, with its folder", many(499), 499, { inputFolders: [], inputFiles: ["/x/c.flac"], inputFolderFiles: [{ folder: "/music", files: many(499) }] }],
    ["a folder of 500 with one left out goes by name, with its folder", many(499), 500, { inputFolders: [], inputFiles: ["/x/c.flac"], inputFolderFiles: [{ folder: "/music", files: many(499) }] }],
  ])("plans: %s", async (_, fromFolder, scannedCount, expected) => {
    const { client, engine } = fakeClient({ scanFiles: vi.fn(async () => ({ files: many(scannedCount) })) });
    await engine.scan({ folders: ["/music"], extensions: [".flac"], formats: ["flac"] });
    await engine.plan(planRequest([{ path: "/x/c.flac" }, ...fromFolder.map((path) => ({ path, root: "/music" }))]));
    expect(client.prepareBatch).toHaveBeenCalledWith(expect.objectContaining({ ...expected, inputFormats: ["flac"], policy: expect.objectContaining({ onConflict: "prompt", preserveStructure: true }) }));
  });

  it("sends the stored defaults with scans and plans, except the fixed ones of a file-manager job and simple mode's de-duplication", async () => {
    const settings = { skipJunkDirectories: false, dedupeInputs: false, defaultConflictPolicy: "overwrite", defaultSelfConvertPolicy: "skip" };
    const { client, engine } = fakeClient({}, () => settings);
    await engine.scan({ folders: ["/music"], extensions: [".flac"], formats: ["flac"] });
    expect(client.scanFiles).toHaveBeenCalledWith({ inputPath: "/music", inputFormats: ["flac"], skipJunkDirectories: false });
    const policyOf = () => vi.mocked(client.prepareBatch).mock.lastCall![0] as { policy: unknown; skipJunkDirectories?: boolean };
    await engine.plan(planRequest([{ path: "/x/c.flac" }]));
    expect(policyOf()).toMatchObject({ policy: { onConflict: "overwrite", onSelfConvert: "skip", dedupeInputs: false, preserveStructure: true }, skipJunkDirectories: false });
    await engine.plan({ ...planRequest([{ path: "/x/c.flac" }]), dedupeInputs: true });
    expect(policyOf()).toMatchObject({ policy: { onConflict: "overwrite", dedupeInputs: true } });
    await engine.plan({ ...planRequest([{ path: "/x/c.flac" }]), fileManagerJob: true });
    expect(policyOf()).toEqual(expect.objectContaining({ policy: { onConflict: "rename", onSelfConvert: "rename", dedupeInputs: true, preserveStructure: true } }));
    expect(policyOf().skipJunkDirectories).toBeUndefined();
    // With junk folders skipped (the engine's default) the member is left out.
    settings.skipJunkDirectories = true;
    await engine.scan({ folders: ["/music"], extensions: [".flac"], formats: ["flac"] });
    expect(client.scanFiles).toHaveBeenLastCalledWith({ inputPath: "/music", inputFormats: ["flac"] });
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

  it.each([
    ["a run of a few rows lists them and keeps every row in its answer", 2, undefined, false, { conversionItems: 2 }],
    ["a dry run plans the rows and writes none", 2, undefined, true, { conversionItems: 2, dryRun: true }],
    ["a run of 500 listed rows leaves its successes out of the answer", 500, undefined, false, { conversionItems: 500, omitSuccessfulResultRows: true }],
    ["a dry run of 500 listed rows keeps them", 500, undefined, true, { conversionItems: 500, dryRun: true }],
    ["a run by the held plan leaves its successes out", 500, "plan-1", false, { conversionItems: 0, usePreparedBatch: true, omitSuccessfulResultRows: true }],
    ["a dry run by the held plan keeps them", 500, "plan-1", true, { conversionItems: 0, usePreparedBatch: true, dryRun: true }],
  ] as const)("%s", async (_, count, planId, dryRun, expected) => {
    const { client, engine } = fakeClient();
    if (planId) {
      vi.mocked(client.prepareBatch).mockResolvedValueOnce({ planId, rowCount: count, rows: [] });
      vi.mocked(client.getPreparedBatch).mockResolvedValueOnce({ rows: Array.from({ length: count }, (_, i) => row(`r${i}`)) });
      await loadPlanRows(await engine.plan(planRequest([{ path: "/in/a.flac" }])), engine.plans, () => undefined);
    }
    const rows = Array.from({ length: count }, (_, i) => row(`r${i}`));
    await engine.run({ rows, outputPath: "/out", attemptId: "t1", ...(planId ? { planId } : {}), ...(dryRun ? { dryRun: true } : {}) });
    const { conversionItems, ...request } = vi.mocked(client.runConversion).mock.lastCall![0] as { conversionItems: unknown[] } & Record<string, unknown>;
    expect(conversionItems).toHaveLength(expected.conversionItems);
    const { conversionItems: _n, ...members } = expected;
    for (const key of ["dryRun", "omitSuccessfulResultRows", "usePreparedBatch"]) expect(request[key], key).toBe((members as Record<string, unknown>)[key]);
  });

  it("asks every plan to leave its rows out of the answer, and estimates it from that request", async () => {
    const { client, engine } = fakeClient();
    await engine.plan(planRequest([{ path: "/in/a.flac" }]));
    expect(client.prepareBatch).toHaveBeenLastCalledWith(expect.objectContaining({ omitRows: true }));
    // 3,000 files of a folder go by name under their folder, so the estimate counts the files found.
    const folder = Array.from({ length: 3000 }, (_, i) => ({ path: `/music/${i}.flac`, root: "/music" }));
    expect(engine.estimatePlan!(planRequest(folder), folder.length)).toEqual({ estimatedOutputRows: 3000, estimatedResponseBytes: 6144, estimatedDurationMs: 2500 });
  });

  it("passes on how much of a plan's answer has arrived", async () => {
    let transfer: (p: { responseBytesReceived: number; estimatedResponseBytes: number }) => void = () => undefined;
    const { engine } = fakeClient({ onPrepareBatchTransferProgress: (l) => ((transfer = l), () => undefined) });
    const events: [string, unknown][] = [];
    engine.onEvent((event, payload) => events.push([event, payload]));
    transfer({ responseBytesReceived: 3072, estimatedResponseBytes: 6144 });
    expect(events).toEqual([["prepare-transfer", { responseBytesReceived: 3072, estimatedResponseBytes: 6144 }]]);
  });

  it("refuses a run list the engine could not read, before sending it", async () => {
    const { client, engine } = fakeClient();
    const long = "/in/" + "x".repeat(2000);
    const rows = Array.from({ length: 8000 }, (_, i) => row(`r${i}`, { inputFile: `${long}/${i}.flac` }));
    await expect(engine.run({ rows, outputPath: "/out", attemptId: "t3" })).rejects.toThrow("too large to start as one run (8,000 outputs)");
    expect(client.runConversion).not.toHaveBeenCalled();
  });
});

describe("a large batch runs the plan the engine holds", () => {
  const mp3 = { rateControl: "cbr", useDirectValue: true, directValue: 96 };
  const flac = { qualityLevel: 8 };
  // Six planned rows: two waiting on a conflict, two formats.
  const planned = () => [
    row("r1", { conflictKind: "existing-output", decision: "pending" }),
    row("r2", { conflictKind: "existing-output", decision: "pending" }),
    row("r3"),
    row("r4"),
    row("r5", { outputFormat: "flac", outputFile: "/out/r5.flac" }),
    row("r6", { outputFormat: "flac", outputFile: "/out/r6.flac" }),
  ];
  const held = () => new Map(planned().map((r) => [r.id, heldRow(r)]));
  const edit = (edits: Record<string, Partial<ReviewRow>>) => planned().map((r) => ({ ...r, ...edits[r.id] }));

  it.each([
    ["nothing changed", {}, { formatEncodings: [], rowOverrides: [] }],
    [
      "every conflict renamed alike goes as one resolution, without the page's names",
      { r1: { decision: "rename", outputFile: "/out/r1-copy(1).mp3" }, r2: { decision: "rename", outputFile: "/out/r2-copy(2).mp3" } },
      { resolution: "rename-pending", formatEncodings: [], rowOverrides: [] },
    ],
    [
      "conflicts decided apart go row by row, with the chosen name",
      { r1: { decision: "rename", outputFile: "/out/r1-copy(1).mp3" }, r2: { decision: "overwrite" } },
      { formatEncodings: [], rowOverrides: [{ id: "r1", decision: "rename", outputFile: "/out/r1-copy(1).mp3" }, { id: "r2", decision: "overwrite" }] },
    ],
    [
      "a dropped row and one row's encoding go row by row",
      { r1: { decision: "skip" }, r2: { decision: "skip" }, r3: { decision: "skip" }, r4: { outputEncoding: mp3 } },
      { resolution: "skip-pending", formatEncodings: [], rowOverrides: [{ id: "r3", decision: "skip" }, { id: "r4", outputEncoding: mp3 }] },
    ],
    [
      "an encoding on every row of a format goes to the plan for that format",
      { r5: { outputEncoding: flac }, r6: { outputEncoding: flac } },
      { formatEncodings: [{ rowId: "r5", outputFormat: "flac", encoding: flac }], rowOverrides: [] },
    ],
  ] as const)("%s", (_, edits, expected) => {
    expect(planChanges(edit(edits as Record<string, Partial<ReviewRow>>), held())).toEqual(expected);
  });

  it("takes an encoding off one row, or off a whole format", () => {
    const own = { qualityLevel: 3 };
    const before = new Map(planned().map((r) => [r.id, heldRow(r.id === "r3" ? { ...r, outputEncoding: mp3 } : r.id === "r4" ? { ...r, outputEncoding: own } : r)]));
    expect(planChanges(edit({ r4: { outputEncoding: own } }), before)).toEqual({ formatEncodings: [], rowOverrides: [{ id: "r3", outputEncoding: null }] });
    expect(planChanges(planned(), before)).toEqual({ formatEncodings: [{ rowId: "r1", outputFormat: "mp3", encoding: null }], rowOverrides: [] });
  });

  async function largePlan(client: AudioConvertClient, engine: ReturnType<typeof audioConvertEngine>, count: number) {
    const rows = Array.from({ length: count }, (_, i) => row(`r${i}`, i === 0 ? { conflictKind: "existing-output", decision: "pending" } : {}));
    vi.mocked(client.prepareBatch).mockResolvedValueOnce({ planId: "plan-7", rowCount: count, rows: [], pendingConflictCount: 1 });
    vi.mocked(client.getPreparedBatch).mockImplementation(async (p) => {
      const { offset, limit } = p as { offset: number; limit: number };
      return { rows: rows.slice(offset, offset + limit) };
    });
    const answer = await engine.plan(planRequest([{ path: "/in/a.flac" }]));
    return loadPlanRows(answer, engine.plans, () => undefined);
  }

  it("sends 500 rows as the plan id and what changed; 499 as their list", async () => {
    const { client, engine } = fakeClient();
    const loaded = await largePlan(client, engine, 500);
    const reviewed = loaded.map((r, i) => (i === 0 ? { ...r, decision: "rename", outputFile: "/out/r0-copy(1).mp3" } : i === 7 ? { ...r, decision: "skip" } : { ...r, outputEncoding: mp3 }));
    await engine.run({ rows: reviewed, outputPath: "/out", attemptId: "t1", planId: "plan-7" });
    expect(client.applyPreparedEncodingOverrides).not.toHaveBeenCalled();
    expect(client.runConversion).toHaveBeenLastCalledWith({
      conversionItems: [],
      outputFilePath: "/out",
      attemptId: "t1",
      convertWorkerCpuPercent: 50,
      usePreparedBatch: true,
      planId: "plan-7",
      preparedBatchConflictResolution: "rename-pending",
      preparedBatchRunContext: { outputQuality: 4 },
      rowOverrides: reviewed.slice(1).map((r) => (r.id === "r7" ? { id: "r7", decision: "skip" } : { id: r.id, outputEncoding: mp3 })),
      omitSuccessfulResultRows: true,
    });

    const small = await largePlan(client, engine, 499);
    await engine.run({ rows: small.map((r) => ({ ...r, decision: "rename" })), outputPath: "/out", attemptId: "t2", planId: "plan-7" });
    const request = vi.mocked(client.runConversion).mock.lastCall![0] as { conversionItems: unknown[]; planId?: string };
    expect(request.conversionItems).toHaveLength(499);
    expect(request.planId).toBeUndefined();
  });

  it("gives the plan a format's encoding once, and starts nothing when the engine refuses it", async () => {
    const { client, engine } = fakeClient();
    const loaded = await largePlan(client, engine, 600);
    const reviewed = loaded.map((r) => ({ ...r, decision: r.decision === "pending" ? "skip" : r.decision, outputEncoding: mp3 }));
    vi.mocked(client.applyPreparedEncodingOverrides).mockRejectedValueOnce(new Error("The prepared batch plan-7 is no longer held. Prepare the batch again."));
    await expect(engine.run({ rows: reviewed, outputPath: "/out", attemptId: "t1", planId: "plan-7" })).rejects.toThrow("Prepare the batch again");
    expect(client.runConversion).not.toHaveBeenCalled();

    await engine.run({ rows: reviewed, outputPath: "/out", attemptId: "t2", planId: "plan-7" });
    await engine.run({ rows: reviewed, outputPath: "/out", attemptId: "t3", planId: "plan-7" });
    expect(client.applyPreparedEncodingOverrides).toHaveBeenCalledTimes(2);
    expect(client.applyPreparedEncodingOverrides).toHaveBeenLastCalledWith({ planId: "plan-7", rowId: "r0", scope: "output-format", encoding: mp3 });
    expect(client.runConversion).toHaveBeenLastCalledWith(expect.objectContaining({ planId: "plan-7", preparedBatchConflictResolution: "skip-pending" }));
    expect(vi.mocked(client.runConversion).mock.lastCall![0]).not.toHaveProperty("rowOverrides");
  });
});

describe("audio routes", () => {
  it.each([
    ["/audio/compress", "compress"],
    ["/audio/compress/anything", "compress"],
    ["/audio/convert", "convert"],
    ["/audio", "convert"],
    ["/audio/unknown", "convert"],
    ["/audio/metadata", "metadata"],
    ["/audio/migrate-library", "migrate-library"],
    ["/audio/quality-guide", "quality-guide"],
    ["/audio/rip-cd", "rip-cd"],
  ])("%s shows %s", (path, mode) => expect(audioRouteMode(path)).toBe(mode));
});
