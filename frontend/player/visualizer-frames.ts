// The drawing of the audio visualiser, one frame at a time: spectrum bars with falling peaks on a
// logarithmic frequency scale, or the waveform, as path strings in a fixed 864 × 320 drawing.
export const VIEW_WIDTH = 864;
export const VIEW_HEIGHT = 320;
export const GRID_LINES = [40, 104, 168, 232] as const;
export const BAR_COUNT = 72;
export const BAR_WIDTH = 8;
export const BASE_LINE = 232;
export const WAVE_POINTS = 432;
export const WAVE_CENTRE = 160;
export const FFT_SIZE = 4096;
export const SMOOTHING = 0.72;
export const MIN_DECIBELS = -90;
export const MAX_DECIBELS = -15;
export const FRAME_INTERVAL_MS = 30;
export const MAX_FRAME_SECONDS = 0.1;
const LOWEST_HZ = 35;
const HIGHEST_HZ = 18_000;
const BAR_HEIGHT = 192;
const BAR_FALL_PER_S = 170;
const PEAK_FALL_PER_S = 38;

export const FLAT_WAVE_PATH = `M0 ${WAVE_CENTRE} L${VIEW_WIDTH} ${WAVE_CENTRE}`;

const oneDecimal = (n: number) => String(Math.round(n * 10) / 10);

/** The bins [low, high) bar r covers: 35 Hz up to min(18 kHz, nyquist) on a logarithmic scale. */
export function barBins(r: number, nyquist: number, bins: number): [low: number, high: number] {
  const top = Math.min(HIGHEST_HZ, nyquist);
  const edge = (k: number) => (LOWEST_HZ * Math.pow(top / LOWEST_HZ, k / BAR_COUNT)) / nyquist * bins;
  const low = Math.max(1, Math.floor(edge(r)));
  const high = Math.min(bins, Math.max(low + 1, Math.ceil(edge(r + 1))));
  return [low, high];
}

/** The seconds of fall for a frame: the time since the last drawn one, never more than 0.1 s. */
export const frameSeconds = (elapsedMs: number) => Math.min(MAX_FRAME_SECONDS, Math.max(0, elapsedMs / 1000));

/** Moves bars and peaks (in place) one frame on from the analyser's frequency bytes. */
export function stepSpectrum(bars: Float32Array, peaks: Float32Array, frequency: Uint8Array, sampleRate: number | undefined, dt: number): void {
  const nyquist = sampleRate && sampleRate > 0 ? sampleRate / 2 : 24_000;
  for (let r = 0; r < BAR_COUNT; r++) {
    const [low, high] = barBins(r, nyquist, frequency.length);
    let level = 0;
    for (let b = low; b < high; b++) level = Math.max(level, frequency[b] ?? 0);
    const target = Math.pow(level / 255, 1.5) * BAR_HEIGHT;
    bars[r] = Math.max(target, bars[r] - BAR_FALL_PER_S * dt);
    peaks[r] = Math.max(bars[r], peaks[r] - PEAK_FALL_PER_S * dt);
  }
}

export const barX = (r: number) => 12 * r + 2;

/** The bars as one path of filled rectangles rising from the base line. */
export function barsPath(bars: Float32Array): string {
  let d = "";
  for (let r = 0; r < BAR_COUNT; r++) {
    const h = Math.max(1, bars[r]);
    d += `M${barX(r)} ${BASE_LINE}h${BAR_WIDTH}v-${oneDecimal(h)}h-${BAR_WIDTH}Z`;
  }
  return d;
}

/** The peak strokes above 3 units, each 8 units wide, 4 units over its peak height. */
export function peaksPath(peaks: Float32Array): string {
  let d = "";
  for (let r = 0; r < BAR_COUNT; r++)
    if (peaks[r] > 3) d += `M${barX(r)} ${oneDecimal(BASE_LINE - peaks[r] - 4)}h${BAR_WIDTH}`;
  return d;
}

/** The waveform through 432 points of the time-domain bytes (128, silence, where a byte is missing). */
export function waveformPath(samples: Uint8Array): string {
  const last = Math.max(0, samples.length - 1);
  let d = "";
  for (let t = 0; t < WAVE_POINTS; t++) {
    const byte = samples[Math.floor((t / (WAVE_POINTS - 1)) * last)] ?? 128;
    const v = (byte - 128) / 128;
    d += `${t === 0 ? "M" : "L"}${2 * t} ${oneDecimal(WAVE_CENTRE - 112 * v)}`;
  }
  return d;
}
