// The data-table benchmark in the real web view: a build of the shell that embeds the benchmark page
// (frontend/dist-bench) is driven through WebKitWebDriver; the 50,000-row table page, the empty
// baseline page and a plain scroll area of the same size are loaded in turn in the same window, and for each the time to the first rendered
// frame and the frame times while scrolling are read from the page's window.__bench.
//
// With a review size, the convert wizard's review takes its turn too: a folder of that many tiny WAV
// files is planned to MP3 by the real audio engine (the program beside the shell), its rows paged in
// from the engine 10,000 at a time as the wizard does, and the wizard's review step scrolled the same
// way; its frame times are set against the 50,000-row table's and the empty page's of the same run.
//
// It also checks, and fails loudly on, the table's windowing: the rows placed in the page at the first
// frame and after every scrolled frame never exceed the window the table works out for its viewport.
//
// Usage: node bench/table_page.mjs <bench shell binary> [scroll frames] [rounds] [review rows]
// Prints the figures and ratios, then one JSON line with the medians. Exit code 1 when a check fails.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startShellSession } from '../e2e/lib/session.js';
import { benchReady, fmtMs as f, frameFigures, median, openBenchPage, ratio, tableWindowRows, timeScrollFrames } from './bench_page.mjs';

const [shell, framesArg, roundsArg, reviewArg] = process.argv.slice(2);
if (!shell) {
  console.error('usage: node bench/table_page.mjs <bench shell binary> [scroll frames] [rounds] [review rows]');
  process.exit(2);
}
const frames = Number(framesArg || 240);
const rounds = Number(roundsArg || 3);
const reviewRows = Number(reviewArg || 0);
const PAGE_ROWS = 10000;

// The review's sources: tiny files (planning reads only their names and sizes), a thousand to a folder.
let work = null;
if (reviewRows > 0) {
  if (!fs.existsSync(path.join(path.dirname(shell), 'vorn-audio-sidecar'))) {
    console.error(`table_page: the audio engine is not built beside ${shell}`);
    process.exit(2);
  }
  work = fs.mkdtempSync(path.join(fs.realpathSync(os.tmpdir()), 'vorn-bench-review-'));
  fs.mkdirSync(path.join(work, 'out'));
  for (let i = 0; i < reviewRows; i++) {
    const dir = path.join(work, 'music', `disc-${Math.floor(i / 1000)}`);
    if (i % 1000 === 0) fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, `track ${i}.wav`), 'x');
  }
}

/** Loads `query` on the benchmark page and measures it; the page's own figures plus the windowing facts. */
async function measure(browser, base, query) {
  await openBenchPage(browser, base, query);
  const first = await browser.execute(() => {
    const b = window.__bench;
    if (b.error) return { failed: b.error };
    return { mode: b.mode, rowCount: b.rowCount, windows: b.windows, firstRenderMs: b.firstRenderMs, mountMs: b.mountMs, dataMs: b.dataMs, firstRows: b.renderedRowCount() };
  });
  if (first.failed) return first;
  // The empty page has no scroll area: its frames are timed idle.
  const scroll = await timeScrollFrames(browser, { area: query === '?empty' ? null : '.data-table-scroll', frames });
  if (scroll.failed) return scroll;
  return { ...first, scroll, viewportPx: scroll.viewportPx, windowRows: tableWindowRows(scroll.viewportPx) };
}

const session = await startShellSession({ shell, requestTimeoutMs: 120000, timeoutMs: 60000, ready: benchReady });
const runs = { table: [], empty: [], scroller: [], review: [] };
const problems = [];
try {
  await session.browser.setTimeout({ script: 120000 });
  const base = await session.browser.getUrl();
  // The page loaded at start is discarded as a warm-up; then the three pages take turns, in reverse order every other round.
  for (let r = 0; r < rounds; r++) {
    const pages = [['table', ''], ['empty', '?empty'], ['scroller', '?scroller']];
    if (work) pages.push(['review', `?review=${encodeURIComponent(path.join(work, 'music'))}&out=${encodeURIComponent(path.join(work, 'out'))}`]);
    for (const [name, query] of r % 2 ? pages.reverse() : pages) {
      const m = await measure(session.browser, base, query);
      if (m.failed) throw new Error(`the ${name} page failed: ${m.failed}`);
      runs[name].push(m);
    }
  }
} finally {
  await session.stop();
  if (work) fs.rmSync(work, { recursive: true, force: true });
}

