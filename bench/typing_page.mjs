// Typing into the window's text fields in the real shell: 60 characters sent as real key presses to
// the convert wizard's save-folder field (Pictures, Convert, advanced output step, with a folder of
// 50,000 pictures as its source, so the wizard holds a 50,000-row list), the catalog's rename
// template field (Organize review, after a scan of a small library), the AI card's pairing-code field
// (Settings) and the tag editor's search (over the same small library), each timed from the first key
// until the field holds the whole text and the page has drawn a frame after it. Beside each, in the same window and run: a plain input laid over the field's box
// (same size and place, no app code behind it), typed the same way. The ratio field/plain is the figure;
// the goal is at most 1.5.
//
// It also checks, and fails loudly on, lost keys: each field must hold exactly the text typed.
//
// Usage: node bench/typing_page.mjs <shell binary> [rounds] [pictures in the wizard's source folder]
// Prints the figures and ratios, then one JSON line with the medians. Exit code 1 when a check fails.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { goToRoute, screenHelpers } from '../e2e/lib/page.js';
import { startShellSession, waitFor } from '../e2e/lib/session.js';
import { median, ratio } from './bench_page.mjs';

const [shell, roundsArg, sourcesArg] = process.argv.slice(2);
if (!shell) {
  console.error('usage: node bench/typing_page.mjs <shell binary> [rounds] [source pictures]');
  process.exit(2);
}
const rounds = Number(roundsArg || 3);
const sources = Math.max(2, Number(sourcesArg || 50000));
const CHARS = 60;
const PLAIN = 'bench-plain-input';

const problems = [];
const work = fs.mkdtempSync(path.join(fs.realpathSync(os.tmpdir()), 'vorn-bench-typing-'));
const pics = path.join(work, 'pics');
const music = path.join(work, 'music');
fs.mkdirSync(pics);
fs.mkdirSync(music);
execFileSync('convert', ['-seed', '5', '-size', '96x64', 'plasma:fractal', path.join(pics, 'a.jpg')]);
execFileSync('convert', ['-seed', '6', '-size', '96x64', 'plasma:fractal', path.join(pics, 'b.png')]);
// The rest of the source folder: links to the one JPEG, a thousand to a subfolder.
for (let i = 2; i < sources; i++) {
  const sub = path.join(pics, `set-${Math.floor(i / 1000)}`);
  if (i % 1000 === 0 || i === 2) fs.mkdirSync(sub, { recursive: true });
  fs.linkSync(path.join(pics, 'a.jpg'), path.join(sub, `p${i}.jpg`));
}
for (const [i, name] of ['one', 'two', 'three'].entries()) {
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', `sine=frequency=${440 + 110 * i}:duration=1`, path.join(music, `${name}.wav`)]);
}
const replies = path.join(work, 'replies.json');
fs.writeFileSync(replies, JSON.stringify([[pics], [music], [music]]));

/** The text typed into a field in round `r`: 60 characters of a folder path, new in every round. */
// (Lower-case letters, digits and slashes only: the key presses need no Shift.)
const textFor = (r) => `/home/user/pictures/round-${r}/`.padEnd(CHARS, 'abcdefghijklmnopqrstuvwxyz0123456789').slice(0, CHARS);

/**
 * Types `text` into the element matching `selector` with real key presses, after emptying it, and
 * resolves with the milliseconds from the first key until the element holds the text and a frame has
 * been drawn after that.
 */
async function typeInto(browser, selector, text) {
  const el = await browser.$(selector);
  await el.scrollIntoView({ block: 'center' });
  await el.click();
  await browser.keys(['Control', 'a']);
  await browser.keys(['Backspace']);
  await waitFor(() => browser.execute((sel) => document.querySelector(sel)?.value === '', selector), { timeoutMs: 10000, what: `${selector} emptied` });
  const t0 = Date.now();
  await browser.keys(text.split(''));
  let last = '';
  await waitFor(
    async () =>
      (last = await browser.executeAsync((sel, done) => {
        const value = document.querySelector(sel)?.value ?? '';
        requestAnimationFrame(() => done(value));
      }, selector)) === text,
    { timeoutMs: 60000, intervalMs: 5, what: () => `${selector} to hold the typed text ${JSON.stringify(text)} (it holds ${JSON.stringify(last)})` },
  ).catch((e) => problems.push(String(e.message ?? e)));
  return Date.now() - t0;
}

/** A plain input laid over the box of the element matching `selector`; typed the same way, then removed. */
async function typePlain(browser, selector, text) {
  const made = await browser.execute(
    (sel, id) => {
      const under = document.querySelector(sel);
      if (!under) return false;
      const r = under.getBoundingClientRect();
      const input = document.createElement('input');
      input.id = id;
      Object.assign(input.style, { position: 'fixed', left: `${r.left}px`, top: `${r.top}px`, width: `${r.width}px`, height: `${r.height}px`, zIndex: '1000' });
      document.body.append(input);
      return true;
    },
    selector,
    PLAIN,
  );
  if (!made) throw new Error(`no ${selector} to lay the plain input over`);
  const ms = await typeInto(browser, `#${PLAIN}`, text);
  await browser.execute((id) => document.getElementById(id)?.remove(), PLAIN);
  return ms;
}

