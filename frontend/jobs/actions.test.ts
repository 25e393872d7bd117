import { afterEach, describe, expect, it, vi } from "vitest";
import { registeredModules } from "../modules/registry";
import { subscribeNotifications, type ShellNotification } from "../services/notifications";
import { FlowStore } from "../flows/flow-store";
import type { JobStores } from "../flows/job-kind";
import type { FlowId } from "../modules/flow-table";
import { translate, type TranslationKey } from "../services/i18n";
import type { AudioJobClient } from "../modules/audio/audio-engine";
import { jobActions, pauseAllRunningJobs, runJobAction, type JobActionContext } from "./actions";
import { deriveJobs, unfinishedJobs, type JobEntry } from "./derive";

type Setup = Partial<Record<FlowId, Record<string, unknown>>>;

function storesWith(setup: Setup): JobStores {
  const map = new Map<FlowId, FlowStore>();
  return (id) => {
    let store = map.get(id);
    if (!store) {
      store = new FlowStore();
      if (setup[id]) store.setMany(setup[id]!);
      map.set(id, store);
    }
    return store;
  };
}

const controls = () => ({
  pauseConversion: vi.fn(async () => ({})),
  resumeConversion: vi.fn(async () => ({})),
  cancelConversion: vi.fn(async () => ({})),
});

function audioClient(): AudioJobClient & Record<string, ReturnType<typeof vi.fn>> {
  return {
    ...controls(),
    retryFailedJob: vi.fn(async (_request: unknown): Promise<unknown> => ({ summary: { totalCount: 2 }, rows: [] })),
    // The engine's events, which the convert adapter listens to.
    onScanFilesProgress: vi.fn(() => () => {}),
    onPrepareBatchProgress: vi.fn(() => () => {}),
    onProgress: vi.fn(() => () => {}),
    onWorkerStats: vi.fn(() => () => {}),
    cancelMetadataWrite: vi.fn(async () => ({})),
    stopBatchRip: vi.fn(async () => ({})),
    cancelRip: vi.fn(async () => ({})),
    cancelDvdRip: vi.fn(async () => ({})),
  };
}

function contextFor(desktop = true) {
  const organize = { cancelScan: vi.fn(async () => ({})), catalogDismissScan: vi.fn(async () => ({})), pauseSaveTransfer: vi.fn(async () => ({})),
    startSaveTransfer: vi.fn(async ({ planId }: { planId: string }) => ({ id: planId, status: "running" })),
  };
  const engines = { audio: audioClient(), pictures: controls(), video: controls(), cleanup: organize };
  const context: JobActionContext = { isDesktop: desktop, engines };
  return { ...context, audioEngine: engines.audio, pictures: engines.pictures, video: engines.video, organize };
}

function only(stores: JobStores): JobEntry {
  const b = deriveJobs(stores, registeredModules);
  const entries = [...b.current, ...b.pending, ...b.past];
  expect(entries).toHaveLength(1);
  return entries[0];
}

afterEach(() => vi.useRealTimers());

