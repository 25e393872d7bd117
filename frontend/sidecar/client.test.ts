// isolated: it ends every engine client in its registry, which would end other files' page clients.
import { resetAnalyticsForTests } from "../analytics/analytics";
import { createEngineClient, shutdownAllEngines, type EngineClient } from "./client";
import { encodeCommand, LineBuffer, parseEngineEnvelope } from "./envelopes";
import { subscribeEngineNotices, type EngineNotice } from "./runtime";
import { installFakeProcessService, settle, type FakeProcessService } from "./testing";
import { SettingsStore, SHELL_NAMESPACE } from "../services/settings-store";

const KEY = `phc_${"a1".repeat(22)}`;

describe("envelopes", () => {
  it.each([
    [{ type: "ready", protocolVersion: 1 }, true],
    [{ type: "ready", protocolVersion: "1" }, false],
    [{ type: "response", requestId: "r", command: "c", ok: false }, true],
    [{ type: "response", requestId: "r", command: "c", ok: "yes" }, false],
    [{ type: "response", requestId: 1, command: "c", ok: true }, false],
    [{ type: "event", event: "progress" }, true],
    [{ type: "event", event: 3 }, false],
    [{ type: "fatal-error", message: "boom" }, true],
    [{ type: "fatal-error" }, false],
    [{ type: "command", requestId: "r", command: "c" }, false],
    [{ type: "analytics-policy", excluded: false, enabled: true }, false],
    [[1, 2], false],
    ["ready", false],
    [null, false],
  ])("parseEngineEnvelope(%j) accepts it: %s", (value, accepted) => {
    expect(parseEngineEnvelope(value) === value).toBe(accepted);
    if (!accepted) expect(parseEngineEnvelope(value)).toBeUndefined();
  });

  it("writes a command with its keys in protocol order, without payload when none is given", () => {
    expect(encodeCommand("r1", "scan", { b: 1, a: 2 })).toBe('{"type":"command","requestId":"r1","command":"scan","payload":{"b":1,"a":2}}\n');
    expect(encodeCommand("r2", "ping")).toBe('{"type":"command","requestId":"r2","command":"ping"}\n');
    expect(encodeCommand("r3", "x", null)).toBe('{"type":"command","requestId":"r3","command":"x","payload":null}\n');
  });

  it("cuts output at line feeds and keeps a partial line for the next chunk", () => {
    const buffer = new LineBuffer();
    expect(buffer.push('{"a":')).toEqual([]);
    expect(buffer.push('1}\r\n\n{"b"')).toEqual(['{"a":1}\r', ""]);
    expect(buffer.rest).toBe('{"b"');
    expect(buffer.push(":2}\n")).toEqual(['{"b":2}']);
  });
});

