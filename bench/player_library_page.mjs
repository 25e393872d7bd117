// The player's library at 10,000 tracks in the real shell: a folder of that many small generated files
// is added through "Add folder" (the folder dialog answers with it), then the player's three lists of
// the library are scrolled in the real window: the library tab's table, its preview grid, and the "from
// library" picker of the player tab. Beside them, in the same window and run: a plain scroll area of
// the table's size and place laid over the page (2,000 lines of text, no table), and idle frames of the
// player with an empty library. Every frame time comes from the page's animation frames, the way the
// benchmark page measures its own. The library is not put in page storage directly: 10,000 tracks do
// not fit in the web view's storage quota.
//
// It also checks, and fails loudly on, the windowing: the page shows the whole library's count, and the
// rows placed in each list never exceed what its viewport shows plus its overscan.
//
// Usage: node bench/player_library_page.mjs <shell binary> [scroll frames] [rounds] [tracks]
// Prints the figures and ratios, then one JSON line with the medians. Exit code 1 when a check fails.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { goToRoute } from '../e2e/lib/page.js';
import { startShellSession, waitFor } from '../e2e/lib/session.js';
import { fmtMs as f, frameFigures, median, ratio, tableWindowRows, timeScrollFrames } from './bench_page.mjs';

const [shell, framesArg, roundsArg, tracksArg] = process.argv.slice(2);
if (!shell) {
  console.error('usage: node bench/player_library_page.mjs <shell binary> [scroll frames] [rounds] [tracks]');
  process.exit(2);
}
const frames = Number(framesArg || 240);
const rounds = Number(roundsArg || 3);
const tracks = Number(tracksArg || 10000);

// The lists and how many rows each may place for its viewport: the table's window, or a windowed
// list's rows in view plus its overscan on each side and one partly shown.
const LISTS = {
  table: { area: '.player-library .data-table-scroll', rows: '.player-library .data-table tbody tr:not(.data-table-spacer)', bound: tableWindowRows },
  grid: { area: '.player-grid', rows: '.player-grid [data-index]', bound: (px) => Math.ceil(px / 220) + 2 * 5 + 1 },
  picker: { area: '.player-picker', rows: '.player-picker [data-index]', bound: (px) => Math.ceil(px / 48) + 2 * 8 + 1 },
};
const PLAIN = '#bench-plain-scroll';
const LIBRARY_KEY = 'vorn-suite::media-library';

/** Empty files of `count` tracks, a dozen to an album folder: the scan takes them by their names. */
function writeTracks(root, count) {
  const words = ['north', 'amber', 'quiet', 'river', 'signal', 'harbor', 'violet', 'echo', 'summit', 'lantern', 'drift', 'meadow'];
  const exts = ['flac', 'mp3', 'ogg', 'm4a', 'opus', 'wav'];
  for (let i = 0; i < count; i++) {
    const album = Math.floor(i / 12);
    const dir = path.join(root, words[(album * 3) % 12], `${words[album % 12]} ${words[(album * 7) % 12]} ${album}`);
    if (i % 12 === 0) fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, `${String((i % 12) + 1).padStart(2, '0')} ${words[i % 12]} ${words[(i * 5) % 12]}.${exts[i % exts.length]}`), '');
  }
}

/** The count the player's Library tab shows, once the player is on screen. */
async function shownCount(browser) {
  const shown = () => browser.execute(() => document.querySelector('.media-player__tab-count')?.textContent.replace(/\D/g, '') || null);
  return Number(await waitFor(shown, { timeoutMs: 60000, what: "the player's library count" }));
}

/**
 * Reloads the page with no library stored and opens the player; with `folder`, adds it through "Add
 * folder" (the dialog answers with it) and resolves with the time until the tab counts `expected` items.
 */