describe("offered actions per job state", () => {
  const sources = { sourceEntries: [{ kind: "file", path: "/in/a.wav" }], outputPath: "/out", scanStatus: "ready" };
  const cases: [string, Setup, string[], boolean?][] = [
    ["running convert: pause, stop inline; folders, logs and remove", { "audio.convert": { ...sources, step: "progress" } }, ["open-input", "open-output", "view-logs", "pause", "stop", "delete:Remove"]],
    ["paused convert offers resume", { "video.convert": { step: "progress", isProgressPaused: true } }, ["view-logs", "resume", "stop", "delete:Remove"]],
    ["pending convert offers cancel", { "pictures.convert": { ...sources, step: "review", runTotalCount: 2 } }, ["open-input", "open-output", "view-logs", "delete:Cancel"]],
    ["failed audio run with a job id can retry", { "audio.convert": { step: "results", runResult: { jobId: "j1", rows: [{ status: "failed" }] } } }, ["view-logs", "retry", "delete:Remove"]],
    ["failed picture run cannot retry", { "pictures.convert": { step: "results", runResult: { jobId: "j1", rows: [{ status: "failed" }] } } }, ["view-logs", "delete:Remove"]],
    ["outside the desktop shell: no folders or logs", { "audio.convert": { ...sources, step: "progress" } }, ["pause", "stop", "delete:Remove"], false],
    ["compress-mode run: nothing", { "pictures.convert": { step: "progress", runOperation: "compress" } }, []],
    ["Watchdog: nothing", { watchdog: { step: "progress" } }, []],
    ["tag write under way", { "audio.metadata": { writeProgress: { completed: 1, total: 4 }, outputFolder: "/tags" } }, ["open-output", "stop", "delete:Remove"]],
    ["CD rip", { "audio.rip-cd": { step: "ripping", outputRoot: "/rips" } }, ["open-output", "stop", "delete:Remove"]],
    ["running save transfer", { cleanup: { saveTransferSummary: { id: "t", status: "running" } } }, ["pause", "retry:View progress and details"]],
    ["finished save transfer", { cleanup: { saveTransferSummary: { id: "t", status: "completed" } } }, ["retry:View saved files"]],
    ["paused save transfer", { cleanup: { saveTransferSummary: { id: "t", status: "paused" } } }, ["resume", "stop:Stop this save", "retry:View progress and details"]],
    ["save transfer with failed copies", { cleanup: { saveTransferSummary: { id: "t", status: "attention" } } }, ["resume", "retry:View progress and details"]],
    ["running deep scan", { cleanup: { isScanning: true, paths: ["/p"] } }, ["open-input", "view-logs", "stop:Stop scan", "delete:Remove"]],
    ["resumable scan", { cleanup: { resumableScan: { scanId: 3 } } }, ["view-logs", "retry:Continue scan", "delete:Cancel"]],
  ];
  it.each(cases)("%s", (_name, setup, expected, desktop = true) => {
    const stores = storesWith(setup);
    const entry = only(stores);
    const got = jobActions(entry, stores, contextFor(desktop)).map((a) =>
      ["delete", "stop", "retry"].includes(a.id) && expected.some((e) => e.startsWith(`${a.id}:`)) ? `${a.id}:${a.label}` : a.id,
    );
    expect(got).toEqual(expected);
  });

  it("labels the media modules' actions in the user's language", () => {
    const t = (key: TranslationKey, values?: Record<string, string | number>) => translate("ja", key, values);
    const labels = (setup: Setup) => {
      const stores = storesWith(setup);
      return jobActions(only(stores), stores, { ...contextFor(), t }).map((a) => a.label);
    };
    expect(labels({ "video.convert": { step: "progress", isProgressPaused: true } })).toEqual(["ログを表示", "再開", "停止", "削除"]);
    expect(labels({ "audio.metadata": { writeProgress: { completed: 1, total: 4 }, outputFolder: "/tags" } })).toEqual(["出力フォルダーを開く", "停止", "削除"]);
    expect(labels({ "pictures.convert": { step: "review", runTotalCount: 2 } })).toEqual(["ログを表示", "キャンセル"]);
  });
});

