import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createDefaultWatch, type Watch, type WatchTrigger } from "./model";
import { WatchdogScheduler } from "./scheduler";

/** A controller over a list of watches that records runs; runs end when the test says. */
function fakeController(watches: Watch[]) {
  const runs: Array<[string, WatchTrigger]> = [];
  const running = new Set<string>();
  const listeners = new Set<() => void>();
  return {
    runs,
    running,
    watches,
    listWatches: () => watches.map((w) => structuredClone(w)),
    getWatch: (id: string) => watches.find((w) => w.id === id),
    runNow: async (id: string, trigger: WatchTrigger) => {
      runs.push([id, trigger]);
    },
    isRunning: (id: string) => running.has(id),
    subscribe: (l: () => void) => {
      listeners.add(l);
      return () => listeners.delete(l);
    },
    changed: () => listeners.forEach((l) => l()),
    listenerCount: () => listeners.size,
  };
}

function enabledWatch(patch: (w: Watch) => void = () => {}): Watch {
  const w = createDefaultWatch("audio");
  w.enabled = true;
  w.input.folders = ["/in"];
  w.output.folder = "/out";
  patch(w);
  return w;
}

/** A folder-watch starter whose callbacks the test fires. */
function fakeFolderWatches() {
  const live = new Map<string, () => void>();
  const started: string[] = [];
  const stopped: string[] = [];
  const start = async (folder: string, recursive: boolean, callback: () => void) => {
    const key = `${folder}:${recursive}`;
    started.push(key);
    live.set(key, callback);
    return () => {
      stopped.push(key);
      live.delete(key);
    };
  };
  return { start, live, started, stopped };
}

describe("WatchdogScheduler", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date(2026, 0, 5, 12, 0, 0));
  });
  afterEach(() => vi.useRealTimers());

  it("polls folder watches every 5 s after the debounce; an event restarts the delay, a poll does not", async () => {
    const w = enabledWatch();
    const off = enabledWatch((x) => (x.enabled = false));
    const noFolder = enabledWatch((x) => ((x.triggers.onNewFiles = false), (x.triggers.intervalMs = null)));
    const c = fakeController([w, off, noFolder]);
    const fsw = fakeFolderWatches();
    const s = new WatchdogScheduler({ controller: c, startWatch: fsw.start });
    s.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(fsw.started).toEqual(["/in:true"]);
    await vi.advanceTimersByTimeAsync(1000);
    fsw.live.get("/in:true")!(); // a change at 1.0 s: the run moves to 2.5 s
    await vi.advanceTimersByTimeAsync(1400);
    expect(c.runs).toEqual([]);
    await vi.advanceTimersByTimeAsync(100);
    expect(c.runs).toEqual([[w.id, "folder"]]);
    // A poll schedules the next run 1.5 s on; a second poll while it is pending does not postpone it.
    s.tickFolderWatches();
    await vi.advanceTimersByTimeAsync(1000);
    s.tickFolderWatches();
    await vi.advanceTimersByTimeAsync(499);
    expect(c.runs).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(c.runs).toEqual([
      [w.id, "folder"],
      [w.id, "folder"],
    ]);
    s.stop();
    expect(fsw.stopped).toEqual(["/in:true"]);
    expect(c.listenerCount()).toBe(0);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(c.runs.filter(([id]) => id === w.id)).toHaveLength(2);
  });

  it("does not start a folder run for a running watch, nor once it runs when the delay ends", async () => {
    const w = enabledWatch();
    const c = fakeController([w]);
    const s = new WatchdogScheduler({ controller: c, startWatch: async () => null });
    c.running.add(w.id);
    s.scheduleFolderRun(w);
    expect(s.folderDebounce.size).toBe(0);
    c.running.delete(w.id);
    s.scheduleFolderRun(w);
    c.running.add(w.id);
    await vi.advanceTimersByTimeAsync(2000);
    expect(c.runs).toEqual([]);
  });

  it("runs interval watches at the first check, then when the period has passed, never in quiet hours", async () => {
    const hourly = enabledWatch((x) => ((x.triggers.onNewFiles = false), (x.triggers.intervalMs = 3_600_000)));
    const quiet = enabledWatch((x) => ((x.triggers.onNewFiles = false), (x.triggers.intervalMs = 60_000), (x.triggers.quietHours = { start: "08:00", end: "17:00" })));
    const c = fakeController([hourly, quiet]);
    const s = new WatchdogScheduler({ controller: c, startWatch: async () => null });
    s.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(c.runs).toEqual([[hourly.id, "interval"]]);
    await vi.advanceTimersByTimeAsync(59 * 60_000);
    expect(c.runs).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(c.runs).toEqual([
      [hourly.id, "interval"],
      [hourly.id, "interval"],
    ]);
    // A new start of the same scheduler keeps the last times: no extra run.
    s.stop();
    s.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(c.runs).toHaveLength(2);
    // After 17:00 the quiet watch runs at the next check.
    vi.setSystemTime(new Date(2026, 0, 5, 17, 0, 0));
    await vi.advanceTimersByTimeAsync(15_000);
    expect(c.runs.filter(([id]) => id === quiet.id)).toEqual([[quiet.id, "interval"]]);
    s.stop();
  });

  it("keeps one folder watch per watch, folder and recursion, following the engine's changes", async () => {
    const w = enabledWatch((x) => (x.input.folders = ["/a", "/b"]));
    const c = fakeController([w]);
    const fsw = fakeFolderWatches();
    const s = new WatchdogScheduler({ controller: c, startWatch: fsw.start });
    s.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(fsw.started).toEqual(["/a:true", "/b:true"]);
    c.watches[0] = { ...w, input: { ...w.input, folders: ["/a"], recursive: false } };
    c.changed();
    c.changed();
    await vi.advanceTimersByTimeAsync(0);
    expect(fsw.stopped.sort()).toEqual(["/a:true", "/b:true"]);
    expect(fsw.started).toEqual(["/a:true", "/b:true", "/a:false"]);
    c.watches[0] = { ...c.watches[0], enabled: false };
    c.changed();
    await vi.advanceTimersByTimeAsync(0);
    expect([...fsw.live.keys()]).toEqual([]);
    s.stop();
  });

  it("stops a folder watch that finishes starting after the scheduler stopped", async () => {
    const w = enabledWatch();
    const c = fakeController([w]);
    let release!: () => void;
    const stops: string[] = [];
    const slow = () =>
      new Promise<() => void>((resolve) => {
        release = () => resolve(() => stops.push("stopped"));
      });
    const s = new WatchdogScheduler({ controller: c, startWatch: slow });
    s.start();
    await vi.advanceTimersByTimeAsync(0);
    s.stop();
    release();
    await vi.advanceTimersByTimeAsync(0);
    expect(stops).toEqual(["stopped"]);
    expect(s.fsStops.size).toBe(0);
  });
});

