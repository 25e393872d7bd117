// The close guard in the real window: with a long job running on a fake sidecar, closing through the
// title bar asks first; "Keep app open" leaves the job and every sidecar running; confirming ends every
// sidecar (checked from the OS, their own children included) and the shell exits with code 0.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startShellSession, waitFor } from '../lib/session.js';
import { exitRecordingShell, fakeSidecarBinary, pageSeam, pgrep, shellFolderWith } from '../lib/sidecars.js';

const PROGRAMS = ['vorn-audio-sidecar', 'vorn-picture-sidecar', 'vorn-video-sidecar', 'vorn-organize-sidecar'];

/** With VORN_E2E_SHOTS set to a folder, saves a screenshot of the whole screen there. */
function screenshot(display, name) {
  const dir = process.env.VORN_E2E_SHOTS;
  if (!dir) return;
  fs.mkdirSync(dir, { recursive: true });
  execFileSync('import', ['-window', 'root', path.join(dir, `${name}.png`)], { env: { ...process.env, DISPLAY: display } });
}

describe('closing the window while a job runs', { timeout: 120000 }, () => {
  let s;
  let bin;
  let wrapper;
  // The sidecars and the processes they started (forked children keep the sidecar's command line).
  const sidecarProcesses = () => pgrep(`${bin.dir}/vorn-[a-z]+-sidecar`);

  before(async () => {
    const fake = fakeSidecarBinary();
    bin = shellFolderWith(Object.fromEntries(PROGRAMS.map((name) => [name, fake])));
    wrapper = exitRecordingShell(bin.shell);
    const steps = [
      { op: 'ready' },
      { op: 'grandchild' },
      { op: 'responses', table: { encode_long: { ok: true, payload: {}, delay_ms: 600000 } } },
      { op: 'serve' },
    ];
    s = await startShellSession({
      shell: wrapper.shell,
      screen: '1280x1024x24',
      env: { ...wrapper.env, FAKE_SIDECAR_STEPS: JSON.stringify(steps) },
      ready: () => document.readyState === 'complete' && typeof window.__vornTest === 'object',
    });
    await s.browser.setTimeout({ script: 15000 });
  });
  after(async () => {
    await s?.stop();
    bin?.remove();
    wrapper?.remove();
  });

  test('a long video job runs on the fake sidecar and shows on the jobs page', { timeout: 30000 }, async () => {
    // picture, video, organize (started by their first use), each with a child of its own
    for (const id of ['pictures', 'video', 'cleanup']) assert.deepEqual(await pageSeam(s.browser, 'ready', id), { ok: true, value: true });
    await waitFor(() => sidecarProcesses().length === 6, { timeoutMs: 8000, what: 'three sidecars and their children' });
    const started = await s.browser.executeAsync((done) => {
      const t = window.__vornTest;
      const video = t.sidecar('video');
      video.ready
        .then(() => {
          void video.send('encode_long', {}).catch(() => {});
          t.getStore('video.convert').setMany({
            step: 'progress',
            runStartedAt: Date.now(),
            sourceEntries: [{ kind: 'file', path: '/media/holiday.mov' }],
            progressSnapshot: { completed: 3, total: 40, currentInput: '/media/holiday.mov' },
          });
          done(true);
        })
        .catch((e) => done(String(e)));
    });
    assert.equal(started, true);
    await (await s.browser.$('button=Jobs')).click().catch(async () => {
      await s.browser.execute(() => {
        window.history.pushState(null, '', '/jobs');
        window.dispatchEvent(new PopStateEvent('popstate'));
      });
    });
    const bar = await s.browser.$('[role="progressbar"][aria-label="Video conversion progress"]');
    await bar.waitForExist({ timeout: 5000 });
    assert.equal(await bar.getAttribute('aria-valuenow'), '8');
    screenshot(s.display, 'jobs-page');
  });

  /** The dialog's title once it is shown: while the dialog fades in, its text does not count as shown yet. */
  async function closeThroughTitleBar() {
    await (await s.browser.$('button[aria-label="Close window"]')).click();
    const title = await s.browser.$('[data-slot="alert-dialog-title"]');
    await title.waitForExist({ timeout: 5000 });
    return waitFor(async () => (await title.getText()) || null, { timeoutMs: 5000, what: "the dialog's title to show" });
  }

  test('closing through the title bar asks first; "Keep app open" leaves the job running', { timeout: 30000 }, async () => {
    assert.equal(await closeThroughTitleBar(), 'Close with 1 unfinished job?');
    const list = await s.browser.$('[aria-label="Unfinished jobs"]');
    assert.match(await list.getText(), /Video · Video conversion/);
    screenshot(s.display, 'close-guard');
    await (await s.browser.$('button=Keep app open')).click();
    await waitFor(async () => !(await (await s.browser.$('[data-slot="alert-dialog-title"]')).isExisting()), { timeoutMs: 5000, what: 'the dialog to close' });
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(sidecarProcesses().length, 6, 'every sidecar and its child still runs');
    const step = await s.browser.execute(() => window.__vornTest.getStore('video.convert').get('step', null));
    assert.equal(step, 'progress');
  });

  test('confirming ends every sidecar and the shell exits 0', { timeout: 30000 }, async () => {
    assert.equal(await closeThroughTitleBar(), 'Close with 1 unfinished job?');
    await (await s.browser.$('button=Close and interrupt 1 job')).click().catch(() => {});
    assert.equal(await wrapper.exitCode(), '0');
    await waitFor(() => sidecarProcesses().length === 0, { timeoutMs: 2000, what: 'no sidecar process left' });
  });
});
