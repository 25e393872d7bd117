import { describe, expect, it } from "vitest";
import { createEngineLock } from "../sidecar/engine-lock";
import { createWatchdogApiHandler, isNonDestructiveWatch } from "./api";
import { audioWatchEngine, type AudioWatchApi } from "../modules/audio/watch-convert";
import { WatchdogEngine } from "./watch-runner";
import { createDefaultWatch, type AudioWatchPlan, type VideoWatchPlan, type Watch } from "./model";
import { createMemoryWatchdogPersistence } from "./persistence";

function apiWatch(patch: (w: Watch) => void = () => {}): Watch {
  const w = createDefaultWatch("audio");
  w.name = "Drop box";
  w.enabled = true;
  w.triggers.allowApiTrigger = true;
  w.input.folders = ["/drop"];
  w.output.folder = "/converted";
  (w.output.plan as AudioWatchPlan).onConflict = "skip";
  patch(w);
  return w;
}

async function service(watches: Watch[]) {
  let clock = 1_000_000;
  const conversions: string[][] = [];
  const audio: AudioWatchApi = {
    prepareBatch: async (r) => ({ planId: "p", readyRowCount: 1, rowCount: 1, inputs: (r as { inputFiles: string[] }).inputFiles }),
    runConversion: async () => {
      conversions.push(["/drop/a.wav"]);
      return { rows: [{ inputFile: "/drop/a.wav", outputFormat: "mp3", status: "completed" }] };
    },
    getConversionResultWindow: async () => ({ rows: [] }),
    cancelConversion: async () => ({}),
    onProgress: () => () => {},
  };
  const engine = new WatchdogEngine({
    persistence: createMemoryWatchdogPersistence(watches),
    scanner: { listCandidates: async () => [{ path: "/drop/a.wav", size: 5, mtimeMs: 1, identity: { dev: 1, ino: 2, birthtimeMs: 1 } }] },
    watchEngine: (module) => (module === "audio" ? audioWatchEngine(audio) : null),
    gate: createEngineLock(),
    reportRunFailed: () => {},
  });
  await engine.hydrate();
  const handler = createWatchdogApiHandler(engine, () => clock);
  const call = (action: string, body?: unknown) => handler(action, body) as Promise<Record<string, unknown>>;
  return { engine, call, conversions, advance: (ms: number) => (clock += ms) };
}

