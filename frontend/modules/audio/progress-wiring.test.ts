import type { EngineClient, EngineEventHandler } from "../../sidecar/client";
import { publishEngineNotice } from "../../sidecar/runtime";
import { FlowStore } from "../../flows/flow-store";
import { wireAudioProgress } from "./progress-wiring";

/** An engine client whose events the test emits directly; a fatal error of the audio engine comes by the notice bus. */
function audioWithEmitter() {
  const { client, emit } = mediaClient();
  return {
    client,
    emit: (event: string, payload: { message: string; detail?: string } | object) =>
      event === "fatal" ? publishEngineNotice({ moduleId: "audio", ...(payload as { message: string; detail?: string }) }) : emit(event, payload),
  };
}

function mediaClient() {
  const handlers = new Map<string, EngineEventHandler>();
  const client = { on: (event: string, handler: EngineEventHandler) => (handlers.set(event, handler), () => handlers.delete(event)) } as unknown as EngineClient;
  return { client, emit: (event: string, payload: unknown) => handlers.get(event)?.(payload) };
}

const stores = () => {
  const convert = new FlowStore();
  return { convert, runs: [convert], metadata: new FlowStore(), rip: new FlowStore() };
};

describe("audio progress into the flow stores", () => {
  beforeEach(() => vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] }));
  afterEach(() => vi.useRealTimers());

  it("coalesces a burst into one write per frame and never lowers the progress index", () => {
    const { client, emit } = audioWithEmitter();
    const s = stores();
    s.convert.setMany({ step: "progress", runAttemptId: "a1", progressIndex: 5 });
    const writes = vi.fn();
    s.convert.subscribeAny(writes);
    const stop = wireAudioProgress(client, s);
    emit("conversion-progress", { attemptId: "a1", sequence: 1, completed: 3, total: 10, phase: "encoding" });
    emit("conversion-progress", { attemptId: "a1", sequence: 2, completed: 12, total: 10 });
    emit("worker-stats", { attemptId: "a1", sequence: 1, workers: 4 });
    expect(writes).not.toHaveBeenCalled();
    vi.advanceTimersByTime(16);
    expect(writes).toHaveBeenCalledTimes(1);
    expect(s.convert.exportSnapshot(["progressIndex", "runTotalCount", "progressPhase", "workerStats"])).toEqual({
      progressIndex: 10,
      runTotalCount: 10,
      progressPhase: "encoding",
      workerStats: { attemptId: "a1", sequence: 1, workers: 4 },
    });
    stop();
  });

  it("drops events of an older attempt and repeats, and takes a new attempt's first event", () => {
    const { client, emit } = audioWithEmitter();
    const s = stores();
    s.convert.setMany({ step: "progress", runAttemptId: "a1" });
    wireAudioProgress(client, s);
    emit("conversion-progress", { attemptId: "a1", sequence: 90, completed: 9, total: 100 });
    vi.advanceTimersByTime(16);
    emit("conversion-progress", { attemptId: "a0", sequence: 91, completed: 50, total: 100 });
    emit("conversion-progress", { attemptId: "a1", sequence: 90, completed: 60, total: 100 });
    vi.advanceTimersByTime(300);
    expect(s.convert.get("progressIndex", 0)).toBe(9);
    s.convert.setMany({ runAttemptId: "a2", progressIndex: 0 });
    emit("conversion-progress", { attemptId: "a2", sequence: 1, completed: 1, total: 100 });
    vi.advanceTimersByTime(16);
    expect(s.convert.get("progressIndex", 0)).toBe(1);
    s.convert.set("runCancelled", true);
    emit("conversion-progress", { attemptId: "a2", sequence: 2, completed: 2, total: 100 });
    vi.advanceTimersByTime(300);
    expect(s.convert.get("progressIndex", 0)).toBe(1);
  });

  it("writes each run into the store that started it, and a value queued for an earlier attempt into none", () => {
    const { client, emit } = audioWithEmitter();
    const s = stores();
    const compress = new FlowStore();
    s.convert.setMany({ step: "review", runAttemptId: "c1" });
    compress.setMany({ step: "progress", runAttemptId: "k1" });
    wireAudioProgress(client, { ...s, runs: [s.convert, compress] });
    emit("conversion-progress", { attemptId: "k1", sequence: 1, completed: 3, total: 4 });
    emit("worker-stats", { attemptId: "k1", sequence: 1, workers: 2 });
    vi.advanceTimersByTime(16);
    expect(compress.exportSnapshot(["progressIndex", "runTotalCount", "progressPhase", "workerStats"])).toEqual({
      progressIndex: 3,
      runTotalCount: 4,
      progressPhase: "encoding",
      workerStats: { attemptId: "k1", sequence: 1, workers: 2 },
    });
    expect(s.convert.has("progressIndex")).toBe(false);

    // The last event of a run, then a retry started within the same frame: the retry starts from nothing.
    emit("conversion-progress", { attemptId: "k1", sequence: 2, completed: 4, total: 4 });
    compress.setMany({ runAttemptId: "k2", progressIndex: 0, runTotalCount: 1 });
    vi.advanceTimersByTime(16);
    expect(compress.exportSnapshot(["progressIndex", "runTotalCount"])).toEqual({ progressIndex: 0, runTotalCount: 1 });
    // ... and the retry's own first event, come before the frame, is written.
    emit("conversion-progress", { attemptId: "k2", sequence: 1, completed: 1, total: 1 });
    compress.setMany({ runAttemptId: "k3", progressIndex: 0, runTotalCount: 3 });
    emit("conversion-progress", { attemptId: "k3", sequence: 1, completed: 2, total: 3 });
    vi.advanceTimersByTime(16);
    expect(compress.exportSnapshot(["progressIndex", "runTotalCount"])).toEqual({ progressIndex: 2, runTotalCount: 3 });

    emit("fatal", { message: "Sidecar exited unexpectedly" });
    expect([compress.get("step", ""), s.convert.get("step", "")]).toEqual(["results", "review"]);
  });

  it("writes while the window is hidden, on a short timer instead of a frame", () => {
    const { client, emit } = audioWithEmitter();
    const s = stores();
    s.convert.set("step", "progress");
    wireAudioProgress(client, s);
    const visibility = vi.spyOn(document, "visibilityState", "get").mockReturnValue("hidden");
    emit("conversion-progress", { completed: 4, total: 8 });
    vi.advanceTimersByTime(50);
    expect(s.convert.get("progressIndex", 0)).toBe(4);
    visibility.mockRestore();
  });

  it("a fatal error ends only the busy flows, with the humanised sentence", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { client, emit } = audioWithEmitter();
    const s = stores();
    s.rip.set("step", "ripping");
    s.metadata.set("isWriting", false);
    wireAudioProgress(client, s);
    emit("fatal", { message: "Sidecar exited unexpectedly", detail: "Sidecar process exited (exit code 3) [audio]" });
    expect(s.rip.get("runtimeError", null)).toBe("The background helper closed unexpectedly. (exit code 3) [audio]");
    expect(s.convert.has("runtimeError")).toBe(false);
    expect(s.metadata.has("errorMessage")).toBe(false);
  });

  it("replaces a finished track by number and stores tag-scan counts", () => {
    const { client, emit } = audioWithEmitter();
    const s = stores();
    s.rip.set("trackResults", [{ number: 1, status: "ripping" }, { number: 2, status: "ok" }]);
    wireAudioProgress(client, s);
    emit("rip-track-complete", { track: { number: 1, status: "ok" } });
    emit("rip-track-complete", { track: { number: 3, status: "ok" } });
    emit("tag-scan-progress", { scanned: 2, total: 9 });
    expect(s.rip.get("trackResults", [])).toEqual([{ number: 1, status: "ok" }, { number: 2, status: "ok" }, { number: 3, status: "ok" }]);
    expect(s.metadata.exportSnapshot(["scanned", "total"])).toEqual({ scanned: 2, total: 9 });
  });
});
