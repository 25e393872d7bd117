import { sanitizeRipFlow } from "../modules/audio/flows";
import { sanitizeCatalogFlow } from "../modules/catalog/flows";
import { FLOW_IDS, FLOW_PERSISTENCE, type FlowId } from "../modules/flow-table";
import { FlowStore } from "./flow-store";
import {
  FLOW_RECORD_LIMIT,
  FLOW_TRIMMED_KEY,
  fitFlowRecord,
  flowStorageKey,
  flushPendingFlowSaves,
  installFlowPersistence,
  loadFlowSnapshot,
  resetFlowPersistenceForTests,
  restoreFlowStores,
  sanitizeAutomationFlow,
  sanitizeConvertFlow,
  saveAllFlows,
} from "./flow-persistence";

const makeStores = () => new Map<FlowId, FlowStore>(FLOW_IDS.map((id) => [id, new FlowStore()]));
const stored = (id: string) => JSON.parse(window.localStorage.getItem(flowStorageKey(id)) ?? "null");

afterEach(() => {
  resetFlowPersistenceForTests();
  vi.useRealTimers();
});

describe("sanitisers", () => {
  it.each([
    [{ step: "progress", reviewRows: Array(12).fill({}) }, { step: "review" }],
    [{ step: "progress" }, { step: "setup-source" }],
    [{ step: "confirm" }, { step: "review" }],
    [{ step: "progress", reviewRows: Array(600).fill({}), runTotalCount: 0 }, { step: "review", runTotalCount: 600 }],
    // A run under way when the app closed is interrupted, with what the page heard done and its attempt.
    [
      { step: "progress", reviewRows: [{}], runAttemptId: "attempt-1", runTotalCount: 30, progressIndex: 5, runCancelled: true },
      {
        step: "results",
        reviewRows: [{}],
        runCancelled: false,
        runResult: { interruptedReason: "app-closed", interruptedAttemptId: "attempt-1", summary: { totalCount: 30, completedCount: 5, failedCount: 0 } },
      },
    ],
    [{ step: "review", runAttemptId: "attempt-1", runResult: null }, { step: "review", runResult: null }],
    [{ folderScans: { "/a": { state: "ready", count: 3 }, "/b": { state: "pending" }, "/c": "x" } }, { folderScans: { "/a": { state: "ready", count: 3 } } }],
    [{ outputPickerNote: "Using last output folder: D:\\x" }, { outputPickerNote: "" }],
    [{ isStartingRun: true, runStartedAt: 5 }, { isStartingRun: false, runStartedAt: null, scanStatus: "idle" }],
    [{ presetExtras: { outputChannelMode: "mono" } }, { presetExtras: { outputChannelMode: "mono" } }],
  ])("a convert flow %j restores with %j", (loaded: Record<string, unknown>, expected) => {
    const out = sanitizeConvertFlow(loaded);
    expect(out).toMatchObject(expected);
    if (Array.isArray(loaded.reviewRows) && loaded.reviewRows.length >= 500) expect(out).not.toHaveProperty("reviewRows");
  });

  it("drops a module's output settings that are not a record", () => {
    expect(sanitizeConvertFlow({ presetExtras: "mono" })).not.toHaveProperty("presetExtras");
  });

  it.each([
    [{ step: "ripping", mediaKind: "dvd", dvdSelectedTitles: [1, 2] }, "choose-dvd-output"],
    [{ step: "ripping", mediaKind: "dvd", dvdRunResult: { outputFolder: "x" } }, "results"],
    [{ step: "ripping", planTracks: [] }, "select-drive"],
    [{ step: "ripping", planTracks: [{}] }, "choose-output"],
    [{ step: "reading-disc" }, "select-drive"],
  ])("a rip %j restores to %s", (loaded, step) => {
    expect(sanitizeRipFlow({ ...loaded, progress: {}, batchRipState: { running: true, drives: [] } })).toMatchObject({
      step,
      progress: null,
      dvdProgress: null,
      batchRipState: { running: false, drives: [] },
    });
  });

  // What a rip and a tag editor kept, as their screens write it: restored as kept (a run's state aside).
  const KEPT_RIP = {
    step: "choose-output", mediaKind: "cd", selectedDriveId: "sim-a", outputRoot: "/m", outputFormats: ["flac", "mp3"], playlistFormats: ["m3u8"],
    folderTemplate: "{album}", fileTemplate: "{title}", dvdFolderTemplate: "{discLabel}", embedArt: false, secureRipMode: true,
    toc: { mbDiscId: "d", tracks: [] }, matches: [{ title: "A", tracks: [] }], selectedMatchIndex: 0, planTracks: [{ number: 1 }], selectedCoverArt: null,
    dvdInfo: null, dvdSelectedTitles: [], trackResults: [{ number: 1, status: "ok" }], runResult: null, dvdRunResult: null, batchRipState: null, runtimeError: null,
  };
  const KEPT_TAGS = { step: "history", writeMode: "convertPass", outputFolder: "/out", outputFormat: "mp3", oggCodec: "vorbis", createBackup: false, dryRun: false, history: [{ id: "h1" }] };
  const restoreTags = (record: Record<string, unknown>) => FLOW_PERSISTENCE.get("audio.metadata")!.sanitizeOnLoad(record);

  it("restores a kept rip and tag editor as they were kept", () => {
    expect(sanitizeRipFlow(KEPT_RIP)).toEqual({ ...KEPT_RIP, progress: null, dvdProgress: null });
    expect(restoreTags(KEPT_TAGS)).toEqual(KEPT_TAGS);
  });

  it.each([
    ["rip", { step: "finished", mediaKind: "bluray", outputRoot: null, outputFormats: "flac", embedArt: "yes", selectedMatchIndex: "0", toc: [], runResult: "done", runtimeError: 3 }],
    ["tag editor", { step: "write", writeMode: "copy", outputFolder: null, oggCodec: "aac", createBackup: "yes", dryRun: 0, history: {} }],
  ])("leaves out a kept %s value its screen could not read, so the key reads as its default", (flow, damaged) => {
    const out = flow === "rip" ? sanitizeRipFlow({ ...KEPT_RIP, ...damaged }) : restoreTags({ ...KEPT_TAGS, ...damaged });
    for (const key of Object.keys(damaged)) expect(out).not.toHaveProperty(key);
    expect(out.fileTemplate ?? out.outputFormat).toBe(flow === "rip" ? "{title}" : "mp3");
  });

  it("restores catalog categories in first-seen order and asks for coverage again", () => {
    expect(sanitizeCatalogFlow({ saveSelectedCategories: ["videos", "x", "videos", "photos"], saveCoverageAcknowledged: true, saveTransferId: 3 })).toMatchObject({
      saveSelectedCategories: ["videos", "photos"],
      saveCoverageAcknowledged: false,
      saveTransferId: null,
      saveSourcePath: "",
    });
    expect(sanitizeCatalogFlow({}).saveSelectedCategories).toEqual(["photos", "videos", "audio", "documents"]);
  });

  it("keeps the first 100 automation jobs and marks those under way as interrupted", () => {
    const jobs = Array.from({ length: 150 }, (_, i) => ({ id: `j${i}`, mediaType: "audio", status: i === 0 ? "running" : "completed" }));
    const out = sanitizeAutomationFlow({ jobs: [{ mediaType: "audio" }, ...jobs], other: 1 });
    expect(out).toEqual({ jobs: expect.any(Array) });
    expect((out.jobs as unknown[]).length).toBe(99);
    expect((out.jobs as { status: string }[])[0].status).toBe("interrupted");
    expect(sanitizeAutomationFlow({ jobs: "x" })).toEqual({ jobs: [] });
  });
});

