// Closing: with a page listening, a close request only asks the page; destroy ends the shell with code 0.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { invokeInPage } from '../lib/page.js';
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

  test('close delivers "vorn://close-requested" to the page and the window stays', { timeout: 10000 }, async () => {
    const got = await s.browser.executeAsync((done) => {
      window.__e2eCloseRequests = [];
      window.__VORN__.event
        .listen('vorn://close-requested', (e) => window.__e2eCloseRequests.push(e.payload))
        .then(() => window.__VORN_INTERNALS__.invoke('plugin:window|close', { label: 'main' }))
        .then(
          (value) => done({ value }),
          (reason) => done({ failed: String(reason) }),
        );
    });
    assert.deepEqual(got, { value: null });
    const requests = await waitFor(() => s.browser.execute(() => (window.__e2eCloseRequests.length ? window.__e2eCloseRequests : null)), {
      timeoutMs: 3000,
      what: 'the close request to reach the page',
    });
    assert.deepEqual(requests, [{ label: 'main' }]);
    await new Promise((r) => setTimeout(r, 300));
    assert.deepEqual(await invokeInPage(s.browser, 'plugin:window|is_visible', { label: 'main' }), { ok: true, value: true });
    assert.ok(processAlive(pid));
  });

  test('destroy ends the shell with exit code 0', { timeout: 15000 }, async () => {
    // The answer may or may not arrive before the view goes away; the process is what counts.
    await s.browser.execute(() => {
      window.__VORN_INTERNALS__.invoke('plugin:window|destroy', { label: 'main' }).catch(() => {});
    }).catch(() => {});
    await waitFor(() => !processAlive(pid), { timeoutMs: 5000, what: 'the shell to end' });
    const code = await waitFor(() => {
      try {
        return fs.readFileSync(exitFile, 'utf8').trim() || null;
      } catch {
        return null;
      }
    }, { timeoutMs: 3000, what: 'the exit code' });
    assert.equal(code, '0');
    // The session has lost its browser.
    await assert.rejects(s.browser.execute(() => 1));
  });
});