describe("the Watchdog automation service", () => {
  it("answers health and list without a body, and checks every other body", async () => {
    const w = apiWatch();
    const { call } = await service([w]);
    expect(await call("health")).toEqual({ status: "ok", capabilities: ["watchdog", "watches", "run-history", "reviewed-enable", "pause", "reviewed-run", "run-cancel"] });
    expect(((await call("list", "junk")).watches as Watch[]).map((x) => x.id)).toEqual([w.id]);
    for (const [action, body] of [
      ["runs", null],
      ["runs", []],
      ["runs", { watchId: "a/b" }],
      ["runs", { watchId: "a.b" }],
      ["runs", { watchId: "x".repeat(129) }],
      ["run-status", { operationId: 5 }],
      ["prepare-enabled", { watchId: w.id, enabled: "yes" }],
    ] as const)
      await expect(call(action, body)).rejects.toThrow("INVALID_REQUEST");
    expect(await call("runs", { watchId: "unknown_id-1" })).toEqual({ runs: [] });
    await expect(call("run-status", { operationId: "nope" })).rejects.toThrow("OPERATION_NOT_FOUND");
    await expect(call("delete-everything", {})).rejects.toThrow("UNKNOWN_WATCHDOG_OPERATION");
  });

  it("previews and runs a non-destructive watch once per plan, followed by run-status", async () => {
    const w = apiWatch();
    const { call, conversions } = await service([w]);
    const preview = await call("prepare-run", { watchId: w.id });
    expect(preview).toMatchObject({ affectedCount: 1, operation: "Convert the reviewed eligible Watchdog files once", candidates: [{ path: "/drop/a.wav", size: 5, mtimeMs: 1 }] });
    const first = await call("apply-run", { planId: preview.planId });
    const second = await call("apply-run", { planId: preview.planId });
    expect(second).toEqual(first);
    expect(first).toMatchObject({ status: "running" });
    await expect(call("apply-enabled", { planId: preview.planId })).rejects.toThrow("PREVIEW_EXPIRED");
    let status: Record<string, unknown> = {};
    for (let i = 0; i < 20 && status.status !== "succeeded"; i++) {
      await new Promise((r) => setTimeout(r, 0));
      status = await call("run-status", { operationId: first.operationId });
    }
    expect(status).toMatchObject({ watchId: w.id, status: "succeeded", result: { successCount: 1, trigger: "api" } });
    expect(conversions).toHaveLength(1);
    await expect(call("cancel-run", { operationId: first.operationId })).rejects.toThrow("WATCH_RUN_NOT_ACTIVE");
  });

  it.each([
    ["moves sources", (w: Watch) => (w.onSuccess = { sourceAction: "move", processedFolder: "/done" }), "USE_APP_TO_RUN_DESTRUCTIVE_WATCH"],
    ["overwrites outputs", (w: Watch) => ((w.output.plan as AudioWatchPlan).onConflict = "overwrite"), "USE_APP_TO_RUN_DESTRUCTIVE_WATCH"],
    ["refuses API triggers (and moves sources)", (w: Watch) => ((w.triggers.allowApiTrigger = false), (w.onSuccess = { sourceAction: "move", processedFolder: "/d" })), "WATCH_API_TRIGGER_DISABLED"],
    ["is paused", (w: Watch) => (w.enabled = false), "WATCH_API_TRIGGER_DISABLED"],
  ])("refuses to prepare a run of a watch that %s", async (_, patch, code) => {
    const w = apiWatch(patch);
    const { call } = await service([w]);
    await expect(call("prepare-run", { watchId: w.id })).rejects.toThrow(code);
  });

  it("pauses any watch but enables only non-destructive new-only ones, and answers 'attempted' after a failed apply", async () => {
    const deleting = apiWatch((w) => (w.onSuccess = { sourceAction: "delete", deleteConfirmed: true }));
    const invalid = apiWatch((w) => ((w.enabled = false), (w.triggers.intervalMs = 30_000)));
    const { call, engine } = await service([deleting, invalid]);
    expect(await call("prepare-enabled", { watchId: deleting.id, enabled: false })).toMatchObject({ enabled: false, effects: "Pause future automatic runs. An active run may finish." });
    await expect(call("prepare-enabled", { watchId: deleting.id, enabled: true })).rejects.toThrow("USE_APP_TO_ENABLE_DESTRUCTIVE_WATCH");
    await expect(call("prepare-enabled", { watchId: "missing", enabled: true })).rejects.toThrow("WATCH_NOT_FOUND");

    const plan = await call("prepare-enabled", { watchId: invalid.id, enabled: true });
    await expect(call("apply-enabled", { planId: plan.planId })).rejects.toThrow("Interval must be at least 1 minute.");
    expect(await call("apply-enabled", { planId: plan.planId })).toEqual({ status: "attempted", recovery: "Read the current watch before retrying." });
    expect(engine.getWatch(invalid.id)!.enabled).toBe(false);

    const pause = await call("prepare-enabled", { watchId: deleting.id, enabled: false });
    await engine.saveWatch({ ...engine.getWatch(deleting.id)!, name: "edited" });
    await expect(call("apply-enabled", { planId: pause.planId })).rejects.toThrow("WATCH_CHANGED_REVIEW_AGAIN");
    const again = await call("prepare-enabled", { watchId: deleting.id, enabled: false });
    expect(((await call("apply-enabled", { planId: again.planId })).watch as Watch).enabled).toBe(false);
  });

  it("holds at most 32 live previews; expired ones stop counting after ten minutes", async () => {
    const w = apiWatch();
    const { call, advance } = await service([w]);
    const first = await call("prepare-enabled", { watchId: w.id, enabled: false });
    for (let i = 1; i < 32; i++) await call("prepare-enabled", { watchId: w.id, enabled: false });
    await expect(call("prepare-run", { watchId: w.id })).rejects.toThrow("TOO_MANY_PREVIEWS");
    advance(600_001);
    await expect(call("apply-enabled", { planId: first.planId })).rejects.toThrow("PREVIEW_EXPIRED");
    expect(await call("prepare-run", { watchId: w.id })).toHaveProperty("planId");
  });

  it("calls a video watch non-destructive only when every target skips existing outputs", () => {
    const v = createDefaultWatch("video");
    const plan = v.output.plan as VideoWatchPlan;
    plan.targets = [
      { ...plan.targets[0], conflict: "skip" },
      { ...plan.targets[0], id: "b", conflict: "rename" },
    ];
    expect(isNonDestructiveWatch(v)).toBe(false);
    plan.targets[1].conflict = "skip";
    expect(isNonDestructiveWatch(v)).toBe(true);
  });
});
