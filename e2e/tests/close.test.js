// Closing: a close request goes to the page, whose close guard destroys the window when nothing runs;
// the shell then ends with code 0.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { shellBinary, startShellSession, waitFor } from '../lib/session.js';
import { processAlive, shellPids } from '../lib/x11.js';

describe('closing the window', { timeout: 60000 }, () => {
  let s;
  let exitFile;
  let pid;
  before(async () => {
    // The driver starts a small wrapper that runs the shell and writes down its exit code.
    const dir = fs.mkdtempSync(path.join(fs.realpathSync(process.env.TMPDIR || '/tmp'), 'vorn-e2e-close-'));
    exitFile = path.join(dir, 'exit-code');
    const wrapper = path.join(dir, 'shell-wrapper.sh');
    fs.writeFileSync(wrapper, '#!/bin/sh\n"$VORN_E2E_REAL_SHELL" "$@"\necho $? > "$VORN_E2E_EXIT_FILE"\n', { mode: 0o755 });
    s = await startShellSession({
      shell: wrapper,
      env: { VORN_E2E_REAL_SHELL: shellBinary(), VORN_E2E_EXIT_FILE: exitFile },
    });
    await s.browser.setTimeout({ script: 5000 });
    const pids = shellPids(shellBinary(), s.env.XDG_RUNTIME_DIR);
    assert.equal(pids.length, 1, `one shell of this session runs: ${pids}`);
    pid = pids[0];
  });
  after(async () => {
    await s?.stop();
    if (exitFile) fs.rmSync(path.dirname(exitFile), { recursive: true, force: true });
  });

  test('a close request reaches the page; with nothing running the close guard ends the shell with exit code 0', { timeout: 20000 }, async () => {
    // The page's close guard starts listening once the application shell is mounted. Until then a close
    // request takes the framework's default path, except that this test's own listener would keep the
    // window open with nobody to close it: wait for the shell's main area first. Listeners are
    // registered in the order the page asks, so the guard's is in place before this test's own.
    await waitFor(() => s.browser.execute(() => document.querySelector('main.app-main') !== null), {
      timeoutMs: 15000,
      what: 'the application shell to be mounted',
    });
    // The page's close guard listens, so the framework leaves the window to the page.
    const got = await s.browser.executeAsync((done) => {
      window.__e2eCloseRequests = [];
      window.__VORN__.event
        .listen('vorn://close-requested', (e) => window.__e2eCloseRequests.push(e.payload))
        .then(() => window.__VORN_INTERNALS__.invoke('plugin:window|close', { label: 'main' }))
        .then(
          (value) => done({ value }),
          (reason) => done({ failed: String(reason) }),
        );
    }).catch(() => ({ value: 'window gone' }));
    assert.ok(got.value === null || got.value === 'window gone', JSON.stringify(got));
    // The guard stops the sidecars (none run) and destroys the window itself.
    await waitFor(() => !processAlive(pid), { timeoutMs: 10000, what: 'the shell to end' });
    const code = await waitFor(() => {
      try {
        return fs.readFileSync(exitFile, 'utf8').trim() || null;
      } catch {
        return null;
      }
    }, { timeoutMs: 3000, what: 'the exit code' });
    assert.equal(code, '0');
    await assert.rejects(s.browser.execute(() => 1));
  });
});
