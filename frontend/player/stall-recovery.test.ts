import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { STALL_AFTER_MS, watchPlayback } from "./stall-recovery";

/** An element whose clock moves only when the test says so; it counts what the watch asks of it. */
class FakeMedia extends EventTarget {
  paused = false;
  ended = false;
  loop = false;
  currentTime = 0;
  duration = 20;
  currentSrc = "http://127.0.0.1/asset/a.ogg";
  readyState = 2;
  plays = 0;
  loads = 0;
  seeks: number[] = [];
  constructor() {
    super();
    let at = 0;
    Object.defineProperty(this, "currentTime", {
      get: () => at,
      set: (v: number) => {
        this.seeks.push(v);
        at = v;
      },
    });
  }
  /** The clock moving by itself, as playing media does (not a seek). */
  advance(by: number) {
    const seeks = this.seeks.length;
    this.currentTime += by;
    this.seeks.length = seeks;
  }
  play() {
    this.plays += 1;
    this.paused = false;
    return Promise.resolve();
  }
  pause() {
    this.paused = true;
    this.dispatchEvent(new Event("pause"));
  }
  load() {
    this.loads += 1;
    this.paused = true;
    this.readyState = 0;
    this.dispatchEvent(new Event("emptied"));
  }
}

const tick = (ms: number) => vi.advanceTimersByTime(ms);

function watch(el: FakeMedia, streamed = false) {
  const stalled: boolean[] = [];
  const stop = watchPlayback(el as unknown as HTMLMediaElement, { streamed, onStalled: (s) => stalled.push(s)});
  return { stalled, stop };
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => vi.useRealTimers());

describe("the playback watch", () => {
  it("re-seeks, then reopens at the same point, then says so when a playing element stands still with nothing arriving", () => {
    const el = new FakeMedia();
    el.advance(15.2);
    const { stalled, stop } = watch(el, true);

    tick(STALL_AFTER_MS + 1000);
    expect(el.seeks).toEqual([15.2]);
    expect(el.plays).toBe(1);
    expect(el.loads).toBe(0);

    // The seek did not help: the source is opened afresh, looping while it opens as a streamed one does.
    tick(STALL_AFTER_MS + 1000);
    expect(el.loads).toBe(1);
    expect(el.loop).toBe(true);
    expect(stalled).toEqual([]);
    el.readyState = 2;
    el.dispatchEvent(new Event("loadedmetadata"));
    expect(el.loop).toBe(false);
    expect(el.seeks).toEqual([15.2, 15.2]);
    expect(el.paused).toBe(false);

    // Still standing: no further attempts, the deck is told; once the clock moves it is told again.
    tick(3 * (STALL_AFTER_MS + 1000));
    expect(stalled).toEqual([true]);
    expect(el.loads).toBe(1);
    expect(el.plays).toBe(2);
    el.advance(0.5);
    tick(1000);
    expect(stalled).toEqual([true, false]);
    stop();
  });

  it("is satisfied when the re-seek gets the clock moving", () => {
    const el = new FakeMedia();
    const { stalled, stop } = watch(el);
    tick(STALL_AFTER_MS + 1000);
    expect(el.plays).toBe(1);
    for (let i = 0; i < 20; i++) {
      el.advance(1);
      tick(1000);
    }
    expect(el.loads).toBe(0);
    expect(stalled).toEqual([]);
    stop();
  });

  it("gives up when a reopened source never plays", () => {
    const el = new FakeMedia();
    el.play = () => Promise.reject(new Error("refused"));
    const { stalled, stop } = watch(el);
    tick(2 * (STALL_AFTER_MS + 1000));
    expect(el.loads).toBe(1);
    el.dispatchEvent(new Event("loadedmetadata"));
    tick(2 * STALL_AFTER_MS + 1000);
    expect(stalled).toEqual([true]);
    stop();
  });

  const leftAlone: [string, (el: FakeMedia) => void][] = [
    ["paused by the user", (el) => el.pause()],
    ["ended", (el) => (el.ended = true)],
    ["in the last moments of its item", (el) => el.advance(19.9)],
    ["without a source", (el) => (el.currentSrc = "")],
    ["still opening its source", (el) => (el.readyState = 0)],
  ];
  it.each(leftAlone)("leaves an element alone that is %s", (_, setUp) => {
    const el = new FakeMedia();
    setUp(el);
    const { stalled, stop } = watch(el);
    tick(10 * STALL_AFTER_MS);
    expect([el.seeks.length, el.plays, el.loads, stalled]).toEqual([0, 0, 0, []]);
    stop();
  });

  it("leaves an element alone while data still arrives, however slowly, and while its clock moves", () => {
    const buffering = new FakeMedia();
    const playing = new FakeMedia();
    const a = watch(buffering);
    const b = watch(playing);
    for (let i = 0; i < 30; i++) {
      if (i % 3 === 0) buffering.dispatchEvent(new Event("progress"));
      playing.advance(1);
      tick(1000);
    }
    expect([buffering.plays, buffering.loads, playing.plays, playing.loads]).toEqual([0, 0, 0, 0]);
    // Once nothing arrives any more, the standing clock is a stall.
    tick(STALL_AFTER_MS + 1000);
    expect(buffering.plays).toBe(1);
    a.stop();
    b.stop();
  });

  it("stops watching when stopped", () => {
    const el = new FakeMedia();
    const { stop } = watch(el);
    stop();
    tick(10 * STALL_AFTER_MS);
    expect([el.plays, el.loads]).toEqual([0, 0]);
  });
});
