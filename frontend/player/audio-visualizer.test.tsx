import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AudioVisualizer } from "./audio-visualizer";
import { BAR_COUNT, FLAT_WAVE_PATH, barBins, frameSeconds, stepSpectrum, waveformPath } from "./visualizer-frames";

describe("visualiser frames", () => {
  it("covers 35 Hz up to the top frequency with bars that never go backwards", () => {
    const bins = 2048;
    const nyquist = 24_000;
    const ranges = Array.from({ length: BAR_COUNT }, (_, r) => barBins(r, nyquist, bins));
    expect(ranges[0][0]).toBe(Math.max(1, Math.floor((35 / nyquist) * bins)));
    expect(ranges[BAR_COUNT - 1][1]).toBe(Math.ceil((18_000 / nyquist) * bins));
    for (const [r, [low, high]] of ranges.entries()) {
      expect(high).toBeGreaterThan(low);
      if (r > 0) expect(low).toBeGreaterThanOrEqual(ranges[r - 1][0]);
    }
    // A low sample rate puts the top at the Nyquist frequency.
    expect(barBins(BAR_COUNT - 1, 8_000, bins)[1]).toBe(bins);
  });

  it("lets bars fall at 170 and peaks at 38 units a second, and a long pause counts as 0.1 s", () => {
    const bars = new Float32Array(BAR_COUNT).fill(100);
    const peaks = new Float32Array(BAR_COUNT).fill(150);
    const dt = frameSeconds(60_000);
    expect(dt).toBe(0.1);
    stepSpectrum(bars, peaks, new Uint8Array(2048), 48_000, dt);
    expect(bars[0]).toBeCloseTo(83);
    expect(peaks[0]).toBeCloseTo(146.2);
    const loud = new Uint8Array(2048).fill(255);
    stepSpectrum(bars, peaks, loud, 48_000, 0.03);
    expect(bars[10]).toBeCloseTo(192);
    expect(peaks[10]).toBeCloseTo(192);
  });

  it("draws silence as the flat centre line and full scale 112 units off it", () => {
    const silent = waveformPath(new Uint8Array(4096).fill(128));
    expect(silent.match(/[ML]/g)).toHaveLength(432);
    expect(silent).toMatch(/^M0 160L2 160/);
    expect(silent.endsWith("L862 160")).toBe(true);
    expect(waveformPath(new Uint8Array(4096).fill(0))).toMatch(/^M0 272L/);
    expect(waveformPath(new Uint8Array(0))).toBe(silent);
  });
});

// A stand-in for the web view's audio: an analyser that reports a loud spectrum.
class FakeAnalyser {
  fftSize = 0;
  smoothingTimeConstant = 0;
  minDecibels = 0;
  maxDecibels = 0;
  get frequencyBinCount() {
    return this.fftSize / 2;
  }
  getByteFrequencyData(a: Uint8Array) {
    a.fill(200);
  }
  getByteTimeDomainData(a: Uint8Array) {
    a.fill(200);
  }
  connectedTo: unknown[] = [];
  connect(node: unknown) {
    this.connectedTo.push(node);
  }
  disconnect() {}
}
class FakeContext {
  static made = 0;
  static closed = 0;
  state = "running";
  sampleRate = 48_000;
  destination = {};
  constructor() {
    FakeContext.made += 1;
  }
  analysers: FakeAnalyser[] = [];
  createAnalyser() {
    const analyser = new FakeAnalyser();
    this.analysers.push(analyser);
    return analyser;
  }
  createMediaStreamSource() {
    return { connect() {}, disconnect() {} };
  }
  sources = 0;
  createMediaElementSource() {
    this.sources += 1;
    return { connect() {}, disconnect() {} };
  }
  resume() {
    return Promise.resolve();
  }
  close() {
    FakeContext.closed += 1;
    return Promise.resolve();
  }
}

function playingAudio(options: { capture: boolean }) {
  const el = document.createElement("audio");
  Object.defineProperty(el, "paused", { value: false, configurable: true });
  Object.defineProperty(el, "ended", { value: false, configurable: true });
  if (options.capture) {
    const track = { stop: vi.fn() };
    const stream = { getAudioTracks: () => [track], getTracks: () => [track], addEventListener() {}, removeEventListener() {} };
    (el as unknown as { captureStream: () => unknown }).captureStream = () => stream;
  }
  return el;
}

