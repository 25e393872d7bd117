import { RunHistory } from "../flows/run-history";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FlowStore } from "../flows/flow-store";
import { createEngineLock } from "../sidecar/engine-lock";
import { audioWatchEngine, type AudioWatchApi } from "../modules/audio/watch-convert";
import { mediaWatchEngine } from "../modules/media-engine";
import { watchRequests, type WatchdogSourceActions } from "./conversions";
import { WatchdogEngine } from "./watch-runner";
import { createDefaultWatch, type Watch, type WatchModule } from "./model";
import { createMemoryWatchdogPersistence } from "./persistence";
import type { WatchCandidate } from "./scan";

const T0 = new Date("2026-01-05T12:00:00.000Z").getTime();

/** The folders' contents: the test adds and changes files; the scan answers them in order. */
function fakeFolders() {
  const files = new Map<string, WatchCandidate>();
  let ino = 100;
  return {
    files,
    add(path: string, patch: Partial<WatchCandidate> = {}) {
      files.set(path, { path, size: 10, mtimeMs: Date.now(), identity: { dev: 1, ino: ino++, birthtimeMs: Date.now() }, ...patch });
    },
    scanner: { listCandidates: async (w: Watch) => [...files.values()].filter((c) => w.input.folders.some((f) => c.path.startsWith(`${f}/`))) },
  };
}

/** An audio engine: each source's result is "completed" unless `outcome` says otherwise. */
function fakeAudio() {
  const outcome = new Map<string, string>();
  const calls: string[] = [];
  let active = 0;
  let most = 0;
  let prepareError: Error | null = null;
  let cancelled = false;
  let hold: Promise<void> | null = null;
  const progress = new Set<(p: unknown) => void>();
  let lastFiles: string[] = [];
  const runRequests: Record<string, unknown>[] = [];
  /** Outputs on disk by path, as the engine would find them when planning. */
  const outputs = new Set<string>();
  const outputOf = (f: string) => f.replace("/in-", "/out-").replace(/\.\w+$/, ".mp3");
  const adapter: AudioWatchApi = {
    prepareBatch: async (r) => {
      // Files come loose or under the watched folder they were found in, as the engine is sent them.
      const req = r as { inputFiles: string[]; inputFolderFiles?: { folder: string; files: string[] }[]; omitRows: boolean };
      const files = [...req.inputFiles, ...(req.inputFolderFiles ?? []).flatMap((g) => g.files)];
      calls.push(`prepare ${files.join(",")}`);
      if (prepareError) throw prepareError;
      lastFiles = files;
      // A decided conflict reads "none", as the engine answers it; a renamed row names the next free copy.
      const rows = req.omitRows
        ? []
        : lastFiles.map((f, i) => {
            const renamed = f.includes("renamed") && outputs.has(outputOf(f));
            return { id: `row${i}`, inputFile: f, outputFile: renamed ? outputOf(f).replace(".mp3", "-copy(1).mp3") : outputOf(f), decision: renamed ? "rename" : "overwrite", conflictKind: "none" };
          });
      return { planId: "plan", rows, rowCount: lastFiles.length, readyRowCount: lastFiles.filter((f) => outcome.get(f) !== "exists").length, pendingConflictCount: 0 };
    },
    runConversion: async (r) => {
      runRequests.push(r as Record<string, unknown>);
      const skipped = new Set(((r as { rowOverrides?: { id: string }[] }).rowOverrides ?? []).map((o) => lastFiles[Number(o.id.slice(3))]));
      calls.push(`run ${(r as { attemptId: string }).attemptId ? "attempt" : "?"}`);
      active += 1;
      most = Math.max(most, active);
      for (const l of progress) l({ attemptId: (r as { attemptId: string }).attemptId, completed: 1, total: lastFiles.length });
      if (hold) await hold;
      active -= 1;
      return {
        ...(cancelled ? { cancelled: true } : {}),
        rows: lastFiles.map((f) => ({ inputFile: f, outputFormat: "mp3", status: skipped.has(f) ? "skipped" : (outcome.get(f) ?? "completed"), detail: outcome.get(f) === "failed" ? "bad data" : undefined })),
        hasMore: false,
      };
    },
    getConversionResultWindow: async () => ({ rows: [] }),
    cancelConversion: async (r) => {
      calls.push(`cancel ${r?.reason}`);
      return {};
    },
    onProgress: (cb) => {
      progress.add(cb as (p: unknown) => void);
      return () => progress.delete(cb as (p: unknown) => void);
    },
  };
  return {
    adapter,
    outcome,
    calls,
    runRequests,
    outputs,
    most: () => most,
    failPrepare: (e: Error | null) => (prepareError = e),
    cancelRuns: () => (cancelled = true),
    holdRuns: () => {
      let release!: () => void;
      hold = new Promise((r) => (release = r));
      return () => {
        hold = null;
        release();
      };
    },
  };
}

