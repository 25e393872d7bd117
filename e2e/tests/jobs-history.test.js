// The Jobs page's history in the real window on the real engines, as a user who works for a while and
// comes back the next time: ten runs of five tools (pictures Convert, Compress, Optimize for Web and Icon
// Maker, audio Convert), each into a folder of its own, then a restart of the shell with the same profile.
// The history lists the ten runs, newest first, each with its status and time, and the counts it shows
// are the files that are in each run's output folder.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { goToRoute, screenHelpers } from '../lib/page.js';
import { freshXdg, waitFor } from '../lib/session.js';
import { buildDir, restartableShell, shellFolderWith } from '../lib/sidecars.js';

const PROGRAMS = ['vorn-audio-sidecar', 'vorn-picture-sidecar', 'vorn-video-sidecar', 'vorn-organize-sidecar'];
const magick = (...args) => execFileSync('convert', args, { timeout: 60000 });
const ffmpeg = (...args) => execFileSync('ffmpeg', ['-v', 'error', '-y', ...args], { timeout: 30000 });
const listed = (dir) => (fs.existsSync(dir) ? fs.readdirSync(dir, { recursive: true }).map(String).filter((f) => fs.statSync(path.join(dir, f)).isFile()) : []);

describe('the Jobs history across a restart', { timeout: 600000 }, () => {
  let s;
  let work;
  let bin;
  let shells;

  before(async () => {
    work = fs.mkdtempSync(path.join(fs.realpathSync(os.tmpdir()), 'vorn-e2e-jobs-history-'));
    const profile = path.join(work, 'profile');
    fs.mkdirSync(profile);
    for (const d of ['pics', 'audio', 'icon', 'web1', 'web2']) fs.mkdirSync(path.join(work, d));
    magick('-seed', '3', '-size', '96x64', 'plasma:fractal', path.join(work, 'pics', 'a.jpg'));
    magick('-seed', '4', '-size', '80x80', 'plasma:fractal', path.join(work, 'pics', 'b.png'));
    magick('-seed', '5', '-size', '64x48', 'plasma:fractal', path.join(work, 'pics', 'c.jpg'));
    // Optimize for Web writes beside its sources: each of its runs takes a copy of the pictures of its own.
    for (const d of ['web1', 'web2']) for (const f of ['a.jpg', 'b.png', 'c.jpg']) fs.copyFileSync(path.join(work, 'pics', f), path.join(work, d, f));
    magick('-size', '1024x1024', 'xc:#1d4ed8', path.join(work, 'icon', 'logo.png'));
    for (const [name, hz] of [['one.wav', 440], ['two.wav', 550]]) ffmpeg('-f', 'lavfi', '-i', `sine=frequency=${hz}:duration=1:sample_rate=44100`, path.join(work, 'audio', name));
    bin = shellFolderWith(Object.fromEntries(PROGRAMS.map((name) => [name, path.join(buildDir(), 'bin', name)])));
    shells = restartableShell({ shell: bin.shell, env: freshXdg(profile), work });
    // The dialog replies, in the order the runs below ask for them.
    const pics = path.join(work, 'pics');
    s = await shells.start([pics, pics, pics, pics, path.join(work, 'web1'), path.join(work, 'web2'), path.join(work, 'icon', 'logo.png'), path.join(work, 'audio'), path.join(work, 'audio')]);
  });
  after(async () => {
    await s?.stop();
    bin?.remove();
    if (work && !process.env.VORN_E2E_KEEP) fs.rmSync(work, { recursive: true, force: true });
  });

  const { text, click, shown } = screenHelpers(() => s.browser, { timeoutMs: 30000 });
  const typeInto = (id, value) =>
    s.browser.execute(
      (field, v) => {
        const input = document.getElementById(field);
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, v);
        input.dispatchEvent(new Event('input', { bubbles: true }));
      },
      id,
      value,
    );
  const runs = [];

  /** One run of a convert wizard: the next folder of the replies, an output folder of its own, the results. */
  async function convertRun(route, files, output) {
    await goToRoute(s.browser, route);
    await shown('[data-slot="file-drop-zone"]', `the source step of ${route}`);
    await click('Add folder');
    await waitFor(async () => (await s.browser.execute(() => document.querySelector('.source-row--folder .source-scan-badge')?.textContent)) === `${files} files`, {
      timeoutMs: 30000,
      what: 'the folder scanned by the engine',
    });
    if (route === '/pictures/optimize-web') {
      // Optimize for Web starts from its sources, into an "optimized" folder beside them.
      await waitFor(async () => (await text()).includes(output), { what: 'the optimized folder named' });
      await click(`Optimize ${files} images`);
      await shown('.results-step', 'the results', 120000);
      runs.push({ route, output });
      await click('Start over');
      await shown('[data-slot="file-drop-zone"]', 'the source step again');
      return;
    }
    await click('Next: Output');
    await shown('.setup-output', 'the output step');
    // The simple convert step offers folders by picker only: the advanced one has the folder field.
    if (!(await s.browser.execute(() => !!document.querySelector('#setup-output-folder')))) await click('Advanced');
    await shown('#setup-output-folder', 'the output folder field');
    await typeInto('setup-output-folder', output);
    // The advanced audio step starts with OGG Vorbis: MP3 alone is ticked instead.
    if (route === '/audio/convert')
      await s.browser.execute(() => {
        for (const choice of document.querySelectorAll('.audio-output-card__choice')) {
          const box = choice.querySelector('[role="checkbox"]');
          const want = choice.querySelector('.audio-output-card__label').textContent.trim() === 'MP3';
          if ((box.getAttribute('aria-checked') === 'true') !== want) box.click();
        }
      });
    // Advanced mode reviews the batch first; the simple step converts at once.
    await click(await s.browser.execute(() => document.querySelector('.wizard-nav__next')?.textContent.trim()));
    await waitFor(() => s.browser.execute(() => !!document.querySelector('.review-page, .results-step')), { timeoutMs: 60000, what: 'the review or the results' });
    if (await s.browser.execute(() => !!document.querySelector('.review-page'))) await click('Start converting');
    await shown('.results-step', 'the results', 120000);
    runs.push({ route, output });
    await click('Start over');
    await shown('[data-slot="file-drop-zone"]', 'the source step again');
  }

  async function iconRun(output, first) {
    await goToRoute(s.browser, '/pictures/icons');
    if (first) {
      await waitFor(async () => (await text()).includes('Pick your source image'), { what: 'Icon Maker' });
      await click('Choose source image');
    } else await click('Back');
    await waitFor(async () => (await text()).includes('Choose icon options'), { what: 'the options step' });
    await typeInto('icon-output-folder', output);
    await click('Next: Review');
    await waitFor(async () => (await text()).includes('All requested sizes can be generated.'), { timeoutMs: 30000, what: 'the dry check' });
    await click('Generate 7 platform icon sets');
    await waitFor(async () => /Icon set (ready|incomplete)|Generation failed/.test(await text()), { timeoutMs: 90000, what: 'the icon set written' });
    assert.match(await text(), /Icon set ready/);
    runs.push({ route: '/pictures/icons', output });
  }

  test('ten runs of five tools are ten rows after a restart, with the counts of their folders', { timeout: 540000 }, async () => {
    for (const tool of ['convert', 'compress']) for (const n of [1, 2]) await convertRun(`/pictures/${tool}`, 3, path.join(work, `${tool}${n}`));
    for (const n of [1, 2]) await convertRun('/pictures/optimize-web', 3, path.join(work, `web${n}`, 'optimized'));
    await iconRun(path.join(work, 'icons1'), true);
    await iconRun(path.join(work, 'icons2'), false);
    for (const n of [1, 2]) await convertRun('/audio/convert', 2, path.join(work, `audio${n}`));
    assert.equal(runs.length, 10);

    s = await shells.restart([]);
    await goToRoute(s.browser, '/jobs');
    await shown('.jobs-screen', 'the Jobs page');
    const rows = await s.browser.execute(() =>
      [...document.querySelectorAll('.jobs-row--past')].map((r) => ({
        title: `${r.querySelector('.jobs-app-pill')?.textContent ?? ''} ${r.querySelector('strong')?.textContent ?? ''}`,
        detail: r.querySelector('.jobs-row-detail')?.textContent ?? '',
        counts: r.querySelector('.jobs-history-output')?.textContent ?? '',
        when: r.querySelector('.jobs-row-when')?.textContent ?? '',
        status: r.querySelector('.jobs-status')?.textContent ?? '',
      })),
    );
    assert.equal(rows.length, 10, JSON.stringify(rows, null, 1));
    const titles = { '/pictures/convert': 'Picture Convert', '/pictures/compress': 'Picture Compress', '/pictures/optimize-web': 'Picture Optimize for Web', '/pictures/icons': 'Picture Icon Maker', '/audio/convert': 'Audio Convert' };
    [...runs].reverse().forEach((run, i) => {
      const row = rows[i];
      assert.equal(row.title, titles[run.route], JSON.stringify(row));
      assert.equal(row.detail, run.output, JSON.stringify(row));
      assert.equal(row.status, 'Complete', JSON.stringify(row));
      assert.match(row.when, /^Today \d\d:\d\d/, JSON.stringify(row));
      // Compress copies a picture it cannot make smaller into the folder as it is: that one counts as
      // skipped, and the folder holds the done and the skipped.
      const [, done, skipped = '0'] = /^(\d+) done(?: · (\d+) skipped)?$/.exec(row.counts) ?? [];
      assert.ok(done !== undefined && (run.route === '/pictures/compress' || skipped === '0'), JSON.stringify(row));
      assert.equal(Number(done) + Number(skipped), listed(run.output).length, `${JSON.stringify(row)}: ${listed(run.output).join(', ')}`);
    });
    const totals = await s.browser.execute(() => [...document.querySelectorAll('.jobs-stat-value')].map((n) => n.textContent));
    // Running, Done today and Errors (what waits depends on the setups the flows kept, not on the runs).
    assert.deepEqual([totals[0], totals[2], totals[3]], ['0', '10', '0']);
    if (process.env.VORN_E2E_SCREENSHOTS) await s.browser.saveScreenshot(path.join(process.env.VORN_E2E_SCREENSHOTS, 'jobs-history-en.png'));

    // In German the rows say when and how they ended in German.
    await s.browser.execute(() => {
      const settings = JSON.parse(localStorage.getItem('vorn-suite::settings') || '{}');
      localStorage.setItem('vorn-suite::settings', JSON.stringify({ ...settings, '__shell:locale': 'de' }));
    });
    await s.browser.refresh();
    await goToRoute(s.browser, '/jobs');
    await waitFor(() => s.browser.execute(() => document.querySelectorAll('.jobs-row--past').length === 10 && /^Heute \d\d:\d\d/.test(document.querySelector('.jobs-row-when')?.textContent ?? '')), { what: 'the history in German' });
    assert.equal(await s.browser.execute(() => document.querySelector('.jobs-row--past .jobs-status')?.textContent), 'Abgeschlossen');
    if (process.env.VORN_E2E_SCREENSHOTS) await s.browser.saveScreenshot(path.join(process.env.VORN_E2E_SCREENSHOTS, 'jobs-history-de.png'));
  });
});
