import { describe, expect, it } from "vitest";
import { FlowStore } from "../flows/flow-store";
import type { FlowId } from "../modules/flow-table";
import { stepViewed, watchRuns, type RunRecords } from "./shell-analytics";

describe("workflow step viewed", () => {
  it.each([
    ["/settings", { flow_id: "automation", step_id: "settings" }],
    ["/cleanup/discover", { flow_id: "cleanup.scan", step_id: "discover" }],
    ["/pictures/optimize-web", { flow_id: "pictures.convert", step_id: "optimize-web" }],
    ["/", null],
    ["/jobs", null],
  ])("%s", (route, expected) => {
    expect(stepViewed(route)).toEqual(expected === null ? null : { ...expected, route_path: route });
  });
});

describe("run watcher", () => {
  function watcher() {
    const stores = new Map<FlowId, FlowStore>();
    const store = (id: FlowId) => {
      if (!stores.has(id)) stores.set(id, new FlowStore());
      return stores.get(id)!;
    };
    const records: RunRecords = new Map();
    let now = 1_000;
    const pass = (active: string[], advance = 0) => {
      now += advance;
      return watchRuns(records, store, new Set(active), now).map((e) => [e.name, e.properties] as const);
    };
    return { store, pass };
  }

  it("reports a convert run's start and its end with some failed files as mixed", () => {
    const { store, pass } = watcher();
    expect(pass([])).toEqual([]);
    const convert = store("audio.convert");
    convert.setMany({ step: "progress", runTotalCount: 12, outputFormats: ["mp3"] });
    const [[name, started]] = pass(["/audio/convert"]);
    expect([name, started]).toMatchObject(["workflow.run_started", { flow_id: "audio.convert", module_id: "audio", route_path: "/audio/convert", file_count: 12 }]);
    expect(pass(["/audio/convert"])).toEqual([]);
    convert.setMany({ step: "results", runResult: { failedCount: 2, summary: {} } });
    const [[endName, ended]] = pass([], 30_000);
    expect(endName).toBe("workflow.run_completed");
    expect(ended).toMatchObject({ run_id: started.run_id, outcome: "mixed", error_class: "partial-failure", duration_bucket: "10s_1m" });
  });

  it.each<[string, Record<string, unknown>, string, Record<string, unknown>]>([
    ["a scan that is cancelled", { isScanning: false, scanStatus: "cancelled" }, "workflow.run_cancelled", { outcome: "cancelled" }],
    ["a scan that fails", { isScanning: false, scanStatus: "error" }, "workflow.run_completed", { outcome: "failed" }],
    ["a scan that finishes", { isScanning: false, scanStatus: "complete", scanFilesFound: 40 }, "workflow.run_completed", { outcome: "succeeded", file_count: 40 }],
    ["a scan that stops with nothing known", { isScanning: false }, "workflow.run_completed", { outcome: "unknown", error_class: "unknown" }],
    ["a scan stopped with a cancel error", { isScanning: false, errorMessage: "Scan canceled by user" }, "workflow.run_cancelled", { outcome: "cancelled" }],
  ])("the catalog's flow reports as cleanup.scan: %s", (_label, end, name, expected) => {
    const { store, pass } = watcher();
    const catalog = store("cleanup");
    catalog.set("isScanning", true);
    expect(pass(["/cleanup/discover"])[0][1]).toMatchObject({ flow_id: "cleanup.scan", module_id: "cleanup", route_path: "/cleanup/discover" });
    catalog.setMany(end);
    const events = pass([]);
    expect(events).toHaveLength(1);
    expect(events[0][0]).toBe(name);
    expect(events[0][1]).toMatchObject({ flow_id: "cleanup.scan", ...expected });
  });

  it("an error already there when the run started is not the run's failure", () => {
    const { store, pass } = watcher();
    const compress = store("video.compress");
    compress.setMany({ step: "progress", runtimeError: "old failure" });
    pass(["/video/compress"]);
    compress.set("step", "idle");
    expect(pass([])[0][1]).toMatchObject({ outcome: "unknown", error_class: "unknown" });
    compress.set("step", "progress");
    pass(["/video/compress"]);
    compress.setMany({ step: "idle", runtimeError: "write failed: No space left on device" });
    expect(pass([])[0][1]).toMatchObject({ outcome: "failed", error_class: "disk-space" });
  });
});
