// The command round-trip benchmark run through WebKitWebDriver: starts the shell (or the baseline
// program in its WebDriver mode), runs the round trips inside its page and prints one JSON line like
// bench_roundtrip_baseline does. Driving both the same way keeps the automation session's own cost
// (an attached inspector) out of the ratio.
//
// Usage: node bench/roundtrip_shell.mjs <shell or baseline binary> [round trips]
import { startShellSession } from '../e2e/lib/session.js';

const [shell, tripsArg] = process.argv.slice(2);
if (!shell) {
  console.error('usage: node bench/roundtrip_shell.mjs <shell or baseline binary> [round trips]');
  process.exit(2);
}
const trips = Number(tripsArg || 10000);

const session = await startShellSession({
  shell,
  requestTimeoutMs: 300000,
  ready: () =>
    document.readyState === 'complete' &&
    (typeof window.__benchInvoke === 'function' || typeof window.__VORN_INTERNALS__ === 'object'),
});
let result;
try {
  await session.browser.setTimeout({ script: 300000 });
  result = await session.browser.executeAsync((n, done) => {
    // The same measuring loop as the baseline page (bench/roundtrip_baseline.cpp).
    async function measure(call, n, expected) {
      const BATCH = 100;
      let wrong = 0;
      for (let i = 0; i < 500; i++) if ((await call()) !== expected) wrong++;
      const perTrip = [];
      const t0 = performance.now();
      for (let done = 0; done < n; done += BATCH) {
        const size = Math.min(BATCH, n - done);
        const s = performance.now();
        for (let i = 0; i < size; i++) if ((await call()) !== expected) wrong++;
        perTrip.push((performance.now() - s) / size);
      }
      const total = performance.now() - t0;
      perTrip.sort(function (a, b) { return a - b; });
      const mid = perTrip.length >> 1;
      const median = perTrip.length % 2 ? perTrip[mid] : (perTrip[mid - 1] + perTrip[mid]) / 2;
      return { round_trips: n, total_ms: total, median_ms: median, wrong_answers: wrong };
    }
    // The baseline page's own bare invoke, or the shell's bridge.
    const invoke = window.__benchInvoke || window.__VORN_INTERNALS__.invoke;
    measure(function () { return invoke('plugin:app|version'); }, n, '1.0.0-beta.6').then(done, (e) =>
      done({ failed: String(e) }),
    );
  }, trips);
} finally {
  await session.stop();
}
if (!result || result.failed) {
  console.error(`roundtrip_shell: the page's loop failed: ${result?.failed}`);
  process.exit(1);
}
console.log(JSON.stringify(result));