for (const m of runs.table) {
  if (m.mode !== 'table' || m.rowCount !== 50000) problems.push(`the table page ran in mode ${m.mode} with ${m.rowCount} rows`);
  if (m.firstRows <= 0) problems.push('the table page placed no rows at its first frame');
  if (m.firstRows > m.windowRows)
    problems.push(`${m.firstRows} rows placed at the first frame; the window holds ${m.windowRows} (viewport ${m.viewportPx} px)`);
  if (m.scroll.maxRenderedRows > m.windowRows)
    problems.push(`${m.scroll.maxRenderedRows} rows placed while scrolling; the window holds ${m.windowRows}`);
  if (m.scroll.scrolledPx <= 0) problems.push('the table did not scroll');
}
const expectedWindows = reviewRows > 500 ? Math.ceil(reviewRows / PAGE_ROWS) : 0;
for (const m of runs.review) {
  if (m.mode !== 'review' || m.rowCount !== reviewRows) problems.push(`the review page ran in mode ${m.mode} with ${m.rowCount} of ${reviewRows} rows`);
  if (m.windows !== expectedWindows) problems.push(`the review asked the engine for ${m.windows} pages of rows; ${expectedWindows} expected`);
  if (m.scroll.maxRenderedRows > m.windowRows) problems.push(`${m.scroll.maxRenderedRows} review rows placed while scrolling; the window holds ${m.windowRows}`);
  if (m.scroll.scrolledPx <= 0) problems.push('the review did not scroll');
}
for (const m of runs.scroller) {
  if (m.mode !== 'scroller' || m.scroll.scrolledPx <= 0) problems.push(`the scroll area page ran in mode ${m.mode} and scrolled ${m.scroll.scrolledPx} px`);
}
for (const m of runs.empty) {
  if (m.mode !== 'empty' || m.firstRows !== 0) problems.push(`the empty page ran in mode ${m.mode} with ${m.firstRows} rows placed`);
}

const sum = (list) => ({
  firstRenderMs: median(list.map((m) => m.firstRenderMs)),
  mountMs: median(list.map((m) => m.mountMs)),
  dataMs: median(list.map((m) => m.dataMs)),
  ...frameFigures(list),
  maxRows: Math.max(...list.map((m) => Math.max(m.firstRows, m.scroll.maxRenderedRows))),
  windowRows: Math.min(...list.map((m) => m.windowRows)),
});
const table = sum(runs.table);
const empty = sum(runs.empty);
const scroller = sum(runs.scroller);
console.log(`   ${rounds} rounds, ${frames} scrolled frames each, pages alternated in one window (median of rounds)`);
console.log(
  `   table, 50,000 rows: first render ${f(table.firstRenderMs)} ms after navigation start (rows generated in ${f(table.dataMs)} ms, mount to first frame ${f(table.mountMs)} ms); frame median ${f(table.frameMedianMs)} ms, p95 ${f(table.frameP95Ms)} ms, worst ${f(table.frameMaxMs)} ms`,
);
console.log(
  `   empty page baseline: first render ${f(empty.firstRenderMs)} ms (mount to first frame ${f(empty.mountMs)} ms); idle frame median ${f(empty.frameMedianMs)} ms, p95 ${f(empty.frameP95Ms)} ms, worst ${f(empty.frameMaxMs)} ms`,
);
console.log(
  `   ratios table/empty: first render ${ratio(table.firstRenderMs, empty.firstRenderMs)}, frame median ${ratio(table.frameMedianMs, empty.frameMedianMs)}, frame p95 ${ratio(table.frameP95Ms, empty.frameP95Ms)}`,
);
console.log(
  `   plain scroll area of the same size (no table): frame median ${f(scroller.frameMedianMs)} ms, p95 ${f(scroller.frameP95Ms)} ms; ratios table/scroll area: frame median ${ratio(table.frameMedianMs, scroller.frameMedianMs)}, p95 ${ratio(table.frameP95Ms, scroller.frameP95Ms)}`,
);
let review = null;
if (runs.review.length) {
  review = sum(runs.review);
  review.loadMs = median(runs.review.map((m) => m.dataMs));
  console.log(
    `   review, ${reviewRows.toLocaleString('en')} rows from the audio engine in ${runs.review[0].windows} page${runs.review[0].windows === 1 ? '' : 's'}: scanned, prepared and paged in ${f(review.loadMs)} ms, mount to first frame ${f(review.mountMs)} ms; frame median ${f(review.frameMedianMs)} ms, p95 ${f(review.frameP95Ms)} ms, worst ${f(review.frameMaxMs)} ms`,
  );
  console.log(
    `   ratios review/table (50,000 rows): frame median ${ratio(review.frameMedianMs, table.frameMedianMs)}, p95 ${ratio(review.frameP95Ms, table.frameP95Ms)}; review/empty: frame median ${ratio(review.frameMedianMs, empty.frameMedianMs)}, p95 ${ratio(review.frameP95Ms, empty.frameP95Ms)}`,
  );
}
console.log(`   rows placed at most ${table.maxRows} (the window holds ${table.windowRows}): ${table.maxRows <= table.windowRows ? 'within the window' : 'OVER THE WINDOW'}`);
console.log(JSON.stringify({ frames, rounds, table, empty, scroller, ...(review ? { review } : {}) }));
if (problems.length) {
  for (const p of problems) console.error(`table_page: FAILED: ${p}`);
  process.exit(1);
}
