// isolated: it checks the page's own audio client, which a file run before it in a shared registry may have made over its own fake processes.
import { subscribeNotifications, type ShellNotification } from "../../services/notifications";
import { SettingsStore, SHELL_NAMESPACE } from "../../services/settings-store";
import { resetAnalyticsForTests } from "../../analytics/analytics";
import { createEngineClient, type EngineClient } from "../../sidecar/client";
import { createEngineLock } from "../../sidecar/engine-lock";
import { moduleClient } from "../../sidecar/module-clients";
import { subscribeEngineNotices, type EngineNotice } from "../../sidecar/runtime";
import { installFakeProcessService, settle, type FakeProcessService } from "../../sidecar/testing";
import { AUDIO_ENGINE_COMMANDS, AUDIO_PROGRAM, audioCommandTimeout, audioEngine, createAudioEngine, type AudioEngineApi } from "./audio-engine";

const KEY = `phc_${"k9".repeat(22)}`;

describe("audio engine over its module client", () => {
  let svc: FakeProcessService;
  let engine: EngineClient;
  let client: AudioEngineApi;
  let notices: EngineNotice[];
  let stop: () => void;

  beforeEach(() => {
    resetAnalyticsForTests(null);
    svc = installFakeProcessService();
    // A module client of its own for each test, made with the engine's options as the page's is.
    const audio = createAudioEngine((options) => createEngineClient({ ...options, moduleId: "audio", ...AUDIO_PROGRAM }), createEngineLock());
    engine = audio.client();
    client = audio.api;
    notices = [];
    stop = subscribeEngineNotices((n) => notices.push(n));
  });
  afterEach(async () => {
    stop();
    vi.useRealTimers();
    await engine.shutdown().catch(() => {});
  });

  const commands = () => svc.last().lines().filter((l) => l.type === "command");
  /** Answers the nth command the current process was sent. */
  const answer = (nth: number, payload: unknown, ok = true) =>
    svc.last().send({ type: "response", requestId: commands()[nth].requestId, command: "x", ok, payload });

  it("names its methods after the commands, times them and types their answers as the table says", () => {
    // An answer is its command's declared record: a field it does not have fails to compile.
    const misread = (drives: Awaited<ReturnType<AudioEngineApi["detectCdDrives"]>>, tags: Awaited<ReturnType<AudioEngineApi["getTagWindow"]>>) => [
      // @ts-expect-error a drive list has "drives"
      drives.drivez,
      // @ts-expect-error a tag window's rows are records with a path, not text
      tags.rows[0].toUpperCase(),
    ];
    void misread;
    expect(AUDIO_ENGINE_COMMANDS.prepareBatch).toBe("prepare_batch");
    expect(AUDIO_ENGINE_COMMANDS.lookupMusicBrainz).toBe("lookup_musicbrainz");
    expect(AUDIO_ENGINE_COMMANDS.fingerprintAcoustId).toBe("fingerprint_acoustid");
    expect(AUDIO_ENGINE_COMMANDS.groupSameName).toBe("group_same_name");
    expect(Object.keys(AUDIO_ENGINE_COMMANDS)).toHaveLength(60);
    expect([audioCommandTimeout("run_conversion"), audioCommandTimeout("scan_files"), audioCommandTimeout("cancel_rip"), audioCommandTimeout("no_such")]).toEqual([
      null, 300_000, 5_000, 30_000,
    ]);
  });

  it("starts on the first command and writes it at once, before any ready line; an exit leaves the next command a fresh process", async () => {
    const first = client.detectCdDrives();
    await settle();
    const proc = svc.last();
    expect(proc).toMatchObject({ program: "binaries/vorn-audio-sidecar", args: ["--gui"] });
    expect(Object.keys(proc.env)).toEqual(["UV_THREADPOOL_SIZE"]);
    expect(proc.lines()).toEqual([{ type: "command", requestId: expect.any(String), command: "detect_cd_drives", payload: {} }]);
    proc.send({ type: "ready", protocolVersion: 1 });
    answer(0, ["D:"]);
    await expect(first).resolves.toEqual(["D:"]);
    proc.exit(1);
    await settle();
    const second = client.scanFiles({ inputPath: "/m" });
    await settle();
    expect(svc.processes).toHaveLength(2);
    expect(commands()[0]).toMatchObject({ command: "scan_files", payload: { inputPath: "/m" } });
    expect(commands()[0].requestId).not.toBe(proc.lines()[0].requestId);
    answer(0, null, false);
    await expect(second).rejects.toThrow("scan_files failed");
  });

  it("times out per command, forgets a late answer with a warning, and never times out a run", async () => {
    vi.useFakeTimers();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const scan = client.scanFiles({ inputPath: "/m" });
    scan.catch(() => {});
    const run = client.runConversion({});
    await vi.advanceTimersByTimeAsync(299_999);
    let failed = false;
    scan.catch(() => (failed = true));
    await settle();
    expect(failed).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await expect(scan).rejects.toThrow('Sidecar command "scan_files" timed out after 300000ms');
    answer(0, {});
    expect(warn).toHaveBeenCalledWith(`[sidecar] Discarding response for unknown requestId="${String(commands()[0].requestId)}"`);
    await vi.advanceTimersByTimeAsync(3_600_000);
    answer(1, { done: true });
    await vi.advanceTimersByTimeAsync(200);
    await expect(run).resolves.toEqual({ done: true });
  });

  it("lets one conversion run at a time and accepts the next once it settles", async () => {
    const run = client.runConversion({ planId: "a" });
    await settle();
    await expect(client.retryFailedJob({ jobId: "a" })).rejects.toThrow(
      "An audio conversion is already running. Wait for it to finish or cancel it before starting another.",
    );
    expect(commands().map((c) => c.command)).toEqual(["run_conversion"]);
    answer(0, null, false);
    await expect(run).rejects.toThrow("run_conversion failed");
    client.retryFailedJob({ jobId: "a" }).catch(() => {}); // settled by the shutdown after each test
    await settle();
    expect(commands().map((c) => c.command)).toEqual(["run_conversion", "retry_failed_job"]);
  });

  it.each([
    ["not json at all\n", "Sidecar emitted invalid JSON: not json at all…"],
    ['{"type":"ready","protocolVersion":2}\n', "Sidecar protocol version mismatch: expected 1, got 2"],
    ['{"type":"command","requestId":"z"}\n', 'Unsupported sidecar message: {"type":"command","requestId":"z"}…'],
  ])("a protocol fault (%j) ends the process; the next command starts a fresh one", async (line, text) => {
    const pending = client.listJobs();
    await settle();
    svc.last().stdout(line);
    await expect(pending).rejects.toThrow(text);
    await settle();
    expect(svc.processes[0].killed).toBe(true);
    expect(notices).toEqual([expect.objectContaining({ moduleId: "audio", message: "Sidecar transport failed", detail: text })]);
    client.listJobs().catch(() => {}); // settled by the shutdown after each test
    await settle();
    expect(svc.processes).toHaveLength(2);
    expect(svc.processes[0].lines().filter((l) => l.type === "command")).toHaveLength(1);
  });

  it.each([
    [1, "oops\npartial", "Sidecar process exited (exit code 1) stderr: partial [audio]", "Sidecar exited unexpectedly"],
    [0, "", "Sidecar stopped before completing the request (exit code 0)", null],
  ])("an exit with code %i fails pending requests with the right text", async (code, stderr, text, notice) => {
    const pending = client.listJobs();
    await settle();
    svc.last().stderr(stderr);
    svc.last().exit(code);
    await expect(pending).rejects.toThrow(text);
    expect(notices.map((n) => n.message)).toEqual(notice ? [notice] : []);
  });

  it("a fatal error fails only pending requests and keeps the process", async () => {
    const fatal = vi.fn();
    client.onFatalError(fatal);
    const pending = client.listJobs();
    await settle();
    svc.last().send({ type: "fatal-error", message: "codec table broken", detail: "d" });
    await expect(pending).rejects.toThrow("Sidecar fatal: codec table broken");
    expect(fatal).toHaveBeenCalledWith({ message: "codec table broken", detail: "d" });
    const later = client.listJobs();
    await settle();
    answer(1, []);
    await expect(later).resolves.toEqual([]);
    expect(svc.processes).toHaveLength(1);
  });

  it("handles a very long answer line when idle, so a later short event arrives first", async () => {
    const order: string[] = [];
    client.onProgress(() => order.push("event"));
    const pending = client.getConversionResultWindow({ resultId: "r1", offset: 0, limit: 100 }).then(() => order.push("answer"));
    await settle();
    const big = JSON.stringify({ type: "response", requestId: commands()[0].requestId, command: "x", ok: true, payload: "y".repeat(70_000) });
    svc.last().stdout(`${big}\n${JSON.stringify({ type: "event", event: "conversion-progress", payload: {} })}\n`);
    await pending;
    expect(order).toEqual(["event", "answer"]);
  });

  it("settles an answer while the window is hidden, without waiting for a frame", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame"] });
    const visibility = vi.spyOn(document, "visibilityState", "get").mockReturnValue("hidden");
    const pending = client.listJobs();
    await settle();
    answer(0, "ok");
    await vi.advanceTimersByTimeAsync(1);
    await expect(pending).resolves.toBe("ok");
    visibility.mockRestore();
  });

  it("tells progress, transfer and interruption to their listeners", async () => {
    const published: ShellNotification[] = [];
    const unsub = subscribeNotifications((n) => published.push(n));
    const transfer = vi.fn();
    client.onPrepareBatchTransferProgress(transfer);
    client.prepareBatch({ inputFiles: ["a", "b"], outputPath: "/out", outputFormats: ["mp3"], omitRows: true }).catch(() => {}); // settled by the shutdown after each test
    await settle();
    svc.last().send({ type: "event", event: "conversion-interrupted", payload: { message: "disk full" } });
    expect(published).toMatchObject([{ level: "warning", source: "audio", message: "Conversion stopped early", detail: "disk full" }]);
    expect(transfer).toHaveBeenLastCalledWith({ responseBytesReceived: expect.any(Number), estimatedResponseBytes: 6_144 });
    unsub();
  });

  it("shutdown fails pending requests and stops the process", async () => {
    const pending = client.runConversion({});
    await settle();
    await engine.shutdown();
    await expect(pending).rejects.toThrow("Sidecar is shutting down (audio)");
    expect(svc.processes[0].killed).toBe(true);
  });

  it("the page's engine is the audio program's module client, made with the engine's options", async () => {
    const pending = audioEngine.api.listJobs();
    await settle();
    // Written before any ready line: a module client without the engine's options would still wait.
    expect(svc.last()).toMatchObject({ program: "binaries/vorn-audio-sidecar", args: ["--gui"] });
    expect(commands()).toMatchObject([{ command: "list_jobs", payload: {} }]);
    expect(audioEngine.client()).toBe(moduleClient("audio", AUDIO_PROGRAM));
    // Ended, not shut down: the page's client stays usable for the files run after this one.
    svc.last().exit(1);
    await expect(pending).rejects.toThrow("Sidecar process exited (exit code 1)");
  });

  it("starts with the analytics values in its environment and writes a policy line only when the switch changes", async () => {
    resetAnalyticsForTests({ apiKey: KEY, apiHost: "https://us.i.posthog.com" });
    SettingsStore.set(SHELL_NAMESPACE, "analytics-consent-resolved", true);
    client.listJobs().catch(() => {}); // settled by the shutdown after each test
    await settle();
    expect(svc.last().env).toMatchObject({ VORN_POSTHOG_KEY: KEY, VORN_POSTHOG_HOST: "https://us.i.posthog.com" });
    SettingsStore.set(SHELL_NAMESPACE, "analytics-enabled", false);
    await settle();
    expect(svc.last().lines().filter((l) => l.type === "analytics-policy")).toEqual([{ type: "analytics-policy", excluded: false, enabled: false }]);
  });
});
