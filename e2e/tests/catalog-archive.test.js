// The catalog's cloud archive and pictures organiser in the real window, on the real organize engine,
// as a new user goes. A generated picture library becomes a source. From the Protect page the user opens
// the cloud archive, pairs this computer with the loopback stand-in of the service (the credential lands
// in a real keyring) and makes an album; Save files then saves the library into that album, each file
// checked by the service, and the pictures come back from the album into an empty folder, one of them
// from deep storage, pausing and resuming on the way.
// From the Organize page the user opens the pictures organiser, analyses the library, browses and labels
// pictures, copies them into a layout and undoes the copy. The files on disk are checked with tools
// that did not make them (cmp, find); every screen is checked with axe-core in both colour modes (set
// VORN_E2E_SCREENSHOTS to a folder to keep the screenshots).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startKeyring } from '../lib/keyring.js';
import { goToRoute, invokeInPage, screenHelpers } from '../lib/page.js';
import { startQuillanStandin } from '../lib/quillan-standin.js';
import { checkScreenInBothModes } from '../lib/screens.js';
import { freshXdg, startShellSession, waitFor } from '../lib/session.js';
import { buildDir, shellFolderWith } from '../lib/sidecars.js';

const ffmpeg = (...args) => execFileSync('ffmpeg', ['-v', 'error', '-y', ...args], { timeout: 30000 });
/** Regular files under a folder, found by find(1), as paths relative to it, sorted. */
const found = (dir) =>
  fs.existsSync(dir)
    ? execFileSync('find', ['.', '-type', 'f'], { cwd: dir, encoding: 'utf8' }).split('\n').filter(Boolean).map((f) => f.replace(/^\.\//, '')).sort()
    : [];
/** Whether two files hold the same bytes, by cmp(1). */
const same = (a, b) => {
  try {
    execFileSync('cmp', ['-s', a, b]);
    return true;
  } catch {
    return false;
  }
};

describe('the cloud archive and the pictures organiser', { timeout: 420000 }, () => {
  let s;
  let bin;
  let work;
  let lib;
  let keyring;
  let service;
  let openerLog;
  let deepId;
  const a11y = [];
  const pictures = ['beach.jpg', 'forest.jpg', path.join('pets', 'cat.png')];

  before(async () => {
    work = fs.mkdtempSync(path.join(fs.realpathSync(os.tmpdir()), 'vorn-e2e-archive-'));
    lib = path.join(work, 'library');
    fs.mkdirSync(path.join(lib, 'pets'), { recursive: true });
    ffmpeg('-f', 'lavfi', '-i', 'color=c=blue:s=320x240:d=1', '-frames:v', '1', path.join(lib, 'beach.jpg'));
    ffmpeg('-f', 'lavfi', '-i', 'color=c=green:s=240x320:d=1', '-frames:v', '1', path.join(lib, 'forest.jpg'));
    ffmpeg('-f', 'lavfi', '-i', 'testsrc=s=128x96:d=1', '-frames:v', '1', path.join(lib, 'pets', 'cat.png'));
    fs.mkdirSync(path.join(work, 'restored'));
    fs.mkdirSync(path.join(work, 'sorted'));
    keyring = await startKeyring();
    service = await startQuillanStandin({ port: 0, dataDir: path.join(work, 'service') });
    openerLog = path.join(work, 'opener.log');
    const replies = path.join(work, 'dialog-replies.json');
    // The folder dialogs, in the order the journey opens them: the catalog source, the source to save,
    // the restore folder.
    fs.writeFileSync(replies, JSON.stringify([[lib], lib, path.join(work, 'restored')]));
    bin = shellFolderWith({ 'vorn-organize-sidecar': path.join(buildDir(), 'bin', 'vorn-organize-sidecar') });
    const env = { ...freshXdg(path.join(work, 'profile')), ...keyring.env, VORN_TEST_DIALOG_REPLIES: replies, VORN_TEST_OPENER_LOG: openerLog };
    s = await startShellSession({ shell: bin.shell, env, screen: '1280x900x24', settings: { enable: ['cleanup'] } });
    await s.browser.setTimeout({ script: 30000 });
  });
  after(async () => {
    await s?.stop();
    await service?.close();
    await keyring?.stop();
    bin?.remove();
    if (work && !process.env.VORN_E2E_KEEP) fs.rmSync(work, { recursive: true, force: true });
    assert.deepEqual(a11y, []);
  });

  const { text, click, shows } = screenHelpers(() => s.browser);
  /** Chooses the option with this text in the select that offers it, as React sees a choice. */
  const choose = (option) =>
    waitFor(
      () =>
        s.browser.execute((option) => {
          const select = [...document.querySelectorAll('select')].find((x) => [...x.options].some((o) => o.textContent === option));
          if (!select) return false;
          Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(select, [...select.options].find((o) => o.textContent === option).value);
          select.dispatchEvent(new Event('change', { bubbles: true }));
          return true;
        }, option),
      { timeoutMs: 20000, what: `the choice "${option}"` },
    );
  const check = (name) => checkScreenInBothModes(s, `catalog-archive-${name}`, a11y);
  /** Clicks a button inside the open dialog. */
  const clickInDialog = (name) =>
    waitFor(
      () =>
        s.browser.execute((n) => {
          const b = [...document.querySelectorAll('[role="dialog"] button, [role="alertdialog"] button')].find((x) => x.textContent.trim() === n && !x.disabled);
          if (b) b.click();
          return !!b;
        }, name),
      { timeoutMs: 20000, what: `the dialog button "${name}"` },
    );
  /** Types into the field with this accessible label, as React sees typing. */
  const type = (label, value) =>
    waitFor(
      () =>
        s.browser.execute(
          (label, value) => {
            const field = [...document.querySelectorAll('input')].find((i) => i.getAttribute('aria-label') === label || i.closest('label')?.textContent.trim().startsWith(label));
            if (!field) return false;
            Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(field, value);
            field.dispatchEvent(new Event('input', { bubbles: true }));
            return true;
          },
          label,
          value,
        ),
      { timeoutMs: 20000, what: `the field "${label}"` },
    );
  const tick = (label) =>
    waitFor(
      () =>
        s.browser.execute((l) => {
          const box = [...document.querySelectorAll('input[type="checkbox"]')].find((b) => b.getAttribute('aria-label') === l);
          if (box && !box.checked) box.click();
          return !!box?.checked;
        }, label),
      { timeoutMs: 20000, what: `the box "${label}"` },
    );

  test('the library becomes a source', { timeout: 60000 }, async () => {
    await goToRoute(s.browser, '/cleanup/sources');
    await click('Add your first source');
    await waitFor(() => s.browser.execute((p) => !!document.querySelector(`li[data-root="${p}"]`), lib), { timeoutMs: 20000, what: 'the library listed as a source' });
  });

  test('the Protect page leads to the cloud archive, which pairs with the service', { timeout: 90000 }, async () => {
    await goToRoute(s.browser, '/cleanup/protect');
    await shows('Know where your copies are');
    await check('1-protect-preview');
    await click('Explore cloud archive');
    await clickInDialog('Open the cloud archive');
    await goToRoute(s.browser, '/cleanup/archive');
    await shows('Connect this computer to send saves to a Quillan album');
    await check('2-archive-disconnected');

    await click('Connect account');
    await type('Quillan address', service.url);
    await clickInDialog('Get a pairing code');
    const code = await waitFor(() => s.browser.execute(() => document.querySelector('.catalog-archive-code')?.textContent || null), { timeoutMs: 20000, what: 'the pairing code' });
    // The stand-in's approval page is plain http: the page is not opened, the user is told why.
    await shows('not a secure page of the Quillan address you entered');
    const opened = fs.existsSync(openerLog) ? fs.readFileSync(openerLog, 'utf8') : '';
    assert.doesNotMatch(opened, /open_url/, 'no approval page was opened');
    await check('3-archive-pairing');

    await service.control('approve', { userCode: code, email: 'owner@example.test' });
    await shows('owner@example.test', 'the connected account', 30000);
    const stored = await invokeInPage(s.browser, 'quillan_credential_get');
    assert.equal(stored.ok, true, JSON.stringify(stored));
    assert.equal(stored.value.serverUrl, service.url, 'the credential is in the keyring');
    assert.doesNotMatch(await s.browser.execute(() => JSON.stringify(localStorage)), new RegExp(stored.value.token), 'the token is not in the page storage');
  });

  test('an album is made', { timeout: 60000 }, async () => {
    await type('New album name', 'Family photos');
    await click('Create album');
    await shows('Album: Family photos');
    await shows('No Quillan items yet');
  });

  test('Save files saves the library into the album, each file checked by the service', { timeout: 180000 }, async () => {
    await goToRoute(s.browser, '/cleanup/library');
    await click('Choose source');
    await shows(lib);
    await waitFor(
      () =>
        s.browser.execute(() => {
          const box = [...document.querySelectorAll('label')].find((l) => l.textContent.trim() === 'Review file types and save options before copying')?.querySelector('input');
          if (box && !box.checked) box.click();
          return !!box?.checked;
        }),
      { timeoutMs: 20000, what: 'the review box' },
    );
    await click('Find files to review');
    await shows('What do you want to save?', 'the review', 90000);
    await click('Choose destination');
    await shows('Where should we save them?');
    await choose('Family photos');
    await check('4-save-to-album');
    await click(`Save ${pictures.length} files`);
    await shows('Your selected files are saved.', 'the save to finish', 120000);
    assert.match(await text(), new RegExp(`${pictures.length} of ${pictures.length} files copied and checked`));
    await shows('Quillan album: Family photos');
    await check('5-saved-to-album');

    // What the service holds, read from its own store: each picture once, byte for byte.
    const album = service.state.albums.find((a) => a.title === 'Family photos');
    const held = service.state.originals.filter((o) => o.albumId === album.id);
    assert.equal(held.length, pictures.length, JSON.stringify(held));
    for (const picture of pictures) {
      const original = held.find((o) => o.name === path.basename(picture));
      assert.ok(original && same(path.join(work, 'service', 'blobs', original.id), path.join(lib, picture)), `${picture} is in the album unchanged`);
    }
    // One of them has since gone to deep storage.
    deepId = held.find((o) => o.name === 'cat.png').id;
    await service.control('original', { id: deepId, storage: 'deep' });
  });

  test('the album lists the saved pictures', { timeout: 60000 }, async () => {
    await goToRoute(s.browser, '/cleanup/archive');
    await choose('Family photos');
    await shows('Album: Family photos');
    await waitFor(async () => (await s.browser.execute(() => document.querySelectorAll('[aria-label^="Select "][aria-label$=" from Quillan"]').length)) === pictures.length, {
      timeoutMs: 30000,
      what: 'the saved pictures listed in the album',
    });
    // The card's own upload buttons stay unavailable; the connected card says where uploads are made.
    await shows('This screen does not upload. To upload, choose Quillan as a destination when you save files.');
    await check('6-archive-album');
  });

  test('the pictures come back into an empty folder byte for byte, one of them after deep storage', { timeout: 150000 }, async () => {
    await tick('Select all Quillan items');
    await click('Restore selected');
    await clickInDialog(`Choose a folder for ${pictures.length} files`);
    await shows('Waiting for Quillan to take 1 files out of deep storage', 'the pull to wait for deep storage', 60000);
    await check('7-archive-waiting');
    await goToRoute(s.browser, '/jobs');
    await shows('Restore from Quillan');
    await shows('Waiting for 1 files to come out of deep storage');
    await goToRoute(s.browser, '/cleanup/archive');
    await click('Pause');
    await shows('Bringing files back is paused.', 'the paused pull', 30000);
    await service.control('original', { id: deepId, storage: 'hot' });
    await click('Resume');
    await shows('Done: 3 of 3 files checked and saved in', 'the restore to finish', 90000);
    const restored = found(path.join(work, 'restored'));
    assert.equal(restored.length, pictures.length, restored.join('\n'));
    for (const picture of pictures) {
      assert.ok(
        restored.some((r) => path.basename(r) === path.basename(picture) && same(path.join(work, 'restored', r), path.join(lib, picture))),
        `${picture} came back unchanged (${restored.join(', ')})`,
      );
    }
    await check('8-archive-restored');
  });

  test('the pictures organiser analyses, browses and labels the library', { timeout: 120000 }, async () => {
    await goToRoute(s.browser, '/cleanup/organize');
    await shows('Give a collection useful names');
    await check('9-organize-preview');
    await waitFor(
      () => s.browser.execute(() => {
        const tool = [...document.querySelectorAll('.catalog-preview-tool')].find((b) => b.firstElementChild?.textContent === 'Organize pictures');
        tool?.click();
        return !!tool;
      }),
      { what: 'the Organize pictures tool' },
    );
    await clickInDialog('Open the pictures organizer');
    await goToRoute(s.browser, '/cleanup/pictures');
    await shows(lib);
    await click('Start analysis');
    await shows(' - complete (', 'the analysis to finish', 60000);
    await shows('Analyzed 3');
    await check('10-pictures-analyze');

    await s.browser.execute(() => [...document.querySelectorAll('[role="tab"]')].find((t) => t.textContent === 'Gallery').click());
    await shows('3 pictures');
    await s.browser.execute(() => [...document.querySelectorAll('.catalog-picture')].find((b) => b.textContent.includes('beach.jpg')).click());
    await shows('Why here?');
    await check('11-pictures-gallery');
    // A label in a collection of the engine's own: the picture leaves it.
    const collection = await s.browser.execute(() => {
      const b = [...document.querySelectorAll('[role="group"][aria-label="Collections & search"] button')].find((x) => x.getAttribute('aria-pressed') === 'false');
      if (b) b.click();
      return b?.textContent ?? null;
    });
    if (collection) {
      await waitFor(() => s.browser.execute(() => !document.querySelector('.catalog-pictures-gallery [aria-live]')?.textContent.includes('loading')), { what: 'the collection' });
      const first = await s.browser.execute(() => {
        const card = document.querySelector('.catalog-picture');
        card?.click();
        return card?.querySelector('.catalog-picture__name')?.textContent ?? null;
      });
      if (first) {
        await click('Not this');
        await waitFor(async () => !(await s.browser.execute((n) => [...document.querySelectorAll('.catalog-picture__name')].some((x) => x.textContent === n), first)), {
          timeoutMs: 20000,
          what: `${first} to leave the collection ${collection}`,
        });
      }
    }
    await s.browser.execute(() => [...document.querySelectorAll('[role="group"][aria-label="Collections & search"] button')].find((b) => b.textContent === 'All pictures').click());
    await waitFor(() => s.browser.execute(() => [...document.querySelectorAll('button[aria-pressed="true"]')].some((b) => b.textContent === 'All pictures')), { what: 'all pictures chosen' });
    await shows('3 pictures');
  });

  test('the pictures are copied into the layout, then the copy is undone', { timeout: 120000 }, async () => {
    const sorted = path.join(work, 'sorted');
    await s.browser.execute(() => [...document.querySelectorAll('[role="tab"]')].find((t) => t.textContent === 'Copy plan').click());
    await type('Destination root folder', sorted);
    await click('Build plan');
    await shows('Showing all 3 planned copies.', 'the plan', 30000);
    await check('12-pictures-plan');
    await click('Apply copy');
    await waitFor(() => s.browser.execute(() => !!document.querySelector('[data-slot="alert-dialog-popup"]')), { timeoutMs: 10000, what: 'the confirmation' });
    assert.match(await s.browser.execute(() => document.querySelector('[data-slot="alert-dialog-description"]').textContent), /^Copy 3 pictures to .*sorted\? This writes new files on disk\./);
    await clickInDialog('Continue');
    await shows('Copied 3 · Skipped 0 · Failed 0', 'the copy', 60000);
    const copies = found(sorted).filter((f) => /\.(jpg|png)$/.test(f));
    assert.equal(copies.length, 3, copies.join('\n'));
    for (const picture of pictures) {
      const copy = copies.find((c) => path.basename(c) === path.basename(picture));
      assert.ok(copy && same(path.join(sorted, copy), path.join(lib, picture)), `${picture} is copied unchanged (${copies.join(', ')})`);
      // The default layout: {year}/{year-month}/{primaryCategory}/{originalName}.
      assert.match(copy, /^\d{4}\/\d{4}-\d{2}\/[^/]+\/[^/]+$/, copy);
    }
    await check('13-pictures-results');

    await click('Undo verified copies');
    await waitFor(async () => found(sorted).filter((f) => /\.(jpg|png)$/.test(f)).length === 0, { timeoutMs: 30000, what: 'the copies to be removed' });
    for (const picture of pictures) assert.ok(fs.existsSync(path.join(lib, picture)), `${picture} stays in the library`);
    await goToRoute(s.browser, '/jobs');
    await shows('Analyze pictures');
  });
});
