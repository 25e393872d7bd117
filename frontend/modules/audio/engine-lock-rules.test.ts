import type { EngineClient } from "../../sidecar/client";
import { createEngineLock, type EngineLock } from "../../sidecar/engine-lock";
import { createAudioEngine, useAudioEngine } from "./audio-engine";

/** The audio engine over a client that records what it is sent; `respond` answers each command. */
function fakeEngine(lock: EngineLock) {
  const sent: [string, unknown][] = [];
  const fake = {
    respond: async (command: string): Promise<unknown> => ({ command }),
  };
  const client = {
    send: (command: string, payload?: unknown) => {
      sent.push([command, payload]);
      return fake.respond(command);
    },
    on: () => () => {},
  } as unknown as EngineClient;
  const engine = createAudioEngine(() => client, lock);
  return { guarded: engine.api, compress: engine.compress, sent, fake };
}

describe("the audio engine's lock rules", () => {
  it("refuses run control while the Watchdog or a compress run holds the engine, and sends it otherwise", async () => {
    const lock = createEngineLock();
    const { guarded, sent } = fakeEngine(lock);
    const release = await lock.acquire("audio", "watchdog", "Watchdog Music inbox", "w1");
    await expect(guarded.cancelConversion()).rejects.toThrow("Cannot control Watchdog Music inbox from Audio Convert.");
    await expect(guarded.pauseConversion()).rejects.toThrow("Cannot control Watchdog Music inbox from Audio Convert.");
    release();
    const compressing = await lock.acquire("audio", "compress", "Audio Compress");
    await expect(guarded.resumeConversion()).rejects.toThrow("Cannot control Audio Compress from Audio Convert.");
    compressing();
    expect(sent).toEqual([]);
    await guarded.cancelConversion();
    expect(sent).toEqual([["cancel_conversion", {}]]);
  });

  it("sends a retry at once while a wizard holds the engine, and takes the engine around it when free", async () => {
    const lock = createEngineLock();
    const { guarded, sent, fake } = fakeEngine(lock);
    const release = await lock.acquire("audio", "wizard", "Audio Convert");
    await guarded.retryFailedJob({ jobId: "j" });
    release();
    const heldDuring: (string | undefined)[] = [];
    fake.respond = async () => heldDuring.push(lock.holder("audio")?.label);
    await guarded.retryFailedJob({ jobId: "j", scope: "failed" });
    await guarded.retryFailedJob({ jobId: "j", scope: "all-incomplete" });
    expect(heldDuring).toEqual(["Audio Retry", "Audio Resume"]);
    expect(lock.isHeld("audio")).toBe(false);
    expect(sent.map(([c]) => c)).toEqual(["retry_failed_job", "retry_failed_job", "retry_failed_job"]);
  });

  it("every run holds the engine until its answer: a Watchdog run and the AI assistant wait or find it busy", async () => {
    const lock = createEngineLock();
    const { guarded, fake } = fakeEngine(lock);
    let answer = () => {};
    fake.respond = () => new Promise<unknown>((resolve) => (answer = () => resolve({})));
    const run = guarded.runConversion({ conversionItems: [] });
    await new Promise((r) => setTimeout(r, 0));
    expect(lock.holder("audio")).toMatchObject({ owner: "wizard", label: "Audio Convert" });
    expect(lock.tryAcquire("audio", "automation", "AI assistant conversion")).toBeUndefined();
    let watchdogStarted = false;
    const watchdog = lock.acquire("audio", "watchdog", "Watchdog Inbox", "w1").then((release) => {
      watchdogStarted = true;
      return release;
    });
    await new Promise((r) => setTimeout(r, 0));
    expect(watchdogStarted).toBe(false);
    answer();
    await run;
    (await watchdog)();
    expect(watchdogStarted).toBe(true);
    expect(lock.isHeld("audio")).toBe(false);
  });

  it("a run waits behind the AI assistant's conversion, and a dry run is labelled as one", async () => {
    const lock = createEngineLock();
    const { guarded, sent, fake } = fakeEngine(lock);
    const release = lock.tryAcquire("audio", "automation", "AI assistant conversion")!;
    const real = guarded.runConversion({ dryRun: false });
    await new Promise((r) => setTimeout(r, 0));
    expect(sent).toEqual([]);
    release();
    await real;
    let label: string | undefined;
    fake.respond = async () => (label = lock.holder("audio")?.label);
    await guarded.runConversion({ dryRun: true });
    expect(label).toBe("Audio Dry Run");
    expect(sent.map(([, p]) => p)).toEqual([{ dryRun: false }, { dryRun: true }]);
    expect(lock.isHeld("audio")).toBe(false);
  });

  it("a run of a file-manager job goes under the job's hold", async () => {
    const lock = createEngineLock();
    const { guarded, sent } = fakeEngine(lock);
    const release = await lock.acquire("audio", "explorer", "Audio Convert", "req-1");
    await guarded.runConversion({});
    expect(sent).toHaveLength(1);
    expect(lock.holder("audio")?.owner).toBe("explorer");
    release();
  });
});

describe("the engine as the screens see it", () => {
  it("the compress view rewrites planning, marks runs and samples as compress, and passes everything else through", async () => {
    const { compress: view, sent } = fakeEngine(createEngineLock());
    await view.prepareBatch({ inputFormats: ["flac"], outputPath: "/out", outputFormats: ["mp3"], policy: { keep: 1, dedupeInputs: true } });
    await view.previewConversion({ item: { inputFile: "C:/a.opus", outputFormat: "mp3" } });
    await view.runConversion({ conversionItems: [] });
    await view.listJobs();
    expect(sent).toEqual([
      ["prepare_batch", { inputFormats: ["flac"], outputPath: "/out", outputFormats: ["flac"], policy: { keep: 1, sameAsInput: true, dedupeInputs: false } }],
      ["preview_conversion", { item: { inputFile: "C:/a.opus", outputFormat: "ogg-vorbis", compress: true } }],
      ["run_conversion", { conversionItems: [], compress: true }],
      ["list_jobs", {}],
    ]);
  });

  it("outside the desktop shell a screen gets no engine", () => {
    expect(useAudioEngine("compress")).toEqual({ client: null, isDesktop: false });
  });
});
