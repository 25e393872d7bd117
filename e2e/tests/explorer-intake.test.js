// File-manager requests into the running shell: a request file handed to a later start reaches the
// page through the event and the drain, is acknowledged and its file is gone.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { invokeInPage } from '../lib/page.js';
import { shellBinary, startShellSession, waitFor } from '../lib/session.js';

const requestDir = (env) => path.join(env.XDG_DATA_HOME, 'VornSuite', 'explorer-requests');

function convertRequest(id, paths) {
  return JSON.stringify({ version: 1, requestId: id, action: 'explorer-convert', module: 'audio', output: { kind: 'audio-format', id: 'mp3' }, paths, receivedAt: '2026-03-04T05:06:07.000Z' });
}

/** Starts the page listening for the request event; the count is read with `eventCount`. */
async function listen(browser) {
  await browser.executeAsync((done) => {
    const I = window.__VORN_INTERNALS__;
    window.__explorerEvents = 0;
    const handler = I.transformCallback(() => window.__explorerEvents++);
    I.invoke('plugin:event|listen', { event: 'explorer-convert://requests', target: { kind: 'Any' }, handler }).then(() => done());
  });
}
const eventCount = (browser) => browser.execute(() => window.__explorerEvents);

function runToEnd(program, args, env, cwd) {
  return new Promise((resolve) => {
    const child = spawn(program, args, { env, cwd, stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (d) => (stderr += d));
    child.once('exit', (code) => resolve({ code, stderr }));
  });
}


describe('file-manager requests reach the running shell', { timeout: 120000 }, () => {
  let s;
  before(async () => {
    s = await startShellSession();
    await s.browser.setTimeout({ script: 20000 });
    await listen(s.browser);
  });
  after(async () => {
    await s?.stop();
  });
  const call = (cmd, args) => invokeInPage(s.browser, cmd, args);

  test('a later start hands its request file over; drain, acknowledge and the file is gone', { timeout: 30000 }, async () => {
    assert.deepEqual(await call('explorer_convert_drain_requests'), { ok: true, value: [] });
    const dir = requestDir(s.env);
    assert.ok(fs.statSync(dir).isDirectory(), 'the shell made its request folder at start-up');
    const file = path.join(dir, '{E2E00000-0000-0000-0000-000000000001}.json');
    fs.writeFileSync(file, convertRequest(' e2e-1 ', ['/music/a b.flac', ' ', '/music/c.wav ']));

    const later = await runToEnd(shellBinary(), ['--vorn-request-file', file], s.env);
    assert.equal(later.code, 0, later.stderr);
    await waitFor(async () => (await eventCount(s.browser)) === 1, { timeoutMs: 5000, what: 'the request event' });
    assert.equal(fs.existsSync(file), false, 'a loaded request file is deleted');

    const drained = await call('explorer_convert_drain_requests');
    assert.deepEqual(drained, {
      ok: true,
      value: [{ version: 1, requestId: 'e2e-1', action: 'explorer-convert', module: 'audio', output: { kind: 'audio-format', id: 'mp3' }, paths: ['/music/a b.flac', '/music/c.wav'], receivedAt: '2026-03-04T05:06:07.000Z' }],
    });
    assert.deepEqual(await call('explorer_convert_ack_request', { requestId: 'e2e-1' }), { ok: true, value: null });
    assert.deepEqual(await call('explorer_convert_drain_requests'), { ok: true, value: [] });

    // A file outside the request folder is refused and left alone; the window still comes forward.
    const outside = path.join(s.root, 'outside.json');
    fs.writeFileSync(outside, convertRequest('e2e-out', ['/x']));
    assert.equal((await runToEnd(shellBinary(), [`--vorn-request-file=${dir}/../../../outside.json`], s.env)).code, 0);
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(await eventCount(s.browser), 1);
    assert.ok(fs.existsSync(outside));
  });
});
