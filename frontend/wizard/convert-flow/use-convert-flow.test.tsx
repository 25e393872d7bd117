import { act, renderHook, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { FlowStore } from "../../flows/flow-store";
import { CONVERT_MODE_STORAGE_KEY, ConvertModeSidebarProvider } from "../mode";
import type { ConvertRunResult, ResultRow, ReviewRow } from "../records";
import { runControlTexts, type ConvertFlowConfig } from "./config";
import { translateEn } from "../../services/i18n";
import type { ConvertEngine, ConvertEngineListener, PlanAnswer } from "./convert-engine-contract";
import { engineLock } from "../../sidecar/engine-lock";
import { planExplorerConvertJobs, waitForExplorerConvertController } from "../explorer-convert";
import { planningProgress } from "./plan-progress";
import { useConvertFlow } from "./use-convert-flow";
import { stepProgressText } from "./convert-wizard";
import { RunHistory } from "../../flows/run-history";
import { recordConvertRuns } from "../../flows/run-recorder";
import { CONVERT_PERSIST_KEYS, sanitizeConvertFlow } from "../../flows/flow-persistence";
import { historyRows } from "../../jobs/history";
import { registeredModules } from "../../modules/registry";

vi.mock("../sources", async (original) => ({
  ...(await original<typeof import("../sources")>()),
  pickOutputFolder: vi.fn(async () => ({ path: "/elsewhere", note: "Output folder selected: elsewhere." })),
}));

const row = (id: string, extra: Partial<ReviewRow> = {}): ReviewRow => ({
  id,
  inputFile: `/in/${id}.wav`,
  outputFile: `/out/${id}.mp3`,
  outputFormat: "mp3",
  conflictKind: "none",
  decision: "convert",
  ...extra,
});

const config = {
  module: "audio",
  operation: "convert",
  memoryKey: "test.convert",
  inputFormats: { wav: [".wav"] },
  presetDefaults: {},
  storedPolicy: (p: string) => p,
  readPolicy: (_: unknown, fallback: string) => fallback,
  texts: { pickTitle: "Pick", pickSimpleHint: "", ...runControlTexts(translateEn) },
  // The engine's findings: a blocker holds the start (and keeps the review).
  findings: {
    holdsStart: (findings: unknown) => ((findings as unknown[]).length > 0 ? "blocker" : null),
    failingRowIds: () => new Set<string>(),
    notice: () => null,
  },
} as unknown as ConvertFlowConfig;

/** An engine whose scans and plans answer as given; the run and its controls only record their calls. */
const stubEngine = (scan: ConvertEngine["scan"], plan: ConvertEngine["plan"]) =>
  ({
    scan: vi.fn(scan),
    plan: vi.fn(plan),
    run: vi.fn(async () => undefined),
    pause: vi.fn(),
    resume: vi.fn(),
    cancel: vi.fn(),
    preview: vi.fn(),
    onEvent: () => () => undefined,
  }) satisfies ConvertEngine;

function setup() {
  const answers: PlanAnswer[] = [
    { planId: "plan-1", rows: [row("a", { conflictKind: "existing-output", decision: "pending" }), row("b"), row("c", { conflictKind: "same-type-in-place", decision: "pending", outputFile: "/in/c.wav" })], findings: [{ code: "output-volume-readonly" }] },
    { planId: "plan-2", rows: [row("a", { outputFile: "/elsewhere/a.mp3" }), row("b", { outputFile: "/elsewhere/b.mp3" })], findings: [] },
  ];
  const engine = stubEngine(async () => ({}), async () => answers.shift()!);
  const store = new FlowStore();
  store.setMany({ sourceEntries: [{ kind: "file", path: "/in/a.wav", name: "a.wav" }], outputPath: "/out", conflictPolicy: "ask" });
  const wrapper = ({ children }: { children: ReactNode }) => <ConvertModeSidebarProvider>{children}</ConvertModeSidebarProvider>;
  const hook = renderHook(() => useConvertFlow({ store, engine, config }), { wrapper });
  return { engine, hook };
}

describe("the run's progress in the flow store", () => {
  it("is written by the engine wiring alone: the flow reads progress and worker statistics and writes neither", async () => {
    const listeners = new Set<ConvertEngineListener>();
    const engine = {
      ...stubEngine(async () => ({}), async () => ({ rows: [row("a"), row("b")] })),
      onEvent: (l: ConvertEngineListener) => (listeners.add(l), () => void listeners.delete(l)),
    } satisfies ConvertEngine;
    const store = new FlowStore();
    store.setMany({ sourceEntries: [{ kind: "file", path: "/in/a.wav", name: "a.wav" }], outputPath: "/out" });
    const wrapper = ({ children }: { children: ReactNode }) => <ConvertModeSidebarProvider>{children}</ConvertModeSidebarProvider>;
    const hook = renderHook(() => useConvertFlow({ store, engine, config }), { wrapper });
    await act(async () => hook.result.current.guardedNext());
    // A plan without conflicts runs straight away.
    await waitFor(() => expect(engine.run).toHaveBeenCalledTimes(1));
    expect(hook.result.current.step).toBe("progress");
    const { attemptId } = (engine.run.mock.calls[0] as unknown as [{ attemptId: string }])[0];

    const written: string[] = [];
    const progressKeys = ["progressIndex", "progressPhase", "workerStats", "runTotalCount"];
    for (const key of progressKeys) store.subscribe(key, () => written.push(key));
    act(() => {
      listeners.forEach((l) => l("progress", { attemptId, completed: 1, total: 2 }));
      listeners.forEach((l) => l("worker-stats", { attemptId, activeWorkers: 2 }));
    });
    expect(written).toEqual([]);

    // What the wiring writes is what the flow shows.
    act(() => store.setMany({ progressIndex: 1, progressPhase: "encoding", workerStats: { attemptId, activeWorkers: 2 } }));
    expect([hook.result.current.progressIndex, hook.result.current.progressPhase, hook.result.current.workerStats]).toEqual([1, "encoding", { attemptId, activeWorkers: 2 }]);
    hook.unmount();
  });
});

describe("the convert flow's review actions", () => {
  it("decides every waiting output at once, never overwriting a source, and runs by the plan the rows came from", async () => {
    const { engine, hook } = setup();
    await act(async () => hook.result.current.guardedNext());
    await waitFor(() => expect(hook.result.current.step).toBe("review"));
    expect(hook.result.current.pending).toBe(2);

    act(() => hook.result.current.decideAllPending("overwrite"));
    expect(hook.result.current.reviewRows.map((r) => r.decision)).toEqual(["overwrite", "convert", "pending"]);
    act(() => hook.result.current.decideAllPending("skip"));
    expect(hook.result.current.pending).toBe(0);

    await act(async () => hook.result.current.startRun(hook.result.current.reviewRows));
    expect(engine.run).toHaveBeenCalledWith(expect.objectContaining({ outputPath: "/out", planId: "plan-1" }));
  });

  it("starts a dry run from the review without leaving it, and a real run on the progress step", async () => {
    const { engine, hook } = setup();
    await act(async () => hook.result.current.guardedNext());
    await waitFor(() => expect(hook.result.current.step).toBe("review"));
    await act(async () => hook.result.current.startRun(hook.result.current.reviewRows, { dryRun: true }));
    expect(engine.run).toHaveBeenLastCalledWith(expect.objectContaining({ dryRun: true }));
    expect(hook.result.current.step).toBe("review");
    await act(async () => hook.result.current.startRun(hook.result.current.reviewRows));
    expect((engine.run.mock.lastCall as unknown[])[0]).not.toHaveProperty("dryRun");
    expect(hook.result.current.step).toBe("progress");
  });

  it("a run that cannot start ends on the results naming why; a dry run that cannot start stays on the review", async () => {
    const { engine, hook } = setup();
    await act(async () => hook.result.current.guardedNext());
    await waitFor(() => expect(hook.result.current.step).toBe("review"));
    engine.run.mockRejectedValueOnce(new Error("The planned list is no longer held. Plan the batch again."));
    await act(async () => hook.result.current.startRun(hook.result.current.reviewRows, { dryRun: true }));
    expect([hook.result.current.step, hook.result.current.runtimeError]).toEqual(["review", "The planned list is no longer held. Plan the batch again."]);
    engine.run.mockRejectedValueOnce(new Error("The planned list is no longer held. Plan the batch again."));
    await act(async () => hook.result.current.startRun(hook.result.current.reviewRows));
    expect([hook.result.current.step, hook.result.current.runtimeError]).toEqual(["results", "The planned list is no longer held. Plan the batch again."]);
  });

  it("plans the batch again into the folder picked for it and stays on the review, also in simple mode", async () => {
    const { engine, hook } = setup();
    await act(async () => hook.result.current.guardedNext());
    await waitFor(() => expect(hook.result.current.step).toBe("review"));
    expect(hook.result.current.mode).toBe("simple");

    await act(async () => hook.result.current.changeOutputFolder());
    await waitFor(() => expect(engine.plan).toHaveBeenCalledTimes(2));
    expect(engine.plan).toHaveBeenLastCalledWith(expect.objectContaining({ outputPath: "/elsewhere" }));
    await waitFor(() => expect(hook.result.current.reviewRows.map((r) => r.outputFile)).toEqual(["/elsewhere/a.mp3", "/elsewhere/b.mp3"]));
    expect(hook.result.current.step).toBe("review");
    expect(hook.result.current.outputPath).toBe("/elsewhere");
    expect(engine.run).not.toHaveBeenCalled();
  });
});

describe("conflicts the engine settled by the module's stored policies", () => {
  // The engine left pending only what its "ask me each time" policy leaves to the user; the wizard's own
  // choice ("rename") must not settle them before the review.
  const engineConfig = { ...config, conflictsFromEngine: true, findings: undefined } as ConvertFlowConfig;
  const pendingPlan = (): PlanAnswer => ({
    planId: "plan-1",
    rows: [row("a", { conflictKind: "existing-output", decision: "pending" }), row("b"), row("c", { conflictKind: "same-type-in-place", decision: "pending", outputFile: "/in/c.wav" })],
    findings: [],
  });
  const start = (mode: "simple" | "advanced") => {
    localStorage.setItem(CONVERT_MODE_STORAGE_KEY, mode);
    const engine = stubEngine(async () => ({}), async () => pendingPlan());
    const store = new FlowStore();
    store.setMany({ sourceEntries: [{ kind: "file", path: "/in/a.wav", name: "a.wav" }], outputPath: "/out" });
    const wrapper = ({ children }: { children: ReactNode }) => <ConvertModeSidebarProvider>{children}</ConvertModeSidebarProvider>;
    return { engine, hook: renderHook(() => useConvertFlow({ store, engine, config: engineConfig }), { wrapper }) };
  };
  afterEach(() => localStorage.removeItem(CONVERT_MODE_STORAGE_KEY));

  it("asks in the review of advanced mode: the pending outputs wait, whatever the wizard's own choice", async () => {
    const { engine, hook } = start("advanced");
    expect(hook.result.current.conflictPolicy).toBe("rename");
    await act(async () => hook.result.current.guardedNext());
    await waitFor(() => expect(hook.result.current.step).toBe("review"));
    expect(hook.result.current.reviewRows.map((r) => r.decision)).toEqual(["pending", "convert", "pending"]);
    expect(hook.result.current.pending).toBe(2);
    act(() => hook.result.current.decideAllPending("skip"));
    expect(hook.result.current.pending).toBe(0);
    expect(engine.run).not.toHaveBeenCalled();
  });

  it("keeps both files in simple mode and runs at once", async () => {
    const { engine, hook } = start("simple");
    await act(async () => hook.result.current.guardedNext());
    await waitFor(() => expect(engine.run).toHaveBeenCalled());
    const rows = (engine.run.mock.lastCall as unknown as [{ rows: ReviewRow[] }])[0].rows;
    expect(rows.map((r) => [r.decision, r.outputFile])).toEqual([
      ["rename", "/out/a-copy(1).mp3"],
      ["convert", "/out/b.mp3"],
      ["rename", "/in/c-copy(1).wav"],
    ]);
  });
});

describe("sources taken over from another screen of the same store", () => {
  it("scans a folder again whose files this screen never saw, and plans them with the loose files", async () => {
    const engine = stubEngine(async () => ({ "/in/holiday": { files: ["/in/holiday/x.wav", "/in/holiday/y.wav"] } }), async () => ({ rows: [row("a")], findings: [] }));
    // As another operation left it: the folder counted as scanned, its file list gone with that screen.
    const store = new FlowStore();
    store.setMany({
      sourceEntries: [{ kind: "file", path: "/in/a.wav", name: "a.wav" }, { kind: "folder", path: "/in/holiday", name: "holiday" }],
      folderScans: { "/in/holiday": { state: "ready", count: 2 } },
      outputPath: "/out",
    });
    const wrapper = ({ children }: { children: ReactNode }) => <ConvertModeSidebarProvider>{children}</ConvertModeSidebarProvider>;
    const hook = renderHook(() => useConvertFlow({ store, engine, config }), { wrapper });
    await waitFor(() => expect(engine.scan).toHaveBeenCalledWith(expect.objectContaining({ folders: ["/in/holiday"] })));
    await waitFor(() => expect(hook.result.current.scanPending).toBe(false));
    await act(async () => hook.result.current.guardedNext());
    await waitFor(() => expect(engine.plan).toHaveBeenCalled());
    expect((engine.plan.mock.calls[0] as unknown as [{ files: { path: string }[] }])[0].files.map((f) => f.path)).toEqual(["/in/a.wav", "/in/holiday/x.wav", "/in/holiday/y.wav"]);
  });

  it("counts a file listed under a folder and its subfolder, and on its own, once", async () => {
    const engine = stubEngine(
      async ({ folders }: { folders: string[] }) =>
        Object.fromEntries(folders.map((f) => [f, { files: f === "/in" ? ["/in/a.wav", "/in/sub/b.wav"] : ["/in/sub/b.wav"] }])),
      async () => ({ rows: [], findings: [] }),
    );
    const store = new FlowStore();
    store.setMany({
      sourceEntries: [{ kind: "folder", path: "/in/sub", name: "sub" }, { kind: "folder", path: "/in", name: "in" }, { kind: "file", path: "/in/a.wav", name: "a.wav" }],
      outputPath: "/out",
    });
    const wrapper = ({ children }: { children: ReactNode }) => <ConvertModeSidebarProvider>{children}</ConvertModeSidebarProvider>;
    const hook = renderHook(() => useConvertFlow({ store, engine: engine as unknown as ConvertEngine, config }), { wrapper });
    await waitFor(() => expect(hook.result.current.scanPending).toBe(false));
    await waitFor(() => expect(hook.result.current.supportedCount).toBe(2));
  });

  it("moves a pending scan's clock on a few times a second, not on every frame", () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date", "requestAnimationFrame", "cancelAnimationFrame", "performance"] });
    try {
      const engine = stubEngine(() => new Promise(() => undefined), async () => ({ rows: [], findings: [] }));
      const store = new FlowStore();
      store.setMany({ sourceEntries: [{ kind: "folder", path: "/in/big", name: "big" }], outputPath: "/out" });
      const wrapper = ({ children }: { children: ReactNode }) => <ConvertModeSidebarProvider>{children}</ConvertModeSidebarProvider>;
      let renders = 0;
      const hook = renderHook(() => (renders++, useConvertFlow({ store, engine, config })), { wrapper });
      expect(hook.result.current.scanPending).toBe(true);
      const before = renders;
      // Frame by frame, as the page would draw them.
      for (let i = 0; i < 125; i += 1) act(() => vi.advanceTimersByTime(16));
      expect(renders - before).toBeLessThanOrEqual(10);
      expect(hook.result.current.elapsedMs).toBeGreaterThanOrEqual(1750);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("a file-manager job in the convert flow", () => {
  const jobConfig = { ...config, formatCards: [{ id: "mp3" }] } as unknown as ConvertFlowConfig;
  const plan = planExplorerConvertJobs({ requestId: "req-1", module: "audio", output: { kind: "audio-format", id: "mp3" } }, [{ path: "/in/a.wav", kind: "file" }]);

  function mountJobFlow(run: ConvertEngine["run"]) {
    const listeners = new Set<ConvertEngineListener>();
    const engine = {
      scan: vi.fn(async () => ({})),
      plan: vi.fn(async () => ({ rows: [row("a")] })),
      run: vi.fn(run),
      pause: vi.fn(),
      resume: vi.fn(),
      cancel: vi.fn(),
      preview: vi.fn(),
      onEvent: (listener: ConvertEngineListener) => {
        listeners.add(listener);
        return () => void listeners.delete(listener);
      },
    } satisfies ConvertEngine;
    const wrapper = ({ children }: { children: ReactNode }) => <ConvertModeSidebarProvider>{children}</ConvertModeSidebarProvider>;
    const store = new FlowStore();
    const hook = renderHook(() => useConvertFlow({ store, engine, config: jobConfig }), { wrapper });
    const report = (event: string, payload: unknown) => act(() => listeners.forEach((l) => l(event, payload)));
    return { engine, hook, report };
  }

  it("holds the engine as a file-manager job until the run's end is reported, also when the run fails", async () => {
    let failNext = false;
    const { engine, hook, report } = mountJobFlow(async () => {
      if (failNext) throw new Error("engine gone");
    });
    const controller = await waitForExplorerConvertController("audio", 1000);
    let settled = false;
    const running = controller.start(plan.jobs[0], plan).then(() => void (settled = true));
    await waitFor(() => expect(engine.run).toHaveBeenCalledTimes(1));
    expect(engineLock.holder("audio")).toMatchObject({ owner: "explorer", label: "Audio Convert", key: "req-1" });
    expect([controller.isBusy(), settled]).toEqual([true, false]);
    const { attemptId } = engine.run.mock.calls[0][0];
    report("batch-complete", { attemptId: "attempt-of-another-run", rows: [], summary: {} });
    expect(engineLock.isHeld("audio")).toBe(true);
    report("batch-complete", { attemptId, rows: [], summary: { totalCount: 1, completedCount: 1, failedCount: 0, skippedCount: 0 } });
    await running;
    expect([engineLock.isHeld("audio"), hook.result.current.step]).toEqual([false, "results"]);

    failNext = true;
    await act(() => controller.start(plan.jobs[0], plan));
    expect([engineLock.isHeld("audio"), hook.result.current.runtimeError]).toEqual([false, "engine gone"]);
    hook.unmount();
  });

  it("takes the job's files of every input format the module reads, also those a scan leaves out by default", async () => {
    const wide = { ...jobConfig, inputFormats: { wav: [".wav"], other: [".wv", ".ape"] }, inputFormatsOffByDefault: ["other"] } as unknown as ConvertFlowConfig;
    const engine = { scan: vi.fn(async () => ({})), plan: vi.fn(async () => ({ rows: [] })), run: vi.fn(), pause: vi.fn(), resume: vi.fn(), cancel: vi.fn(), preview: vi.fn(), onEvent: () => () => undefined } satisfies ConvertEngine;
    const wrapper = ({ children }: { children: ReactNode }) => <ConvertModeSidebarProvider>{children}</ConvertModeSidebarProvider>;
    const store = new FlowStore();
    const hook = renderHook(() => useConvertFlow({ store, engine, config: wide }), { wrapper });
    const controller = await waitForExplorerConvertController("audio", 1000);
    const job = planExplorerConvertJobs({ requestId: "req-2", module: "audio", output: { kind: "audio-format", id: "mp3" } }, [{ path: "/in/a.wv", kind: "file" }, { path: "/in/b.wav", kind: "file" }]);
    await act(() => controller.start(job.jobs[0], job).catch(() => undefined));
    expect(engine.plan).toHaveBeenCalledWith(expect.objectContaining({ files: [{ path: "/in/a.wv" }, { path: "/in/b.wav" }], inputFormats: ["wav", "other"], fileManagerJob: true }));
    hook.unmount();
  });

  it("ends a job with nothing to convert on the results, naming the format, without failing the hand-off", async () => {
    const engine = { scan: vi.fn(async () => ({ "/in/empty": { files: [] } })), plan: vi.fn(async () => ({ rows: [] })), run: vi.fn(), pause: vi.fn(), resume: vi.fn(), cancel: vi.fn(), preview: vi.fn(), onEvent: () => () => undefined } satisfies ConvertEngine;
    const wrapper = ({ children }: { children: ReactNode }) => <ConvertModeSidebarProvider>{children}</ConvertModeSidebarProvider>;
    const store = new FlowStore();
    const hook = renderHook(() => useConvertFlow({ store, engine, config: jobConfig }), { wrapper });
    const controller = await waitForExplorerConvertController("audio", 1000);
    const job = planExplorerConvertJobs({ requestId: "req-3", module: "audio", output: { kind: "audio-format", id: "mp3" } }, [{ path: "/in/empty", kind: "folder" }]);
    await act(() => controller.start(job.jobs[0], job));
    const flow = hook.result.current;
    expect([flow.step, flow.runtimeError, flow.expanded, engine.run.mock.calls.length, engineLock.isHeld("audio")]).toEqual(["results", "No supported audio files to convert to mp3.", true, 0, false]);
    hook.unmount();
  });

  it("is busy while another task holds the engine, and starts the job once it is free", async () => {
    const { engine, hook, report } = mountJobFlow(async () => undefined);
    const controller = await waitForExplorerConvertController("audio", 1000);
    const releaseWatch = await engineLock.acquire("audio", "watchdog", "Watchdog Inbox");
    expect(controller.isBusy()).toBe(true);
    const running = controller.start(plan.jobs[0], plan);
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(engine.plan).not.toHaveBeenCalled();
    releaseWatch();
    await waitFor(() => expect(engine.run).toHaveBeenCalledTimes(1));
    report("run-failed", { attemptId: engine.run.mock.calls[0][0].attemptId, message: "stopped" });
    await running;
    expect([engineLock.isHeld("audio"), controller.isBusy()]).toEqual([false, false]);
    hook.unmount();
  });
});

describe("a run the app closed on", () => {
  it("reads what its engine kept of it, and its resume answers to a new attempt", async () => {
    const listeners = new Set<ConvertEngineListener>();
    const engine = {
      ...stubEngine(async () => ({}), async () => ({ rows: [] })),
      onEvent: (l: ConvertEngineListener) => (listeners.add(l), () => listeners.delete(l)),
      runs: { find: vi.fn(async (attempt: string) => (attempt === "attempt-old" ? { runId: "run-1", finished: 5, total: 30 } : null)), resume: vi.fn(async (_request: { runId: string; attemptId: string }) => undefined) },
    };
    const store = new FlowStore();
    store.setMany({
      step: "results",
      reviewRows: [row("a")],
      runResult: { summary: { totalCount: 30, completedCount: 3, failedCount: 0, skippedCount: 0, jobStartTime: "" }, rows: [], hasMore: false, interruptedReason: "app-closed", interruptedAttemptId: "attempt-old" },
    });
    const wrapper = ({ children }: { children: ReactNode }) => <ConvertModeSidebarProvider>{children}</ConvertModeSidebarProvider>;
    const hook = renderHook(() => useConvertFlow({ store, engine, config }), { wrapper });
    await waitFor(() => expect(hook.result.current.interruptedRun).toEqual({ runId: "run-1", finished: 5, total: 30 }));
    // The engine's record counts, not what the page last heard.
    expect(hook.result.current.runResult?.summary.completedCount).toBe(5);

    await act(async () => hook.result.current.resumeInterrupted());
    expect(engine.runs.resume).toHaveBeenCalledWith({ runId: "run-1", attemptId: expect.stringMatching(/^attempt-/) });
    const attemptId = engine.runs.resume.mock.calls[0]![0].attemptId;
    expect(attemptId).not.toBe("attempt-old");
    expect(store.get("runAttemptId", "")).toBe(attemptId);
    expect(hook.result.current.step).toBe("progress");
    expect(hook.result.current.reviewRows).toHaveLength(1);
    act(() => listeners.forEach((l) => l("batch-complete", { attemptId, summary: { totalCount: 30, completedCount: 30, failedCount: 0, skippedCount: 0, jobStartTime: "" }, rows: [], hasMore: false })));
    expect(hook.result.current.step).toBe("results");
    expect(hook.result.current.runResult?.interruptedReason).toBeUndefined();
  });
});

describe("a run the app closed on, reopened while its engine is still ending", () => {
  it.each([
    ["holds it as running", async () => null],
    ["does not answer yet", async () => Promise.reject(new Error("The background helper is starting."))],
  ])("offers Resume once the engine has the run, without a click, when at first the engine %s", async (_name, early) => {
    let asked = 0;
    const find = vi.fn(async (_attempt: string) => ((asked += 1) <= 2 ? early() : { runId: "run-1", finished: 4, total: 50 }));
    const engine = { ...stubEngine(async () => ({}), async () => ({ rows: [] })), runs: { find, resume: vi.fn(async () => undefined) } };
    const store = new FlowStore();
    store.setMany({
      step: "results",
      runResult: { summary: { totalCount: 50, completedCount: 3, failedCount: 0, skippedCount: 0, jobStartTime: "" }, rows: [], hasMore: false, interruptedReason: "app-closed", interruptedAttemptId: "attempt-old" },
    });
    const wrapper = ({ children }: { children: ReactNode }) => <ConvertModeSidebarProvider>{children}</ConvertModeSidebarProvider>;
    const hook = renderHook(() => useConvertFlow({ store, engine, config }), { wrapper });
    await waitFor(() => expect(hook.result.current.interruptedRun).toEqual({ runId: "run-1", finished: 4, total: 50 }), { timeout: 4000 });
    expect(find).toHaveBeenCalledTimes(3);
    expect(hook.result.current.runResult?.summary.completedCount).toBe(4);
    hook.unmount();
  });
});

describe("a resumed run in the Jobs history", () => {
  const memory = () => {
    const data: Record<string, string> = {};
    return { get: (k: string) => data[k] ?? null, set: (k: string, v: string) => void (data[k] = v) };
  };
  const where = () => ({ moduleId: "audio", route: "/audio/convert" });
  const summary = (completedCount: number, totalCount = 30) => ({ totalCount, completedCount, failedCount: 0, skippedCount: 0, jobStartTime: "" });
  /** The history rows the Jobs page shows: status, output column and detail. */
  const shown = (history: RunHistory) =>
    historyRows(history.list(), [], registeredModules, translateEn, "en", Date.now()).map((r) => ({ status: r.job.status, run: r.runStatus, output: r.job.metric ?? "Session" }));

  it.each([
    ["the app closed on it", "app-closed"],
    ["the user cancelled it", "cancel"],
  ] as const)("reads as the run it became when %s", async (_name, how) => {
    const storage = memory();
    const listeners = new Set<ConvertEngineListener>();
    const engine = {
      ...stubEngine(async () => ({}), async () => ({ rows: [] })),
      onEvent: (l: ConvertEngineListener) => (listeners.add(l), () => listeners.delete(l)),
      retry: vi.fn(async (_request: { jobId: string; attemptId: string; scope?: string }) => undefined),
      runs: { find: vi.fn(async () => ({ runId: "job-1", finished: 5, total: 30 })), resume: vi.fn(async (_request: { runId: string; attemptId: string }) => undefined) },
    };
    // The run starts; the app closes under it, or the user cancels it.
    const first = new FlowStore();
    const before = new RunHistory(storage);
    const stopBefore = recordConvertRuns(first, before, where);
    first.setMany({ step: "progress", outputPath: "/out", runAttemptId: "attempt-old", runTotalCount: 30, progressIndex: 5, reviewRows: [row("a")] });
    if (how === "cancel") first.setMany({ step: "results", runCancelled: true, runResult: { summary: { ...summary(5), skippedCount: 25 }, rows: [], hasMore: false, cancelled: true, interruptedReason: "cancel", jobId: "job-1" } });
    stopBefore();
    // Closed: the page starts again from what it stored; cancelled: the same page goes on.
    const history = how === "app-closed" ? new RunHistory(storage) : before;
    const store = how === "app-closed" ? new FlowStore() : first;
    if (how === "app-closed") store.importSnapshot(sanitizeConvertFlow(first.exportSnapshot(CONVERT_PERSIST_KEYS)));
    expect(shown(history)).toEqual([how === "app-closed" ? { status: "failed", run: "interrupted", output: "Session" } : { status: "complete", run: "cancelled", output: "5 done · 25 skipped" }]);

    // Started again (or still open), the run is resumed from its results and ends with every file done.
    const stop = recordConvertRuns(store, history, where);
    const wrapper = ({ children }: { children: ReactNode }) => <ConvertModeSidebarProvider>{children}</ConvertModeSidebarProvider>;
    const hook = renderHook(() => useConvertFlow({ store, engine, config }), { wrapper });
    if (how === "app-closed") {
      await waitFor(() => expect(hook.result.current.interruptedRun).not.toBeNull());
      await act(async () => hook.result.current.resumeInterrupted());
    } else {
      await act(async () => void (await hook.result.current.resumeJob("job-1")));
    }
    expect(hook.result.current.step).toBe("progress");
    const attemptId = store.get("runAttemptId", "");
    act(() => listeners.forEach((l) => l("batch-complete", { attemptId, summary: summary(30), rows: [], hasMore: false, jobId: "job-1" })));
    expect(hook.result.current.step).toBe("results");
    stop();
    hook.unmount();
    // One run, as it ended: complete, its output column the files it converted; no error is counted.
    expect(shown(history)).toEqual([{ status: "complete", run: "complete", output: "30 done" }]);
    expect(new RunHistory(storage).list()).toHaveLength(1);
  });
});

describe("a review stored before the app closed", () => {
  it("is checked against the disk again when opened: outputs written since wait for a decision, sources gone are left out", async () => {
    const onDisk = new Set(["/in/a.wav", "/in/b.wav", "/out/b.mp3", "/in/c.wav", "/out/c.mp3", "/in/d.wav"]);
    const store = new FlowStore();
    const rows = [row("a"), row("b"), row("c", { decision: "overwrite" }), row("d", { conflictKind: "existing-output", decision: "pending" }), row("e")];
    store.setMany({ step: "review", reviewRows: rows, reviewRecheck: true });
    const engine = stubEngine(async () => ({}), async () => ({ rows: [] }));
    const exists = vi.fn(async (p: string) => onDisk.has(p));
    const wrapper = ({ children }: { children: ReactNode }) => <ConvertModeSidebarProvider>{children}</ConvertModeSidebarProvider>;
    const hook = renderHook(() => useConvertFlow({ store, engine, config, exists }), { wrapper });
    await waitFor(() => expect(hook.result.current.reviewRows.map((r) => [r.id, r.conflictKind, r.decision])).toEqual([
      ["a", "none", "convert"],
      ["b", "existing-output", "pending"],
      ["c", "none", "overwrite"],
      ["d", "existing-output", "pending"],
      ["e", "none", "skip"],
    ]));
    expect(hook.result.current.reviewRows[4].problem).toBe("The source file is gone; it is left out of the batch.");
    expect(hook.result.current.pending).toBe(2);
    // Once: a review opened again in the same session is not checked again.
    const calls = exists.mock.calls.length;
    hook.rerender();
    expect(exists.mock.calls.length).toBe(calls);
  });
});

describe("a finished run's results", () => {
  const resultRow = (id: string, extra: Partial<ResultRow> = {}): ResultRow => ({ id, inputFile: `/in/${id}.wav`, outputFile: `/out/${id}.mp3`, status: "completed", ...extra });
  const finished = (extra: Partial<ConvertRunResult> = {}): ConvertRunResult => ({
    summary: { totalCount: 700, completedCount: 699, failedCount: 1, skippedCount: 0, jobStartTime: "2026-12-14T10:00:00Z" },
    rows: [resultRow("f", { status: "failed", outputFile: "/out/f.mp3", quarantinedOutputFile: "/data/quarantine/j1/f-f.mp3" })],
    hasMore: true,
    resultId: "j1",
    jobId: "j1",
    successfulRowsOmitted: true,
    ...extra,
  });
  function mount(result: ConvertRunResult, extra: Partial<ConvertEngine> = {}) {
    const all = [...result.rows, ...Array.from({ length: 700 - result.rows.length }, (_, i) => resultRow(`r${i}`))];
    const engine = {
      ...stubEngine(async () => ({}), async () => ({ rows: [] })),
      resultWindow: vi.fn(async ({ offset, limit }: { offset: number; limit: number }) => ({ rows: all.slice(offset, offset + limit), hasMore: offset + limit < all.length })),
      restore: vi.fn(async () => ({ outputFile: "/out/f.mp3", detail: "Restored from quarantine although it failed validation." })),
      retry: vi.fn(async () => undefined),
      ...extra,
    } satisfies ConvertEngine;
    const store = new FlowStore();
    store.setMany({ step: "results", runResult: result, outputPath: "/out" });
    const wrapper = ({ children }: { children: ReactNode }) => <ConvertModeSidebarProvider>{children}</ConvertModeSidebarProvider>;
    const hook = renderHook(() => useConvertFlow({ store, engine, config }), { wrapper });
    return { engine, hook, store };
  }

  it("loads the rows the answer left out in windows of 500 until the engine has no more, then asks no more", async () => {
    const { engine, hook } = mount(finished());
    expect(hook.result.current.resultRows).toHaveLength(1);
    expect(hook.result.current.resultRowsCanLoadMore).toBe(true);
    await act(async () => hook.result.current.loadMoreResultRows());
    expect(engine.resultWindow).toHaveBeenLastCalledWith({ resultId: "j1", offset: 1, limit: 500 });
    await act(async () => hook.result.current.loadMoreResultRows());
    expect(hook.result.current.resultRows).toHaveLength(700);
    expect(new Set(hook.result.current.resultRows.map((r) => r.id)).size).toBe(700);
    expect(hook.result.current.resultRowsCanLoadMore).toBe(false);
    await act(async () => hook.result.current.loadMoreResultRows());
    expect(engine.resultWindow).toHaveBeenCalledTimes(2);
  });

  it("shows the first window by itself when the answer held no rows and the details open", async () => {
    const { engine, hook } = mount(finished({ rows: [] }));
    expect(engine.resultWindow).not.toHaveBeenCalled();
    await act(async () => hook.result.current.setExpanded(true));
    expect(engine.resultWindow).toHaveBeenCalledWith({ resultId: "j1", offset: 0, limit: 500 });
    expect(hook.result.current.resultRows).toHaveLength(500);
    expect(engine.resultWindow).toHaveBeenCalledTimes(1);
  });

  it("drops a window that answers for a result replaced meanwhile", async () => {
    let answer: (page: { rows: ResultRow[]; hasMore: boolean }) => void = () => undefined;
    const { hook, store } = mount(finished(), { resultWindow: vi.fn(() => new Promise<{ rows: ResultRow[]; hasMore: boolean }>((resolve) => (answer = resolve))) });
    let loading: Promise<void> = Promise.resolve();
    act(() => {
      loading = hook.result.current.loadMoreResultRows();
    });
    act(() => store.set("runResult", finished({ resultId: "j2", jobId: "j2", rows: [] })));
    await act(async () => {
      answer({ rows: [resultRow("late")], hasMore: false });
      await loading;
    });
    expect(hook.result.current.resultRows).toEqual([]);
  });

  it("restores a failed row's quarantined copy as completed, moving one count, and a second restore of a done row moves none", async () => {
    const { engine, hook, store } = mount(finished());
    await act(async () => hook.result.current.loadMoreResultRows());
    await act(async () => hook.result.current.restoreQuarantined(hook.result.current.resultRows[0]));
    expect(engine.restore).toHaveBeenCalledWith({ quarantinedOutputFile: "/data/quarantine/j1/f-f.mp3", outputFile: "/out/f.mp3", jobId: "j1", rowId: "f" });
    const restored = hook.result.current.resultRows[0];
    expect(restored).toMatchObject({ status: "completed", detail: "Restored from quarantine although it failed validation." });
    expect(restored.quarantinedOutputFile).toBeUndefined();
    // The windows loaded stay; the counts move by one.
    expect(hook.result.current.resultRows).toHaveLength(501);
    expect(store.get<ConvertRunResult>("runResult", finished()).summary).toMatchObject({ completedCount: 700, failedCount: 0 });
    await act(async () => hook.result.current.restoreQuarantined({ ...restored, quarantinedOutputFile: "/data/quarantine/j1/x.mp3" }));
    expect(store.get<ConvertRunResult>("runResult", finished()).summary).toMatchObject({ completedCount: 700, failedCount: 0 });
  });

  it("shows a failed restore as the wizard's error and leaves the row as it was", async () => {
    const { hook } = mount(finished(), { restore: vi.fn(async () => Promise.reject(new Error("The kept output is gone: /data/quarantine/j1/f-f.mp3"))) });
    await act(async () => hook.result.current.restoreQuarantined(hook.result.current.resultRows[0]));
    expect(hook.result.current.runtimeError).toBe("The kept output is gone: /data/quarantine/j1/f-f.mp3");
    expect(hook.result.current.resultRows[0].status).toBe("failed");
  });

  it("resumes every unfinished file of the saved job, and a resume that cannot start goes back to where it was started", async () => {
    const cancelled = finished({ summary: { totalCount: 10, completedCount: 4, failedCount: 1, skippedCount: 5, jobStartTime: "" }, cancelled: true, interruptedReason: "cancel", hasMore: false });
    const { engine, hook } = mount(cancelled);
    expect(hook.result.current.canResume).toBe(true);
    await act(async () => hook.result.current.resumeJob("j1"));
    expect(engine.retry).toHaveBeenCalledWith(expect.objectContaining({ jobId: "j1", scope: "all-incomplete" }));
    expect(hook.result.current.step).toBe("progress");
    expect(hook.result.current.runTotal).toBe(6);

    const refused = mount(cancelled, { retry: vi.fn(async () => Promise.reject(new Error("This job has no unfinished files to convert again."))) });
    act(() => refused.store.setMany({ step: "setup-source", runResult: null }));
    await act(async () => refused.hook.result.current.resumeJob("j0", 3));
    expect(refused.hook.result.current.step).toBe("setup-source");
    expect(refused.hook.result.current.runtimeError).toBe("This job has no unfinished files to convert again.");
  });

  it("does not offer a resume for a run whose every file was converted, or a dry run", () => {
    const done = { summary: { totalCount: 3, completedCount: 3, failedCount: 0, skippedCount: 0, jobStartTime: "" }, rows: [], hasMore: false, jobId: "j1" };
    expect(mount(done).hook.result.current.canResume).toBe(false);
    expect(mount({ ...done, summary: { ...done.summary, completedCount: 0 }, dryRun: true }).hook.result.current.canResume).toBe(false);
  });
});

describe("cancelling while another tool holds the engine", () => {
  it.each(["audio", "pictures", "video"] as const)("the %s wizard says where to cancel it and sends no cancel", async (module) => {
    const notices: string[] = [];
    const { subscribeNotifications } = await import("../../services/notifications");
    const off = subscribeNotifications((n) => notices.push(n.message));
    const release = await engineLock.acquire(module, "watchdog", "Watchdog: Inbox");
    try {
      const engine = stubEngine(async () => ({}), async () => ({ rows: [] }));
      const store = new FlowStore();
      store.setMany({ step: "progress" });
      const wrapper = ({ children }: { children: ReactNode }) => <ConvertModeSidebarProvider>{children}</ConvertModeSidebarProvider>;
      const hook = renderHook(() => useConvertFlow({ store, engine, config: { ...config, module } }), { wrapper });
      await act(async () => hook.result.current.cancel());
      expect(engine.cancel).not.toHaveBeenCalled();
      expect(notices).toEqual(["Another conversion is running. Cancel it from Compress, Watchdog, or Jobs."]);
      expect(hook.result.current.isCancelling).toBe(false);
    } finally {
      release();
      off();
    }
  });
});

describe("the planning screen's estimate", () => {
  const estimate = { estimatedOutputRows: 3, estimatedResponseBytes: 5_168, estimatedDurationMs: 2_500 };
  it.each([
    ["just begun", null, null, 0, "Planning 3 outputs. About 3 seconds left.", 0],
    ["half the estimate gone", null, null, 1_250, "Planning 3 outputs. About 2 seconds left.", 78.75],
    ["past the estimate", null, null, 4_000, "Planning 3 outputs. Still working.", 92.26],
    ["a clock read before the start counts as the start", null, null, -500, "Planning 3 outputs. About 3 seconds left.", 0],
    ["the engine's phase keeps its own words", { label: "Planning the outputs", completed: 50, total: 100 }, { phase: "planning-rows", completed: 50, total: 100 }, 700, "Planning the outputs: 50 of 100", 42],
    ["half the answer arrived", null, null, 1_250, "Planning 3 outputs. About 2 seconds left.", 93.5, 2_584],
    ["the whole answer arrived", null, null, 1_250, "Planning 3 outputs. Finishing up.", 99, 9_000],
  ] as const)("%s", (_name, progress, phase, elapsed, detail, percent, receivedBytes?: number) => {
    const shown = stepProgressText(planningProgress(progress, { startedAt: 1_000, estimate, phase, receivedBytes: receivedBytes ?? 0 }, 1_000 + elapsed), "Building the list");
    expect(shown.detail).toBe(detail);
    expect(shown.percent).toBeCloseTo(percent, 1);
  });

  it("takes the engine's estimate of what it is sent, and moves on as the answer arrives", async () => {
    let answer: (plan: PlanAnswer) => void = () => undefined;
    let hear: ConvertEngineListener = () => undefined;
    const engine = {
      ...stubEngine(async () => ({}), () => new Promise<PlanAnswer>((resolve) => (answer = resolve))),
      onEvent: (listener: ConvertEngineListener) => ((hear = listener), () => undefined),
      // An engine that leaves the rows out of its answer plans 3,000 outputs in seconds.
      estimatePlan: vi.fn(() => ({ estimatedOutputRows: 3_000, estimatedResponseBytes: 6_144, estimatedDurationMs: 2_500 })),
    };
    const store = new FlowStore();
    store.setMany({ sourceEntries: [{ kind: "file", path: "/in/a.wav", name: "a.wav" }], outputPath: "/out", conflictPolicy: "ask" });
    const wrapper = ({ children }: { children: ReactNode }) => <ConvertModeSidebarProvider>{children}</ConvertModeSidebarProvider>;
    const hook = renderHook(() => useConvertFlow({ store, engine, config }), { wrapper });
    act(() => void hook.result.current.guardedNext());
    await waitFor(() => expect(hook.result.current.prepareProgress?.detail).toMatch(/^Planning 3,000 outputs\. About [1-3] seconds? left\.$/));
    expect(engine.estimatePlan).toHaveBeenCalledWith(expect.objectContaining({ outputPath: "/out", files: [{ path: "/in/a.wav" }] }), 1);
    act(() => hear("prepare-transfer", { responseBytesReceived: 3_072, estimatedResponseBytes: 6_144 }));
    await waitFor(() => expect(hook.result.current.prepareProgress?.percent).toBeCloseTo(93.5, 1));
    await act(async () => answer({ planId: "p", rows: [row("a")], findings: [] }));
    await waitFor(() => expect(hook.result.current.isPreparingBatch).toBe(false));
  });

  it("shows while the engine plans, and goes when the plan is there", async () => {
    let answer: (plan: PlanAnswer) => void = () => undefined;
    const engine = stubEngine(async () => ({}), () => new Promise<PlanAnswer>((resolve) => (answer = resolve)));
    const store = new FlowStore();
    store.setMany({ sourceEntries: [{ kind: "file", path: "/in/a.wav", name: "a.wav" }], outputPath: "/out", conflictPolicy: "ask" });
    const wrapper = ({ children }: { children: ReactNode }) => <ConvertModeSidebarProvider>{children}</ConvertModeSidebarProvider>;
    const hook = renderHook(() => useConvertFlow({ store, engine, config }), { wrapper });
    act(() => void hook.result.current.guardedNext());
    await waitFor(() => expect(hook.result.current.prepareProgress?.detail).toMatch(/^Planning 1 output\. About \d seconds? left\.$/));
    expect(hook.result.current.prepareProgress?.percent).toBeGreaterThanOrEqual(0);
    await act(async () => answer({ planId: "p", rows: [row("a")], findings: [] }));
    await waitFor(() => expect(hook.result.current.isPreparingBatch).toBe(false));
    expect(hook.result.current.prepareProgress).toBeNull();
  });
});
