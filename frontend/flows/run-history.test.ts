import { describe, expect, it } from "vitest";
import { deriveJobs } from "../jobs/derive";
import { registeredModules } from "../modules/registry";
import { FlowStore } from "./flow-store";
import { CLEARED_RUN_STATE, finalizeCancelledMediaRun } from "./run-state";
import { RUN_HISTORY_KEY, RUN_HISTORY_LIMIT, RUN_TEXT_LIMIT, RunHistory, type RunStorage } from "./run-history";
import { recordConvertRuns } from "./run-recorder";

function memoryStorage(initial: Record<string, string> = {}): RunStorage & { data: Record<string, string> } {
  const data = { ...initial };
  return { data, get: (k) => data[k] ?? null, set: (k, v) => void (data[k] = v) };
}

const at = (iso: string) => () => new Date(iso).getTime();

describe("run history", () => {
  it("keeps closed runs across a restart and turns a run left open into an interrupted one", () => {
    const storage = memoryStorage();
    const first = new RunHistory(storage, at("2026-12-14T14:02:00"));
    const done = first.start({ moduleId: "pictures", route: "/pictures/compress", output: "/out" });
    first.end(done, { counts: { done: 7, failed: 0, skipped: 0 } });
    first.end(done, { counts: { done: 0, failed: 7, skipped: 0 }, error: "late" }); // a second word changes nothing
    first.start({ moduleId: "audio", route: "/audio/convert" }); // the page goes away mid-run

    const again = new RunHistory(storage);
    const [open, closed] = again.list();
    expect(open).toMatchObject({ moduleId: "audio", status: "interrupted" });
    expect(closed).toMatchObject({ route: "/pictures/compress", status: "complete", counts: { done: 7, failed: 0, skipped: 0 }, output: "/out" });
    expect(JSON.parse(storage.data[RUN_HISTORY_KEY])[0].status).toBe("interrupted");
  });

  it.each([
    ["everything done", { counts: { done: 7, failed: 0, skipped: 0 } }, "complete"],
    ["some files failed", { counts: { done: 5, failed: 2, skipped: 0 } }, "complete-with-failures"],
    ["every file failed", { counts: { done: 0, failed: 3, skipped: 0 } }, "failed"],
    ["stopped by the user", { counts: { done: 2, failed: 0, skipped: 5 }, cancelled: true }, "cancelled"],
    ["the engine failed", { counts: { done: 0, failed: 0, skipped: 0 }, error: "The picture engine stopped." }, "failed"],
  ] as const)("%s: %s", (_name, outcome, status) => {
    const history = new RunHistory(memoryStorage());
    history.end(history.start({ moduleId: "video", route: "/video/convert" }), outcome);
    expect(history.list()[0].status).toBe(status);
  });

  it("is bounded in rows and in text, and reads a damaged store as empty", () => {
    expect(new RunHistory(memoryStorage({ [RUN_HISTORY_KEY]: "{not json" })).list()).toEqual([]);
    const junk = JSON.stringify([{ id: 1 }, null, { id: "a", moduleId: "audio", route: "/audio/convert", startedAt: 5, status: "complete", counts: { done: -3, failed: "x" } }]);
    expect(new RunHistory(memoryStorage({ [RUN_HISTORY_KEY]: junk })).list()).toEqual([{ id: "a", moduleId: "audio", route: "/audio/convert", startedAt: 5, status: "complete", counts: { done: 0, failed: 0, skipped: 0 } }]);

    const storage = memoryStorage();
    const history = new RunHistory(storage);
    for (let i = 0; i < RUN_HISTORY_LIMIT + 5; i += 1) history.end(history.start({ moduleId: "audio", route: "/audio/convert" }), { counts: { done: i, failed: 0, skipped: 0 }, error: "x".repeat(5000) });
    expect(history.list()).toHaveLength(RUN_HISTORY_LIMIT);
    expect(history.list()[0].counts?.done).toBe(RUN_HISTORY_LIMIT + 4);
    expect(history.list()[0].error).toHaveLength(RUN_TEXT_LIMIT);
    expect(new RunHistory(storage).list()).toHaveLength(RUN_HISTORY_LIMIT);
  });
});

