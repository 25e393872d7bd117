// What the drivers of the benchmark page (frontend/bench, embedded by the bench shell) share: the
// page's readiness, loading one of its modes and the median of a list.

export const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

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
