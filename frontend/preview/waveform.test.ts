import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PeakCache, WAVEFORM_BARS, formatPlaybackTime, loadWaveformPeaks, slicePeaks, waveformPeakCache } from "./waveform";

describe("slicePeaks", () => {
  it("gives a 100-sample file slices of one sample and leaves the last 140 bars empty", () => {
    const samples = Float32Array.from({ length: 100 }, (_, i) => (i % 2 ? -1 : 1) * ((i + 1) / 100));
    const peaks = slicePeaks(samples);
    expect(peaks).toHaveLength(WAVEFORM_BARS);
    expect(peaks[99]).toBe(1);
    expect(peaks[49]).toBeCloseTo(0.5);
    expect(peaks.slice(100).every((p) => p === 0)).toBe(true);
  });

  it("takes the largest absolute sample of each equal slice, the remainder past 240 slices unused", () => {
    const samples = new Float32Array(240 * 3 + 2);
    samples[4] = -0.5; // slice 1
    samples[719] = 0.25; // slice 239 (its last sample)
    samples[721] = 1; // beyond the last slice
    const peaks = slicePeaks(samples);
    expect(peaks[1]).toBe(1);
    expect(peaks[239]).toBe(0.5);
    expect(peaks.filter((p) => p > 0)).toHaveLength(2);
  });
});

// A fake fetch and decoding context: the decoder returns the channels given for the URL.
function fakeDecode(channels: number[][], { ok = true, status = 200 } = {}) {
  const closed: string[] = [];
  const fetchMock = vi.fn(async () => ({ ok, status, arrayBuffer: async () => new ArrayBuffer(8) }) as unknown as Response);
  class FakeContext {
    async decodeAudioData() {
      if (channels.length === 0) throw new Error("decode failed");
      return { numberOfChannels: channels.length, getChannelData: (c: number) => Float32Array.from(channels[c]) } as unknown as AudioBuffer;
    }
    async close() {
      closed.push("closed");
    }
  }
  vi.stubGlobal("fetch", fetchMock);
  vi.stubGlobal("AudioContext", FakeContext);
  return { fetchMock, closed };
}

describe("loadWaveformPeaks", () => {
  beforeEach(() => waveformPeakCache.clear());
  afterEach(() => vi.unstubAllGlobals());

  it("averages the channels to mono, normalises, closes the context and serves a second call from the cache", async () => {
    const left = Array.from({ length: 480 }, (_, i) => (i < 2 ? 0.8 : 0.2));
    const right = Array.from({ length: 480 }, () => 0);
    const { fetchMock, closed } = fakeDecode([left, right]);
    const peaks = await loadWaveformPeaks("http://x/a.wav");
    expect(peaks[0]).toBe(1);
    expect(peaks[1]).toBeCloseTo(0.25);
    expect(closed).toEqual(["closed"]);
    expect(await loadWaveformPeaks("http://x/a.wav")).toBe(peaks);
    expect(fetchMock).toHaveBeenCalledTimes(1);
  });

  it("leaves a stereo file whose channels cancel out all zero", async () => {
    const wave = Array.from({ length: 960 }, (_, i) => Math.sin(i / 7));
    fakeDecode([wave, wave.map((v) => -v)]);
    expect((await loadWaveformPeaks("http://x/cancel.wav")).every((p) => p === 0)).toBe(true);
  });

  it("fails with the status of an unsuccessful fetch, and closes the context when decoding fails", async () => {
    fakeDecode([[0.1]], { ok: false, status: 404 });
    await expect(loadWaveformPeaks("http://x/missing.wav")).rejects.toThrow("waveform fetch failed: 404");
    const { closed } = fakeDecode([]);
    await expect(loadWaveformPeaks("http://x/broken.wav")).rejects.toThrow("decode failed");
    expect(closed).toEqual(["closed"]);
    expect(waveformPeakCache.keys()).toEqual([]);
  });

  it("stops with an abort error when the signal fires during the load", async () => {
    fakeDecode([[0.5, 0.25]]);
    const controller = new AbortController();
    const loading = loadWaveformPeaks("http://x/slow.wav", controller.signal);
    controller.abort();
    await expect(loading).rejects.toMatchObject({ name: "AbortError" });
    expect(waveformPeakCache.get("http://x/slow.wav")).toBeUndefined();
  });
});

describe("PeakCache", () => {
  it("evicts the oldest inserted entry at the 25th, even when that entry was just looked up", () => {
    const cache = new PeakCache();
    for (let i = 1; i <= 24; i += 1) cache.set(`u${i}`, [i]);
    expect(cache.get("u1")).toEqual([1]);
    cache.set("u25", [25]);
    expect(cache.get("u1")).toBeUndefined();
    expect(cache.keys()).toHaveLength(24);
    expect(cache.keys()[0]).toBe("u2");
    cache.set("u26", [26]);
    expect(cache.get("u2")).toBeUndefined();
  });
});

describe("formatPlaybackTime", () => {
  it.each([
    [0, "0:00"],
    [75.9, "1:15"],
    [5400, "90:00"],
    [-1, "0:00"],
    [Number.NaN, "0:00"],
    [Number.POSITIVE_INFINITY, "0:00"],
  ])("%s s reads %s", (seconds, text) => {
    expect(formatPlaybackTime(seconds)).toBe(text);
  });
});
