// Changes made just before the window closes are there at the next start, also when the web view's
// local storage never reached the disk: its network helper (which keeps local storage on the disk) is
// held stopped before the changes, a folder is added to Pictures Convert (the flow's saved record) and
// the sidebar's colour mode switched (a setting), the window is closed at once through its close guard,
// and the web view's helpers are killed the moment the shell has ended. The next start on the same
// profile has both, from the copy of the page's storage that the close waited for.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { goToRoute, screenHelpers } from '../lib/page.js';
import { freshXdg, shellBinary, startShellSession, waitFor, webViewHelpers } from '../lib/session.js';
import { processAlive, shellPids } from '../lib/x11.js';

const FLOW_KEY = 'vorn-suite::flow::pictures.convert:v1';
const stored = (browser) =>
  browser.execute((flowKey) => {
    let theme = null;
    try {
      theme = JSON.parse(localStorage.getItem('vorn-suite::settings') || '{}')['__shell:theme'] ?? null;
    } catch {
      // unreadable counts as none
    }
    return { theme, flow: localStorage.getItem(flowKey) ?? '' };
  }, FLOW_KEY);

/** The web view's network helper of the session (it writes local storage to the disk). */
const networkHelpers = (group) =>
  execFileSync('ps', ['-eo', 'pid=,pgid=,comm='], { encoding: 'utf8' })
    .split('\n')
    .map((line) => line.trim().split(/\s+/))
    .filter(([, pgid, comm]) => Number(pgid) === group && /^WebKitNetwork/.test(comm ?? ''))
    .map(([pid]) => Number(pid));

describe('changes made just before the window closes', { timeout: 180000 }, () => {
  let work;
  let xdg;
  let pics;
  let s = null;
  before(() => {
    work = fs.mkdtempSync(path.join(fs.realpathSync(os.tmpdir()), 'vorn-e2e-storage-close-'));
    fs.mkdirSync(path.join(work, 'profile'));
    pics = path.join(work, 'pics');
    fs.mkdirSync(pics);
    execFileSync('convert', ['-seed', '3', '-size', '64x48', 'plasma:fractal', path.join(pics, 'a.jpg')]);
    xdg = freshXdg(path.join(work, 'profile'));
  });
  after(async () => {
    await s?.stop();
    if (work && !process.env.VORN_E2E_KEEP) fs.rmSync(work, { recursive: true, force: true });
  });

  test('are there at the next start though local storage never reached the disk', { timeout: 150000 }, async () => {
    const replies = path.join(work, 'replies.json');
    fs.writeFileSync(replies, JSON.stringify([[pics]]));
    s = await startShellSession({ env: { ...xdg, VORN_TEST_DIALOG_REPLIES: replies } });
    await s.browser.setTimeout({ script: 30000 });
    const { click, shown } = screenHelpers(s.browser, { timeoutMs: 30000 });
    await goToRoute(s.browser, '/pictures/convert');
    await shown('[data-slot="file-drop-zone"]', 'the source step');
    const [pid] = shellPids(shellBinary(), s.env.XDG_RUNTIME_DIR);
    assert.ok(pid, 'the shell runs');
    const held = networkHelpers(s.driver.pid);
    assert.ok(held.length > 0, 'the web view has its network helper');
    for (const helper of held) process.kill(helper, 'SIGSTOP');

    const before = await stored(s.browser);
    await click('Add folder');
    await waitFor(() => s.browser.execute(() => !!document.querySelector('.source-row--folder')), { timeoutMs: 30000, what: 'the folder listed' });
    // The switch, and at once the window's close (nothing runs, so the close guard asks nothing).
    const modeButton = 'aside button[aria-label$="(click to change)"]';
    const modeBefore = await s.browser.execute((q) => document.querySelector(q).getAttribute('aria-label'), modeButton);
    await s.browser
      .execute((q) => {
        document.querySelector(q).click();
        void window.__VORN_INTERNALS__.invoke('plugin:window|close', { label: 'main' }).catch(() => {});
      }, modeButton)
      .catch(() => {});
    await waitFor(() => !processAlive(pid), { timeoutMs: 15000, intervalMs: 2, what: 'the shell to end' });
    for (const helper of webViewHelpers(s.driver?.pid)) {
      try {
        process.kill(helper, 'SIGKILL');
      } catch {
        // already gone
      }
    }
    await s.stop();
    s = null;

    s = await startShellSession({ env: xdg });
    await waitFor(() => s.browser.execute(() => document.querySelector('main.app-main') !== null), { timeoutMs: 30000, what: 'the app mounted' });
    const now = await stored(s.browser);
    assert.notEqual(now.theme, before.theme, 'the colour mode switched just before the close is kept');
    assert.ok(now.flow.includes(pics), "Pictures Convert's record keeps the folder added just before the close");
    // The page itself starts with them: the storage was put back before anything of the app read it.
    assert.notEqual(await s.browser.execute((q) => document.querySelector(q)?.getAttribute('aria-label'), modeButton), modeBefore, 'the sidebar shows the mode chosen before the close');
    await goToRoute(s.browser, '/pictures/convert');
    await waitFor(() => s.browser.execute(() => document.querySelector('.source-row--folder')?.textContent ?? ''), { timeoutMs: 30000, what: 'the folder shown again' });
  });
});