function readyWatch(module: WatchModule = "audio", patch: (w: Watch) => void = () => {}): Watch {
  const w = createDefaultWatch(module);
  w.name = `${module} inbox`;
  w.input.folders = [`/in-${module}`];
  w.output.folder = `/out-${module}`;
  patch(w);
  return w;
}

/** A picture or video engine's answers to the watch's commands. */
interface FakeMedia {
  planConversions(request: unknown): Promise<unknown>;
  convert(request: unknown): Promise<unknown>;
  cancelConversion(request: unknown): Promise<unknown>;
  onProgress(listener: (payload: unknown) => void): () => void;
}

/** The module's watch driver over a fake picture or video engine. */
const mediaEngineOver = (module: "pictures" | "video", fake: FakeMedia) =>
  mediaWatchEngine(
    () => ({
      send: async <T,>(command: string, payload?: unknown) =>
        (command === "plan_conversions" ? fake.planConversions(payload) : command === "cancel_conversion" ? fake.cancelConversion(payload) : fake.convert(payload)) as Promise<T>,
      on: (_event: string, handler: (payload: unknown) => void) => fake.onProgress(handler),
    }),
    module === "pictures" ? "convert_images" : "convert_videos",
    watchRequests(module),
  );

function setup(watches: Watch[], options: { sourceActions?: WatchdogSourceActions; pictures?: FakeMedia; video?: FakeMedia; outputTimes?: Map<string, number> } = {}) {
  const persistence = createMemoryWatchdogPersistence(watches);
  const folders = fakeFolders();
  const audio = fakeAudio();
  const gate = createEngineLock();
  const store = new FlowStore();
  const failures: unknown[] = [];
  const stored = new Map<string, string>();
  const history = new RunHistory({ get: (k) => stored.get(k) ?? null, set: (k, v) => void stored.set(k, v) });
  const engine = new WatchdogEngine({
    runHistory: history,
    persistence,
    scanner: folders.scanner,
    watchEngine: (module) =>
      module === "audio" ? audioWatchEngine(audio.adapter) : module === "pictures" || module === "video" ? (options[module] ? mediaEngineOver(module, options[module]) : null) : null,
    gate,
    store,
    sourceActions: options.sourceActions,
    reportRunFailed: (p) => failures.push(p),
    statOutput: async (p) => options.outputTimes?.get(p) ?? null,
  });
  return { engine, persistence, folders, audio, gate, store, failures, history };
}

