// The Watchdog in the real window on the real audio engine, one shell through the whole journey: a
// watch made on the screens (a folder, audio to MP3), started, files dropped into the folder one after
// the other and converted by themselves, the activity view following the runs; the outputs checked
// with ffprobe. Every screen is checked with axe-core in dark and light mode; set VORN_E2E_SCREENSHOTS
// to a folder to keep the screenshots.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { clickButtonNamed, goToRoute } from '../lib/page.js';
import { checkScreenInBothModes } from '../lib/screens.js';
import { freshXdg, waitFor } from '../lib/session.js';
import { buildDir, restartableShell, shellFolderWith } from '../lib/sidecars.js';

const PROGRAMS = ['vorn-audio-sidecar', 'vorn-picture-sidecar', 'vorn-video-sidecar', 'vorn-organize-sidecar'];

const ffmpeg = (...args) => execFileSync('ffmpeg', ['-v', 'error', '-y', ...args], { timeout: 30000 });
const tone = (file, seconds, hz) => ffmpeg('-f', 'lavfi', '-i', `sine=frequency=${hz}:duration=${seconds}:sample_rate=44100`, '-ac', '2', file);
const codecOf = (file) => execFileSync('ffprobe', ['-v', 'error', '-select_streams', 'a:0', '-show_entries', 'stream=codec_name', '-of', 'csv=p=0', file], { encoding: 'utf8' }).trim();

describe('the Watchdog on the real audio engine', { timeout: 420000 }, () => {
  let s;
  let work;
  let bin;
  let shells;
  const a11y = [];

  before(async () => {
    work = fs.mkdtempSync(path.join(fs.realpathSync(os.tmpdir()), 'vorn-e2e-watchdog-'));
    const profile = path.join(work, 'profile');
    for (const d of ['profile', 'inbox', 'out', 'staging']) fs.mkdirSync(path.join(work, d));
    // Made outside the watched folder and moved in whole, one at a time.
    tone(path.join(work, 'staging', 'first.wav'), 1, 440);
    tone(path.join(work, 'staging', 'second.flac'), 1, 660);
    bin = shellFolderWith(Object.fromEntries(PROGRAMS.map((name) => [name, path.join(buildDir(), 'bin', name)])));
    shells = restartableShell({ shell: bin.shell, env: freshXdg(profile), work });
    // The folder pickers of the editor answer in order: the watched folder, then the output folder.
    s = await shells.start([path.join(work, 'inbox'), path.join(work, 'out')]);
  });
  after(async () => {
    await s?.stop();
    bin?.remove();
    if (work && !process.env.VORN_E2E_KEEP) fs.rmSync(work, { recursive: true, force: true });
  });

  const text = () => s.browser.execute(() => document.querySelector('main')?.textContent ?? '');
  const click = (name) => waitFor(() => clickButtonNamed(s.browser, name), { timeoutMs: 20000, what: `the button "${name}"` });
  const check = (name) => checkScreenInBothModes(s, `watchdog-${name}`, a11y);
  const listed = () => s.browser.execute(() => [...document.querySelectorAll('[aria-label="Watches"] button')].map((b) => b.textContent));
  const runLines = () => s.browser.execute(() => [...document.querySelectorAll('.watchdog-run')].map((r) => r.textContent));

  test('a watch made on the screens converts the files dropped into its folder, and its activity shows the runs', { timeout: 300000 }, async () => {
    await goToRoute(s.browser, '/watchdog');
    await waitFor(async () => (await text()).includes('Create a watch to convert files'), { timeoutMs: 30000, what: 'the empty Watchdog screen' });
    await check('1-empty');

    // A new watch is only on screen until it is saved; what it lacks shows once the user tries to save.
    await click('New watch');
    await waitFor(async () => (await listed()).some((t) => t.includes('Not saved')), { what: 'the unsaved watch in the list' });
    assert.equal(await s.browser.execute(() => document.querySelector('[aria-label="Watch editor"] select')?.value), 'audio');
    await click('Save');
    await waitFor(async () => (await text()).includes('Pick at least one folder to watch.'), { what: 'the errors after the save attempt' });
    await check('2-editor-errors');

    // Named, one folder to watch, an output folder; the plan is the default MP3.
    await s.browser.execute(() => {
      const label = [...document.querySelectorAll('[aria-label="Watch editor"] label')].find((l) => l.textContent.trim() === 'Name');
      const input = document.getElementById(label.htmlFor);
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, 'Inbox to MP3');
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await click('Add folder');
    await waitFor(async () => (await text()).includes(path.join(work, 'inbox')), { what: 'the watched folder' });
    await click('Choose folder');
    await waitFor(async () => (await text()).includes(path.join(work, 'out')), { what: 'the output folder' });
    await s.browser.execute(() => document.querySelector('.watchdog-plan__trigger').click());
    await waitFor(() => s.browser.execute(() => !!document.querySelector('.audio-output-card__choice')), { what: 'the plan editor' });
    const chosen = await s.browser.execute(() =>
      [...document.querySelectorAll('.audio-output-card__choice')].filter((l) => l.querySelector('[role="checkbox"]')?.getAttribute('aria-checked') === 'true').map((l) => l.querySelector('.audio-output-card__label').textContent.trim()),
    );
    assert.deepEqual(chosen, ['MP3']);
    await s.browser.execute(() => document.querySelector('.watchdog-plan').scrollIntoView({ block: 'start' }));
    await check('3-editor-plan');
    await s.browser.execute(() => document.querySelector('.watchdog-screen').scrollIntoView({ block: 'start' }));

    await click('Start watching 1 folder: only new files');
    await waitFor(async () => (await listed()).some((t) => t.startsWith('Inbox to MP3') && t.endsWith('Watching')), { timeoutMs: 30000, what: 'the watch enabled' });
    await check('4-editor-watching');

    // Files arrive one after the other; each is converted once it has settled.
    await click('Activity');
    await waitFor(async () => (await text()).includes('Back to editor'), { what: 'the activity view' });
    for (const name of ['first.wav', 'second.flac']) {
      fs.renameSync(path.join(work, 'staging', name), path.join(work, 'inbox', name));
      const out = path.join(work, 'out', `${path.parse(name).name}.mp3`);
      await waitFor(() => fs.existsSync(out), { timeoutMs: 90000, intervalMs: 250, what: `${name} converted` });
      await waitFor(async () => (await runLines()).some((l) => l.startsWith('Succeeded') && l.includes('1 files · 1 ok · 0 failed')), { timeoutMs: 30000, what: 'a succeeded run in the activity' });
    }
    assert.deepEqual(fs.readdirSync(path.join(work, 'out')).sort(), ['first.mp3', 'second.mp3']);
    for (const f of ['first.mp3', 'second.mp3']) assert.equal(codecOf(path.join(work, 'out', f)), 'mp3', f);
    await waitFor(async () => (await runLines()).filter((l) => l.startsWith('Succeeded') && l.includes('1 ok')).length === 2, { timeoutMs: 30000, what: 'two succeeded runs' });
    await check('5-activity');

    // Clearing the ledger asks once more, naming the watch.
    await click('Clear ledger');
    await waitFor(async () => (await text()).includes('Clear ledger for Inbox to MP3 (can reconvert files)'), { what: 'the armed clear' });
    await check('6-activity-clear-armed');
    await click('Back to editor');
    await click('Stop watching');
    await waitFor(async () => (await listed()).some((t) => t.startsWith('Inbox to MP3') && t.endsWith('Not watching')), { timeoutMs: 30000, what: 'the watch stopped' });

    assert.deepEqual(a11y, []);
  });
});
