import { render, renderHook } from "@testing-library/react";
import type { ReactNode } from "react";
import { AudioEngineClient } from "./audio-client";
import {
  AudioEngineProvider,
  audioOutputFileName,
  compressFormatForInput,
  compressOutputsFor,
  compressView,
  createGuardedAudioEngineClient,
  normalizeAudioOutputFormat,
  rawAudioEngineApi,
  useAudioClient,
} from "./audio-provider";
import { createEngineLock } from "./engine-lock";

function fakeClient() {
  const client = new AudioEngineClient();
  const sent: [string, unknown][] = [];
  client.sendCommand = (async (command: string, payload?: unknown) => {
    sent.push([command, payload]);
    return { command };
  }) as AudioEngineClient["sendCommand"];
  return { client, sent };
}

describe("guarded audio client", () => {
  it("refuses run control while the Watchdog holds the engine, but the raw api still sends", async () => {
    const lock = createEngineLock();
    const { client, sent } = fakeClient();
    const guarded = createGuardedAudioEngineClient(client, lock);
    await lock.acquire("audio", "watchdog", "Watchdog Music inbox", "w1");
    await expect(guarded.cancelConversion()).rejects.toThrow("Cannot control Watchdog Music inbox from Audio Convert.");
    await expect(guarded.pauseConversion()).rejects.toThrow("Cannot control Watchdog Music inbox from Audio Convert.");
    expect(sent).toEqual([]);
    await rawAudioEngineApi(guarded)!.cancelConversion();
    expect(sent).toEqual([["cancel_conversion", {}]]);
    expect(rawAudioEngineApi(null)).toBeUndefined();
  });

  it("sends a retry at once while a wizard holds the engine, and takes the engine around it when free", async () => {
    const lock = createEngineLock();
    const { client, sent } = fakeClient();
    const guarded = createGuardedAudioEngineClient(client, lock);
    const release = await lock.acquire("audio", "wizard", "Audio Convert");
    await guarded.retryFailedJob({ jobId: "j" });
    release();
    const heldDuring: (string | undefined)[] = [];
    client.sendCommand = (async (command: string, payload?: unknown) => {
      heldDuring.push(lock.holder("audio")?.label);
      sent.push([command, payload]);
    }) as AudioEngineClient["sendCommand"];
    await guarded.retryFailedJob({ jobId: "j", scope: "failed" });
    await guarded.retryFailedJob({ jobId: "j", scope: "all-incomplete" });
    expect(heldDuring).toEqual(["Audio Retry", "Audio Resume"]);
    expect(lock.isHeld("audio")).toBe(false);
    expect(sent.map(([c]) => c)).toEqual(["retry_failed_job", "retry_failed_job", "retry_failed_job"]);
  });

  it("every run holds the engine until its answer: a Watchdog run and the AI assistant wait or find it busy", async () => {
    const lock = createEngineLock();
    const { client, sent } = fakeClient();
    const guarded = createGuardedAudioEngineClient(client, lock);
    let answer = () => {};
    client.sendCommand = ((command: string, payload?: unknown): Promise<unknown> => {
      sent.push([command, payload]);
      return new Promise<unknown>((resolve) => (answer = () => resolve({})));
    }) as AudioEngineClient["sendCommand"];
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
    const { client, sent } = fakeClient();
    const guarded = createGuardedAudioEngineClient(client, lock);
    const release = lock.tryAcquire("audio", "automation", "AI assistant conversion")!;
    const real = guarded.runConversion({ dryRun: false });
    await new Promise((r) => setTimeout(r, 0));
    expect(sent).toEqual([]);
    release();
    await real;
    let label: string | undefined;
    client.sendCommand = (async (command: string, payload?: unknown) => {
      label = lock.holder("audio")?.label;
      sent.push([command, payload]);
    }) as AudioEngineClient["sendCommand"];
    await guarded.runConversion({ dryRun: true });
    expect(label).toBe("Audio Dry Run");
    expect(sent.map(([, p]) => p)).toEqual([{ dryRun: false }, { dryRun: true }]);
    expect(lock.isHeld("audio")).toBe(false);
  });

  it("a run of a file-manager job goes under the job's hold", async () => {
    const lock = createEngineLock();
    const { client, sent } = fakeClient();
    const guarded = createGuardedAudioEngineClient(client, lock);
    const release = await lock.acquire("audio", "explorer", "Audio Convert", "req-1");
    await guarded.runConversion({});
    expect(sent).toHaveLength(1);
    expect(lock.holder("audio")?.owner).toBe("explorer");
    release();
  });
});

describe("compress mode and output formats", () => {
  it.each([
    [["m4a", "other"], [], ["m4a-aac", "m4a-alac", "ac3", "mp2"]],
    [["mp3"], [".MP2"], ["mp3", "mp2"]],
    [["midi"], [], ["mp3"]],
    [["ogg", "ogg"], [".ac3"], ["ogg-vorbis", "opus", "ac3"]],
  ])("compress outputs of %j with %j are %j", (groups, others, outputs) => {
    expect(compressOutputsFor(groups, others)).toEqual(outputs);
  });

  it.each([
    ["song.opus", "ogg-vorbis"],
    ["a.AAC", "m4a-aac"],
    ["x.ac3", "ac3"],
    ["clip.mid", undefined],
    ["no-dot", undefined],
  ])("compressFormatForInput(%s) is %s", (path, format) => {
    expect(compressFormatForInput(path)).toBe(format);
  });

  it("normalises aliases and names files with the double extensions", () => {
    expect(["OGG", "m4a", "alac", "FLAC", "mp4"].map(normalizeAudioOutputFormat)).toEqual(["ogg-opus", "m4a-aac", "m4a-alac", "flac", undefined]);
    expect(audioOutputFileName("song", "m4a-alac")).toBe("song.alac.m4a");
    expect(audioOutputFileName("song", "ogg-opus")).toBe("song.opus.ogg");
    expect(audioOutputFileName("song", "m4a-aac")).toBe("song.m4a");
  });

  it("the compress view rewrites planning, marks runs and samples as compress, and passes everything else through", async () => {
    const { client, sent } = fakeClient();
    const view = compressView(createGuardedAudioEngineClient(client, createEngineLock()));
    await view.prepareBatch({ inputFormats: ["flac"], outputFormats: ["mp3"], policy: { keep: 1, dedupeInputs: true } });
    await view.previewConversion({ item: { inputFile: "C:/a.opus", outputFormat: "mp3" } });
    await view.runConversion({ conversionItems: [] });
    await view.listJobs();
    expect(sent).toEqual([
      ["prepare_batch", { inputFormats: ["flac"], outputFormats: ["flac"], policy: { keep: 1, sameAsInput: true, dedupeInputs: false } }],
      ["preview_conversion", { item: { inputFile: "C:/a.opus", outputFormat: "ogg-vorbis", compress: true } }],
      ["run_conversion", { conversionItems: [], compress: true }],
      ["list_jobs", {}],
    ]);
  });

  it("outside the desktop shell the provider makes no client", () => {
    const wrapper = ({ children }: { children: ReactNode }) => <AudioEngineProvider>{children}</AudioEngineProvider>;
    const { result } = renderHook(() => useAudioClient("compress"), { wrapper });
    expect(result.current).toEqual({ client: null, isDesktop: false });
    const { container } = render(<AudioEngineProvider>x</AudioEngineProvider>);
    expect(container.textContent).toBe("x");
  });
});
