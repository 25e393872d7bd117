// What the drivers of the benchmark pages share: the benchmark page's readiness (frontend/bench, embedded
// by the bench shell) and loading one of its modes, the data table's window arithmetic, the frame timer
// they all scroll a page with (the benchmark page's and the app's screens alike), and the summary of a
// run's frame times.

export const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

export const fmtMs = (x) => x.toFixed(1);
export const ratio = (a, b) => (b > 0 ? (a / b).toFixed(2) : 'n/a');

/** The median over rounds of each round's frame median and p95, and the worst frame of them all. */
export const frameFigures = (list) => ({
  frameMedianMs: median(list.map((m) => m.scroll.medianMs)),
  frameP95Ms: median(list.map((m) => m.scroll.p95Ms)),
  frameMaxMs: Math.max(...list.map((m) => m.scroll.maxMs)),
});

/**
 * Body rows the data table places at most for a viewport height (kit/data-table-window.ts): the rows
 * that fill the viewport (at most 560 px of it) plus 16, never more than 64.
 */
export const tableWindowRows = (viewportPx) => Math.min(Math.ceil(Math.min(viewportPx > 0 ? viewportPx : 560, 560) / 32) + 16, 64);

export const benchReady = () => document.readyState === 'complete' && !!window.__bench && window.__bench.ready === true;

/** Loads the page with `query` (its mode) and waits until it has set its figures. */
export async function openBenchPage(browser, base, query) {
  await browser.url(new URL(`index.html${query}`, base).href);
  const deadline = Date.now() + 60000;
  while (!(await browser.execute(benchReady))) {
    if (Date.now() > deadline) throw new Error(`the benchmark page ${query || '(table)'} did not get ready`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

/**
 * In any page: scrolls the element matching `area` by `stepPx` once per animation frame for `frames`
 * frames (turning back at either end), timing each frame as the gap between successive animation-frame
 * timestamps, and counting the placed rows after every frame (the elements matching `rows`, or else the
 * benchmark page's own count). Without an `area` it times idle frames: the frame-rate baseline.
 * Resolves with { frames, medianMs, p95Ms, maxMs, maxRenderedRows, scrolledPx, viewportPx }, or
 * { failed } when the area is not in the page.
 */
export function timeScrollFrames(browser, { area = null, rows = null, frames, stepPx = 96 }) {
  return browser.executeAsync(
    (areaSel, rowsSel, frames, stepPx, done) => {
      const el = areaSel ? document.querySelector(areaSel) : null;
      if (areaSel && !el) return done({ failed: `${areaSel} is not in the page` });
      // Rows matching the selector, or those the benchmark page counts itself.
      const placed = () => (rowsSel ? document.querySelectorAll(rowsSel).length : window.__bench ? window.__bench.renderedRowCount() : 0);
      const nextFrame = () => new Promise((r) => requestAnimationFrame(r));
      const at = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1))] ?? 0;
      (async () => {
        const gaps = [];
        let maxRenderedRows = placed();
        let scrolledPx = 0;
        let direction = 1;
        let last = await nextFrame();
        for (let i = 0; i < Math.max(1, frames); i++) {
          if (el) {
            const limit = el.scrollHeight - el.clientHeight;
            if (el.scrollTop + stepPx * direction > limit || el.scrollTop + stepPx * direction < 0) direction = -direction;
            const before = el.scrollTop;
            el.scrollTop = before + stepPx * direction;
            scrolledPx += Math.abs(el.scrollTop - before);
          }
          const now = await nextFrame();
          gaps.push(now - last);
          last = now;
          maxRenderedRows = Math.max(maxRenderedRows, placed());
        }
        const sorted = gaps.sort((a, b) => a - b);
        return { frames: gaps.length, medianMs: at(sorted, 50), p95Ms: at(sorted, 95), maxMs: sorted[sorted.length - 1], maxRenderedRows, scrolledPx, viewportPx: el ? el.clientHeight : 0 };
      })().then(done, (e) => done({ failed: String(e) }));
    },
    area,
    rows,
    frames,
    stepPx,
  );
}
