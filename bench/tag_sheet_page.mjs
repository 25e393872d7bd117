// The tag editor's sheet in the real web view: the benchmark page's `?tags` mode (10,000 rows, every
// one read, twelve tag columns of text boxes) against its empty baseline page, loaded in turn in one
// window of a shell that embeds the benchmark page (frontend/dist-bench). For each: the time to the
// first rendered frame and the frame times while scrolling, from the page's window.__bench.
//
// It also checks, and fails loudly on, the sheet's windowing: the rows placed never exceed the rows
// the viewport shows plus twelve of overscan on each side.
//
// Usage: node bench/tag_sheet_page.mjs <bench shell binary> [scroll frames] [rounds]
// Prints the figures and the ratios sheet/empty, then one JSON line with the medians. Exit code 1 when a
// check fails.
import { startShellSession } from '../e2e/lib/session.js';
import { benchReady, fmtMs as f, frameFigures, median, openBenchPage, ratio, timeScrollFrames } from './bench_page.mjs';

const [shell, framesArg, roundsArg] = process.argv.slice(2);
if (!shell) {
  console.error('usage: node bench/tag_sheet_page.mjs <bench shell binary> [scroll frames] [rounds]');
  process.exit(2);
}
const frames = Number(framesArg || 240);
const rounds = Number(roundsArg || 3);
async function measure(browser, base, query) {
  await openBenchPage(browser, base, query);
  const first = await browser.execute(() => {
    const b = window.__bench;
    return { mode: b.mode, rowCount: b.rowCount, firstRenderMs: b.firstRenderMs, mountMs: b.mountMs, firstRows: b.renderedRowCount() };
  });
  const scroll = await timeScrollFrames(browser, { area: query === '?empty' ? null : '.tag-grid-scroll', frames });
  if (scroll.failed) return scroll;
  // Rows in view (32 px each, the header row taking one) plus twelve of overscan on each side.
  return { ...first, scroll, windowRows: Math.ceil(scroll.viewportPx / 32) + 24 };
}

const session = await startShellSession({ shell, requestTimeoutMs: 120000, timeoutMs: 60000, ready: benchReady });
const runs = { tags: [], empty: [] };
try {
  await session.browser.setTimeout({ script: 120000 });
  const base = await session.browser.getUrl();
  for (let r = 0; r < rounds; r++) {
    const pages = [['tags', '?tags'], ['empty', '?empty']];
    for (const [name, query] of r % 2 ? pages.reverse() : pages) {
      const m = await measure(session.browser, base, query);
      if (m.failed) throw new Error(`the ${name} page failed: ${m.failed}`);
      runs[name].push(m);
    }
  }
} finally {
  await session.stop();
}

const problems = [];
for (const m of runs.tags) {
  if (m.mode !== 'tags' || m.rowCount !== 10000) problems.push(`the sheet page ran in mode ${m.mode} with ${m.rowCount} rows`);
  if (m.firstRows <= 0) problems.push('the sheet placed no rows at its first frame');
  if (Math.max(m.firstRows, m.scroll.maxRenderedRows) > m.windowRows) problems.push(`${Math.max(m.firstRows, m.scroll.maxRenderedRows)} rows placed; the window holds ${m.windowRows}`);
  if (m.scroll.scrolledPx <= 0) problems.push('the sheet did not scroll');
}
const sum = (list) => ({
  firstRenderMs: median(list.map((m) => m.firstRenderMs)),
  mountMs: median(list.map((m) => m.mountMs)),
  ...frameFigures(list),
  maxRows: Math.max(...list.map((m) => Math.max(m.firstRows, m.scroll.maxRenderedRows))),
});
const tags = sum(runs.tags);
const empty = sum(runs.empty);
console.log(`   ${rounds} rounds, ${frames} scrolled frames each, pages alternated in one window (median of rounds)`);
console.log(`   tag sheet, 10,000 rows: first render ${f(tags.firstRenderMs)} ms (mount to first frame ${f(tags.mountMs)} ms); frame median ${f(tags.frameMedianMs)} ms, p95 ${f(tags.frameP95Ms)} ms, worst ${f(tags.frameMaxMs)} ms; rows placed at most ${tags.maxRows}`);
console.log(`   empty page baseline: first render ${f(empty.firstRenderMs)} ms; idle frame median ${f(empty.frameMedianMs)} ms, p95 ${f(empty.frameP95Ms)} ms`);
console.log(`   ratios sheet/empty: first render ${ratio(tags.firstRenderMs, empty.firstRenderMs)}, frame median ${ratio(tags.frameMedianMs, empty.frameMedianMs)}, frame p95 ${ratio(tags.frameP95Ms, empty.frameP95Ms)}`);
console.log(JSON.stringify({ frames, rounds, tags, empty }));
if (problems.length) {
  for (const p of problems) console.error(`tag_sheet_page: FAILED: ${p}`);
  process.exit(1);
}
