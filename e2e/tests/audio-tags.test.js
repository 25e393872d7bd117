// The tag editor in the real window on the real audio engine: a folder of generated recordings opened
// through the folder picker, one cell edited and one bulk operation included, the review, the write
// (checked with ffprobe, which did not write the tags), and the history reverting the write of both files in one step. Every
// screen is checked with axe-core; set VORN_E2E_SCREENSHOTS to a folder to keep screenshots of each
// screen in dark and light mode.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { clickButtonNamed, goToRoute } from '../lib/page.js';
import { checkScreenInBothModes } from '../lib/screens.js';
import { freshXdg, startShellSession, waitFor } from '../lib/session.js';
import { buildDir, shellFolderWith } from '../lib/sidecars.js';

const PROGRAMS = ['vorn-audio-sidecar', 'vorn-picture-sidecar', 'vorn-video-sidecar', 'vorn-organize-sidecar'];

const tagged = (file, title) =>
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'sine=frequency=440:duration=1', '-c:a', 'flac', '-metadata', `title=${title}`, '-metadata', 'artist=Band', file], { timeout: 30000 });
// Vorbis comment names are shown as stored ("title" from ffmpeg, "TITLE" from the editor).
const titleOf = (file) => {
  const tags = JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-print_format', 'json', '-show_format', file], { encoding: 'utf8' })).format.tags ?? {};
  return Object.entries(tags).find(([k]) => k.toLowerCase() === 'title')?.[1];
};

describe('the tag editor on the real engine', { timeout: 300000 }, () => {
  let s;
  let work;
  let bin;
  const a11y = [];
  const files = {};

  before(async () => {
    work = fs.mkdtempSync(path.join(fs.realpathSync(os.tmpdir()), 'vorn-e2e-tags-'));
    const profile = path.join(work, 'profile');
    const music = path.join(work, 'music');
    fs.mkdirSync(profile);
    fs.mkdirSync(music);
    files.a = path.join(music, 'a.flac');
    files.b = path.join(music, 'b.flac');
    files.c = path.join(music, 'c.flac');
    tagged(files.a, 'one');
    tagged(files.b, '  two  ');
    tagged(files.c, 'three');
    const replies = path.join(work, 'replies.json');
    fs.writeFileSync(replies, JSON.stringify([music]));
    bin = shellFolderWith(Object.fromEntries(PROGRAMS.map((name) => [name, path.join(buildDir(), 'bin', name)])));
    s = await startShellSession({ shell: bin.shell, env: { ...freshXdg(profile), VORN_TEST_DIALOG_REPLIES: replies }, screen: '1280x900x24' });
    await s.browser.setTimeout({ script: 30000 });
  });
  after(async () => {
    await s?.stop();
    bin?.remove();
    if (work && !process.env.VORN_E2E_KEEP) fs.rmSync(work, { recursive: true, force: true });
  });

  const text = () => s.browser.execute(() => document.querySelector('main')?.textContent ?? '');
  const click = (name) => waitFor(() => clickButtonNamed(s.browser, name), { timeoutMs: 20000, what: `the button "${name}"` });
  const shows = (words, timeoutMs = 30000) => waitFor(async () => (await text()).includes(words), { timeoutMs, what: `"${words}"` });

  /** Screenshots and axe on the screen shown, in dark mode and then in light mode. */
  const check = (name) => checkScreenInBothModes(s, `tags-${name}`, a11y);


  test('open a folder, edit a cell and a bulk operation, review, write, revert', async () => {
    await goToRoute(s.browser, '/audio/metadata');
    await shows('Edit audio tags');
    await check('pick-files');
    await click('Add folder');
    await shows('All tags loaded');
    const cell = await s.browser.$(`input[aria-label="title of ${files.a}"]`);
    await cell.waitForEnabled({ timeout: 20000 });
    await cell.setValue('Edited');
    await waitFor(async () => (await text()).includes('1 unsaved'), { what: 'the edit counted' });
    // Bulk: trim the titles of every selected file.
    await s.browser.execute(() => document.querySelector('input[aria-label="Include this operation: Clean up spaces"]').click());
    await shows('1 operation enabled plus 1 cell edit. Applies to 3 selected files.');
    await check('editor');

    await click('Review changes');
    await shows('Review & write');
    await shows('Prepared 2 file(s), 2 tag cell(s).');
    const review = await text();
    assert.ok(review.includes('Edited') && review.includes('two'), review);
    await check('review');

    // "Preview only" is ticked at first: the button says it only previews, and the first click writes nothing.
    await click('Preview 2 files');
    await shows('Nothing was written.');
    assert.equal(titleOf(files.a), 'one');
    await s.browser.execute(() => [...document.querySelectorAll('label')].find((l) => l.textContent.includes("Preview only (don't modify files)")).querySelector('input').click());
    await click('Apply changes to 2 files');
    await shows('Write complete (2 ok, 0 failed).');
    assert.equal(titleOf(files.a), 'Edited');
    assert.equal(titleOf(files.b), 'two');
    assert.equal(titleOf(files.c), 'three');
    // The undo copies are kept in the editor's data folder, none beside the music.
    assert.deepEqual(fs.readdirSync(path.dirname(files.a)).sort(), ['a.flac', 'b.flac', 'c.flac']);

    // The write of two files is one row of the history, and one revert restores both files.
    await click('History');
    await waitFor(() => s.browser.execute(() => document.querySelectorAll('table[aria-label="History"] tbody button').length === 1), { what: 'the write in the history' });
    assert.match(await s.browser.execute(() => document.querySelector('table[aria-label="History"] tbody tr').textContent), /2 files/);
    await check('history');
    await s.browser.execute(() => document.querySelector('table[aria-label="History"] tbody button').click());
    await waitFor(() => titleOf(files.a) === 'one' && titleOf(files.b) === '  two  ', { what: 'both files reverted at once' });
    await shows('Reverted the tags of 2 files.');
    assert.deepEqual(a11y, []);
  });
});

