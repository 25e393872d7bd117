// The flow state across a close of the window: a choice made just before the window closes (through
// its title bar, or ended by the window's own command) is there when the shell starts again with the
// same profile.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { goToRoute, screenHelpers } from '../lib/page.js';
import { freshXdg, waitFor } from '../lib/session.js';
import { buildDir, pageSeam, pgrep, restartableShell, shellFolderWith } from '../lib/sidecars.js';

const PROGRAMS = ['vorn-audio-sidecar', 'vorn-picture-sidecar', 'vorn-video-sidecar', 'vorn-organize-sidecar'];

describe('the flow state when the window closes', { timeout: 180000 }, () => {
  let s;
  let work;
  let bin;
  let shells;

  before(async () => {
    work = fs.mkdtempSync(path.join(fs.realpathSync(os.tmpdir()), 'vorn-e2e-flow-close-'));
    const profile = path.join(work, 'profile');
    fs.mkdirSync(profile);
    fs.mkdirSync(path.join(work, 'pics'));
    execFileSync('convert', ['-seed', '7', '-size', '96x64', 'plasma:fractal', path.join(work, 'pics', 'a.jpg')]);
    bin = shellFolderWith(Object.fromEntries(PROGRAMS.map((name) => [name, path.join(buildDir(), 'bin', name)])));
    shells = restartableShell({ shell: bin.shell, env: freshXdg(profile), work });
    s = await shells.start([path.join(work, 'pics')]);
  });
  after(async () => {
    await s?.stop();
    bin?.remove();
    if (work && !process.env.VORN_E2E_KEEP) fs.rmSync(work, { recursive: true, force: true });
  });

  const { click, shown } = screenHelpers(() => s.browser, { timeoutMs: 30000 });
  const saved = async () => (await pageSeam(s.browser, 'snapshot', 'pictures.convert', ['step', 'outputFormats'])).value;

  /** Ticks a format on the pictures output step and, in the same turn of the page, ends the window by `close`. */
  async function tickAndClose(format, close) {
    await s.browser.execute(
      (id, how) => {
        document.querySelector(`#pictures-output-format-${id}`).click();
        // The title bar's button goes through the close guard; the window's own command ends it at once
        // (as the guard does in the end, and as every other way out of the window does).
        if (how === 'title bar') document.querySelector('button[aria-label="Close window"]').click();
        else setTimeout(() => window.__VORN_INTERNALS__.invoke('plugin:window|destroy', {}).catch(() => {}), 0);
      },
      format,
      close,
    );
    await waitFor(() => pgrep(bin.shell).length === 0, { timeoutMs: 15000, what: 'the shell to exit' });
    await s.stop();
    s = await shells.start([]);
    await waitFor(async () => (await saved())?.step === 'setup-output', { timeoutMs: 15000, what: 'the flow restored' });
  }

  test('a format ticked just before the window closes comes back after a restart, however the window ends', async () => {
    await goToRoute(s.browser, '/pictures/convert');
    await shown('[data-slot="file-drop-zone"]', 'the source step');
    await click('Add folder');
    await waitFor(async () => (await s.browser.execute(() => document.querySelector('.source-row--folder .source-scan-badge')?.textContent)) === '1 file', {
      timeoutMs: 30000,
      what: 'the folder scanned by the engine',
    });
    await click('Next: Output');
    await shown('.setup-output', 'the output step');
    await click('Advanced');
    await shown('#pictures-output-format-avif', 'the format columns');
    await tickAndClose('avif', 'title bar');
    assert.deepEqual(await saved(), { step: 'setup-output', outputFormats: ['webp', 'avif'] });

    await goToRoute(s.browser, '/pictures/convert');
    await shown('#pictures-output-format-png', 'the format columns after the restart');
    assert.ok(await s.browser.execute(() => document.querySelector('#pictures-output-format-avif').checked), 'AVIF is ticked after the restart');
    await tickAndClose('png', 'window command');
    assert.deepEqual(await saved(), { step: 'setup-output', outputFormats: ['webp', 'avif', 'png'] });
  });
});