describe("AudioVisualizer", () => {
  let frames: Map<number, FrameRequestCallback>;
  let now = 0;
  const runFrame = () =>
    act(() => {
      now += 40;
      const due = [...frames.entries()];
      frames.clear();
      for (const [, cb] of due) cb(now);
    });
  beforeEach(() => {
    frames = new Map();
    let id = 0;
    vi.stubGlobal("requestAnimationFrame", (cb: FrameRequestCallback) => (frames.set(++id, cb), id));
    vi.stubGlobal("cancelAnimationFrame", (n: number) => frames.delete(n));
    vi.stubGlobal("AudioContext", FakeContext);
    FakeContext.made = 0;
    FakeContext.closed = 0;
  });
  afterEach(() => vi.unstubAllGlobals());

  const bars = (container: HTMLElement) => container.querySelector(".player-visualizer__bars")!.getAttribute("d") ?? "";

  it("draws the spectrum of a playing element and stops while the page is hidden", () => {
    const { container } = render(<AudioVisualizer media={playingAudio({ capture: true })} />);
    runFrame();
    expect(bars(container)).toMatch(/^M2 232h8v-/);
    expect(bars(container)).not.toContain("v-1h");
    expect(FakeContext.made).toBe(1);

    Object.defineProperty(document, "visibilityState", { value: "hidden", configurable: true });
    act(() => void document.dispatchEvent(new Event("visibilitychange")));
    expect(frames.size).toBe(0);
    expect(bars(container)).toBe("");
    expect(FakeContext.closed).toBe(1);

    Object.defineProperty(document, "visibilityState", { value: "visible", configurable: true });
    act(() => void document.dispatchEvent(new Event("visibilitychange")));
    runFrame();
    expect(bars(container)).toMatch(/^M2 232h8v-/);
  });

  it("switches to the waveform and off", () => {
    const { container } = render(<AudioVisualizer media={playingAudio({ capture: true })} />);
    fireEvent.click(screen.getByRole("button", { name: "Waveform view" }));
    runFrame();
    expect(container.querySelector(".player-visualizer__wave")!.getAttribute("d")).not.toBe(FLAT_WAVE_PATH);
    fireEvent.click(screen.getByRole("button", { name: "Turn visualizer off" }));
    expect(screen.getByRole("status")).toHaveTextContent("Visualizer off");
    expect(frames.size).toBe(0);
    expect(container.querySelector(".player-visualizer__wave")!.getAttribute("d")).toBe(FLAT_WAVE_PATH);
  });

  it("stays idle under reduced motion", () => {
    vi.stubGlobal("matchMedia", (q: string) => ({ matches: q.includes("reduce"), addEventListener() {}, removeEventListener() {} }));
    const { container } = render(<AudioVisualizer media={playingAudio({ capture: true })} />);
    runFrame();
    expect(screen.getByRole("status")).toHaveTextContent("Visualizer paused for reduced motion");
    expect(FakeContext.made).toBe(0);
    expect(bars(container)).toBe("");
  });

  it("without a capture, reads the element through one analyser per element that leads to the speakers", () => {
    let made: FakeContext | null = null;
    vi.stubGlobal("AudioContext", class extends FakeContext {
      constructor() {
        super();
        made = this;
      }
    });
    const media = playingAudio({ capture: false });
    const first = render(<AudioVisualizer media={media} />);
    runFrame();
    expect(bars(first.container)).toMatch(/^M2 232h8v-/);
    first.unmount();
    const again = render(<AudioVisualizer media={media} />);
    runFrame();
    expect(bars(again.container)).toMatch(/^M2 232h8v-/);
    expect(FakeContext.made).toBe(1);
    expect(FakeContext.closed).toBe(0);
    expect(made!.sources).toBe(1);
    expect(made!.analysers).toHaveLength(1);
    expect(made!.analysers[0].connectedTo).toEqual([made!.destination]);
  });

  it("reports itself unavailable when the element's output cannot be read", () => {
    vi.stubGlobal("AudioContext", undefined);
    render(<AudioVisualizer media={playingAudio({ capture: false })} />);
    expect(screen.getByRole("status")).toHaveTextContent("Visualizer unavailable");
  });
});
