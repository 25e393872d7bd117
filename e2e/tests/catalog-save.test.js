// Save files in the real window on the real organize engine, as a new user goes: a generated memory
// card is inventoried and reviewed, then saved to two folders with verification; the save is paused
// from its screen and resumed from the Jobs page, one folder goes away mid-save (nothing is written
// where it was; the save resumes when it returns, leaving no partial file), and every saved copy is
// compared with its source by `cmp` and keeps its modification time. Then a phone folder is rescued in one press into a new "Rescued - ..." folder, and the saved
// files are marked in Preserve with a search. Every screen is checked with axe-core in both colour
// modes; set VORN_E2E_SCREENSHOTS to a folder to keep the screenshots.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { goToRoute, screenHelpers } from '../lib/page.js';
import { fileTree } from '../lib/fixtures.js';
import { checkScreenInBothModes } from '../lib/screens.js';
import { freshXdg, startShellSession, waitFor } from '../lib/session.js';
import { buildDir, shellFolderWith } from '../lib/sidecars.js';

const ffmpeg = (...args) => execFileSync('ffmpeg', ['-v', 'error', '-y', ...args], { timeout: 30000 });

const tree = fileTree;

/**
 * Fails unless `cmp` finds every listed file byte-identical in both folders, each copy with its source's
 * modification time (by `stat`). One shell runs `cmp` over every file and one `stat` reads every date: a
 * process started from here per file cost 50 ms or more each on a loaded machine, and there are hundreds.
 */
