import { installMockHost, type MockHost } from "../host/testing";
import { bridgeErrorRecord, connectWatchdogBridge, engineLessWatchdogHandler, startWatchdogApiBridge, WATCHDOG_API_EVENT } from "./watchdog-bridge";

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

function hostWithBridge(lease: string | null = "4"): MockHost {
  const host = installMockHost({ desktop: true });
  host.handle("watchdog_bridge_start", () => {
    // The page listens before it starts the bridge.
    expect(host.calls.at(-2)).toMatchObject({ cmd: "plugin:event|listen", args: { event: WATCHDOG_API_EVENT } });
    return lease;
  });
  host.handle("watchdog_bridge_stop", () => null);
  host.handle("watchdog_bridge_reply", () => null);
  return host;
}

describe("watchdog automation bridge, page side", () => {
  it("answers only requests with its own lease, through watchdog_bridge_reply", async () => {
    const host = hostWithBridge("4");
    const seen: string[] = [];
    await startWatchdogApiBridge(async (action, body) => {
      seen.push(action);
      if (action === "runs") return { runs: [], body };
      if (action === "apply-run") throw new Error("PREVIEW_EXPIRED");
      if (action === "prepare-run") throw new Error("Watch not found.");
      return undefined;
    });
    host.emitEvent(WATCHDOG_API_EVENT, { id: "5", lease: "4", action: "runs", body: { watchId: "w" } });
    host.emitEvent(WATCHDOG_API_EVENT, { id: "6", lease: "3", action: "runs", body: {} });
    host.emitEvent(WATCHDOG_API_EVENT, { id: "7", lease: null, action: "runs", body: {} });
    host.emitEvent(WATCHDOG_API_EVENT, { id: "8", lease: "4", action: "apply-run", body: {} });
    host.emitEvent(WATCHDOG_API_EVENT, { id: "9", lease: "4", action: "prepare-run", body: {} });
    host.emitEvent(WATCHDOG_API_EVENT, { id: "10", lease: "4", action: "list", body: {} });
    await settle();
    expect(seen).toEqual(["runs", "apply-run", "prepare-run", "list"]);
    expect(host.callsOf("watchdog_bridge_reply").map((c) => c.args)).toEqual([
      { id: "5", body: { runs: [], body: { watchId: "w" } } },
      { id: "8", body: { error: { code: "PREVIEW_EXPIRED" } } },
      { id: "9", body: { error: { code: "WATCHDOG_OPERATION_FAILED" } } },
      { id: "10", body: null },
    ]);
  });

  it("without an API token (lease null) answers nothing; the stop names the lease", async () => {
    const host = hostWithBridge(null);
    const stop = await startWatchdogApiBridge(async () => "never");
    host.emitEvent(WATCHDOG_API_EVENT, { id: "1", lease: null, action: "health", body: {} });
    await settle();
    expect(host.callsOf("watchdog_bridge_reply")).toEqual([]);
    stop();
    stop();
    await settle();
    expect(host.callsOf("watchdog_bridge_stop").map((c) => c.args)).toEqual([{ lease: null }]);
    expect(host.callsOf("plugin:event|unlisten")).toHaveLength(1);
  });

  it("a failed start removes the listener and passes the error on", async () => {
    const host = installMockHost({ desktop: true });
    host.handle("watchdog_bridge_start", () => {
      throw "Watchdog API port is unavailable";
    });
    await expect(startWatchdogApiBridge(engineLessWatchdogHandler)).rejects.toBe("Watchdog API port is unavailable");
    expect(host.callsOf("plugin:event|unlisten")).toHaveLength(1);
  });

  it("error records keep codes and hide sentences", () => {
    expect(bridgeErrorRecord(new Error("TOO_MANY_PREVIEWS"))).toEqual({ error: { code: "TOO_MANY_PREVIEWS" } });
    expect(bridgeErrorRecord("WATCH_NOT_FOUND")).toEqual({ error: { code: "WATCH_NOT_FOUND" } });
    for (const e of [new Error("Watch is being deleted."), new Error(""), 42, new Error("code_1")])
      expect(bridgeErrorRecord(e)).toEqual({ error: { code: "WATCHDOG_OPERATION_FAILED" } });
  });

  it("the mounted connection serves health and stops with its lease when unmounted, also mid-start", async () => {
    const host = hostWithBridge("0");
    const disconnect = connectWatchdogBridge(engineLessWatchdogHandler);
    await settle();
    host.emitEvent(WATCHDOG_API_EVENT, { id: "1", lease: "0", action: "health", body: null });
    host.emitEvent(WATCHDOG_API_EVENT, { id: "2", lease: "0", action: "list", body: null });
    await settle();
    expect(host.callsOf("watchdog_bridge_reply").map((c) => c.args)).toEqual([
      {
        id: "1",
        body: {
          status: "ok",
          capabilities: ["watchdog", "watches", "run-history", "reviewed-enable", "pause", "reviewed-run", "run-cancel"],
        },
      },
      { id: "2", body: { error: { code: "WATCHDOG_UNAVAILABLE" } } },
    ]);
    disconnect();
    const early = connectWatchdogBridge(engineLessWatchdogHandler);
    early(); // before the start answered
    await vi.waitFor(() =>
      expect(host.callsOf("watchdog_bridge_stop").map((c) => c.args)).toEqual([{ lease: "0" }, { lease: "0" }]),
    );
  });

  it("outside the desktop shell nothing is started", async () => {
    const host = installMockHost({ desktop: false });
    connectWatchdogBridge(engineLessWatchdogHandler)();
    await settle();
    expect(host.calls).toEqual([]);
  });
});