describe("loading and saving", () => {
  it("round-trips the saved keys only, sanitised on the way back, and writes no record for a flow with nothing to save", () => {
    const stores = makeStores();
    // The output settings a review was planned with come back with it.
    stores.get("audio.convert")!.setMany({ step: "progress", reviewRows: [{ id: 1 }], isStartingRun: true, outputPath: "/o", presetExtras: { outputChannelMode: "mono" } });
    stores.get("watchdog")!.setMany({ step: "progress", activeWatchName: "Inbox" });
    saveAllFlows(stores, FLOW_PERSISTENCE);
    expect(stored("audio.convert")).toEqual({ step: "progress", outputPath: "/o", reviewRows: [{ id: 1 }], presetExtras: { outputChannelMode: "mono" } });
    expect(window.localStorage.getItem(flowStorageKey("media.player"))).toBeNull();
    expect(Object.keys(window.localStorage).filter((k) => k.includes("::flow::")).sort()).toEqual([flowStorageKey("audio.convert"), flowStorageKey("watchdog")]);
    const restored = makeStores();
    restoreFlowStores(restored, FLOW_PERSISTENCE);
    expect(restored.get("audio.convert")!.exportSnapshot(["step", "outputPath", "isStartingRun", "presetExtras"])).toEqual({
      step: "review",
      outputPath: "/o",
      isStartingRun: false,
      presetExtras: { outputChannelMode: "mono" },
    });
    expect(restored.get("watchdog")!.get("step", null)).toBe("idle");
  });

  it.each([
    [FLOW_RECORD_LIMIT, false],
    [FLOW_RECORD_LIMIT - 1, true],
  ])("a stored text of %i characters is kept: %s", (length, kept) => {
    const text = `{"a":"${"x".repeat(length - 8)}"}`;
    expect(text).toHaveLength(length);
    window.localStorage.setItem(flowStorageKey("cleanup"), text);
    expect(loadFlowSnapshot("cleanup") !== undefined).toBe(kept);
    expect(window.localStorage.getItem(flowStorageKey("cleanup")) !== null).toBe(kept);
  });

  it("ignores garbage and non-object records without removing them", () => {
    window.localStorage.setItem(flowStorageKey("cleanup"), "{oops");
    window.localStorage.setItem(flowStorageKey("watchdog"), "[1]");
    expect(loadFlowSnapshot("cleanup")).toBeUndefined();
    expect(loadFlowSnapshot("watchdog")).toBeUndefined();
    expect(window.localStorage.getItem(flowStorageKey("cleanup"))).toBe("{oops");
  });

  it("saves 500-row results without their rows while the store keeps them", () => {
    const stores = makeStores();
    const rows = Array.from({ length: 500 }, (_, i) => ({ i }));
    stores.get("audio.convert")!.set("runResult", { jobId: "j", rows });
    saveAllFlows(stores, FLOW_PERSISTENCE);
    expect(stored("audio.convert").runResult).toEqual({ jobId: "j", rows: [], successfulRowsOmitted: true, skippedRowsOmitted: true });
    expect(stores.get("audio.convert")!.get<{ rows: unknown[] }>("runResult", { rows: [] }).rows).toHaveLength(500);
  });

  it("trims an oversized record, oldest rows first, and flags it instead of writing what the next start would delete", () => {
    const stores = makeStores();
    const items = Array.from({ length: 499 }, (_, i) => ({ input: `in-${i}`, detail: "d".repeat(1_200) }));
    stores.get("pictures.convert")!.setMany({ resultItems: items, outputPath: "/out" });
    saveAllFlows(stores, FLOW_PERSISTENCE);
    const text = window.localStorage.getItem(flowStorageKey("pictures.convert"))!;
    expect(text.length).toBeLessThan(FLOW_RECORD_LIMIT);
    const record = JSON.parse(text);
    expect(record[FLOW_TRIMMED_KEY]).toBe(true);
    expect(record.outputPath).toBe("/out");
    expect(record.resultItems.at(-1).input).toBe("in-498");
    expect(record.resultItems.length).toBeLessThan(499);
    expect(loadFlowSnapshot("pictures.convert")).toBeDefined();
    expect(fitFlowRecord({ jobs: [1, 2, 3, 4], big: "x".repeat(100) }, 60)).toBeNull();
    expect(JSON.parse(fitFlowRecord({ jobs: ["new", "x".repeat(30), "y".repeat(30), "o".repeat(30)] }, 60)!).jobs).toEqual(["new"]);
  });

  it("warns once per failing flow and frees its old record, so the settings store keeps its room", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const stores = makeStores();
    stores.get("cleanup")!.set("paths", ["/a"]);
    window.localStorage.setItem(flowStorageKey("cleanup"), '{"paths":["old"]}');
    const real = Storage.prototype.setItem;
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(function (this: Storage, key: string, value: string) {
      if (key === flowStorageKey("cleanup")) throw new DOMException("quota", "QuotaExceededError");
      real.call(this, key, value);
    });
    saveAllFlows(stores, FLOW_PERSISTENCE);
    saveAllFlows(stores, FLOW_PERSISTENCE);
    expect(window.localStorage.getItem(flowStorageKey("cleanup"))).toBeNull();
    expect(warn.mock.calls.filter((c) => String(c[0]).includes('"cleanup"'))).toHaveLength(1);
    expect(warn.mock.calls[0][0]).toBe('[flow-persistence] could not save "cleanup" to localStorage; this flow will not survive restart. quota');
  });

  it("writes again only the records that changed, and a record taken out of the storage meanwhile", () => {
    const stores = makeStores();
    stores.get("audio.convert")!.setMany({ step: "progress", outputPath: "/o" });
    stores.get("watchdog")!.setMany({ step: "progress", activeWatchName: "Inbox" });
    saveAllFlows(stores, FLOW_PERSISTENCE);
    const writes = vi.spyOn(Storage.prototype, "setItem");
    const flowWrites = () => writes.mock.calls.map(([key]) => key).filter((key) => key.includes("::flow::"));
    saveAllFlows(stores, FLOW_PERSISTENCE);
    expect(flowWrites()).toEqual([]);
    stores.get("audio.convert")!.set("outputPath", "/p");
    saveAllFlows(stores, FLOW_PERSISTENCE);
    expect(flowWrites()).toEqual([flowStorageKey("audio.convert")]);
    expect(stored("audio.convert").outputPath).toBe("/p");
    writes.mockClear();
    window.localStorage.removeItem(flowStorageKey("watchdog"));
    saveAllFlows(stores, FLOW_PERSISTENCE);
    expect(flowWrites()).toEqual([flowStorageKey("watchdog")]);
    expect(stored("watchdog")).toMatchObject({ activeWatchName: "Inbox" });
  });

  it("saves 400 ms after the last change, at least every 5 s during a long run, and flushes on demand", () => {
    vi.useFakeTimers();
    const stores = makeStores();
    const teardown = installFlowPersistence(stores, FLOW_PERSISTENCE);
    const store = stores.get("audio.convert")!;
    store.set("progressIndex", 1);
    vi.advanceTimersByTime(399);
    expect(stored("audio.convert")).toBeNull();
    vi.advanceTimersByTime(1);
    expect(stored("audio.convert")).toEqual({ progressIndex: 1 });
    for (let i = 2; i <= 30; i += 1) {
      store.set("progressIndex", i);
      vi.advanceTimersByTime(200);
    }
    expect(stored("audio.convert").progressIndex).toBeGreaterThanOrEqual(25);
    store.set("progressIndex", 99);
    flushPendingFlowSaves();
    expect(stored("audio.convert").progressIndex).toBe(99);
    store.set("progressIndex", 100);
    teardown();
    expect(stored("audio.convert").progressIndex).toBe(100);
    store.set("progressIndex", 101);
    vi.advanceTimersByTime(1_000);
    expect(stored("audio.convert").progressIndex).toBe(100);
  });

  it("hiding the page flushes a pending save and writes nothing when nothing changed", () => {
    vi.useFakeTimers();
    const stores = makeStores();
    const teardown = installFlowPersistence(stores, FLOW_PERSISTENCE);
    const setItem = vi.spyOn(Storage.prototype, "setItem");
    const hide = () => {
      vi.spyOn(document, "visibilityState", "get").mockReturnValue("hidden");
      document.dispatchEvent(new Event("visibilitychange"));
    };
    hide();
    expect(setItem).not.toHaveBeenCalled();
    stores.get("media.player")!.set("scanStatus", "scanning");
    hide();
    expect(stored("media.player")).toEqual({ scanStatus: "scanning" });
    teardown();
  });

  // A page that goes away says so with "beforeunload" or "pagehide"; either writes the pending save at once.
  it.each(["beforeunload", "pagehide"])("the page's %s writes the change made just before it", (event) => {
    vi.useFakeTimers();
    const stores = makeStores();
    const teardown = installFlowPersistence(stores, FLOW_PERSISTENCE);
    stores.get("audio.convert")!.setMany({ step: "review", outputFormats: ["flac"] });
    window.dispatchEvent(new Event(event));
    expect(stored("audio.convert")).toEqual({ step: "review", outputFormats: ["flac"] });
    teardown();
  });
});
