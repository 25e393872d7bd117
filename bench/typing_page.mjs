// Typing into the window's text fields in the real shell: 60 characters sent as real key presses to
// every folder and template field the flows keep their own typed text in (the save folder of the
// Picture, Audio and Video Convert wizards' advanced output step, the first with a folder of 50,000
// pictures as its source, so the wizard holds a 50,000-row list; Icon Maker's output folder; the CD
// rip's output folder and folder and file templates, in Auto-rip's batch settings; the DVD rip's save
// folder and folder template), and to the catalog's rename template field (Organize review, after a
// scan of a small library), the AI card's pairing-code field (Settings) and the tag editor's search
// (over the same small library). Each is timed from the first key until the field holds the whole text
// and the page has drawn a frame after it; then the field is left and the page given ten frames to
// settle, outside the time. Beside each, in the same window and run: a plain input laid
// over the field's box (same size and place, no app code behind it), typed the same way. The figure is
// the cost of a key in the field against one in the plain input (field/plain); the goal is at most 1.2
// for the folder and template fields and at most 1.5 for the other three.
//
// It also checks, and fails loudly on, lost keys: each field must hold exactly the text typed.
//
// Usage: node bench/typing_page.mjs <shell binary> [rounds] [pictures in the wizard's source folder]
// Prints the figures and ratios, one `figure|…` line per field (scripts/bench.sh), then one JSON line
// with the medians. Exit code 1 when a check fails.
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
const clips = path.join(work, 'clips');
const drive = path.join(work, 'drive');
for (const d of [pics, music, clips, drive]) fs.mkdirSync(d);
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
execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc=duration=1:size=160x120:rate=10', '-pix_fmt', 'yuv420p', path.join(clips, 'clip.mp4')]);
const iconSource = path.join(work, 'icon.png');
execFileSync('convert', ['-size', '1024x1024', 'xc:#1d4ed8', iconSource]);
// A simulated drive holding a DVD-Video disc of one title: its rip wizard has the DVD's save folder and
// template, and Auto-rip's batch settings the CD rip's folder and templates.
fs.writeFileSync(path.join(drive, 'disc.json'), JSON.stringify({ kind: 'dvd', label: 'BENCH_DISC', dvdTitles: [{ name: 'Main feature', durationSeconds: 60, chapterCount: 2, isMainFeature: true }] }));
// The file dialogs' answers, in the order the flows below ask.
const replies = path.join(work, 'replies.json');
fs.writeFileSync(replies, JSON.stringify([[pics], [music], [clips], iconSource, [music], [music]]));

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
  const ms = Date.now() - t0;
  // The field leaves the focus and the page settles before the other side's turn: what a flow does
  // once with the finished text (the folder taken on leaving the field, the plan made again) is not a
  // key's cost, and would otherwise fall on the plain input typed next.
  await browser.execute((sel) => document.querySelector(sel)?.blur(), selector);
  await browser.executeAsync((done) => {
    let frames = 0;
    const next = () => requestAnimationFrame(() => (++frames < 10 ? next() : setTimeout(done, 100)));
    next();
  });
  return ms;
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

const FOLDER_GOAL = 1.2;
const OTHER_GOAL = 1.5;
const FIELDS = {
  pictureFolder: { label: `Picture Convert's save folder, ${sources.toLocaleString('en-US')} sources`, selector: '#setup-output-folder', goal: FOLDER_GOAL },
  audioFolder: { label: "Audio Convert's save folder", selector: '#setup-output-folder', goal: FOLDER_GOAL },
  videoFolder: { label: "Video Convert's save folder", selector: '#setup-output-folder', goal: FOLDER_GOAL },
  iconFolder: { label: "Icon Maker's output folder", selector: '#icon-output-folder', goal: FOLDER_GOAL },
  dvdFolder: { label: "DVD rip's save folder", selector: 'input[aria-label="Save to"]', goal: FOLDER_GOAL },
  dvdTemplate: { label: "DVD rip's folder template", selector: 'input[aria-label="DVD folder template"]', goal: FOLDER_GOAL },
  ripFolder: { label: "CD rip's output folder", selector: 'input[aria-label="Output folder"]', goal: FOLDER_GOAL },
  ripFolderTemplate: { label: "CD rip's folder template", selector: 'input[aria-label="Folder template"]', goal: FOLDER_GOAL },
  ripFileTemplate: { label: "CD rip's file template", selector: 'input[aria-label="File template"]', goal: FOLDER_GOAL },
  renameTemplate: { label: "catalog's rename template", selector: '[data-tool="rename"] input:not([placeholder])', goal: OTHER_GOAL },
  pairingCode: { label: "AI card's pairing code", selector: '#vorn-ai-pairing', goal: OTHER_GOAL },
  tagSearch: { label: "tag editor's search", selector: '.tag-search', goal: OTHER_GOAL },
};