describe("running actions", () => {
  it("pause then resume after 30 s adds the pause to the paused time", async () => {
    vi.useFakeTimers({ now: 1_000_000 });
    const stores = storesWith({ "video.convert": { step: "progress", pausedDurationMs: 500 } });
    const ctx = contextFor();
    const entry = only(stores);
    await runJobAction("pause", entry, stores, ctx);
    expect(ctx.video.pauseConversion).toHaveBeenCalledWith({});
    expect(stores("video.convert").get("isProgressPaused", false)).toBe(true);
    vi.setSystemTime(1_030_000);
    await runJobAction("pause", entry, stores, ctx); // the flow says paused: this resumes
    expect(ctx.video.resumeConversion).toHaveBeenCalledWith({});
    expect(stores("video.convert").exportSnapshot(["isProgressPaused", "pauseStartedAt", "pausedDurationMs"])).toEqual({ isProgressPaused: false, pauseStartedAt: null, pausedDurationMs: 30_500 });
  });

  it("a refused pause leaves the flow as it was", async () => {
    const stores = storesWith({ "pictures.convert": { step: "progress" } });
    const ctx = contextFor();
    ctx.pictures.pauseConversion.mockRejectedValueOnce(new Error("Cannot control Watchdog Camera from Picture Convert."));
    await expect(runJobAction("pause", only(stores), stores, ctx)).rejects.toThrow("Cannot control");
    expect(stores("pictures.convert").get("isProgressPaused", false)).toBe(false);
  });

  it("an accepted stop closes the run as cancelled", async () => {
    const stores = storesWith({ "audio.convert": { step: "progress", runTotalCount: 10, progressIndex: 4, runResult: { jobId: "j9" } } });
    const ctx = contextFor();
    await runJobAction("stop", only(stores), stores, ctx);
    expect(ctx.audioEngine.cancelConversion).toHaveBeenCalledWith({ reason: "user-cancel" });
    expect(only(stores)).toMatchObject({ bucket: "past", detail: "Cancelled", metric: "4 done · 6 skipped" });
    expect(stores("audio.convert").get<Record<string, unknown>>("runResult", {}).jobId).toBe("j9");
  });

  it.each([
    ["a running run", {}],
    ["a run that is starting", { isStartingRun: true }],
  ])("a stop whose cancel fails leaves %s going, not cancelled, and says so", async (_name, extra) => {
    const seen: ShellNotification[] = [];
    const stop = subscribeNotifications((n) => seen.push(n));
    const stores = storesWith({ "video.convert": { step: "progress", progressSnapshot: { completed: 1, total: 5 }, ...extra } });
    const ctx = contextFor();
    ctx.video.cancelConversion.mockRejectedValueOnce(new Error("Sidecar command \"cancel_conversion\" timed out after 5000ms"));
    await runJobAction("stop", only(stores), stores, ctx);
    stop();
    expect(stores("video.convert").exportSnapshot(["step", "runCancelled", "isCancellingConversion", "runResult"])).toEqual({ step: "progress", runCancelled: false, isCancellingConversion: false });
    expect(only(stores)).toMatchObject({ bucket: "current", status: "running" });
    expect(seen.map((n) => [n.level, n.message])).toEqual([["error", "The run could not be stopped. It is still running."]]);
  });

  it("removing a run whose cancel fails keeps it in the list", async () => {
    const stores = storesWith({ "pictures.convert": { step: "progress", sourceEntries: [{ kind: "file", path: "/a.png" }] } });
    const ctx = contextFor();
    ctx.pictures.cancelConversion.mockRejectedValueOnce(new Error("no"));
    await runJobAction("delete", only(stores), stores, ctx);
    expect(only(stores)).toMatchObject({ id: "pictures.convert", bucket: "current" });
  });

  it("stopping while sources are still scanned clears the flow without a sidecar call", async () => {
    const stores = storesWith({ "audio.convert": { sourceEntries: [{ kind: "folder", path: "/m" }], folderScans: { "/m": { state: "pending" } } } });
    const ctx = contextFor();
    await runJobAction("stop", only(stores), stores, ctx);
    expect(ctx.audioEngine.cancelConversion).not.toHaveBeenCalled();
    expect(deriveJobs(stores, registeredModules).current).toEqual([]);
  });

  it("open input folder with sources [file, folder] opens the folder itself", async () => {
    const opened: unknown[] = [];
    vi.doMock("../services/native", () => ({ revealPathInNative: async (...args: unknown[]) => opened.push(args), openFolderInNative: async () => {} }));
    vi.resetModules();
    const fresh = await import("./actions");
    const stores = storesWith({ "audio.convert": { step: "review", runTotalCount: 1, sourceEntries: [{ kind: "file", path: "/x/a.wav" }, { kind: "folder", path: "/music" }] } });
    await fresh.runJobAction("open-input", only(stores), stores, contextFor());
    expect(opened).toEqual([["/music", "folder"]]);
    vi.doUnmock("../services/native");
  });

  it("retry without a job id writes the reason; with one it retries the kept job through the convert adapter as a new attempt", async () => {
    const stores = storesWith({ "audio.convert": { step: "results", runtimeError: "x", runResult: { rows: [{ status: "failed" }] } } });
    const ctx = contextFor();
    expect(await runJobAction("retry", only(stores), stores, ctx)).toBe(true);
    expect(stores("audio.convert").get("runtimeError", null)).toBe("No job id is associated with this run - retry needs a saved job manifest.");

    window.localStorage.setItem("vorn-audio.convert-settings.v1", JSON.stringify({ convertWorkerCpuPercent: 50, savePlayableValidationFailures: false }));
    stores("audio.convert").setMany({ runResult: { jobId: "j2", rows: [{ status: "failed" }] }, runtimeError: null });
    expect(await runJobAction("retry", only(stores), stores, ctx)).toBe(true);
    // The retry is the store's new attempt (the engine's progress and a resume after a close find it by it).
    const attemptId = stores("audio.convert").get("runAttemptId", "");
    expect(attemptId).toMatch(/^attempt-/);
    expect(ctx.audioEngine.retryFailedJob).toHaveBeenCalledWith({ jobId: "j2", attemptId, scope: "failed", convertWorkerCpuPercent: 50, savePlayableValidationFailures: false });
    expect(stores("audio.convert").exportSnapshot(["step", "progressIndex", "isRetryingFailed", "runResult"])).toEqual({
      step: "results",
      progressIndex: 2,
      isRetryingFailed: false,
      runResult: { summary: { totalCount: 2 }, rows: [], attemptId },
    });

    // A retry the engine refuses keeps the run's result and says why.
    vi.mocked(ctx.audioEngine.retryFailedJob).mockRejectedValueOnce(new Error("The job manifest is missing."));
    stores("audio.convert").setMany({ runResult: { jobId: "j3", rows: [{ status: "failed" }] } });
    await runJobAction("retry", only(stores), stores, ctx);
    expect(stores("audio.convert").exportSnapshot(["step", "runtimeError", "isRetryingFailed"])).toEqual({ step: "results", runtimeError: "The job manifest is missing.", isRetryingFailed: false });
    window.localStorage.clear();
  });

  it("a retry from the Jobs page is a new run: nothing of the earlier run's progress is read as its own", async () => {
    const earlier = {
      step: "results",
      reviewRows: ["a", "b", "c", "d", "e"].map((id) => ({ id, inputFile: `/in/${id}.wav`, outputFile: `/out/${id}.mp3`, decision: "convert" })),
      runTotalCount: 5,
      progressIndex: 5,
      runStartedAt: 1,
      workerStats: { activeWorkerCount: 4, filesPerSecond: 2 },
      runResult: { jobId: "j5", rows: [{ status: "failed" }] },
    };
    const stores = storesWith({ "audio.convert": earlier });
    const ctx = contextFor();
    vi.mocked(ctx.audioEngine.retryFailedJob).mockImplementationOnce(() => new Promise(() => undefined));
    void runJobAction("retry", only(stores), stores, ctx);
    await vi.waitFor(() => expect(ctx.audioEngine.retryFailedJob).toHaveBeenCalled());
    const running = only(stores);
    expect(running).toMatchObject({ bucket: "current", status: "running" });
    // The one failed file is the run: not "0/5" of the earlier run's rows.
    expect(running.metric).toBeUndefined();
    expect(running.runKey).not.toBe(1);
    expect(stores("audio.convert").exportSnapshot(["reviewRows", "runTotalCount", "workerStats"])).toEqual({ reviewRows: [], runTotalCount: 0, workerStats: null });
  });

  it("resuming a paused save starts the same transfer again and shows its new state", async () => {
    const stores = storesWith({ cleanup: { saveTransferId: "t7", saveTransferSummary: { id: "t7", status: "paused" } } });
    const ctx = contextFor();
    expect(await runJobAction("resume", only(stores), stores, ctx)).toBe(false);
    expect(ctx.organize.startSaveTransfer).toHaveBeenCalledWith({ planId: "t7", confirmed: true });
    expect(stores("cleanup").get("saveTransferSummary", null)).toEqual({ id: "t7", status: "running" });
  });

  it("save transfer details set the catalog's step and open its route; continue scan changes nothing", async () => {
    const stores = storesWith({ cleanup: { saveTransferSummary: { id: "t7", status: "paused" } } });
    const ctx = contextFor();
    expect(await runJobAction("retry", only(stores), stores, ctx)).toBe(true);
    expect(stores("cleanup").exportSnapshot(["saveTransferId", "saveStep"])).toEqual({ saveTransferId: "t7", saveStep: "job" });

    const resume = storesWith({ cleanup: { resumableScan: { scanId: 4 } } });
    const before = resume("cleanup").exportSnapshot(["resumableScan"]);
    expect(await runJobAction("retry", only(resume), resume, ctx)).toBe(true);
    expect(resume("cleanup").exportSnapshot(["resumableScan"])).toEqual(before);
  });

  it("removing the pending scan empties its paths; removing a running scan cancels it even when the cancel fails", async () => {
    const stores = storesWith({ cleanup: { paths: ["/a"] } });
    const ctx = contextFor();
    await runJobAction("delete", only(stores), stores, ctx);
    expect(deriveJobs(stores, registeredModules).pending).toEqual([]);

    const running = storesWith({ cleanup: { isScanning: true } });
    ctx.organize.cancelScan.mockRejectedValueOnce(new Error("gone"));
    await runJobAction("delete", only(running), running, ctx);
    expect(ctx.organize.cancelScan).toHaveBeenCalledWith({ reason: "user requested" });
    expect(running("cleanup").get("isScanning", true)).toBe(false);
  });

  it("a running rip removed from the list still counts as unfinished until the flow hears of its end", async () => {
    const stores = storesWith({ "audio.rip-cd": { step: "ripping", progress: { completedTracks: 2, totalTracks: 9 } } });
    await runJobAction("delete", only(stores), stores, contextFor());
    const after = deriveJobs(stores, registeredModules);
    expect([...after.current, ...after.pending, ...after.past]).toEqual([]);
    expect(unfinishedJobs(after).map((e) => [e.id, e.title])).toEqual([["audio.rip-cd", "CD rip"]]);
    stores("audio.rip-cd").set("runResult", { albumFolder: "/rips/a" });
    expect(unfinishedJobs(deriveJobs(stores, registeredModules))).toEqual([]);
  });

  it("pause all pauses the running conversions in order and stops at the first failure", async () => {
    const stores = storesWith({ "audio.convert": { step: "progress" }, "pictures.convert": { step: "progress", runOperation: "optimize-web" }, "video.convert": { step: "progress" } });
    const ctx = contextFor();
    ctx.pictures.pauseConversion.mockRejectedValueOnce(new Error("busy"));
    await expect(pauseAllRunningJobs(deriveJobs(stores, registeredModules).current, stores, ctx)).rejects.toThrow("busy");
    expect(ctx.audioEngine.pauseConversion).toHaveBeenCalledTimes(1);
    expect(ctx.video.pauseConversion).not.toHaveBeenCalled();
  });
});
