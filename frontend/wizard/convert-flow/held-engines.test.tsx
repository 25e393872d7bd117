import { act, renderHook, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { markAppClosing } from "../../sidecar/app-closing";
import { FlowStore } from "../../flows/flow-store";
import { recordConvertRuns } from "../../flows/run-recorder";
import { RunHistory } from "../../flows/run-history";
import { ConvertModeSidebarProvider } from "../mode";
import type { ConvertRunResult, ReviewRow } from "../records";
import type { ConvertFlowConfig } from "./config";
import { convertAdapter, type ConvertDriver } from "./convert-adapter";
import { HeldConvertEngines, HeldConvertEnginesProvider, useHeldConvertEngine } from "./held-engines";
import { useConvertFlow } from "./use-convert-flow";

/** A run history over a plain map. */
const newHistory = () => {
  const kept = new Map<string, string>();
  return new RunHistory({ get: (k) => kept.get(k) ?? null, set: (k, v) => void kept.set(k, v) });
};

const row = (id: string): ReviewRow => ({ id, inputFile: `/in/${id}.wav`, outputFile: `/out/${id}.mp3`, outputFormat: "mp3", conflictKind: "none", decision: "convert" });

const config = {
  module: "audio",
  operation: "convert",
  memoryKey: "test.held",
  inputFormats: { wav: [".wav"] },
  presetDefaults: {},
  storedPolicy: (p: string) => p,
  readPolicy: (_: unknown, fallback: string) => fallback,
} as unknown as ConvertFlowConfig;

/** A driver whose runs (and retries) answer when the test says, each with the answer it is given. */
function slowDriver() {
  const pending: { resolve: (answer: unknown) => void; reject: (error: Error) => void }[] = [];
  const send = () => new Promise<unknown>((resolve, reject) => pending.push({ resolve, reject }));
  const driver: ConvertDriver = {
    scanFolder: async () => [],
    plan: async () => ({ rows: [] }),
    run: async () => ({ send }),
    retry: ({ jobId }) => {
      if (jobId === "gone") throw new Error("That job is no longer kept.");
      return { send };
    },
    pause: async () => undefined,
    resume: async () => undefined,
    cancel: async () => undefined,
    preview: async () => undefined,
    on: () => () => undefined,
    events: {},
    texts: { planGone: "gone", nothingToRetry: "nothing" },
  };
  return { driver, pending };
}

const result = (completed: number, extra: Partial<ConvertRunResult> = {}): ConvertRunResult => ({
  summary: { totalCount: 2, completedCount: completed, failedCount: 0, skippedCount: 0, jobStartTime: "2026-12-16T00:00:00Z" },
  rows: [],
  hasMore: false,
  jobId: "job-1",
  ...extra,
});

/** The module's convert screen as the modules build it: its engine held by the page, and the flow. */
function screenOn(store: FlowStore, held: HeldConvertEngines, driver: ConvertDriver) {
  const owner = { client: "audio" };
  const wrapper = ({ children }: { children: ReactNode }) => (
    <HeldConvertEnginesProvider value={held}>
      <ConvertModeSidebarProvider>{children}</ConvertModeSidebarProvider>
    </HeldConvertEnginesProvider>
  );
  return () =>
    renderHook(
      () => {
        const engine = useHeldConvertEngine("audio.convert", owner, store, {}, () => convertAdapter(driver));
        return useConvertFlow({ store, engine, config, quietMs: 60_000 });
      },
      { wrapper },
    );
}

afterEach(() => markAppClosing(false));

describe("a run held by the page, not by its screen", () => {
  it.each([
    ["while another page is shown", false],
    ["after its screen is shown again", true],
  ])("ends in its store when the engine answers %s", async (_, backFirst) => {
    const store = new FlowStore();
    const held = new HeldConvertEngines();
    const { driver, pending } = slowDriver();
    const show = screenOn(store, held, driver);
    const first = show();
    await act(async () => first.result.current.startRun([row("a"), row("b")]));
    expect(store.get("step", "")).toBe("progress");
    first.unmount();

    const again = backFirst ? show() : null;
    await act(async () => pending[0]!.resolve(result(2)));
    expect(store.get("step", "")).toBe("results");
    expect(store.get<ConvertRunResult | null>("runResult", null)?.summary.completedCount).toBe(2);
    const shown = again ?? show();
    expect(shown.result.current.step).toBe("results");
    expect(shown.result.current.runResult?.summary.completedCount).toBe(2);
    held.release();
  });

  it("makes one engine for the page, whichever screen asks, and writes a run's end once", async () => {
    const store = new FlowStore();
    const held = new HeldConvertEngines();
    const { driver, pending } = slowDriver();
    const show = screenOn(store, held, driver);
    const a = show();
    const b = show();
    expect(a.result.current.startRun).toBeDefined();
    const writes = vi.fn();
    store.subscribe("runResult", writes);
    await act(async () => a.result.current.startRun([row("a"), row("b")]));
    await act(async () => pending[0]!.resolve(result(2)));
    expect(pending).toHaveLength(1);
    expect(writes).toHaveBeenCalledTimes(1);
    expect(b.result.current.step).toBe("results");
    held.release();
  });

  it("ends on the results, with the engine's error as the reason, when its engine ends under the run", async () => {
    const store = new FlowStore();
    const held = new HeldConvertEngines();
    const { driver, pending } = slowDriver();
    const screen = screenOn(store, held, driver)();
    await act(async () => screen.result.current.startRun([row("a"), row("b")]));
    await act(async () => pending[0]!.reject(new Error("The background helper stopped unexpectedly. Restart the app and try again.")));
    expect(store.get("step", "")).toBe("results");
    expect(store.get("runResult", "unset")).toBeNull();
    expect(store.get("runtimeError", null)).toBe("The background helper stopped unexpectedly. Restart the app and try again.");
    held.release();
  });

  it("leaves a run the window's close cut off under way, to be read as interrupted, and records no failed run", async () => {
    const store = new FlowStore();
    const held = new HeldConvertEngines();
    const { driver, pending } = slowDriver();
    const history = newHistory();
    const stop = recordConvertRuns(store, history, () => ({ moduleId: "audio", route: "/audio/convert" }));
    const screen = screenOn(store, held, driver)();
    await act(async () => screen.result.current.startRun([row("a"), row("b")]));
    markAppClosing();
    await act(async () => pending[0]!.reject(new Error("Sidecar is shutting down (audio)")));
    expect(store.get("step", "")).toBe("progress");
    expect(store.get("runtimeError", null)).toBeNull();
    expect(history.list().filter((e) => e.status !== undefined)).toEqual([]);
    stop();
    held.release();
  });

  it("resumes an unfinished run only once the engine takes it: one it refuses stays on the results, with no run of its own", async () => {
    const store = new FlowStore();
    const held = new HeldConvertEngines();
    const { driver, pending } = slowDriver();
    const history = newHistory();
    const stop = recordConvertRuns(store, history, () => ({ moduleId: "audio", route: "/audio/convert" }));
    const cancelled = result(1, { cancelled: true, interruptedReason: "cancel" });
    store.setMany({ step: "results", runResult: cancelled });
    const screen = screenOn(store, held, driver)();
    expect(screen.result.current.canResume).toBe(true);

    await act(async () => void (await screen.result.current.resumeJob("gone")));
    expect(store.get("step", "")).toBe("results");
    expect(store.get("runResult", null)).toBe(cancelled);
    expect(String(store.get("runtimeError", ""))).toMatch(/no longer kept/);
    expect(history.list()).toEqual([]);

    await act(async () => void (await screen.result.current.resumeJob("job-1")));
    await waitFor(() => expect(store.get("step", "")).toBe("progress"));
    await act(async () => pending[0]!.resolve(result(2)));
    expect(store.get("step", "")).toBe("results");
    expect(history.list().map((e) => e.status)).toEqual(["complete"]);
    stop();
    held.release();
  });

  it("offers no resume when nothing is unfinished (a compress that kept a source as it was)", () => {
    const store = new FlowStore();
    store.setMany({ step: "results", runResult: { ...result(2), summary: { totalCount: 3, completedCount: 2, failedCount: 0, skippedCount: 1, notStartedCount: 0, jobStartTime: "" } } });
    const screen = screenOn(store, new HeldConvertEngines(), slowDriver().driver)();
    expect(screen.result.current.canResume).toBe(false);
  });
});
