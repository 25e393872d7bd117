// Catalog runs belong to the module, not to the screen that started them, in the real window on the real
// organize engine. A Standard scan is started on Discover while the engine is held still (SIGSTOP), so it
// is surely still going when the user moves to Audio Convert; the engine is let go there and the scan
// ends while Audio is shown: the user stays on Audio (the scan's end does not pull them away), and
// Discover shown again opens the Clean Up review with the scan's result. Then an apply of the duplicate
// choices, sent to a held engine, the page left before it answers: back on Clean Up the removed copy is
// listed no more, the Jobs page has the apply done, and the copy is in the trash.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileTree } from '../lib/fixtures.js';
import { goToRoute, screenHelpers } from '../lib/page.js';
import { freshXdg, startShellSession, waitFor } from '../lib/session.js';
import { buildDir, freezeEngine, shellFolderWith } from '../lib/sidecars.js';

const ffmpeg = (...args) => execFileSync('ffmpeg', ['-v', 'error', '-y', ...args], { timeout: 30000 });
const PROGRAM = 'vorn-organize-sidecar';

describe('catalog runs go on while another page is shown', { timeout: 300000 }, () => {
  let s;
  let bin;
  let work;
  let lib;
  before(async () => {
    work = fs.mkdtempSync(path.join(fs.realpathSync(os.tmpdir()), 'vorn-e2e-catalog-runs-'));
    fs.mkdirSync(path.join(work, 'profile'));
    lib = path.join(work, 'library');
    for (const d of ['music', 'backup']) fs.mkdirSync(path.join(lib, d), { recursive: true });
    ffmpeg('-f', 'lavfi', '-i', 'sine=frequency=440:duration=1', path.join(lib, 'music', 'song.wav'));
    fs.copyFileSync(path.join(lib, 'music', 'song.wav'), path.join(lib, 'backup', 'song.wav'));
    ffmpeg('-f', 'lavfi', '-i', 'sine=frequency=660:duration=1', path.join(lib, 'music', 'other.wav'));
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

  const { text, click, shows, shown } = screenHelpers(() => s.browser);
  const where = () => s.browser.execute(() => location.pathname);
  /** With the engine held still, starts the work (`start`) and goes to Audio Convert; the engine goes on once the user is there. */
  const leaveWhileHeld = async (start) => {
    const engine = freezeEngine(bin.dir, PROGRAM);
    assert.ok(engine.pids.length > 0, 'the organize engine runs');
    try {
      await start();
      await goToRoute(s.browser, '/audio/convert');
      await shown('[data-slot="file-drop-zone"]', 'Audio Convert');
    } finally {
      engine.resume();
    }
  };
  /** The catalog flow's saved record (the scan's result is kept in it). */
  const flowRecord = () => s.browser.execute(() => JSON.parse(localStorage.getItem('vorn-suite::flow::cleanup:v1') ?? '{}'));

  test('a scan left running ends while Audio is shown, and Discover shown again opens its result', { timeout: 150000 }, async () => {
    await goToRoute(s.browser, '/cleanup/sources');
    await click('Add source folder');
    await waitFor(() => s.browser.execute((p) => !!document.querySelector(`li[data-root="${p}"]`), lib), { timeoutMs: 30000, what: 'the library listed as a source' });
    await goToRoute(s.browser, '/cleanup/discover');
    await waitFor(() => s.browser.execute(() => [...document.querySelectorAll('.catalog-discover input[type="checkbox"]')].some((c) => c.checked && c.closest('li'))), {
      what: 'the source selected for the run',
    });
    await click('Standard');
    await leaveWhileHeld(async () => {
      await click('Start discovery');
      await shown('[data-testid="catalog-scan-progress"]', 'the scan under way');
    });
    const record = await waitFor(async () => ((await flowRecord()).scanResult?.filesScanned > 0 ? flowRecord() : null), { timeoutMs: 60000, what: 'the scan to end' });
    assert.equal(record.scanResult.filesScanned, 3, JSON.stringify(record.scanResult));
    // The page's own timers have had their turn: the user is still where they went.
    await new Promise((r) => setTimeout(r, 1000));
    assert.equal(await where(), '/audio/convert', 'the scan ending elsewhere leaves the user where they are');

    // Discover asked for once, as a link does (goToRoute would ask again once the review is shown).
    await s.browser.execute(() => {
      history.pushState(null, '', '/cleanup/discover');
      window.dispatchEvent(new PopStateEvent('popstate'));
    });
    await waitFor(async () => (await where()) === '/cleanup/cleanup', { timeoutMs: 30000, what: 'the review of the scan that ended meanwhile' });
    await shows('Scanned 3 files', 'the scan summary');
    // Seen once: Discover shown again stays on Discover.
    await goToRoute(s.browser, '/cleanup/discover');
    await shows('Start discovery');
    assert.equal(await where(), '/cleanup/discover');
  });

  test('an apply answered while another page is shown leaves its removed copy off the review', { timeout: 120000 }, async () => {
    await goToRoute(s.browser, '/cleanup/cleanup');
    await s.browser.execute(() => [...document.querySelectorAll('[role="tab"]')].find((t) => t.textContent.startsWith('Duplicates')).click());
    await shows('1 cluster(s) · 1 candidate loser(s)');
    await leaveWhileHeld(async () => {
      await click('Apply choices');
      await waitFor(() => s.browser.execute(() => !!document.querySelector('[data-slot="alert-dialog-popup"]')), { timeoutMs: 10000, what: 'the confirmation' });
      await s.browser.execute(() => [...document.querySelectorAll('[data-slot="alert-dialog-popup"] button')].find((b) => b.textContent.trim() === 'Continue').click());
      await shows('Applying', 'the apply under way');
    });
    const trash = path.join(s.env.XDG_DATA_HOME, 'Trash', 'files');
    await waitFor(() => fs.existsSync(trash) && fileTree(trash).includes('song.wav'), { timeoutMs: 60000, what: 'the copy in the trash' });
    assert.equal(fileTree(lib).filter((f) => f.endsWith('song.wav')).length, 1, 'one song is kept');
    // The stored result loses the group once the engine has answered, with no screen of the catalog shown.
    await waitFor(async () => ((await flowRecord()).scanResult?.clusters ?? [null]).length === 0, { timeoutMs: 30000, what: 'the stored result without the applied group' });

    await goToRoute(s.browser, '/jobs');
    await shows('Remove duplicate copies', 'the apply on the Jobs page');
    await goToRoute(s.browser, '/cleanup/cleanup');
    await shows('Scanned 3 files', 'the review');
    assert.doesNotMatch(await text(), /1 cluster\(s\)/, 'the applied group is not offered again');
  });
});