async function openPlayer(browser, folder, expected) {
  await browser.execute((key) => localStorage.removeItem(key), LIBRARY_KEY);
  await browser.refresh();
  await waitFor(() => browser.execute(() => document.querySelector('main[data-route]') !== null), { timeoutMs: 60000, what: 'the app to render' });
  await goToRoute(browser, '/player');
  const before = await shownCount(browser);
  if (before !== 0) problems.push(`the player showed ${before} items with no library stored`);
  if (!folder) return 0;
  const t0 = Date.now();
  await click(browser, '.media-player__actions button:nth-child(2)', 'Add folder button');
  let last = 0;
  await waitFor(async () => (last = await shownCount(browser)) >= expected, { timeoutMs: 600000, intervalMs: 100, what: () => `${expected} items in the library (last ${last})` });
  const scanMs = Date.now() - t0;
  if (last !== expected) problems.push(`the player showed ${last} library items after the scan; ${expected} files were written`);
  return scanMs;
}

/** Clicks the first button matching `selector` (and holding `text` when given). */
async function click(browser, selector, what) {
  const clicked = await browser.execute((sel) => {
    const b = document.querySelector(sel);
    b?.click();
    return !!b;
  }, selector);
  if (!clicked) throw new Error(`no ${what} to click (${selector})`);
}

/** Waits for `list`'s first rows, times its scroll and adds the rows it may place. */
async function measureList(browser, list) {
  const { area, rows, bound } = LISTS[list];
  await waitFor(() => browser.execute((sel) => document.querySelectorAll(sel).length > 0, rows), { timeoutMs: 60000, what: `the ${list}'s first rows` });
  const firstRows = await browser.execute((sel) => document.querySelectorAll(sel).length, rows);
  const scroll = await timeScrollFrames(browser, { area, rows, frames });
  if (scroll.failed) throw new Error(`the ${list}: ${scroll.failed}`);
  return { firstRows, scroll, windowRows: bound(scroll.viewportPx) };
}

/** A plain scroll area laid over the table's box (same size, place and look), scrolled, then taken away. */
async function measurePlain(browser) {
  const made = await browser.execute((areaSel, id) => {
    const under = document.querySelector(areaSel);
    if (!under) return false;
    const r = under.getBoundingClientRect();
    const box = document.createElement('div');
    box.id = id;
    box.className = 'data-table-scroll data-table-scroll--virtualized';
    Object.assign(box.style, { position: 'fixed', left: `${r.left}px`, top: `${r.top}px`, width: `${r.width}px`, height: `${r.height}px`, maxHeight: 'none', overflow: 'auto', zIndex: '1000', background: 'var(--card)', fontSize: '13px' });
    for (let i = 0; i < 2000; i++) {
      const line = document.createElement('div');
      Object.assign(line.style, { height: '32px', lineHeight: '32px', padding: '0 10px', whiteSpace: 'nowrap' });
      line.textContent = `${String((i % 12) + 1).padStart(2, '0')} north amber ${i}.flac   Audio   amber quiet ${i >> 4}   FLAC   10/9/2025   Remove`;
      box.append(line);
    }
    document.body.append(box);
    return true;
  }, LISTS.table.area, PLAIN.slice(1));
  if (!made) throw new Error('no table to lay the plain scroll area over');
  const scroll = await timeScrollFrames(browser, { area: PLAIN, frames });
  await browser.execute((sel) => document.querySelector(sel)?.remove(), PLAIN);
  if (scroll.failed) throw new Error(`the plain scroll area: ${scroll.failed}`);
  return { scroll };
}

