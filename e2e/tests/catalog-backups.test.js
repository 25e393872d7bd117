// Backups in the real window on the real organize engine, as a new user goes: a folder with stray copies
// (a " (1)" name, a phone dump, a hard link in a loose folder) is saved to two folders; before the copy
// starts the review names every file left out and why, and the originals are the files saved. The
// destinations are not made sources; the user adds the source and one destination as sources, scans
// them, and opens the duplicates: no backup copy is a file to remove or pre-selected, each is shown as
// a backup copy, and applying the choices takes only the source's stray copies to the trash. No tool
// writes into the destinations: they are compared by `sha256sum` before and after, and with their
// sources by `cmp`. Every screen is checked with axe-core in both colour modes; set
// VORN_E2E_SCREENSHOTS to a folder to keep the screenshots.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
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

/** `sha256sum` of every file below `dir`, by relative path. */
function sums(dir) {
  const files = fileTree(dir);
  if (files.length === 0) return '';
  return execFileSync('sha256sum', files, { cwd: dir, encoding: 'utf8' });
}

describe('backups are never sources, losers or changed', { timeout: 360000 }, () => {
  let s;
  let bin;
  let work;
  let card;
  let destA;
  let destB;
  const a11y = [];
  // The files a save keeps (the originals) and what it leaves out, with the file saved instead and why.
  const originals = [
    path.join('Music', 'Frosty', 'Sounds', '01 Snow.flac'),
    path.join('Pictures', 'Holiday', 'IMG_0001.jpg'),
    path.join('Pictures', 'Holiday', 'IMG_0006.jpg'),
  ].sort();
  const leftOut = [
    ['From phone/IMG_0001.jpg', 'Pictures/Holiday/IMG_0001.jpg', 'Kept: in an organised folder, not a loose one.'],
    // The song's tags name its artist and album, and Save files reads them as Clean Up does.
    ['Odd/snow.flac', 'Music/Frosty/Sounds/01 Snow.flac', 'Kept: in the folders of its artist or album.'],
    ['Pictures/Holiday/IMG_0006 (1).jpg', 'Pictures/Holiday/IMG_0006.jpg', "Kept: its name is the original, not a copy's."],
  ];
  let before_;

  before(async () => {
    work = fs.mkdtempSync(path.join(fs.realpathSync(os.tmpdir()), 'vorn-e2e-backups-'));
    const profile = path.join(work, 'profile');
    card = path.join(work, 'card');
    destA = path.join(work, 'backup-a');
    destB = path.join(work, 'backup-b');
    for (const d of [profile, destA, destB, path.join(card, 'Pictures', 'Holiday'), path.join(card, 'From phone'), path.join(card, 'Odd'), path.join(card, 'Music', 'Frosty', 'Sounds')])
      fs.mkdirSync(d, { recursive: true });
    const at = (...p) => path.join(card, ...p);
    ffmpeg('-f', 'lavfi', '-i', 'testsrc=s=96x64:d=1', '-frames:v', '1', at('Pictures', 'Holiday', 'IMG_0001.jpg'));
    ffmpeg('-f', 'lavfi', '-i', 'smptebars=s=96x64:d=1', '-frames:v', '1', at('Pictures', 'Holiday', 'IMG_0006.jpg'));
    // A tagged song without an album (the metadata tool would take one from the folder's name).
    ffmpeg('-f', 'lavfi', '-i', 'sine=frequency=440:duration=2', '-c:a', 'flac', '-metadata', 'artist=Frosty', '-metadata', 'title=Snow', at('Music', 'Frosty', 'Sounds', '01 Snow.flac'));
    // Stray copies, each a day older than its original: a phone dump, a " (1)" name, a hard link's other name.
    fs.copyFileSync(at('Pictures', 'Holiday', 'IMG_0001.jpg'), at('From phone', 'IMG_0001.jpg'));
    fs.copyFileSync(at('Pictures', 'Holiday', 'IMG_0006.jpg'), at('Pictures', 'Holiday', 'IMG_0006 (1).jpg'));
    fs.linkSync(at('Music', 'Frosty', 'Sounds', '01 Snow.flac'), at('Odd', 'snow.flac'));
    const dayAgo = new Date(Date.now() - 86400000);
    for (const f of [at('From phone', 'IMG_0001.jpg'), at('Pictures', 'Holiday', 'IMG_0006 (1).jpg')]) fs.utimesSync(f, dayAgo, dayAgo);
    // The dialogs answer in this order: the card, the two backups, then the sources the user adds.
    const replies = path.join(work, 'replies.json');
    fs.writeFileSync(replies, JSON.stringify([card, destA, destB, [card, destA]]));
    bin = shellFolderWith({ 'vorn-organize-sidecar': path.join(buildDir(), 'bin', 'vorn-organize-sidecar') });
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
  const check = (name) => checkScreenInBothModes(s, `catalog-backups-${name}`, a11y);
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
  async function confirm(expected) {
    await waitFor(() => s.browser.execute(() => !!document.querySelector('[data-slot="alert-dialog-popup"]')), { timeoutMs: 10000, what: 'the confirmation' });
    const question = await s.browser.execute(() => document.querySelector('[data-slot="alert-dialog-description"]').textContent);
    assert.match(question, expected);
    await s.browser.execute(() => [...document.querySelectorAll('[data-slot="alert-dialog-popup"] button')].find((b) => b.textContent.trim() === 'Continue').click());
    await waitFor(() => s.browser.execute((q) => document.querySelector('[data-slot="alert-dialog-description"]')?.textContent !== q, question), { timeoutMs: 10000, what: 'the confirmation to close' });
  }

  test('the save review names every copy left out and why; the originals are saved to both folders', { timeout: 150000 }, async () => {
    await goToRoute(s.browser, '/cleanup/library');
    await click('Choose source');
    await shows(card);
    assert.ok(await setBox('Review file types and save options before copying', true));
    await click('Find files to review');
    await shows('What do you want to save?', 'the review', 90000);
    await shows('All 6 files checked.', 'the check of every file', 90000);
    await click('Choose destination');
    await click('Choose local or external drive');
    await shows(destA);
    await click('Choose local or external drive');
    await shows(destB);
    await shows('3 identical copies (');
    const listed = await s.browser.execute(() => [...document.querySelectorAll('ul[aria-label="Identical copies left out"] li')].map((li) => li.textContent));
    assert.deepEqual(listed, leftOut.map(([copy, keeper, why]) => `${copy} is left out; ${keeper} has the same bytes and is saved. ${why}`));
    await check('1-destination');
    await click(`Save ${originals.length} files`);
    await shows('Your selected files are saved.', 'the save to finish', 120000);
    for (const dest of [destA, destB]) {
      assert.deepEqual(fileTree(dest), originals, `${dest} holds the originals under their own names`);
      for (const f of originals) execFileSync('cmp', ['--silent', path.join(card, f), path.join(dest, f)]);
    }
    before_ = { a: sums(destA), b: sums(destB) };
  });

  test('the destinations are not sources until the user adds one', { timeout: 60000 }, async () => {
    await goToRoute(s.browser, '/cleanup/sources');
    await shows('Add source folder');
    const roots = () => s.browser.execute(() => [...document.querySelectorAll('li[data-root]')].map((li) => li.getAttribute('data-root')));
    assert.deepEqual(await roots(), [], 'a save adds no source');
    await click('Add source folder');
    await waitFor(async () => (await roots()).length === 2, { timeoutMs: 20000, what: 'the two sources the user added' });
    assert.deepEqual((await roots()).sort(), [card, destA].sort());
    await check('2-sources');
  });

  test('in the duplicates no backup copy is a loser or pre-selected, and only the stray copies go to the trash', { timeout: 150000 }, async () => {
    await goToRoute(s.browser, '/cleanup/discover');
    await waitFor(() => s.browser.execute(() => [...document.querySelectorAll('.catalog-discover input[type="checkbox"]')].filter((c) => c.checked && c.closest('li')).length >= 2), {
      what: 'both sources selected for the run',
    });
    await click('Standard');
    await click('Start discovery');
    await waitFor(async () => (await s.browser.execute(() => location.pathname)) === '/cleanup/cleanup', { timeoutMs: 120000, what: 'the review after the scan' });
    await s.browser.execute(() => [...document.querySelectorAll('[role="tab"]')].find((t) => t.textContent.startsWith('Duplicates')).click());
    await shows('2 cluster(s) · 2 candidate loser(s)');
    const rows = await s.browser.execute(() =>
      [...document.querySelectorAll('[data-tool="dedupe"] tbody tr')].map((r) => ({
        text: r.textContent,
        keep: r.querySelector('input[type="radio"]')?.checked ?? null,
        backup: !!r.querySelector('[data-backup-copy]'),
      })),
    );
    const inBackup = rows.filter((r) => r.text.includes(destA));
    assert.equal(inBackup.length, 2, `the two saved pictures are listed: ${JSON.stringify(rows)}`);
    for (const r of inBackup) {
      assert.equal(r.backup, true, `shown as a backup copy: ${r.text}`);
      assert.equal(r.keep, null, 'a backup is no choice of the copy to keep');
      assert.match(r.text, /Backup copy/);
    }
    const kept = rows.filter((r) => r.keep === true).map((r) => r.text);
    assert.equal(kept.length, 2);
    assert.ok(kept.some((t) => t.includes(path.join(card, 'Pictures', 'Holiday', 'IMG_0001.jpg'))), kept.join('\n'));
    assert.ok(kept.some((t) => t.includes(path.join(card, 'Pictures', 'Holiday', 'IMG_0006.jpg'))), kept.join('\n'));
    await check('3-duplicates');
    await click('Apply choices');
    await confirm(/^Move 2 duplicate files to the trash\?/);
    await waitFor(() => s.browser.execute(() => !!document.querySelector('[data-testid="catalog-undo-panel"]')), { timeoutMs: 30000, what: 'the result' });
    assert.match(await s.browser.execute(() => document.querySelector('[data-testid="catalog-undo-panel"]').textContent), /Result: 2 applied · 0 failed · 0 skipped/);
    assert.deepEqual(fileTree(path.join(s.env.XDG_DATA_HOME, 'Trash', 'files')), ['IMG_0001.jpg', 'IMG_0006 (1).jpg']);
    assert.ok(fs.existsSync(path.join(card, 'Pictures', 'Holiday', 'IMG_0001.jpg')) && !fs.existsSync(path.join(card, 'From phone', 'IMG_0001.jpg')));

    // No other tool offers a backup either.
    for (const tab of ['Junk', 'Loudness', 'Trim silence', 'Metadata']) {
      await s.browser.execute((name) => [...document.querySelectorAll('[role="tab"]')].find((t) => t.textContent.startsWith(name))?.click(), tab);
      assert.ok(!(await text()).includes(destA), `${tab} lists nothing of the backups`);
    }
    assert.equal(sums(destA), before_.a, 'nothing was written into the first destination');
    assert.equal(sums(destB), before_.b, 'nothing was written into the second destination');
    for (const dest of [destA, destB]) for (const f of originals) execFileSync('cmp', ['--silent', path.join(card, f), path.join(dest, f)]);
  });
});
