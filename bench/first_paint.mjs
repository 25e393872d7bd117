// Time to the first painted frame of a page: the shell against the bare web view of
// bench_roundtrip_baseline, each started through WebKitWebDriver, in the drawing mode the shell picks
// for this machine (the baseline picks it the same way). Measured from the request that starts the
// program to the page's first paint (Paint Timing), so the driver's own start-up is in both figures.
//
// Usage: node bench/first_paint.mjs <shell> <baseline> [rounds]   (prints the medians and the ratio)
import { startShellSession } from '../e2e/lib/session.js';

const [shell, baseline, roundsArg] = process.argv.slice(2);
if (!shell || !baseline) {
  console.error('usage: node bench/first_paint.mjs <shell> <baseline> [rounds]');
  process.exit(2);
}
const rounds = Math.max(1, Number(roundsArg || 5));

// The program chooses its drawing mode itself: no mode is forced on it.
const env = { WEBKIT_DISABLE_COMPOSITING_MODE: undefined };

/** Milliseconds from asking for the program to its page's first paint, and the page's drawing mode. */
async function firstPaint(binary) {
  const started = Date.now();
  const session = await startShellSession({
    shell: binary,
    env,
    acceptTerms: false,
    timeoutMs: 120000,
    requestTimeoutMs: 120000,
    ready: () => performance.getEntriesByType('paint').length > 0,
  });
  try {
    const painted = await session.browser.execute(() => {
      const entries = performance.getEntriesByType('paint');
      const first = entries.find((e) => e.name === 'first-paint') || entries[0];
      return performance.timeOrigin + first.startTime;
    });
    return painted - started;
  } finally {
    await session.stop();
  }
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

const times = { shell: [], baseline: [] };
for (let r = 1; r <= rounds; r++) {
  times.baseline.push(await firstPaint(baseline));
  times.shell.push(await firstPaint(shell));
  console.log(`   round ${r}: baseline ${Math.round(times.baseline.at(-1))} ms, shell ${Math.round(times.shell.at(-1))} ms`);
}
const base = median(times.baseline);
const own = median(times.shell);
console.log(`   bare web view: median ${Math.round(base)} ms to the first paint`);
console.log(`   shell:         median ${Math.round(own)} ms to the first paint`);
console.log(`   ratio shell/bare web view: ${(own / base).toFixed(2)}`);