const runs = { table: [], grid: [], picker: [], plain: [], empty: [], scanMs: [] };
const problems = [];
const work = fs.mkdtempSync(path.join(fs.realpathSync(os.tmpdir()), 'vorn-bench-player-'));
const music = path.join(work, 'Music');
writeTracks(music, tracks);
// One answer of the folder dialog for every library turn.
const replies = path.join(work, 'replies.json');
fs.writeFileSync(replies, JSON.stringify(Array.from({ length: rounds }, () => [music])));
const session = await startShellSession({ shell, env: { VORN_TEST_DIALOG_REPLIES: replies }, requestTimeoutMs: 120000, timeoutMs: 60000, screen: '1280x1024x24' });
try {
  const { browser } = session;
  await browser.setTimeout({ script: 120000 });
  for (let r = 0; r < rounds; r++) {
    const turns = ['library', 'empty'];
    for (const turn of r % 2 ? turns.reverse() : turns) {
      if (turn === 'empty') {
        await openPlayer(browser, null, 0);
        const scroll = await timeScrollFrames(browser, { frames });
        if (scroll.failed) throw new Error(`idle frames: ${scroll.failed}`);
        runs.empty.push({ scroll });
        continue;
      }
      runs.scanMs.push(await openPlayer(browser, music, tracks));
      await click(browser, '.media-player__tabs [role="tab"]:nth-child(2)', 'Library tab');
      runs.table.push(await measureList(browser, 'table'));
      runs.plain.push(await measurePlain(browser));
      await click(browser, '.player-library__header .player-pills button:nth-child(2)', 'Preview view');
      runs.grid.push(await measureList(browser, 'grid'));
      await click(browser, '.player-library__header .player-pills button:nth-child(1)', 'Table view');
      await click(browser, '.media-player__tabs [role="tab"]:nth-child(1)', 'Player tab');
      await click(browser, '.player-from-library__tools button[aria-expanded="false"]', 'library picker toggle');
      runs.picker.push(await measureList(browser, 'picker'));
    }
  }
} finally {
  await session.stop();
  fs.rmSync(work, { recursive: true, force: true });
}

for (const list of Object.keys(LISTS)) {
  for (const m of runs[list]) {
    const most = Math.max(m.firstRows, m.scroll.maxRenderedRows);
    if (most > m.windowRows) problems.push(`the ${list} placed ${most} rows; its window holds ${m.windowRows} (viewport ${m.scroll.viewportPx} px)`);
    if (m.scroll.scrolledPx <= 0) problems.push(`the ${list} did not scroll`);
  }
}
for (const m of runs.plain) if (m.scroll.scrolledPx <= 0) problems.push('the plain scroll area did not scroll');

const sum = (name, list) =>
  LISTS[name]
    ? { ...frameFigures(list), maxRows: Math.max(...list.map((m) => Math.max(m.firstRows, m.scroll.maxRenderedRows))), windowRows: Math.min(...list.map((m) => m.windowRows)) }
    : frameFigures(list);
const scanMs = median(runs.scanMs);
delete runs.scanMs;
const figures = Object.fromEntries(Object.entries(runs).map(([name, list]) => [name, sum(name, list)]));
const { table, plain, empty } = figures;
const line = (m) => `frame median ${f(m.frameMedianMs)} ms, p95 ${f(m.frameP95Ms)} ms, worst ${f(m.frameMaxMs)} ms`;
const against = (m) => `ratios to plain scroll area: median ${ratio(m.frameMedianMs, plain.frameMedianMs)}, p95 ${ratio(m.frameP95Ms, plain.frameP95Ms)}; to empty player: median ${ratio(m.frameMedianMs, empty.frameMedianMs)}, p95 ${ratio(m.frameP95Ms, empty.frameP95Ms)}`;
console.log(`   ${rounds} rounds, ${frames} scrolled frames each, ${tracks.toLocaleString('en')} tracks, the full player in one window (median of rounds)`);
console.log(`   "Add folder" of ${tracks.toLocaleString('en')} files to all of them counted in the library: ${Math.round(scanMs)} ms`);
for (const [name, label] of [['table', 'library table'], ['grid', 'preview grid'], ['picker', '"from library" picker']]) {
  const m = figures[name];
  console.log(`   ${label}: ${line(m)}; rows placed at most ${m.maxRows} (window ${m.windowRows})`);
  console.log(`      ${against(m)}`);
}
console.log(`   plain scroll area over the table's box (no table): ${line(plain)}`);
console.log(`   empty player, idle: ${line(empty)}`);
console.log(`   library table / plain scroll area: median ${ratio(table.frameMedianMs, plain.frameMedianMs)}, p95 ${ratio(table.frameP95Ms, plain.frameP95Ms)}`);
console.log(JSON.stringify({ frames, rounds, tracks, scanMs, ...figures }));
if (problems.length) {
  for (const p of problems) console.error(`player_library_page: FAILED: ${p}`);
  process.exit(1);
}
