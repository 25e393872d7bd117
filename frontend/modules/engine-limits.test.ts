// isolated: it makes the page's own video client over fake engine processes.
// One time limit per command, whoever sends it: a Watchdog run of the video engine waits for its convert
// command as long as the module's screens do, and commands with a limit still end on a silent engine.
import { afterEach, describe, expect, it, vi } from "vitest";
import { installFakeProcessService, settle, type FakeProcessService } from "../sidecar/testing";
import { createDefaultWatch } from "../watchdog/model";
import { videoEngine } from "./video/video-engine";
import { videoWatchRequests } from "./video/watch-convert";

const MINUTE = 60_000;

/** Starts the engine process the last command asked for and answers its ready line. */
async function started(svc: FakeProcessService) {
  await settle();
  const proc = svc.last();
  proc.send({ type: "ready", protocolVersion: 1 });
  await settle();
  return proc;
}

describe("one time limit per command, whoever sends it", () => {
  // The page keeps one client per module: each test ends its process, so the next starts a fresh one.
  let svc: FakeProcessService;
  afterEach(async () => {
    for (const proc of svc.processes) if (!proc.killed) proc.exit(0);
    await settle();
    vi.useRealTimers();
  });

  it("a Watchdog run of the video engine waits for its answer through long silences, as the screen's run does", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    svc = installFakeProcessService();
    const engine = videoWatchRequests.engine?.();
    if (!engine) throw new Error("no watch engine");
    const command = "convert_videos";
    let settled = "";
    const run = engine.run(createDefaultWatch("video"), "plan-1", "attempt-1", []).then(
      () => (settled = "answered"),
      (error: Error) => (settled = error.message),
    );
    const proc = await started(svc);
    const sent = proc.lines().find((l) => l.command === command);
    expect(sent).toBeDefined();
    await vi.advanceTimersByTimeAsync(10 * MINUTE);
    expect(settled).toBe("");
    proc.send({ type: "response", requestId: sent?.requestId, command, ok: true, payload: { results: [] } });
    await run;
    expect(settled).toBe("answered");
  });

  it("a plan still ends after two minutes of silence, from the screens and the Watchdog alike", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    svc = installFakeProcessService();
    const fromScreen = videoEngine.client().send("plan_conversions", {});
    fromScreen.catch(() => {});
    const proc = await started(svc);
    const fromWatch = videoWatchRequests.engine?.()?.plan(createDefaultWatch("video"), [{ path: "/in/a.mkv", size: 1 }], { withRows: false });
    fromWatch?.catch(() => {});
    await settle();
    expect(proc.lines().filter((l) => l.command === "plan_conversions")).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(2 * MINUTE + 1);
    await expect(fromScreen).rejects.toThrow('Sidecar command "plan_conversions" timed out after 120000ms');
    await expect(fromWatch).rejects.toThrow('Sidecar command "plan_conversions" timed out after 120000ms');
  });
});