describe("module sidecar client", () => {
  let svc: FakeProcessService;
  let notices: EngineNotice[];
  let stopNotices: () => void;
  let client: EngineClient | null;

  beforeEach(() => {
    resetAnalyticsForTests(null);
    svc = installFakeProcessService();
    notices = [];
    stopNotices = subscribeEngineNotices((n) => notices.push(n));
    client = null;
  });
  afterEach(async () => {
    stopNotices();
    await shutdownAllEngines();
    vi.useRealTimers();
  });

  /** A client in use: its first use (here `ready`) starts the program. */
  const start = (extra: Partial<Parameters<typeof createEngineClient>[0]> = {}) => {
    client = createEngineClient({ moduleId: "video", binaryName: "vorn-video-sidecar", protocolVersion: 1, ...extra });
    client.ready.catch(() => {});
    return client;
  };
  const ready = async () => {
    await settle();
    svc.last().send({ type: "ready", protocolVersion: 1 });
    await settle();
  };
  const lastCommand = () => svc.last().lines().filter((l) => l.type === "command").at(-1)!;

  it("starts the program on first use only, writes the policy line first, and sends commands only after ready", async () => {
    const c = createEngineClient({ moduleId: "video", binaryName: "vorn-video-sidecar", protocolVersion: 1 });
    const stop = c.on("convert-progress", () => {});
    await settle();
    expect(svc.processes).toHaveLength(0); // made and subscribed to, but not used: no process
    stop();
    const answer = c.send("probe", { path: "x" });
    await settle();
    const proc = svc.last();
    expect(proc).toMatchObject({ program: "binaries/vorn-video-sidecar", args: ["--gui"] });
    expect(Object.keys(proc.env)).toEqual(["UV_THREADPOOL_SIZE"]);
    expect(proc.lines()).toEqual([{ type: "analytics-policy", excluded: false, enabled: false }]);
    proc.send({ type: "ready", protocolVersion: 1, instanceId: "i" });
    await settle();
    const command = lastCommand();
    expect(Object.keys(command)).toEqual(["type", "requestId", "command", "payload"]);
    expect(command.requestId).toMatch(/^[0-9a-z]+-[0-9a-z]{1,8}$/);
    proc.stdout(`${JSON.stringify({ type: "response", requestId: command.requestId, command: "probe", ok: true, payload: { n: 3 } })}\n`);
    await expect(answer).resolves.toEqual({ n: 3 });
  });

  it("reads lines split across chunks, skips blank and CRLF-ended lines, and drops what is not an envelope", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const c = start();
    await settle();
    const proc = svc.last();
    proc.send({ type: "ready", protocolVersion: "1" }); // fails the shape check: still waiting
    proc.stdout("this is not json\n");
    await settle();
    const answer = c.send("ping");
    proc.stdout('{"type":"re');
    proc.stdout('ady","protocolVersion":1}\r\n\n  \n');
    await settle();
    const id = lastCommand().requestId;
    expect("payload" in lastCommand()).toBe(false);
    proc.send({ type: "response", requestId: "someone-else", command: "ping", ok: true });
    proc.send({ type: "response", requestId: id, command: "ping", ok: false });
    await expect(answer).rejects.toThrow("Unknown sidecar error");
    expect(warn.mock.calls.map((call) => call[0])).toEqual(["[sidecar:video] dropping malformed envelope", "[sidecar:video] non-JSON stdout line"]);
    expect(notices).toEqual([]);
  });

  it("delivers events in subscription order past a throwing handler, and keeps subscriptions across restarts", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const c = start();
    const seen: string[] = [];
    c.on("convert-progress", () => {
      throw new Error("bad handler");
    });
    c.on("convert-progress", (p) => seen.push(`first ${JSON.stringify(p)}`));
    const stop = c.on("convert-progress", () => seen.push("second"));
    await ready();
    svc.last().send({ type: "event", event: "convert-progress", payload: { completed: 1 } });
    svc.last().send({ type: "event", event: "other", payload: 1 });
    stop();
    svc.last().exit(0);
    await settle();
    void c.ready; // the next use starts a new process
    await ready();
    expect(svc.processes).toHaveLength(2);
    svc.last().send({ type: "event", event: "convert-progress", payload: 2 });
    expect(seen).toEqual(['first {"completed":1}', "second", "first 2"]);
  });

  it.each([
    [{ code: 0, signal: null }, "", "Sidecar process exited (exit code 0) [video]", false],
    [{ code: 1, signal: null }, "decoder crashed\n", "Sidecar process exited (exit code 1) stderr: decoder crashed [video]", true],
    [{ code: null, signal: 9 }, "", "Sidecar process exited (signal 9) [video]", true],
  ])("an exit %j fails pending requests with its text, a notice only when not clean, and restarts on the next use", async (exit, stderr, text, noticed) => {
    const c = start();
    await ready();
    const pending = c.send("convert", {});
    await settle();
    if (stderr) svc.last().stderr(stderr);
    svc.last().exit(exit.code, exit.signal);
    await expect(pending).rejects.toThrow(text);
    expect(notices.map((n) => [n.moduleId, n.message, n.detail])).toEqual(noticed ? [["video", "Sidecar exited unexpectedly", text]] : []);
    const again = c.send("ping");
    await ready();
    expect(svc.processes).toHaveLength(2);
    svc.last().send({ type: "response", requestId: lastCommand().requestId, command: "ping", ok: true, payload: "pong" });
    await expect(again).resolves.toBe("pong");
  });

  it("a fatal error before ready fails every send until the process ends; after ready only the pending ones", async () => {
    const c = start();
    await settle();
    svc.last().send({ type: "fatal-error", message: "no codecs", detail: "libav missing" });
    await expect(c.ready).rejects.toThrow("Sidecar fatal: no codecs");
    await expect(c.send("ping")).rejects.toThrow("Sidecar fatal: no codecs");
    expect(notices).toMatchObject([{ moduleId: "video", message: "no codecs", detail: "libav missing" }]);
    svc.last().exit(3);
    await settle();
    const fresh = c.send("ping");
    await ready();
    const pending = c.send("slow");
    await settle();
    svc.last().send({ type: "fatal-error", message: "worker died" });
    await expect(pending).rejects.toThrow("Sidecar fatal: worker died");
    svc.last().send({ type: "response", requestId: svc.last().lines().filter((l) => l.type === "command")[0].requestId, command: "ping", ok: true, payload: 1 });
    await expect(fresh).rejects.toThrow("Sidecar fatal: worker died");
    const later = c.send("ping");
    await settle();
    svc.last().send({ type: "response", requestId: lastCommand().requestId, command: "ping", ok: true, payload: "ok" });
    await expect(later).resolves.toBe("ok");
  });

  it("a protocol mismatch kills the process and shows two notices", async () => {
    const c = start();
    const readiness = c.ready;
    await settle();
    svc.last().send({ type: "ready", protocolVersion: 2 });
    await expect(readiness).rejects.toThrow("Sidecar protocol version mismatch: expected 1, got 2");
    await settle();
    expect(svc.last().killed).toBe(true);
    expect(notices.map((n) => n.message)).toEqual(["Sidecar protocol version mismatch", "Sidecar exited unexpectedly"]);
  });

  it("a failed start is reported, and the next use tries again", async () => {
    svc.failSpawnWith("failed to start binaries/vorn-video-sidecar: No such file");
    const c = start();
    await expect(c.send("ping")).rejects.toThrow("failed to start binaries/vorn-video-sidecar: No such file");
    expect(notices.map((n) => n.message)).toEqual(["Sidecar spawn failed"]);
    svc.failSpawnWith(null);
    void c.ready;
    await settle();
    expect(svc.processes).toHaveLength(1);
  });

  it("a sidecar that never announces itself fails its callers after the ready time-out and is replaced on the next use", async () => {
    vi.useFakeTimers();
    const c = start({ readyTimeoutMs: 5_000 });
    const pending = c.send("ping");
    pending.catch(() => {});
    await vi.advanceTimersByTimeAsync(5_000);
    await expect(pending).rejects.toThrow("Sidecar did not become ready within 5000ms (video)");
    await settle();
    expect(svc.processes[0].killed).toBe(true);
    expect(notices.map((n) => n.message)).toEqual(["Sidecar did not start"]);
    void c.ready;
    await settle();
    expect(svc.processes).toHaveLength(2);
  });

  it("a command times out only after the sidecar has been silent for the whole time-out", async () => {
    vi.useFakeTimers();
    const c = start({ commandTimeoutMs: 10_000 });
    await ready();
    const pending = c.send("scan");
    pending.catch(() => {});
    const waitForever = c.send("convert", {}, { timeoutMs: null });
    await settle();
    await vi.advanceTimersByTimeAsync(8_000);
    svc.last().send({ type: "event", event: "scan-progress", payload: {} });
    await vi.advanceTimersByTimeAsync(8_000);
    let settled = false;
    pending.catch(() => (settled = true));
    await settle();
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(2_000);
    await expect(pending).rejects.toThrow('Sidecar command "scan" timed out after 10000ms');
    const convertId = svc.last().lines().filter((l) => l.command === "convert")[0].requestId;
    await vi.advanceTimersByTimeAsync(600_000);
    svc.last().send({ type: "response", requestId: convertId, command: "convert", ok: true, payload: "done" });
    await expect(waitForever).resolves.toBe("done");
  });

  it("after shutdownAllEngines the client stays shut down and its process is killed", async () => {
    const c = start();
    await ready();
    const pending = c.send("convert");
    await settle();
    await shutdownAllEngines();
    await expect(pending).rejects.toThrow("Sidecar is shutting down (video)");
    expect(svc.last().killed).toBe(true);
    await expect(c.send("ping")).rejects.toThrow("Sidecar is shutting down (video)");
    await settle();
    expect(svc.processes).toHaveLength(1);
    expect(notices).toEqual([]);
  });

  it("writes a policy line when the analytics switch changes, with credentials only when on and never before consent", async () => {
    resetAnalyticsForTests({ apiKey: KEY, apiHost: "https://us.i.posthog.com" });
    start();
    await settle();
    const policies = () => svc.last().lines().filter((l) => l.type === "analytics-policy");
    expect(policies()).toEqual([{ type: "analytics-policy", excluded: false, enabled: false }]);
    SettingsStore.set(SHELL_NAMESPACE, "analytics-consent-resolved", true);
    SettingsStore.set(SHELL_NAMESPACE, "theme", "dark");
    SettingsStore.set(SHELL_NAMESPACE, "analytics-enabled", false);
    SettingsStore.set(SHELL_NAMESPACE, "analytics-enabled", true);
    await settle();
    expect(policies()).toEqual([
      { type: "analytics-policy", excluded: false, enabled: false },
      { type: "analytics-policy", excluded: false, enabled: true, credentials: { VORN_POSTHOG_KEY: KEY, VORN_POSTHOG_HOST: "https://us.i.posthog.com" } },
      { type: "analytics-policy", excluded: false, enabled: false },
      { type: "analytics-policy", excluded: false, enabled: true, credentials: { VORN_POSTHOG_KEY: KEY, VORN_POSTHOG_HOST: "https://us.i.posthog.com" } },
    ]);
  });
});