const FIELDS = {
  saveFolder: { label: `convert wizard's save folder, ${sources.toLocaleString('en-US')} sources`, selector: '#setup-output-folder' },
  renameTemplate: { label: "catalog's rename template", selector: '[data-tool="rename"] input:not([placeholder])' },
  pairingCode: { label: "AI card's pairing code", selector: '#vorn-ai-pairing' },
  tagSearch: { label: "tag editor's search", selector: '.tag-search' },
};

const session = await startShellSession({
  shell,
  env: { VORN_TEST_DIALOG_REPLIES: replies },
  requestTimeoutMs: 120000,
  timeoutMs: 60000,
  screen: '1280x900x24',
  settings: { enable: ['cleanup'] },
});
const runs = Object.fromEntries(Object.keys(FIELDS).map((k) => [k, { field: [], plain: [] }]));
try {
  const { browser } = session;
  await browser.setTimeout({ script: 120000 });
  const { click, shows, shown } = screenHelpers(browser, { timeoutMs: 60000 });

  // The convert wizard's output step, in its advanced mode (the one with the typed folder).
  await goToRoute(browser, '/pictures/convert');
  await shown('[data-slot="file-drop-zone"]', 'the source step');
  await click('Add folder');
  const scanned = `${sources.toLocaleString('en-US')} files`;
  await waitFor(async () => (await browser.execute(() => document.querySelector('.source-row--folder .source-scan-badge')?.textContent)) === scanned, { timeoutMs: 300000, intervalMs: 250, what: `the folder scanned (${scanned})` });
  await click('Next: Output');
  await shown('.setup-output', 'the output step');
  await click('Advanced');
  await shown(FIELDS.saveFolder.selector, 'the save-folder field');
  const measure = async (key) => {
    for (let r = 0; r < rounds; r++) {
      const sides = r % 2 ? ['plain', 'field'] : ['field', 'plain'];
      for (const side of sides) {
        const text = textFor(r);
        runs[key][side].push(side === 'field' ? await typeInto(browser, FIELDS[key].selector, text) : await typePlain(browser, FIELDS[key].selector, text));
      }
    }
  };
  await measure('saveFolder');

  // The catalog: the folder as a source, a Standard scan, then the Organize review's rename tool.
  await goToRoute(browser, '/cleanup/sources');
  await click('Add source folder');
  await waitFor(() => browser.execute((p) => !!document.querySelector(`li[data-root="${p}"]`), music), { timeoutMs: 60000, what: 'the folder listed as a source' });
  await goToRoute(browser, '/cleanup/discover');
  await waitFor(() => browser.execute(() => [...document.querySelectorAll('.catalog-discover input[type="checkbox"]')].some((c) => c.checked)), { timeoutMs: 30000, what: 'the source selected' });
  await click('Standard');
  await click('Start discovery');
  await waitFor(async () => (await browser.execute(() => location.pathname)) === '/cleanup/cleanup', { timeoutMs: 120000, what: 'the review after the scan' });
  await goToRoute(browser, '/cleanup/review');
  await shows('Preview rename');
  await measure('renameTemplate');

  // The AI card on the General settings tab.
  await goToRoute(browser, '/settings');
  await shown(FIELDS.pairingCode.selector, 'the pairing-code field');
  await measure('pairingCode');

  // The tag editor, over the same small folder.
  await goToRoute(browser, '/audio/metadata');
  await click('Add folder');
  await shown('.tag-grid-input:not(:disabled)', 'the tag sheet');
  await measure('tagSearch');
} finally {
  await session.stop();
  fs.rmSync(work, { recursive: true, force: true });
}

const figures = Object.fromEntries(Object.entries(runs).map(([k, v]) => [k, { fieldMs: median(v.field), plainMs: median(v.plain) }]));
console.log(`   ${rounds} rounds of ${CHARS} typed characters per field, field and plain input alternated (median of rounds)`);
for (const [key, { label }] of Object.entries(FIELDS)) {
  const { fieldMs, plainMs } = figures[key];
  const r = fieldMs / plainMs;
  console.log(`   ${label}: ${Math.round(fieldMs)} ms; plain input over it: ${Math.round(plainMs)} ms; ratio ${ratio(fieldMs, plainMs)}; target at most 1.5: ${r <= 1.5 ? 'met' : 'NOT met'}`);
}
console.log(JSON.stringify({ rounds, chars: CHARS, sources, ...figures }));
if (problems.length) {
  for (const p of problems) console.error(`typing_page: FAILED: ${p}`);
  process.exit(1);
}
