import { act, render, renderHook, screen } from "@testing-library/react";
import type { ReactNode } from "react";
import {
  FlowStore,
  createActiveRoutes,
  useActiveJobRoutes,
  useFlowValue,
} from "./flow-store";
import { finalizeCancelledRun, isFileListLoading, saveLastRunSummary } from "./run-state";
import { convertState } from "./convert-state";
import { mediaPlayerState, watchdogState } from "./app-flows";
import { metadataState, ripState } from "../modules/audio/flow-state";
import { catalogState } from "../modules/catalog/flow-state";
import { FLOW_TABLE, useFlowStore, type FlowId } from "../modules/flow-table";
import { FlowStoresHost } from "../jobs/jobs-provider";

describe("FlowStore", () => {
  it("notifies only real changes; setMany tells each changed key and then the any-listeners once", () => {
    const store = new FlowStore();
    const calls: string[] = [];
    store.subscribe("a", () => calls.push("a"));
    store.subscribe("b", () => calls.push("b"));
    store.subscribeAny(() => calls.push("any"));
    store.set("a", 0, 0); // a missing key set to its fallback stores nothing
    expect(store.has("a")).toBe(false);
    store.set("a", 1);
    store.set("a", 1);
    store.set("n", Number.NaN);
    store.set("n", Number.NaN);
    expect(calls).toEqual(["a", "any", "any"]);
    calls.length = 0;
    store.set<number>("a", (v) => v + 1, 0);
    store.setMany({ a: 2, b: "x", c: undefined });
    store.setMany({ a: 2 });
    expect(calls).toEqual(["a", "any", "b", "any"]);
    expect(store.exportSnapshot(["a", "b", "zz"])).toEqual({ a: 2, b: "x" });
    store.set("z", 0);
    store.set("z", -0);
    expect(Object.is(store.get("z", 1), -0)).toBe(true);
  });

  it("useFlowValue stores the initial value once and re-renders on change", () => {
    const store = new FlowStore();
    const { result, rerender } = renderHook(({ initial }) => useFlowValue(store, "count", initial), { initialProps: { initial: 5 } });
    expect(result.current[0]).toBe(5);
    expect(store.get("count", 0)).toBe(5);
    rerender({ initial: 9 });
    expect(result.current[0]).toBe(5);
    act(() => result.current[1]((n) => n + 1));
    expect(result.current[0]).toBe(6);
  });

  it("outside a provider a screen gets a private store; an unknown flow id fails", () => {
    const { result } = renderHook(() => useFlowStore("audio.convert"));
    expect(result.current).toBeInstanceOf(FlowStore);
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => renderHook(() => useFlowStore("audio.nope"))).toThrow("Unknown flow id: audio.nope");
  });

  it("lists the routes of running flows and keeps the set's identity while its members stay", () => {
    const stores = new Map<FlowId, FlowStore>([
      ["audio.convert", new FlowStore()],
      ["cleanup", new FlowStore()],
      ["audio.metadata", new FlowStore()],
    ]);
    const active = createActiveRoutes(stores, FLOW_TABLE);
    const empty = active.getActiveSnapshot();
    expect([...empty]).toEqual([]);
    stores.get("audio.convert")!.set("isPreparingBatch", true);
    const first = active.getActiveSnapshot();
    expect([...first]).toEqual(["/audio/convert"]);
    stores.get("audio.convert")!.set("step", "progress");
    expect(active.getActiveSnapshot()).toBe(first);
    stores.get("cleanup")!.set("duplicateAnalysis", { status: "running" });
    stores.get("audio.metadata")!.setMany({ writeProgress: { completed: 1, total: 3 } });
    expect([...active.getActiveSnapshot()]).toEqual(["/audio/convert", "/audio/metadata", "/cleanup/discover", "/cleanup/cleanup", "/cleanup/library", "/cleanup/protect", "/cleanup/review", "/cleanup/pictures", "/cleanup/archive"]);
    stores.get("audio.metadata")!.set("isWriting", false); // the flag wins over the counts
    expect(active.getActiveSnapshot().has("/audio/metadata")).toBe(false);
  });

  it("useActiveJobRoutes follows the provider's stores", () => {
    function Probe() {
      const routes = useActiveJobRoutes();
      const store = useFlowStore("watchdog");
      return (
        <button type="button" onClick={() => store.set("step", "queued")}>
          {[...routes].join(",") || "none"}
        </button>
      );
    }
    const wrapper = ({ children }: { children: ReactNode }) => <FlowStoresHost>{children}</FlowStoresHost>;
    render(<Probe />, { wrapper });
    expect(screen.getByRole("button").textContent).toBe("none");
    act(() => screen.getByRole("button").click());
    expect(screen.getByRole("button").textContent).toBe("/watchdog");
  });
});