describe("recording a convert flow's runs", () => {
  const route = () => ({ moduleId: "pictures", route: "/pictures/convert" });

  it("records each run once from the flow's own keys, whoever ends it", () => {
    const store = new FlowStore();
    const history = new RunHistory(memoryStorage());
    const stop = recordConvertRuns(store, history, route);
    // A finished media run, its counts from the engine's result.
    store.setMany({ ...CLEARED_RUN_STATE, step: "progress", outputPath: "/out", runStartedAt: 1 });
    store.setMany({ progressIndex: 3 });
    store.setMany({ runResult: { completed: 6, failed: 1, skipped: 0, results: [] }, step: "results" });
    // A run stopped from the Jobs page.
    store.setMany({ ...CLEARED_RUN_STATE, step: "progress", runTotalCount: 5, progressIndex: 2, runStartedAt: 2 });
    finalizeCancelledMediaRun(store);
    // A run whose start failed goes back to the review.
    store.setMany({ ...CLEARED_RUN_STATE, step: "progress", runStartedAt: 3 });
    store.setMany({ runtimeError: "The picture engine could not start.", step: "review" });
    stop();
    expect(history.list().map((r) => [r.status, r.counts, r.output ?? null, r.error ?? null])).toEqual([
      ["failed", { done: 0, failed: 0, skipped: 0 }, "/out", "The picture engine could not start."],
      ["cancelled", { done: 2, failed: 0, skipped: 3 }, "/out", null],
      ["complete-with-failures", { done: 6, failed: 1, skipped: 0 }, "/out", null],
    ]);
  });

  it("a new run's job entry counts only its own files, not the rows of the run before", () => {
    const store = new FlowStore();
    store.setMany({ step: "results", resultItems: Array.from({ length: 28 }, (_, i) => ({ input: `old${i}`, status: i < 2 ? "failed" : "done" })) });
    store.setMany({ ...CLEARED_RUN_STATE, step: "progress" });
    store.setMany({ runResult: { completed: 7, failed: 0, skipped: 0, results: [] }, step: "results" });
    const stores = (id: string) => (id === "pictures.convert" ? store : new FlowStore());
    const [entry] = deriveJobs(stores, registeredModules.filter((m) => m.id === "pictures")).past;
    expect(entry).toMatchObject({ status: "complete", metric: "7 done" });
  });
});

describe("save transfers the engine keeps", () => {
  it("records a transfer once: seen running then ended, ended at once, or asked for again after a restart", async () => {
    const { recordSaveTransfers } = await import("../modules/catalog/jobs/catalog");
    const storage = memoryStorage();
    const history = new RunHistory(storage);
    const store = new FlowStore();
    const stop = recordSaveTransfers("cleanup", store, history);
    const job = (id: string, status: string, extra: Record<string, unknown> = {}) => ({ id, status, verifiedFiles: 4, failedCopies: 0, plan: { destinations: [{ rootPath: "/backup" }] }, ...extra });
    store.set("saveTransferSummary", job("t1", "running", { verifiedFiles: 1 }));
    store.set("saveTransferSummary", job("t1", "running", { verifiedFiles: 2 }));
    store.set("saveTransferSummary", job("t1", "completed"));
    store.set("saveTransferSummary", job("t2", "attention", { verifiedFiles: 3, failedCopies: 1 }));
    store.set("saveTransferSummary", job("t3", "running"));
    stop();
    // A later start of the page: t1 is asked for again (already recorded); t3 went on in the engine and ends.
    const again = new RunHistory(storage);
    const next = new FlowStore();
    const stopAgain = recordSaveTransfers("cleanup", next, again);
    next.set("saveTransferSummary", job("t1", "completed"));
    next.set("saveTransferSummary", job("t3", "completed", { verifiedFiles: 9 }));
    stopAgain();
    expect(again.list().map((r) => [r.key, r.status, r.counts, r.output])).toEqual([
      ["save:t3", "complete", { done: 9, failed: 0, skipped: 0 }, "/backup"],
      ["save:t2", "complete-with-failures", { done: 3, failed: 1, skipped: 0 }, "/backup"],
      ["save:t1", "complete", { done: 4, failed: 0, skipped: 0 }, "/backup"],
    ]);
  });
});
