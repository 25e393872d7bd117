// A library whose songs have other names, in the real window on the real organize engine: a symbolic
// link in Favourites to one album track and a second hard link to another. The loudness review lists
// each song once, its other name under it; a re-encode writes the songs themselves, and its undo puts
// their bytes back: every name leads to the very file it led to before (the link is still a link, the
// hard link's two names are still one file).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { goToRoute, screenHelpers } from '../lib/page.js';
import { freshXdg, startShellSession, waitFor } from '../lib/session.js';
import { buildDir, shellFolderWith } from '../lib/sidecars.js';

const ffmpeg = (...args) => execFileSync('ffmpeg', ['-v', 'error', '-y', ...args], { timeout: 30000 });
const PROGRAM = 'vorn-organize-sidecar';

/** Every name under `dir`: a symbolic link (what it says and the file it leads to) or a file (its inode and names). */
function names(dir) {
  const out = {};
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.isSymbolicLink()) out[path.relative(dir, p)] = `link to ${fs.readlinkSync(p)} (inode ${fs.statSync(p).ino})`;
      else out[path.relative(dir, p)] = `file, inode ${fs.lstatSync(p).ino}, ${fs.lstatSync(p).nlink} name(s)`;
    }
  };
  walk(dir);
  return out;
}

describe('a re-encode keeps every link to a song a link, and so does its undo', { timeout: 300000 }, () => {
  let s;
  let bin;
  let work;
  let lib;
  before(async () => {
    work = fs.mkdtempSync(path.join(fs.realpathSync(os.tmpdir()), 'vorn-e2e-catalog-links-'));
    fs.mkdirSync(path.join(work, 'profile'));
    lib = path.join(work, 'library');
    for (const d of ['Album', 'Favourites']) fs.mkdirSync(path.join(lib, d), { recursive: true });
    ffmpeg('-f', 'lavfi', '-i', 'sine=frequency=440:duration=3', '-c:a', 'flac', path.join(lib, 'Album', '01 Battle.flac'));
    ffmpeg('-f', 'lavfi', '-i', 'sine=frequency=660:duration=3', '-c:a', 'flac', path.join(lib, 'Album', '02 Legends.flac'));
    fs.symlinkSync(path.join('..', 'Album', '01 Battle.flac'), path.join(lib, 'Favourites', 'Battle.flac'));
    fs.linkSync(path.join(lib, 'Album', '02 Legends.flac'), path.join(lib, 'Favourites', 'Legends of the North.flac'));
    const replies = path.join(work, 'replies.json');
    fs.writeFileSync(replies, JSON.stringify([[lib]]));
    bin = shellFolderWith({ [PROGRAM]: path.join(buildDir(), 'bin', PROGRAM) });
    s = await startShellSession({ shell: bin.shell, env: { ...freshXdg(path.join(work, 'profile')), VORN_TEST_DIALOG_REPLIES: replies }, screen: '1280x900x24', settings: { enable: ['cleanup'] } });
    await s.browser.setTimeout({ script: 30000 });
  });
  after(async () => {
    await s?.stop();
    bin?.remove();
    if (work && !process.env.VORN_E2E_KEEP) fs.rmSync(work, { recursive: true, force: true });
  });

  const { click, shows } = screenHelpers(() => s.browser);
  const bytes = () => Object.fromEntries(['Album/01 Battle.flac', 'Album/02 Legends.flac'].map((f) => [f, fs.readFileSync(path.join(lib, f)).toString('base64')]));

  test('the loudness review lists each song once; a re-encode and its undo leave every name as it was', { timeout: 240000 }, async () => {
    const before = { names: names(lib), bytes: bytes() };
    await goToRoute(s.browser, '/cleanup/sources');
    await click('Add source folder');
    await waitFor(() => s.browser.execute((p) => !!document.querySelector(`li[data-root="${p}"]`), lib), { timeoutMs: 30000, what: 'the library listed as a source' });
    await goToRoute(s.browser, '/cleanup/discover');
    await waitFor(() => s.browser.execute(() => [...document.querySelectorAll('.catalog-discover input[type="checkbox"]')].some((c) => c.checked && c.closest('li'))), {
      what: 'the source selected for the run',
    });
    await click('Thorough');
    await click('Start discovery');
    await waitFor(async () => (await s.browser.execute(() => location.pathname)) === '/cleanup/cleanup', { timeoutMs: 90000, what: 'the review after the scan' });
    await goToRoute(s.browser, '/cleanup/review');
    await s.browser.execute(() => [...document.querySelectorAll('[role="tab"]')].find((t) => t.textContent.startsWith('Loudness')).click());
    await shows('Integrated');
    // One row per song, under its album name; the other name is shown under it as a link.
    const rows = await waitFor(
      () => s.browser.execute(() => {
        const r = [...document.querySelectorAll('[data-tool="loudness"] tbody tr')].map((tr) => tr.textContent);
        return r.length ? r : null;
      }),
      { what: 'the loudness rows' },
    );
    assert.equal(rows.length, 2, rows.join('\n'));
    assert.ok(rows.some((r) => r.includes('01 Battle.flac') && r.includes(`${path.join(lib, 'Favourites', 'Battle.flac')} is a symbolic link to this file`)), rows.join('\n'));
    assert.ok(rows.some((r) => r.includes('02 Legends.flac') && r.includes(`Also named ${path.join(lib, 'Favourites', 'Legends of the North.flac')} (a hard link)`)), rows.join('\n'));

    const ticked = await s.browser.execute(() => {
      const box = [...document.querySelectorAll('[data-tool="loudness"] label')].find((l) => l.textContent.includes('Re-encode'))?.querySelector('input');
      if (box && !box.checked) box.click();
      return box?.checked ?? false;
    });
    assert.ok(ticked, 'Re-encode is ticked');
    await click('Apply to 2');
    await waitFor(() => s.browser.execute(() => !!document.querySelector('[data-slot="alert-dialog-popup"]')), { timeoutMs: 10000, what: 'the confirmation' });
    assert.match(await s.browser.execute(() => document.querySelector('[data-slot="alert-dialog-description"]').textContent), /^Re-encode 2 files\?/);
    await s.browser.execute(() => [...document.querySelectorAll('[data-slot="alert-dialog-popup"] button')].find((b) => b.textContent.trim() === 'Continue').click());
    await waitFor(() => s.browser.execute(() => !!document.querySelector('[data-tool="loudness"] [data-testid="catalog-undo-panel"]')), { timeoutMs: 120000, what: 'the loudness result' });
    assert.match(await s.browser.execute(() => document.querySelector('[data-tool="loudness"] [data-testid="catalog-undo-panel"]').textContent), /Result: 2 applied · 0 failed/);
    const after = bytes();
    for (const f of Object.keys(after)) assert.notEqual(after[f], before.bytes[f], `${f} was re-encoded`);
    assert.deepEqual(names(lib), before.names, 'every name leads to the file it led to');

    await click('Undo changes');
    await waitFor(() => s.browser.execute(() => /Undid 2 change/.test(document.querySelector('[data-tool="loudness"] .catalog-undo__outcome')?.textContent ?? '')), { timeoutMs: 30000, what: 'the loudness undo' });
    assert.deepEqual(bytes(), before.bytes, 'every song is as it was');
    assert.deepEqual(names(lib), before.names, 'every name leads to the file it led to');
  });
});