const session = await startShellSession({
  shell,
  env: { VORN_TEST_DIALOG_REPLIES: replies, VORN_SIMULATED_DRIVES: drive },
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

  const measure = async (key) => {
    for (let r = 0; r < rounds; r++) {
      const sides = r % 2 ? ['plain', 'field'] : ['field', 'plain'];
      for (const side of sides) {
        const text = textFor(r);
        runs[key][side].push(side === 'field' ? await typeInto(browser, FIELDS[key].selector, text) : await typePlain(browser, FIELDS[key].selector, text));
      }
    }
  };
  // A convert wizard's output step, in its advanced mode (the one with the typed folder), its source a
  // folder of `count` files.
  const wizardOutput = async (route, count, scanMs) => {
    await goToRoute(browser, route);
    await shown('[data-slot="file-drop-zone"]', 'the source step');
    await click('Add folder');
    const scanned = `${count.toLocaleString('en-US')} file${count === 1 ? '' : 's'}`;
    await waitFor(async () => (await browser.execute(() => document.querySelector('.source-row--folder .source-scan-badge')?.textContent)) === scanned, { timeoutMs: scanMs, intervalMs: 250, what: `the folder scanned (${scanned})` });
    await click('Next: Output');
    await shown('.setup-output', 'the output step');
    if (!(await browser.execute(() => !!document.querySelector('#setup-output-folder')))) await click('Advanced');
    await shown('#setup-output-folder', 'the save-folder field');
  };
  await wizardOutput('/pictures/convert', sources, 300000);
  await measure('pictureFolder');
  await wizardOutput('/audio/convert', 3, 60000);
  await measure('audioFolder');
  await wizardOutput('/video/convert', 1, 60000);
  await measure('videoFolder');

  // Icon Maker's options step, a picture chosen as its source.
  await goToRoute(browser, '/pictures/icons');
  await shows('Pick your source image');
  await click('Choose source image');
  await shows('Choose icon options');
  await shown(FIELDS.iconFolder.selector, 'the output-folder field');
  await measure('iconFolder');

  // The rip wizard on the DVD: read, its title kept, then its output step; then Auto-rip's settings.
  await browser.execute(() => localStorage.setItem('vorn-suite::convert-mode', 'advanced'));
  await goToRoute(browser, '/audio/rip-cd');
  await shows('Simulated drive drive');
  await click('Read disc');
  await click('Continue', 60000);
  await shown(FIELDS.dvdFolder.selector, "the DVD's save folder");
  await measure('dvdFolder');
  await measure('dvdTemplate');
  await click('Auto-rip');
  await shows('Batch settings');
  await measure('ripFolder');
  await measure('ripFolderTemplate');
  await measure('ripFileTemplate');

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
console.log(`   ${rounds} rounds of ${CHARS} typed characters per field, field and plain input alternated (median of rounds); per key: the time over ${CHARS} (load: ${os.loadavg().map((l) => l.toFixed(1)).join(' ')})`);
for (const [key, { label, goal }] of Object.entries(FIELDS)) {
  const { fieldMs, plainMs } = figures[key];
  const r = fieldMs / plainMs;
  const perKey = (ms) => (ms / CHARS).toFixed(2);
  // Each round's own ratio too: its two sides ran next to each other, under the same load.
  const paired = median(runs[key].field.map((f, i) => f / runs[key].plain[i]));
  console.log(`   ${label}: ${perKey(fieldMs)} ms a key; plain input over it: ${perKey(plainMs)} ms a key; ratio ${ratio(fieldMs, plainMs)}; goal at most ${goal.toFixed(1)}: ${r <= goal ? 'met' : 'NOT met'} (median of the rounds' ratios ${paired.toFixed(2)})`);
}
// The closing table's ratios are the baseline's time over the measured one: here plain over field.
for (const [key, { label, goal }] of Object.entries(FIELDS)) {
  const { fieldMs, plainMs } = figures[key];
  console.log(`figure|a typed key, ${label}: plain input / field|${(plainMs / fieldMs).toFixed(2)}|-|≥ ${(1 / goal).toFixed(2)} (field at most ${goal.toFixed(1)}× plain)`);
}
console.log(JSON.stringify({ rounds, chars: CHARS, sources, ...figures }));
if (problems.length) {
  for (const p of problems) console.error(`typing_page: FAILED: ${p}`);
  process.exit(1);
}
