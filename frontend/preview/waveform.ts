// Waveform peaks of a media URL: fetched and decoded in the page, mixed to mono, cut into a fixed number
// of slices and normalised; the last few URLs keep their peaks in a page-wide cache.

/** Bars of every waveform, whatever the file's length. */
export const WAVEFORM_BARS = 240;
/** URLs whose peaks stay cached; the oldest inserted goes first. */
export const PEAK_CACHE_LIMIT = 24;

/** Insertion-ordered cache: a lookup never refreshes an entry, so eviction follows first insertion. */
export class PeakCache {
  readonly #entries = new Map<string, readonly number[]>();
  constructor(readonly limit = PEAK_CACHE_LIMIT) {}

  get(url: string): readonly number[] | undefined {
    return this.#entries.get(url);
  }

  set(url: string, peaks: readonly number[]): void {
    this.#entries.delete(url);
    this.#entries.set(url, peaks);
    while (this.#entries.size > this.limit) {
      const oldest = this.#entries.keys().next().value as string;
      this.#entries.delete(oldest);
    }
  }

  keys(): string[] {
    return [...this.#entries.keys()];
  }

  clear(): void {
    this.#entries.clear();
  }
}

const cache = new PeakCache();

/** The page-wide cache (exported for tests that need a clean start). */
export const waveformPeakCache = cache;

/** One channel used as it is; several averaged sample by sample. */
export function mixToMono(channels: readonly Float32Array[]): Float32Array {
  if (channels.length === 0) return new Float32Array(0);
  if (channels.length === 1) return channels[0];
  const length = Math.min(...channels.map((c) => c.length));
  const mono = new Float32Array(length);
  for (const channel of channels) {
    for (let i = 0; i < length; i += 1) mono[i] += channel[i];
  }
  for (let i = 0; i < length; i += 1) mono[i] /= channels.length;
  return mono;
}

/**
 * Peaks of `bars` equal slices: the slice length is max(1, floor(samples / bars)), so a short file
 * leaves its last bars empty (0). Normalised so the loudest slice is 1; an all-silent file stays 0.
 */
export function slicePeaks(samples: ArrayLike<number>, bars = WAVEFORM_BARS): number[] {
  const sliceLength = Math.max(1, Math.floor(samples.length / bars));
  const peaks = new Array<number>(bars).fill(0);
  let loudest = 0;
  for (let bar = 0; bar < bars; bar += 1) {
    const end = Math.min((bar + 1) * sliceLength, samples.length);
    let peak = 0;
    for (let i = bar * sliceLength; i < end; i += 1) {
      const v = Math.abs(samples[i]);
      if (v > peak) peak = v;
    }
    peaks[bar] = peak;
    if (peak > loudest) loudest = peak;
  }
  if (loudest > 0) for (let bar = 0; bar < bars; bar += 1) peaks[bar] /= loudest;
  return peaks;
}

interface DecodeContext {
  decodeAudioData(data: ArrayBuffer): Promise<AudioBuffer>;
  close?: () => Promise<void>;
}

type ContextClass = new (...args: never[]) => DecodeContext;

/** A fresh decoding context: the page's audio context, or an offline one where no output device exists. */
function createDecodeContext(): DecodeContext {
  const scope = globalThis as unknown as {
    AudioContext?: ContextClass;
    webkitAudioContext?: ContextClass;
    OfflineAudioContext?: new (channels: number, length: number, rate: number) => DecodeContext;
  };
  const Live = scope.AudioContext ?? scope.webkitAudioContext;
  if (Live) {
    try {
      return new Live();
    } catch {
      // no output device: decode offline below
    }
  }
  if (scope.OfflineAudioContext) return new scope.OfflineAudioContext(1, 1, 44100);
  throw new Error("This view cannot decode audio.");
}

function abortError(): DOMException {
  return new DOMException("The waveform load was aborted.", "AbortError");
}

export function isAbortError(error: unknown): boolean {
  return (error instanceof DOMException || error instanceof Error) && error.name === "AbortError";
}

/** The URL's peaks, from the cache or fetched, decoded and sliced (then cached). */
export async function loadWaveformPeaks(url: string, signal?: AbortSignal): Promise<readonly number[]> {
  const cached = cache.get(url);
  if (cached) return cached;
  const response = await fetch(url, { signal });
  if (!response.ok) throw new Error(`waveform fetch failed: ${response.status}`);
  const bytes = await response.arrayBuffer();
  if (signal?.aborted) throw abortError();
  const context = createDecodeContext();
  let decoded: AudioBuffer;
  try {
    decoded = await context.decodeAudioData(bytes);
  } finally {
    await context.close?.().catch(() => undefined);
  }
  if (signal?.aborted) throw abortError();
  const channels: Float32Array[] = [];
  for (let c = 0; c < decoded.numberOfChannels; c += 1) channels.push(decoded.getChannelData(c));
  const peaks = slicePeaks(mixToMono(channels));
  cache.set(url, peaks);
  return peaks;
}

/** Whole minutes, a colon and two-digit seconds ("1:15", "90:00"); "0:00" for negative or unknown. */
export function formatPlaybackTime(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds < 0) return "0:00";
  const whole = Math.floor(seconds);
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, "0")}`;
}
