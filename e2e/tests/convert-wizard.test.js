// The convert wizard on its harness flow in the real window (the fixture shell's `?wizard` page): two
// files and a folder dragged in from a desktop drag source through the window's own drag-and-drop, the
// input-format chips narrowing the folder's scan, one file of the folder dropped again, an output folder
// with a preview of a real WAV picked from the sources, the review with the duplicate input removed and
// a conflict settled by the "Keep both files" policy, a sample preview whose quality goes to one output,
// the run and its results on disk; then a plan of 20,000 rows that the review keeps windowed. Set
// VORN_E2E_SCREENSHOTS to a folder to keep screenshots of every step.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fixtureShell, pauseForScreenshot, screenshot } from '../lib/fixtures.js';
import { clickButtonNamed } from '../lib/page.js';
import { startShellSession, waitFor } from '../lib/session.js';
import { buildDragSource, dragFilesIn } from '../lib/drag.js';

// The file's bound is for a stalled run only: every step has its own wait. On two cores shared with four
// other journeys its four cases took six minutes (26 s alone), so four minutes cut off a passing run.
describe('convert wizard', { timeout: 900000 }, () => {
  let s;
  let dir;
  let base;
  let dragSource;
  before(async () => {
    dir = fs.mkdtempSync(path.join(fs.realpathSync(process.env.TMPDIR || '/tmp'), 'vorn-e2e-wizard-'));
    const src = path.join(dir, 'music');
    fs.mkdirSync(path.join(src, 'Album', 'Disc 2'), { recursive: true });
    fs.mkdirSync(path.join(dir, 'out'));
    for (const f of ['b.flac', 'Album/t1.flac', 'Album/t2.mp3', 'Album/Disc 2/t3.ogg', 'Album/notes.txt']) fs.writeFileSync(path.join(src, f), 'x');
    // A real recording, so the output step's preview decodes it.
    execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'sine=frequency=440:duration=2:sample_rate=44100', path.join(src, 'a.wav')], { timeout: 30000 });
    // An output that already exists: the plan meets it and the policy keeps both.
    fs.writeFileSync(path.join(dir, 'out', 'a.mp3'), 'original');
    buildDragSource(dir);
    s = await startShellSession({ shell: fixtureShell(), screen: '1280x900x24' });
    await s.browser.setTimeout({ script: 20000 });
    base = await s.browser.getUrl();
  });
  after(async () => {
    dragSource?.kill();
    await s?.stop();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  async function open(query) {
    await s.browser.execute(() => localStorage.setItem('vorn-suite::convert-mode', 'advanced'));
    await s.browser.url(new URL(`index.html?${query}`, base).href);
    await waitFor(() => s.browser.execute(() => !!document.querySelector('.section-body')), { timeoutMs: 15000, what: 'the wizard' });
  }

  const clickButton = (name) => clickButtonNamed(s.browser, name);

  async function dragIn(paths) {
    dragSource?.kill();
    dragSource = await dragFilesIn(s, path.join(dir, 'drag-source'), paths);
  }

  test('two files and a folder dropped on the window run through review, progress and results', async () => {
    await open('wizard&fileMs=350');
    screenshot(s, 'wizard-1-source-empty');
    const music = path.join(dir, 'music');
    await dragIn([path.join(music, 'a.wav'), path.join(music, 'b.flac'), path.join(music, 'Album')]);
    await waitFor(() => s.browser.execute(() => document.querySelectorAll('[data-source-path]').length === 3), { timeoutMs: 10000, what: 'three sources' });
    const rows = await s.browser.execute(() => [...document.querySelectorAll('[data-source-path]')].map((r) => [r.classList.contains('source-row--folder') ? 'folder' : 'file', r.dataset.sourcePath]));
    assert.deepEqual(rows.map((r) => r[0]).sort(), ['file', 'file', 'folder']);
    await waitFor(() => s.browser.execute(() => document.body.textContent.includes('3 files')), { timeoutMs: 10000, what: 'the folder scanned' });
    assert.ok(!(await s.browser.execute(() => document.querySelector('[data-slot="file-drop-zone"]').dataset.dragging)), 'the highlight ends with the drop');
    screenshot(s, 'wizard-2-source-filled');

    // The input-format chips narrow the folder's scan: without MP3 the folder holds two files.
    const folderBadge = () => s.browser.execute(() => document.querySelector('.source-row--folder .source-scan-badge')?.textContent);
    const chip = (name) => s.browser.execute((n) => document.querySelector(`.setup-format-filter [aria-label="${n}"]`)?.click() ?? null, name);
    await chip('MP3');
    await waitFor(async () => (await folderBadge()) === '2 files', { timeoutMs: 10000, what: 'the rescan without MP3' });
    screenshot(s, 'wizard-2b-formats');
    await chip('MP3');
    await waitFor(async () => (await folderBadge()) === '3 files', { timeoutMs: 10000, what: 'the rescan with MP3' });

    // One file of the folder dropped again: the plan takes it once.
    await dragIn([path.join(music, 'Album', 't1.flac')]);
    await waitFor(() => s.browser.execute(() => document.querySelectorAll('[data-source-path]').length === 4), { timeoutMs: 10000, what: 'four sources' });

    assert.ok(await clickButton('Next: Output'));
    await waitFor(() => s.browser.execute(() => !!document.getElementById('setup-output-folder')), { what: 'the output step' });
    const input = await s.browser.$('#setup-output-folder');
    await input.setValue(path.join(dir, 'out'));
    assert.ok(await s.browser.execute(() => {
      const b = [...document.querySelectorAll('button[aria-pressed]')].find((x) => x.textContent.trim() === 'MP3');
      b?.click();
      return !!b;
    }));
    // The preview panel: the real WAV picked from the sources plays from disk with its waveform.
    await (await s.browser.$('button[aria-label^="Preview file"]')).click();
    await (await s.browser.$('[role="listbox"][aria-label="Preview files"] [role="option"][title$="a.wav"]')).click();
    const panelPlayer = await s.browser.$('.output-preview-panel .shell-audio-player');
    await waitFor(async () => (await panelPlayer.getAttribute('data-waveform')) === 'ready', { timeoutMs: 20000, what: 'the preview waveform' });
    const bars = await s.browser.execute(() => document.querySelectorAll('.output-preview-panel .shell-audio-player__waveform rect').length);
    assert.equal(bars, 240);
    assert.equal(await s.browser.execute(() => document.querySelector('button[aria-label^="Preview file"]').textContent.trim()), 'a.wav');
    await pauseForScreenshot(700);
    screenshot(s, 'wizard-3-output');

    await waitFor(() => clickButton('Review'), { what: 'the Review button ready' });
    await waitFor(() => s.browser.execute(() => !!document.querySelector('.review-page')), { timeoutMs: 60000, what: 'the review' });
    const review = await s.browser.execute(() => ({
      text: document.querySelector('.review-page').textContent,
      outputs: [...document.querySelectorAll('.review-col-output .path-link')].map((a) => a.getAttribute('title')),
    }));
    assert.ok(review.text.includes('Renamed'), 'the existing output is settled by renaming');
    assert.ok(review.text.includes('1 duplicate input removed'), 'the file given twice is planned once');
    assert.ok(review.outputs.some((o) => /a-copy\(\d+\)\.mp3$/.test(o)), review.outputs.join('\n'));
    assert.equal(review.outputs.length, 5);
    screenshot(s, 'wizard-4-review');

    // A sample preview of the WAV's output: the source plays in the dialog, a quality change renders a
    // sample, and Apply sets it on this output only.
    assert.ok(await s.browser.execute(() => {
      const row = [...document.querySelectorAll('.data-table--wizard-review tbody tr')].find((tr) => tr.querySelector('.review-col-input .path-link')?.getAttribute('title')?.endsWith('a.wav'));
      const button = row && [...row.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Preview');
      button?.click();
      return !!button;
    }));
    const dialog = await s.browser.$('[role="dialog"]');
    await dialog.waitForDisplayed({ timeout: 10000 });
    await waitFor(() => s.browser.execute(() => document.querySelector('[role="dialog"] .shell-audio-player')?.dataset.waveform === 'ready'), { timeoutMs: 20000, what: 'the sample dialog\'s player' });
    await s.browser.execute(() => document.querySelector('[role="dialog"] input[aria-label="Sample quality"]').focus());
    await s.browser.keys('ArrowRight');
    await waitFor(async () => (await dialog.getText()).includes('Sample ready at quality 7/10.'), { timeoutMs: 10000, what: 'the sample at quality 7' });
    screenshot(s, 'wizard-4b-sample-preview');
    assert.ok(await clickButton('Apply'));
    await dialog.waitForDisplayed({ reverse: true, timeout: 5000 });
    const qualities = await s.browser.execute(() =>
      [...document.querySelectorAll('.data-table--wizard-review tbody tr')].map((tr) => [tr.querySelector('.review-col-input .path-link')?.getAttribute('title') ?? '', tr.querySelector('.review-col-encoding')?.textContent.trim()]),
    );
    for (const [input, quality] of qualities) assert.equal(quality, input.endsWith('a.wav') ? 'Quality 7/10' : 'Quality 6/10', input);

    assert.ok(await clickButton('Start converting'));
    await waitFor(() => s.browser.execute(() => !!document.querySelector('[data-testid="convert-progress"]')), { what: 'the progress view' });
    await pauseForScreenshot(500);
    screenshot(s, 'wizard-5-progress');
    await waitFor(() => s.browser.execute(() => !!document.querySelector('.results-step')), { timeoutMs: 20000, what: 'the results' });
    const results = await s.browser.execute(() => document.querySelector('.results-step').textContent);
    assert.match(results, /All done!/);
    assert.match(results, /5 converted/);
    assert.ok(await clickButton('Show details'));
    await pauseForScreenshot(300);
    screenshot(s, 'wizard-6-results');
    assert.equal(fs.readFileSync(path.join(dir, 'out', 'a.mp3'), 'utf8'), 'original');
    const written = fs.readdirSync(path.join(dir, 'out'), { recursive: true }).map(String).sort();
    assert.ok(written.some((f) => /^a-copy\(\d+\)\.mp3$/.test(f)), written.join(' '));
    for (const f of ['b.mp3', 't1.mp3', 't2.mp3', path.join('Disc 2', 't3.mp3')]) assert.ok(written.includes(f), `${f} in ${written.join(' ')}`);
  });

  // The run's controls never leave it hanging: pause and resume after the workers ran out of files,
  // cancel while paused, and an engine that stops answering, each reach the results.
  async function startPlanned(query) {
    await open(query);
    await waitFor(() => clickButton('Start converting'), { timeoutMs: 15000, what: 'the Start converting button' });
    await waitFor(() => s.browser.execute(() => !!document.querySelector('[data-testid="convert-progress"]')), { what: 'the progress view' });
  }
  const resultsHeadline = () =>
    waitFor(() => s.browser.execute(() => document.querySelector('.results-step .results-hero__title')?.textContent ?? null), { timeoutMs: 15000, what: 'the results' });

  test('pause, resume and cancel always reach the results', async () => {
    // Two workers, three files: both finish their file while paused, and on resume one file is left.
    // The Pause button is enabled once the run is under way, which a loaded machine can show after the
    // progress view: it is waited for, and the files are long enough that the run is still going then.
    await startPlanned('wizard&bulk=3&fileMs=2500');
    await waitFor(() => clickButton('Pause'), { timeoutMs: 15000, what: 'the Pause button' });
    await waitFor(() => s.browser.execute(() => document.querySelector('.progress-hero__title')?.textContent === 'Paused'), { timeoutMs: 15000, what: 'the paused run' });
    // Both workers finish the file they hold while the run is paused; resumed after that, one is left.
    await waitFor(() => s.browser.execute(() => document.querySelector('.progress-hero__count')?.textContent === '2 of 3'), { timeoutMs: 15000, what: 'both running files finished while paused' });
    assert.ok(await clickButton('Resume'));
    assert.match(await resultsHeadline(), /^(All done!|Done - with some issues)$/);
    const summary = await s.browser.execute(() => document.querySelector('.results-hero__summary').textContent);
    assert.doesNotMatch(summary, /not started/);

    await startPlanned('wizard&bulk=6&fileMs=2500');
    await waitFor(() => clickButton('Pause'), { timeoutMs: 15000, what: 'the Pause button' });
    await waitFor(() => s.browser.execute(() => document.querySelector('.progress-hero__title')?.textContent === 'Paused'), { timeoutMs: 15000, what: 'the paused run' });
    assert.ok(await clickButton('Cancel'));
    assert.equal(await resultsHeadline(), 'Conversion cancelled');
  });

  test('a run whose engine stops answering offers Stop waiting, which ends at the results', async () => {
    await startPlanned('wizard&bulk=6&fileMs=100&hangAfter=2&quietMs=5000');
    await waitFor(() => s.browser.execute(() => document.querySelector('.progress-hero__quiet')?.textContent ?? null), { timeoutMs: 20000, what: 'the silent engine notice' });
    screenshot(s, 'wizard-8-engine-silent');
    const reported = await s.browser.execute(() => document.querySelector('.progress-hero__count').textContent.match(/^(\d+) of/)[1]);
    assert.ok(await clickButton('Stop waiting'));
    assert.equal(await resultsHeadline(), 'Stopped - background helper ended');
    const summary = await s.browser.execute(() => document.querySelector('.results-hero__summary').textContent);
    assert.match(summary, new RegExp(`stopped answering after ${reported} of 6 files`));
    screenshot(s, 'wizard-9-engine-silent-results');
  });

  test('a plan of 20,000 rows reviews windowed', async () => {
    await open('wizard&bulk=20000');
    await waitFor(() => s.browser.execute(() => !!document.querySelector('.data-table--wizard-review tbody tr td')), { timeoutMs: 20000, what: 'the review table' });
    const first = await s.browser.execute(() => ({
      drawn: document.querySelectorAll('.data-table--wizard-review tbody tr:not(.data-table-spacer)').length,
      total: document.querySelector('.review-summary').textContent,
    }));
    assert.match(first.total, /20,000/);
    assert.ok(first.drawn > 0 && first.drawn < 200, `rows drawn: ${first.drawn}`);
    // Scrolling to the end keeps the drawn rows few and shows the last planned row.
    // One step a request: on a loaded machine twenty frames of this table can take longer than the
    // driver waits for one answer.
    const frames = [];
    for (let i = 1; i <= 20; i += 1) {
      frames.push(
        await s.browser.execute(async (step) => {
          const el = document.querySelector('.data-table--wizard-review [data-slot="data-table-scroll"]');
          const start = performance.now();
          el.scrollTop = (el.scrollHeight * step) / 20;
          await new Promise((r) => requestAnimationFrame(() => r()));
          return performance.now() - start;
        }, i),
      );
    }
    const scroll = { slowest: Math.max(...frames), frames: frames.map(Math.round) };
    // The page places the rows of the end once it has handled the last scroll: on two loaded cores that
    // took more than 5 s once. What it shows is reported if it never does.
    let shown = null;
    await waitFor(
      async () => {
        shown = await s.browser.execute(() => {
          const el = document.querySelector('.data-table--wizard-review [data-slot="data-table-scroll"]');
          const rows = [...document.querySelectorAll('.data-table--wizard-review tbody tr:not(.data-table-spacer)')];
          return { top: el.scrollTop, height: el.scrollHeight, client: el.clientHeight, first: rows[0]?.textContent.slice(0, 40), last: rows.at(-1)?.textContent.slice(0, 40) };
        });
        return s.browser.execute(() => document.querySelector('.data-table--wizard-review tbody').textContent.includes('Album 0999/Track 19'));
      },
      { timeoutMs: 30000, intervalMs: 250, what: () => `the last planned row at the end of the list (shown: ${JSON.stringify(shown)})` },
    );
    scroll.drawn = await s.browser.execute(() => document.querySelectorAll('.data-table--wizard-review tbody tr:not(.data-table-spacer)').length);
    assert.ok(scroll.drawn < 200, `rows drawn after scrolling: ${scroll.drawn}`);
    console.log(`# review of 20,000 rows: ${scroll.drawn} rows drawn, slowest scroll frame ${Math.round(scroll.slowest)} ms (frames ${scroll.frames.join(" ")})`);
    screenshot(s, 'wizard-7-review-20000');
  });
});