describe("WatchdogEngine", () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["Date", "setInterval", "clearInterval"] });
    vi.setSystemTime(T0);
  });
  afterEach(() => vi.useRealTimers());

  it("enabling new-only takes a baseline: present files are never converted, a new one is once it settles", async () => {
    const w = readyWatch();
    const s = setup([w]);
    await s.engine.hydrate();
    for (let i = 0; i < 10; i++) s.folders.add(`/in-audio/old${i}.wav`);
    vi.setSystemTime(T0 + 60_000);
    await s.engine.setEnabled(w.id, true);
    expect((await s.engine.runNow(w.id, "folder")).status).toBe("skipped-empty");
    s.folders.add("/in-audio/new.wav");
    vi.setSystemTime(T0 + 61_000); // 1 s old: still being written as far as the watch knows
    expect((await s.engine.runNow(w.id, "folder")).status).toBe("skipped-empty");
    vi.setSystemTime(T0 + 64_000);
    const run = await s.engine.runNow(w.id, "folder");
    expect(run).toMatchObject({ status: "succeeded", fileCount: 1, successCount: 1, failCount: 0, trigger: "folder" });
    expect(s.audio.calls.filter((c) => c.startsWith("prepare"))).toEqual(["prepare /in-audio/new.wav"]);
    expect(s.persistence.ledgers.get(w.id)!["/in-audio/new.wav"]).toMatchObject({ lastStatus: "success", attempts: 0 });
    // Its history holds the one finished record (the queued one was replaced), and one record for the
    // stretch of runs that found nothing.
    const runs = await s.engine.listRuns(w.id);
    expect(runs.map((r) => r.status)).toEqual(["succeeded", "skipped-empty"]);
    for (let i = 0; i < 300; i++) await s.engine.runNow(w.id, "folder");
    expect((await s.engine.listRuns(w.id)).map((r) => r.status)).toEqual(["skipped-empty", "succeeded", "skipped-empty"]);
    expect(runs[0].finishedAt).toBeDefined();
    expect(s.store.get("lastRunSummary", null)).toMatchObject({ watchId: w.id, watchName: "audio inbox", status: "succeeded", successCount: 1 });
    expect(s.store.get("step", "")).toBe("idle");
    // The Jobs history has the run that took a file, and none of the runs that found nothing.
    expect(s.history.list().map((r) => [r.moduleId, r.route, r.status, r.counts, r.output])).toEqual([["audio", "/watchdog", "complete", { done: 1, failed: 0, skipped: 0 }, "/out-audio"]]);
  });

  it("tries a failing file three times, then poisons it until it changes or failures are reset", async () => {
    const w = readyWatch();
    const s = setup([w]);
    await s.engine.hydrate();
    s.folders.add("/in-audio/bad.wav");
    s.audio.outcome.set("/in-audio/bad.wav", "failed");
    const statuses = [];
    for (let i = 0; i < 4; i++) statuses.push((await s.engine.runNow(w.id)).status);
    expect(statuses).toEqual(["failed", "failed", "failed", "skipped-empty"]);
    expect(s.persistence.ledgers.get(w.id)!["/in-audio/bad.wav"]).toMatchObject({ lastStatus: "poison", attempts: 3, lastError: "bad data" });
    expect(s.failures).toHaveLength(3);
    expect((await s.engine.listRuns(w.id))[1].errorSummary).toBe("1 file failed conversion.");
    await s.engine.resetWatchFailures(w.id);
    s.audio.outcome.delete("/in-audio/bad.wav");
    expect((await s.engine.runNow(w.id)).status).toBe("succeeded");
    // A changed file is taken again whatever its entry says.
    s.folders.add("/in-audio/bad.wav", { size: 11 });
    expect((await s.engine.runNow(w.id)).fileCount).toBe(1);
  });

  it("releases the engine lock when a run fails, and every file of it gets a failed attempt", async () => {
    const w = readyWatch();
    const s = setup([w]);
    await s.engine.hydrate();
    s.folders.add("/in-audio/a.wav");
    s.folders.add("/in-audio/b.wav");
    s.audio.failPrepare(new Error("engine ended unexpectedly"));
    const run = await s.engine.runNow(w.id);
    expect(run).toMatchObject({ status: "failed", fileCount: 2, failCount: 2, errorSummary: "engine ended unexpectedly" });
    expect(s.gate.isHeld("audio")).toBe(false);
    expect(Object.values(s.persistence.ledgers.get(w.id)!).map((e) => [e.lastStatus, e.attempts])).toEqual([
      ["failed", 1],
      ["failed", 1],
    ]);
    s.audio.failPrepare(null);
    expect((await s.engine.runNow(w.id)).successCount).toBe(2);
    expect(s.history.list().map((r) => [r.status, r.counts])).toEqual([
      ["complete", { done: 2, failed: 0, skipped: 0 }],
      ["failed", { done: 0, failed: 2, skipped: 0 }],
    ]);
  });

  it("counts skips by the watch's own settings as skipped, not as failures", async () => {
    const w = readyWatch();
    const s = setup([w]);
    await s.engine.hydrate();
    s.folders.add("/in-audio/a.wav");
    s.audio.outcome.set("/in-audio/a.wav", "exists");
    const run = await s.engine.runNow(w.id);
    expect(run).toMatchObject({ status: "succeeded", successCount: 0, failCount: 0 });
    expect(s.persistence.ledgers.get(w.id)!["/in-audio/a.wav"]).toMatchObject({ lastStatus: "skipped", attempts: 0 });
  });

  it("ends a run waiting for the lock as cancelled when its watch is deleted, leaving no files", async () => {
    const w = readyWatch();
    const s = setup([w]);
    await s.engine.hydrate();
    s.folders.add("/in-audio/a.wav");
    const wizard = await s.gate.acquire("audio", "wizard", "Audio Convert");
    const pending = s.engine.runNow(w.id);
    await vi.waitFor(() => expect(s.store.get("step", "")).toBe("queued"));
    expect(s.store.get("queuedLabel", "")).toBe("Waiting: Audio Convert");
    expect((await s.engine.listRuns(w.id))[0]).toMatchObject({ status: "queued", queuedReason: "Waiting: Audio Convert" });
    await s.engine.deleteWatch(w.id);
    const run = await pending;
    expect(run).toMatchObject({ status: "cancelled", errorSummary: "Watch was deleted." });
    expect(s.persistence.ledgers.has(w.id)).toBe(false);
    expect(s.persistence.runs.has(w.id)).toBe(false);
    expect(s.audio.calls).toEqual([]);
    expect(s.engine.listWatches()).toEqual([]);
    await expect(s.engine.saveWatch(w)).rejects.toThrow("Watch is being deleted.");
    expect((await s.engine.runNow(w.id)).errorSummary).toBe("Watch was deleted.");
    wizard();
    expect(s.gate.isHeld("audio")).toBe(false);
  });

  it("after a crash, reads the run as interrupted and takes its files again without counting an attempt", async () => {
    const w = readyWatch();
    const s = setup([w]);
    s.folders.add("/in-audio/a.wav");
    const a = s.folders.files.get("/in-audio/a.wav")!;
    await s.persistence.saveLedger(w.id, { "/in-audio/a.wav": { size: a.size, mtimeMs: a.mtimeMs, lastStatus: "in-flight", attempts: 1, updatedAt: "t" } });
    await s.persistence.appendRun({ id: "r1", watchId: w.id, trigger: "folder", startedAt: "t", status: "queued", fileCount: 1, successCount: 0, failCount: 0 });
    await s.engine.hydrate();
    expect(s.persistence.ledgers.get(w.id)!["/in-audio/a.wav"]).toMatchObject({ lastStatus: "failed", attempts: 1, lastError: "Run interrupted when the app closed." });
    expect((await s.engine.listRuns(w.id))[0]).toMatchObject({ id: "r1", status: "failed", errorSummary: "Run interrupted when the app closed." });
    expect((await s.engine.runNow(w.id)).successCount).toBe(1);
  });

  it("does not convert again what an interrupted run had already written, and counts it for that run", async () => {
    const w = readyWatch();
    const outputTimes = new Map<string, number>();
    const s = setup([w], { outputTimes });
    s.folders.add("/in-audio/done.wav", { mtimeMs: T0 - 5000 });
    s.folders.add("/in-audio/half.wav", { mtimeMs: T0 - 5000 });
    s.folders.add("/in-audio/stale.wav", { mtimeMs: T0 - 5000 });
    s.folders.add("/in-audio/renamed.wav", { mtimeMs: T0 - 5000 });
    const inFlight = { size: 10, mtimeMs: T0 - 5000, lastStatus: "in-flight" as const, attempts: 0, updatedAt: "t", runId: "r1" };
    await s.persistence.saveLedger(w.id, { "/in-audio/done.wav": inFlight, "/in-audio/half.wav": inFlight, "/in-audio/stale.wav": inFlight, "/in-audio/renamed.wav": inFlight });
    await s.persistence.appendRun({ id: "r1", watchId: w.id, trigger: "folder", startedAt: "t", status: "queued", fileCount: 4, successCount: 0, failCount: 0 });
    // done.mp3 was written by the interrupted run; stale.mp3 is older than its source; half.mp3 never came.
    s.audio.outputs.add("/out-audio/done.mp3");
    s.audio.outputs.add("/out-audio/stale.mp3");
    outputTimes.set("/out-audio/done.mp3", T0 - 1000);
    outputTimes.set("/out-audio/stale.mp3", T0 - 9000);
    // A renaming watch plans "renamed-copy(1).mp3" now; the interrupted run had written "renamed.mp3".
    s.audio.outputs.add("/out-audio/renamed.mp3");
    outputTimes.set("/out-audio/renamed.mp3", T0 - 1000);
    await s.engine.hydrate();
    const run = await s.engine.runNow(w.id);
    expect(s.audio.runRequests[0].rowOverrides).toEqual([
      { id: "row0", decision: "skip" },
      { id: "row3", decision: "skip" },
    ]);
    // The two it converts count for this run; the two finished before the close, for the closed run.
    expect(run).toMatchObject({ status: "succeeded", fileCount: 4, successCount: 2, failCount: 0 });
    expect((await s.engine.listRuns(w.id)).find((r) => r.id === "r1")).toMatchObject({ status: "failed", successCount: 2, errorSummary: "Run interrupted when the app closed." });
    expect(Object.values(s.persistence.ledgers.get(w.id)!).map((e) => e.lastStatus)).toEqual(["success", "success", "success", "success"]);
    expect(Object.values(s.persistence.ledgers.get(w.id)!).some((e) => "runId" in e)).toBe(false);
    // A run without interrupted files asks for no rows and overrides nothing.
    s.folders.add("/in-audio/next.wav", { mtimeMs: T0 - 5000 });
    await s.engine.runNow(w.id);
    expect(s.audio.runRequests[1].rowOverrides).toBeUndefined();
  });

  it("knows an interrupted file by its run when the entry kept an earlier attempt's error", async () => {
    const w = readyWatch();
    const outputTimes = new Map<string, number>();
    const s = setup([w], { outputTimes });
    s.folders.add("/in-audio/retried.wav", { mtimeMs: T0 - 5000 });
    // The first attempt failed; the retry (run r2) wrote its output and the app was killed before it ended.
    const entry = { size: 10, mtimeMs: T0 - 5000, lastStatus: "in-flight" as const, attempts: 1, lastError: "Decoder failed.", updatedAt: "t", runId: "r2" };
    await s.persistence.saveLedger(w.id, { "/in-audio/retried.wav": entry });
    await s.persistence.appendRun({ id: "r2", watchId: w.id, trigger: "folder", startedAt: "t", status: "queued", fileCount: 1, successCount: 0, failCount: 0 });
    s.audio.outputs.add("/out-audio/retried.mp3");
    outputTimes.set("/out-audio/retried.mp3", T0 - 1000);
    await s.engine.hydrate();
    await s.engine.runNow(w.id);
    expect(s.audio.runRequests[0].rowOverrides).toEqual([{ id: "row0", decision: "skip" }]);
    expect((await s.engine.listRuns(w.id)).find((r) => r.id === "r2")).toMatchObject({ status: "failed", successCount: 1 });
  });

  it.each(["pictures", "video"] as const)("a %s watch does not convert again what an interrupted run had written, and counts it for that run", async (module) => {
    const w = readyWatch(module);
    const outputTimes = new Map<string, number>();
    const plans: string[][] = [];
    const converted: string[] = [];
    let planned: string[] = [];
    const output = (f: string) => f.replace(`/in-${module}`, `/out-${module}`).replace(/\.\w+$/, module === "pictures" ? ".webp" : ".mp4");
    const adapter: FakeMedia = {
      planConversions: async (r) => {
        const req = r as { inputs: { path: string }[]; omitRows: boolean };
        planned = req.inputs.map((i) => i.path);
        plans.push(planned);
        const rows = req.omitRows ? [] : planned.map((p, i) => ({ id: `row${i}`, input: { path: p }, ...(module === "pictures" ? { outputFile: output(p) } : { outputFiles: [output(p)] }) }));
        return { planId: `plan${plans.length}`, rows, rowCount: planned.length, readyRowCount: planned.length };
      },
      convert: async () => {
        converted.push(...planned);
        return { results: planned.map((p) => ({ input: p, status: "completed", ...(module === "pictures" ? { output: output(p) } : { outputs: [{ path: output(p) }] }) })) };
      },
      cancelConversion: async () => ({}),
      onProgress: () => () => undefined,
    };
    const s = setup([w], { outputTimes, [module]: adapter });
    const names = module === "pictures" ? ["done.png", "half.png", "also.png"] : ["done.mkv", "half.mkv", "also.mkv"];
    const inFlight = { size: 10, mtimeMs: T0 - 5000, lastStatus: "in-flight" as const, attempts: 0, updatedAt: "t", runId: "r1" };
    for (const n of names) s.folders.add(`/in-${module}/${n}`, { mtimeMs: T0 - 5000 });
    await s.persistence.saveLedger(w.id, Object.fromEntries(names.map((n) => [`/in-${module}/${n}`, inFlight])));
    await s.persistence.appendRun({ id: "r1", watchId: w.id, trigger: "folder", startedAt: "t", status: "queued", fileCount: 3, successCount: 0, failCount: 0 });
    // Two outputs the interrupted run had written; "half" never came.
    outputTimes.set(output(`/in-${module}/${names[0]}`), T0 - 1000);
    outputTimes.set(output(`/in-${module}/${names[2]}`), T0 - 1000);
    await s.engine.hydrate();
    const run = await s.engine.runNow(w.id);
    // Planned again without the finished files: only "half" is converted.
    expect(plans[plans.length - 1]).toEqual([`/in-${module}/${names[1]}`]);
    expect(converted).toEqual([`/in-${module}/${names[1]}`]);
    expect(run).toMatchObject({ status: "succeeded", fileCount: 3, successCount: 1, failCount: 0 });
    expect((await s.engine.listRuns(w.id)).find((r) => r.id === "r1")).toMatchObject({ status: "failed", successCount: 2 });
    expect(Object.values(s.persistence.ledgers.get(w.id)!).map((e) => e.lastStatus)).toEqual(["success", "success", "success"]);
  });

  it.each(["audio", "pictures", "video"] as const)("a cancelled %s run is recorded as cancelled, and its files are taken again", async (module) => {
    const w = readyWatch(module);
    const media: FakeMedia = {
      planConversions: async () => ({ planId: "p", rowCount: 1, readyRowCount: 1 }),
      // The engine answers a cancelled run with its rows cancelled.
      convert: async () => ({ cancelled: true, results: [{ input: `/in-${module}/a.x`, status: "cancelled" }] }),
      cancelConversion: async () => ({}),
      onProgress: () => () => {},
    };
    const s = setup([w], { [module]: media });
    await s.engine.hydrate();
    s.folders.add(`/in-${module}/a.x`);
    if (module === "audio") s.audio.cancelRuns();
    expect(await s.engine.runNow(w.id)).toMatchObject({ status: "cancelled", failCount: 1, errorSummary: "Conversion cancelled." });
    expect(s.persistence.ledgers.get(w.id)![`/in-${module}/a.x`]).toMatchObject({ lastStatus: "failed", attempts: 1, lastError: "Conversion cancelled." });
  });

  it("runs two watches triggered together one after the other, across modules", async () => {
    const audioWatch = readyWatch("audio");
    const picturesWatch = readyWatch("pictures");
    let active = 0;
    let most = 0;
    const pictures: FakeMedia = {
      planConversions: async (r) => ({ planId: "p", readyRowCount: (r as { inputs: unknown[] }).inputs.length }),
      convert: async () => {
        active += 1;
        most = Math.max(most, active);
        await Promise.resolve();
        active -= 1;
        return { results: [{ input: "/in-pictures/a.png", status: "completed", output: "/out-pictures/a.webp" }] };
      },
      cancelConversion: async () => ({}),
      onProgress: () => () => {},
    };
    const s = setup([audioWatch, picturesWatch], { pictures });
    await s.engine.hydrate();
    s.folders.add("/in-audio/a.wav");
    s.folders.add("/in-pictures/a.png");
    const release = s.audio.holdRuns();
    const first = s.engine.runNow(audioWatch.id);
    const second = s.engine.runNow(picturesWatch.id);
    await vi.waitFor(() => expect(s.audio.calls).toContain("run attempt"));
    expect(s.engine.isRunning(picturesWatch.id)).toBe(true);
    expect((await s.engine.listRuns(picturesWatch.id))).toEqual([]);
    release();
    expect((await first).status).toBe("succeeded");
    expect((await second).status).toBe("succeeded");
    expect(most).toBe(1);
    expect(s.engine.isRunning(audioWatch.id)).toBe(false);
  });

  it("counts a failed source move as a cleanup failure of a successful run", async () => {
    const w = readyWatch("audio", (x) => (x.onSuccess = { sourceAction: "move", processedFolder: "/done" }));
    let moves = 0;
    const s = setup([w], {
      sourceActions: {
        move: async () => {
          moves += 1;
          if (moves > 3) throw new Error("permission denied");
        },
      },
    });
    await s.engine.hydrate();
    for (let i = 0; i < 5; i++) s.folders.add(`/in-audio/${i}.wav`);
    const run = await s.engine.runNow(w.id);
    expect(run).toMatchObject({
      status: "succeeded",
      successCount: 3,
      failCount: 2,
      errorSummary: "2 successful conversions could not complete the source cleanup action.",
    });
    expect(Object.values(s.persistence.ledgers.get(w.id)!).every((e) => e.lastStatus === "success")).toBe(true);
  });

  it("runs a disabled watch by hand only; automatic triggers answer an unstored skipped-empty", async () => {
    const w = readyWatch();
    const s = setup([w]);
    await s.engine.hydrate();
    s.folders.add("/in-audio/a.wav");
    for (const trigger of ["folder", "interval", "api"] as const) expect((await s.engine.runNow(w.id, trigger)).status).toBe("skipped-empty");
    expect(await s.engine.listRuns(w.id)).toEqual([]);
    expect((await s.engine.runNow(w.id, "manual")).status).toBe("succeeded");
    // Validation errors are recorded as a failed run; enabling refuses with the first message.
    await s.engine.saveWatch({ ...w, output: { ...w.output, folder: "" } });
    expect(await s.engine.runNow(w.id)).toMatchObject({ status: "failed", errorSummary: "Pick an output folder." });
    await expect(s.engine.setEnabled(w.id, true)).rejects.toThrow("Pick an output folder.");
  });

  it("refuses a reviewed run whose watch was edited after the preview, before recording anything", async () => {
    const w = readyWatch("audio", (x) => ((x.enabled = true), (x.triggers.allowApiTrigger = true)));
    const s = setup([w]);
    await s.engine.hydrate();
    s.folders.add("/in-audio/a.wav");
    vi.setSystemTime(T0 + 10_000);
    const preview = await s.engine.previewApiRun(w.id);
    expect(preview.candidates.map((c) => c.path)).toEqual(["/in-audio/a.wav"]);
    await s.engine.saveWatch({ ...s.engine.getWatch(w.id)!, name: "renamed" });
    await expect(s.engine.runReviewedApi(w.id, preview, "op-1")).rejects.toThrow("WATCH_CHANGED_REVIEW_AGAIN");
    expect(await s.engine.listRuns(w.id)).toEqual([]);
    expect(s.engine.waitingApiOperations.size).toBe(0);
    // A fresh preview runs only the reviewed files.
    const again = await s.engine.previewApiRun(w.id);
    s.folders.add("/in-audio/b.wav", { mtimeMs: T0 });
    expect(await s.engine.runReviewedApi(w.id, again, "op-2")).toMatchObject({ status: "succeeded", fileCount: 1, trigger: "api" });
    await expect(s.engine.cancelApiRun(w.id, "op-2")).rejects.toThrow("WATCH_RUN_NOT_ACTIVE");
  });

  it("cancels a reviewed run that waits for the lock before its conversion starts", async () => {
    const w = readyWatch("audio", (x) => ((x.enabled = true), (x.triggers.allowApiTrigger = true)));
    const s = setup([w]);
    await s.engine.hydrate();
    s.folders.add("/in-audio/a.wav", { mtimeMs: T0 - 10_000 });
    const preview = await s.engine.previewApiRun(w.id);
    const wizard = await s.gate.acquire("audio", "wizard", "Audio Convert");
    const pending = s.engine.runReviewedApi(w.id, preview, "op");
    await vi.waitFor(() => expect(s.store.get("step", "")).toBe("queued"));
    await s.engine.cancelApiRun(w.id, "op");
    wizard();
    expect(await pending).toMatchObject({ status: "cancelled", errorSummary: "Cancelled before conversion started." });
    expect(s.audio.calls).toEqual([]);
  });

  it("writes progress to the flow store at most every 250 ms and ignores another attempt's events", async () => {
    const w = readyWatch();
    const s = setup([w]);
    await s.engine.hydrate();
    s.folders.add("/in-audio/a.wav");
    const release = s.audio.holdRuns();
    const seen: unknown[] = [];
    s.store.subscribe("progressSnapshot", () => seen.push(s.store.get("progressSnapshot", null)));
    const pending = s.engine.runNow(w.id);
    await vi.waitFor(() => expect(s.audio.calls).toContain("run attempt"));
    // While it converts, the file's entry names the run that took it (a close now leaves that behind).
    expect(s.persistence.ledgers.get(w.id)!["/in-audio/a.wav"]).toMatchObject({ lastStatus: "in-flight", runId: s.store.get("activeRunId", null) });
    await vi.advanceTimersByTimeAsync(250);
    release();
    await pending;
    expect(seen).toEqual([{ completed: 0, total: 1 }, { completed: 1, total: 1 }, null]);
  });
});