describe("flow schemas", () => {
  it("reads and writes a flow's keys through its schema: a misspelt key or a value of the wrong type does not compile", () => {
    const store = new FlowStore();
    const convert = convertState(store);
    // Checked by the compiler only (never run): each line must fail to compile.
    const wrong = () => {
      // @ts-expect-error a key no convert flow keeps
      convert.get("runResults");
      // @ts-expect-error the step is one of the wizard's
      convert.set("step", "finished");
      // @ts-expect-error only yes/no keys are flags
      convert.flag("runTotalCount");
      // @ts-expect-error the Watchdog's run has no review rows
      watchdogState(store).get("reviewRows");
      // @ts-expect-error the catalog keeps its saves' ids as text
      catalogState(store).set("saveTransferId", 4);
      // @ts-expect-error the rip's step is one of the wizard's
      ripState(store).set("step", "done");
      // @ts-expect-error the rip's track plan is a list of tracks
      ripState(store).set("planTracks", [1, 2]);
      // @ts-expect-error a key the tag editor does not keep
      metadataState(store).get("scaned");
      // @ts-expect-error the tag scan's counts are numbers
      metadataState(store).set("total", "12");
      // @ts-expect-error the player's scan is idle, scanning or ended
      mediaPlayerState(store).set("scanStatus", "paused");
    };
    expect(typeof wrong).toBe("function");
    expect(convert.get("step")).toBe("setup-source");
    expect(watchdogState(store).get("step")).toBe("idle");
  });

  it("reads what a page stored earlier as it was, and a yes/no key holding anything but true as no", () => {
    const store = new FlowStore();
    store.importSnapshot({ step: "review", isProgressPaused: "yes", runCancelled: 1, runTotalCount: 7, lastRunSummary: { cancelled: true, completed: 3 } });
    const convert = convertState(store);
    expect(convert.get("step")).toBe("review");
    expect([convert.flag("isProgressPaused"), convert.flag("runCancelled")]).toEqual([false, false]);
    expect(convert.get("runTotalCount")).toBe(7);
    expect(convert.get("lastRunSummary")).toEqual({ cancelled: true, completed: 3 });
    expect(store.exportSnapshot(["step", "isProgressPaused", "lastRunSummary"])).toEqual({ step: "review", isProgressPaused: "yes", lastRunSummary: { cancelled: true, completed: 3 } });
  });
});

describe("run state", () => {
  it("closes a cancelled audio run from what the store knows", () => {
    const store = new FlowStore();
    store.setMany({ step: "progress", runTotalCount: 10, progressIndex: 4, runStartedAt: 0, runResult: { jobId: "j1" }, isProgressPaused: true });
    finalizeCancelledRun(store);
    expect(store.get("runResult", null)).toEqual({
      summary: { totalCount: 10, completedCount: 4, failedCount: 0, skippedCount: 6, jobStartTime: "1970-01-01T00:00:00.000Z" },
      rows: [],
      cancelled: true,
      interruptedReason: "cancel",
      successfulRowsOmitted: true,
      skippedRowsOmitted: true,
      jobId: "j1",
    });
    expect(store.exportSnapshot(["step", "runCancelled", "isProgressPaused", "pausedDurationMs"])).toEqual({
      step: "results",
      runCancelled: true,
      isProgressPaused: false,
      pausedDurationMs: 0,
    });
    saveLastRunSummary(store);
    expect(store.get("lastRunSummary", null)).toEqual({
      cancelled: true,
      summary: { totalCount: 10, completedCount: 4, failedCount: 0, skippedCount: 6, jobStartTime: "1970-01-01T00:00:00.000Z" },
      interruptedReason: "cancel",
    });
  });

  it.each([
    [{}, undefined, false],
    [{ sourceEntries: [{ kind: "folder", path: "/m" }], scanStatus: "scanning" }, undefined, true],
    [{ sourceEntries: [{ kind: "folder", path: "/m" }], folderScans: { "/m": { state: "pending" } } }, undefined, true],
    [{ sourceEntries: [{ kind: "folder", path: "/m" }], folderScans: { "/m": { state: "ready" } } }, undefined, false],
    [{ scanStatus: "ready", folderScans: { "/m": { state: "pending" } } }, [{ kind: "folder", path: "/m" }], false],
  ])("isFileListLoading(%j, %j) is %s", (values, entries, loading) => {
    const store = new FlowStore();
    store.setMany(values);
    expect(isFileListLoading(store, entries)).toBe(loading);
  });
});