// A folder scan of the tag editor leaves junk folders (package caches and the like) out while the audio
// settings say so, and takes them in when that setting is off.
describe('the tag editor skips junk folders as the settings say', { timeout: 180000 }, () => {
  let s;
  let work;
  let bin;
  const files = {};

  before(async () => {
    work = fs.mkdtempSync(path.join(fs.realpathSync(os.tmpdir()), 'vorn-e2e-tags-junk-'));
    const profile = path.join(work, 'profile');
    const music = path.join(work, 'music');
    fs.mkdirSync(profile);
    fs.mkdirSync(path.join(music, 'Album'), { recursive: true });
    fs.mkdirSync(path.join(music, 'node_modules', 'player'), { recursive: true });
    files.kept = path.join(music, 'Album', 'kept.flac');
    files.junk = path.join(music, 'node_modules', 'player', 'chime.flac');
    tagged(files.kept, 'kept');
    tagged(files.junk, 'chime');
    const replies = path.join(work, 'replies.json');
    fs.writeFileSync(replies, JSON.stringify([music, music]));
    bin = shellFolderWith(Object.fromEntries(PROGRAMS.map((name) => [name, path.join(buildDir(), 'bin', name)])));
    s = await startShellSession({ shell: bin.shell, env: { ...freshXdg(profile), VORN_TEST_DIALOG_REPLIES: replies }, screen: '1280x900x24' });
    await s.browser.setTimeout({ script: 30000 });
  });
  after(async () => {
    await s?.stop();
    bin?.remove();
    if (work && !process.env.VORN_E2E_KEEP) fs.rmSync(work, { recursive: true, force: true });
  });

  const click = (name) => waitFor(() => clickButtonNamed(s.browser, name), { timeoutMs: 20000, what: `the button "${name}"` });
  const loaded = () => s.browser.execute(() => [...document.querySelectorAll('input[aria-label^="title of "]')].map((i) => i.getAttribute('aria-label').slice('title of '.length)).sort());

  test('the junk folder is left out by default and read once the setting is off', async () => {
    await goToRoute(s.browser, '/audio/metadata');
    await click('Add folder');
    await waitFor(async () => (await s.browser.execute(() => document.querySelector('main')?.textContent ?? '')).includes('All tags loaded') && (await loaded()).length > 0, { timeoutMs: 30000, what: 'the folder loaded' });
    assert.deepEqual(await loaded(), [files.kept]);

    // The audio settings' "skip junk folders" turned off, as its switch stores it.
    await s.browser.execute(() => {
      const key = 'vorn-audio.convert-settings.v1';
      const stored = JSON.parse(localStorage.getItem(key) ?? '{}');
      localStorage.setItem(key, JSON.stringify({ ...stored, skipJunkDirectories: false }));
    });
    await click('Files');
    await click('Add folder');
    await waitFor(async () => (await loaded()).length === 2, { timeoutMs: 30000, what: 'both files loaded' });
    assert.deepEqual(await loaded(), [files.kept, files.junk].sort());
  });
});
