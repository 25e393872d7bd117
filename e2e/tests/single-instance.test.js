// One shell per user session: a later start hands its command line to the running shell, which comes
// forward, and ends at once with code 0; starts that race leave exactly one shell.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { invokeInPage } from '../lib/page.js';
import { endProcess, freshXdg, shellBinary, startShellSession, startXvfb, waitFor, WEB_VIEW_ENV } from '../lib/session.js';
import { processAlive, shellPids } from '../lib/x11.js';

/** Starts the shell directly; resolves `exited` with { code, signal, ms }. */
function startShell(env, args = []) {
  const started = Date.now();
  const child = spawn(shellBinary(), args, { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  child.exited = new Promise((resolve) =>
    child.once('exit', (code, signal) => resolve({ code, signal, ms: Date.now() - started, stderr })),
  );
  return child;
}

function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise.finally(() => clearTimeout(timer)),
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms waiting for ${what}`)), ms);
      timer.unref();
    }),
  ]);
}

describe('a later start while the shell runs', { timeout: 120000 }, () => {
  let s;
  before(async () => {
    // Minimising needs a window manager.
    s = await startShellSession({ windowManager: true });
    await s.browser.setTimeout({ script: 5000 });
  });
  after(async () => {
    await s?.stop();
  });

  test('ends at once with code 0 and brings the minimised window back', { timeout: 30000 }, async () => {
    const first = shellPids(shellBinary(), s.env.XDG_RUNTIME_DIR);
    assert.equal(first.length, 1);
    assert.deepEqual(await invokeInPage(s.browser, 'plugin:window|minimize', { label: 'main' }), { ok: true, value: null });
    await waitFor(async () => (await invokeInPage(s.browser, 'plugin:window|is_minimized', { label: 'main' })).value === true, {
      timeoutMs: 3000,
      what: 'the window to be minimised',
    });

    const later = startShell(s.env, ['--from-a-later-start', 'two words']);
    const end = await withTimeout(later.exited, 15000, 'the later start to end');
    assert.deepEqual([end.code, end.signal], [0, null], end.stderr);
    // At once: it hands its words over and ends without a window or a web view of its own. Loading the
    // program alone took over 4 s on two cores with other work on them; a start with a window takes
    // several times that there.
    assert.ok(end.ms < 10000, `ended after ${end.ms} ms`);

    await waitFor(async () => (await invokeInPage(s.browser, 'plugin:window|is_minimized', { label: 'main' })).value === false, {
      timeoutMs: 3000,
      what: 'the window to come back',
    });
    assert.deepEqual(await invokeInPage(s.browser, 'plugin:window|is_visible', { label: 'main' }), { ok: true, value: true });
    // The running shell is the same process, still serving its page.
    assert.deepEqual(shellPids(shellBinary(), s.env.XDG_RUNTIME_DIR), first);
    assert.deepEqual(await invokeInPage(s.browser, 'plugin:app|name'), { ok: true, value: 'Vorn Suite' });
  });

  test('a later start without a display hands over all the same', { timeout: 20000 }, async () => {
    const env = { ...s.env };
    delete env.DISPLAY;
    const end = await withTimeout(startShell(env, ['again']).exited, 15000, 'the later start to end');
    assert.deepEqual([end.code, end.signal], [0, null], end.stderr);
    assert.equal(shellPids(shellBinary(), s.env.XDG_RUNTIME_DIR).length, 1);
  });
});

describe('two starts racing while no shell runs', { timeout: 120000 }, () => {
  let xvfb;
  let root;
  const children = [];
  before(async () => {
    xvfb = await startXvfb();
    root = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-e2e-race-'));
  });
  after(async () => {
    for (const c of children) if (processAlive(c.pid)) c.kill('SIGKILL');
    await Promise.all(children.map((c) => withTimeout(c.exited, 5000, 'a shell to end').catch(() => {})));
    await endProcess(xvfb?.proc);
    if (root) fs.rmSync(root, { recursive: true, force: true });
  });

  test('leave exactly one shell running; the other hands over and ends with code 0', { timeout: 60000 }, async () => {
    const env = {
      ...process.env,
      ...freshXdg(root),
      HOME: process.env.HOME || root,
      DISPLAY: xvfb.display,
      ...WEB_VIEW_ENV,
    };
    delete env.VORN_WEBDRIVER;
    children.push(startShell(env, ['first']), startShell(env, ['second']));
    const firstEnd = await withTimeout(Promise.race(children.map((c) => c.exited)), 20000, 'one of the two starts to end');
    assert.deepEqual([firstEnd.code, firstEnd.signal], [0, null], firstEnd.stderr);
    // The survivor keeps running with its window; give it time to show that it does.
    await new Promise((r) => setTimeout(r, 1500));
    const alive = children.filter((c) => processAlive(c.pid));
    assert.equal(alive.length, 1, 'exactly one of the two still runs');
    assert.deepEqual(shellPids(shellBinary(), root), [alive[0].pid]);
    // A third start now meets the survivor too.
    const third = await withTimeout(startShell(env, ['third']).exited, 15000, 'the third start to end');
    assert.deepEqual([third.code, third.signal], [0, null], third.stderr);
    assert.ok(processAlive(alive[0].pid));
    // SIGTERM ends the loop like a closed window: code 0.
    alive[0].kill('SIGTERM');
    // (A shell's orderly end, its web view's processes with it, took over 5 s on two loaded cores.)
    const last = await withTimeout(alive[0].exited, 20000, 'the survivor to end');
    assert.deepEqual([last.code, last.signal], [0, null], last.stderr);
  });
});