function sameBytes(source, copy, files) {
  const differing = execFileSync('sh', ['-c', 'src=$1 dst=$2; shift 2; for f; do cmp --silent "$src/$f" "$dst/$f" || printf "%s\\n" "$f"; done', 'sh', source, copy, ...files], {
    encoding: 'utf8',
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  assert.equal(differing, '', `every copy in ${copy} is byte-identical to its source`);
  const dates = (dir) => execFileSync('stat', ['-c', '%Y', ...files.map((f) => path.join(dir, f))], { encoding: 'utf8' }).trim().split('\n');
  assert.deepEqual(dates(copy), dates(source), `every copy in ${copy} keeps its source's date`);
}

describe('saving a card to two folders, rescues, and preserve marks', { timeout: 420000 }, () => {
  let s;
  let bin;
  let work;
  let card;
  let phone;
  let destA;
  let destB;
  let rescues;
  const a11y = [];
  const cardSaved = [];

  before(async () => {
    work = fs.mkdtempSync(path.join(fs.realpathSync(os.tmpdir()), 'vorn-e2e-save-'));
    const profile = path.join(work, 'profile');
    card = path.join(work, 'card');
    phone = path.join(work, 'phone');
    destA = path.join(work, 'backup-a');
    destB = path.join(work, 'backup-b');
    rescues = path.join(work, 'rescues');
    for (const d of [profile, destA, destB, rescues, path.join(card, 'DCIM', 'old'), path.join(card, 'Music'), path.join(card, 'Documents'), path.join(card, 'node_modules', 'pkg'), path.join(phone, 'Camera')])
      fs.mkdirSync(d, { recursive: true });
    ffmpeg('-f', 'lavfi', '-i', 'color=c=teal:s=64x48:d=1', '-frames:v', '1', path.join(card, 'DCIM', 'IMG_0001.jpg'));
    ffmpeg('-f', 'lavfi', '-i', 'color=c=orange:s=64x48:d=1', '-frames:v', '1', path.join(card, 'DCIM', 'IMG_0002.jpg'));
    // An exact copy deeper down: saved once, from the shorter folder path.
    fs.copyFileSync(path.join(card, 'DCIM', 'IMG_0001.jpg'), path.join(card, 'DCIM', 'old', 'IMG_0001.jpg'));
    ffmpeg('-f', 'lavfi', '-i', 'testsrc=s=64x48:d=1:r=5', '-pix_fmt', 'yuv420p', path.join(card, 'DCIM', 'clip.mp4'));
    ffmpeg('-f', 'lavfi', '-i', 'sine=frequency=440:duration=1', path.join(card, 'Music', 'song.wav'));
    // Enough documents that the save is still under way when it is paused.
    for (let i = 0; i < 300; i += 1) fs.writeFileSync(path.join(card, 'Documents', `report-${String(i).padStart(2, '0')}.txt`), crypto.randomBytes(1 << 20));
    fs.writeFileSync(path.join(card, 'node_modules', 'pkg', 'readme.txt'), 'a dependency, not a personal file');
    cardSaved.push(...tree(card).filter((f) => !f.startsWith('node_modules') && f !== path.join('DCIM', 'old', 'IMG_0001.jpg')));
    // The card's files were last changed on 5 April 2020: their copies keep that date.
    for (const f of tree(card)) fs.utimesSync(path.join(card, f), new Date('2020-04-06T12:00:00Z'), new Date('2020-04-05T12:00:00Z'));
    ffmpeg('-f', 'lavfi', '-i', 'color=c=blue:s=64x48:d=1', '-frames:v', '1', path.join(phone, 'Camera', 'beach.jpg'));
    ffmpeg('-f', 'lavfi', '-i', 'color=c=green:s=64x48:d=1', '-frames:v', '1', path.join(phone, 'Camera', 'garden.jpg'));
    fs.writeFileSync(path.join(phone, 'notes.txt'), 'phone numbers');
    // A stick with nothing personal on it: an installer and a settings file.
    fs.mkdirSync(path.join(work, 'stick'));
    fs.writeFileSync(path.join(work, 'stick', 'setup.exe'), crypto.randomBytes(4096));
    fs.writeFileSync(path.join(work, 'stick', 'autorun.inf'), '[autorun]');

    // The folder dialogs answer in this order: the card, the two backups, the phone, the rescue folder, the stick.
    const replies = path.join(work, 'replies.json');
    fs.writeFileSync(replies, JSON.stringify([card, destA, destB, phone, rescues, path.join(work, 'stick')]));
    bin = shellFolderWith({ 'vorn-organize-sidecar': path.join(buildDir(), 'bin', 'vorn-organize-sidecar') });
    // The catalog starts switched off; this user has switched it on.
    s = await startShellSession({ shell: bin.shell, env: { ...freshXdg(profile), VORN_TEST_DIALOG_REPLIES: replies }, screen: '1280x900x24', settings: { enable: ['cleanup'] } });
    await s.browser.setTimeout({ script: 30000 });
  });
  after(async () => {
    await s?.stop();
    bin?.remove();
    if (work && !process.env.VORN_E2E_KEEP) fs.rmSync(work, { recursive: true, force: true });
    assert.deepEqual(a11y, []);
  });

  const { text, click, shows } = screenHelpers(() => s.browser, { timeoutMs: 60000 });
  const check = (name) => checkScreenInBothModes(s, `catalog-save-${name}`, a11y);
  const setBox = (label, on) =>
    s.browser.execute(
      (label, on) => {
        const box = [...document.querySelectorAll('label')].find((l) => l.textContent.trim() === label)?.querySelector('input');
        if (box && box.checked !== on) box.click();
        return !!box;
      },
      label,
      on,
    );

  test('a card is inventoried and reviewed: four kinds, app folders left out, one exact copy found', { timeout: 120000 }, async () => {
    await goToRoute(s.browser, '/cleanup/library');
    await shows('Find photos, videos, music and documents.');
    await check('1-home');
    await click('Choose source');
    await shows(card);
    assert.ok(await setBox('Review file types and save options before copying', true));
    await click('Find files to review');
    await shows('What do you want to save?', 'the review', 90000);
    await shows(`All ${cardSaved.length + 1} files checked.`, 'the check of every file', 90000);
    await shows('1 files (', 'the exact copy');
    assert.match(await text(), /Media and documents found\./);
    // the exact copy is still counted here; the plan leaves it out
    assert.match(await text(), new RegExp(`${cardSaved.length + 1} files · [\\d.,]+ MB selected`));
    await check('2-review');
    assert.ok(fs.existsSync(path.join(card, 'node_modules', 'pkg', 'readme.txt')), 'the source is untouched');
  });

  test('saved to two folders: paused on its screen, resumed from the Jobs page, a folder that goes away mid-save gets nothing more, every copy checked with cmp', { timeout: 240000 }, async () => {
    await click('Choose destination');
    await shows('Where should we save them?');
    await click('Choose local or external drive');
    await shows(destA);
    await click('Choose local or external drive');
    await shows(destB);
    await shows('1 identical copy (');
    await check('3-destination');
    await click(`Save ${cardSaved.length} files`);
    await shows('Saving your files');
    await click('Pause');
    await shows('Save paused', 'the save to pause', 90000);
    assert.match(await text(), new RegExp(`\\d+ of ${2 * cardSaved.length} destination copies checked\\.`));
    await check('4-progress-paused');
    const partway = tree(destA).length;
    assert.ok(partway < cardSaved.length, `paused before the end (${partway} files in the first folder)`);

    await goToRoute(s.browser, '/jobs');
    await waitFor(() => s.browser.execute(() => !!document.querySelector('button[aria-label="Resume save Save media and documents"]')), { timeoutMs: 30000, what: 'the paused save on the Jobs page' });
    await check('5-jobs-paused');
    await s.browser.execute(() => document.querySelector('button[aria-label="Resume save Save media and documents"]').click());
    // The second folder's drive is unplugged while the save runs on: the save pauses and nothing is
    // written where it was.
    const away = `${destB}-unplugged`;
    fs.renameSync(destB, away);
    await goToRoute(s.browser, '/cleanup/library');
    await shows(`The save location ${destB} is unavailable. Reconnect it, then continue saving.`, 'the save to pause for the missing folder', 120000);
    assert.ok(!fs.existsSync(destB), 'nothing is made where the unplugged folder was');
    fs.renameSync(away, destB);
    await click('Resume save');
    await shows('Your selected files are saved.', 'the save to finish', 120000);
    assert.match(await text(), new RegExp(`${cardSaved.length} of ${cardSaved.length} files copied and checked`));
    assert.match(await text(), /1 identical copy left out: it stays on your device\./);
    await check('6-result');

    for (const dest of [destA, destB]) {
      // Hidden partial files are listed too: none is left behind.
      assert.deepEqual(tree(dest), cardSaved, `${dest} holds the card's files in its folders, the exact copy once`);
      sameBytes(card, dest, cardSaved);
    }
  });

  test('a phone is rescued in one press into a new rescue folder; a stick with nothing personal asks for attention', { timeout: 120000 }, async () => {
    await click('Back to your files');
    await click('Change source');
    await shows(phone);
    await click('Choose destination');
    await shows(rescues);
    assert.ok(await setBox('Review file types and save options before copying', false));
    await click('Find and save files');
    await shows('Your files are saved and checked.', 'the rescue to finish', 120000);
    await check('7-rescue');
    const [folder, ...more] = fs.readdirSync(rescues);
    assert.deepEqual(more, []);
    assert.match(folder, /^Rescued - phone - \d{4}-\d\d-\d\d \d\d-\d\d-\d\d-\d{3}$/);
    const saved = path.join(rescues, folder);
    assert.deepEqual(tree(saved), tree(phone));
    sameBytes(phone, saved, tree(phone));

    // The rescued collection is searchable at once.
    const dialogText = () => s.browser.execute(() => document.querySelector('[data-slot="dialog-popup"]')?.textContent ?? '');
    await click('Browse saved files');
    await waitFor(async () => (await dialogText()).includes('3 files'), { timeoutMs: 30000, what: 'the saved files dialog' });
    await s.browser.execute(() => {
      const field = document.querySelector('[data-slot="dialog-popup"] input');
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(field, 'garden');
      field.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await waitFor(async () => /1 files.*garden\.jpg/.test(await dialogText()) && !(await dialogText()).includes('beach.jpg'), { timeoutMs: 30000, what: 'the search in the collection' });
    await check('7b-rescue-browse');
    await s.browser.keys('Escape');
    await waitFor(async () => (await dialogText()) === '', { timeoutMs: 10000, what: 'the dialog to close' });

    // A source with nothing to save stops for attention and copies nothing.
    await click('Start another save');
    await click('Choose source');
    await shows(path.join(work, 'stick'));
    await click('Find and save files');
    await shows('No photos, videos, music or documents were found in this source.', 'the empty rescue', 60000);
    assert.match(await text(), /One thing needs your attention/);
    await check('7c-rescue-nothing-found');
    assert.deepEqual(fs.readdirSync(rescues), [folder], 'no second rescue folder');
  });

  test('Preserve finds a saved picture by search and keeps the mark', { timeout: 60000 }, async () => {
    await goToRoute(s.browser, '/cleanup/preserve');
    await shows('Showing ', 'the undecided rows');
    await check('8-preserve');
    await s.browser.execute(() => {
      const field = document.querySelector('input[aria-label="Search preserve queue"]');
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(field, 'beach');
      field.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await shows('Showing 1 of 1 matching rows.', 'the search');
    await click('Keep');
    await shows('No rows match this filter.', 'the row to leave Undecided');
    await s.browser.execute(() => [...document.querySelectorAll('[role="tab"]')].find((t) => t.textContent.startsWith('Preserved')).click());
    await shows('beach.jpg', 'the preserved row');
    assert.match(await s.browser.execute(() => [...document.querySelectorAll('[role="tab"]')].find((t) => t.textContent.startsWith('Preserved')).textContent), /Preserved1$/);
    await check('9-preserved');
  });
});
