// The page's own sidecar clients against the scriptable fake sidecar, in the real window: no sidecar
// starts with the page, the first command starts its own through the process service, the handshake
// and the command go through, an exited sidecar is started again on the next use, a line that is not JSON is reported
// while the shell stays alive, progress reaches a flow store and survives a reload, and an answer
// still arrives while the window is minimised.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { invokeInPage } from '../lib/page.js';
import { freshXdg, startShellSession, waitFor } from '../lib/session.js';
import { fakeSidecarBinary, pageSeam, pgrep, shellFolderWith } from '../lib/sidecars.js';

const PROGRAMS = ['vorn-audio-sidecar', 'vorn-picture-sidecar', 'vorn-video-sidecar', 'vorn-organize-sidecar'];

/** A shell folder whose four sidecars are the fake, all running `steps`, and a session on it. */
async function sessionWithFakes(steps, options = {}) {
  const fake = fakeSidecarBinary();
  const bin = shellFolderWith(Object.fromEntries(PROGRAMS.map((name) => [name, fake])));
  const s = await startShellSession({
    shell: bin.shell,
    env: { FAKE_SIDECAR_STEPS: JSON.stringify(steps) },
    ready: () => document.readyState === 'complete' && typeof window.__vornTest === 'object',
    ...options,
  });
  await s.browser.setTimeout({ script: 15000 });
  return { s, bin };
}

const toasts = (browser) => browser.execute(() => [...document.querySelectorAll('.fatal-toast')].map((t) => t.textContent));

describe('sidecar clients of the page', { timeout: 120000 }, () => {
  let s;
  let bin;
  before(async () => {
    ({ s, bin } = await sessionWithFakes(
      [{ op: 'ready' }, { op: 'responses', table: { slow: { ok: true, payload: 'late', delay_ms: 1500 } } }, { op: 'serve' }],
      { windowManager: true },
    ));
  });
  after(async () => {
    await s?.stop();
    bin?.remove();
  });

  test('no sidecar and no flow record at launch; the first command starts its sidecar only, then ready and its answer', { timeout: 20000 }, async () => {
    // The page's test seam is installed by the same mount that wires the engines: nothing more is coming.
    for (const program of PROGRAMS) assert.deepEqual(pgrep(`${bin.dir}/${program}`), [], `${program} runs before anything needs it`);
    const flowKeys = await s.browser.execute(() => Object.keys(localStorage).filter((k) => k.includes('::flow::')));
    assert.deepEqual(flowKeys, [], 'flows without state wrote records');
    const answer = await pageSeam(s.browser, 'send', 'video', 'probe', { n: 1, text: 'grüße' });
    assert.deepEqual(answer, { ok: true, value: { command: 'probe', payload: { n: 1, text: 'grüße' } } });
    assert.equal(pgrep(`${bin.dir}/vorn-video-sidecar`).length, 1);
    for (const program of ['vorn-picture-sidecar', 'vorn-organize-sidecar']) assert.deepEqual(pgrep(`${bin.dir}/${program}`), [], program);
  });

  test('a sidecar that exits is reported and started again on the next use', { timeout: 20000 }, async () => {
    const [pid] = pgrep(`${bin.dir}/vorn-video-sidecar`);
    assert.ok(pid);
    process.kill(pid, 'SIGKILL');
    await waitFor(async () => (await toasts(s.browser)).some((t) => t.includes('Video: ')), { timeoutMs: 5000, what: 'the exit to be shown' });
    const answer = await pageSeam(s.browser, 'send', 'video', 'again', { n: 2 });
    assert.deepEqual(answer, { ok: true, value: { command: 'again', payload: { n: 2 } } });
    const now = pgrep(`${bin.dir}/vorn-video-sidecar`);
    assert.equal(now.length, 1);
    assert.notEqual(now[0], pid);
  });

  test('with the window minimised, an audio answer still resolves', { timeout: 20000 }, async () => {
    assert.deepEqual(await invokeInPage(s.browser, 'plugin:window|minimize', { label: 'main' }), { ok: true, value: null });
    await waitFor(async () => (await invokeInPage(s.browser, 'plugin:window|is_minimized', { label: 'main' })).value === true, {
      timeoutMs: 3000,
      what: 'the window to be minimised',
    });
    const started = Date.now();
    const answer = await pageSeam(s.browser, 'audio', 'slow', {});
    assert.deepEqual(answer, { ok: true, value: 'late' });
    assert.ok(Date.now() - started < 5000, `took ${Date.now() - started} ms`);
    assert.equal((await invokeInPage(s.browser, 'plugin:window|is_minimized', { label: 'main' })).value, true);
    await invokeInPage(s.browser, 'plugin:window|unminimize', { label: 'main' });
  });
});

describe('a sidecar that prints a line that is not JSON', { timeout: 90000 }, () => {
  let s;
  let bin;
  before(async () => {
    ({ s, bin } = await sessionWithFakes([{ op: 'ready' }, { op: 'out', text: 'this is not json\n' }, { op: 'serve' }]));
  });
  after(async () => {
    await s?.stop();
    bin?.remove();
  });

  test('is reported to the user and the shell stays alive', { timeout: 20000 }, async () => {
    const failed = await pageSeam(s.browser, 'audio', 'list_jobs', {});
    assert.deepEqual(failed, { ok: false, reason: 'Sidecar emitted invalid JSON: this is not json…' });
    await waitFor(async () => (await toasts(s.browser)).some((t) => t.includes('Audio: Lost connection to the background helper')), {
      timeoutMs: 3000,
      what: 'the audio toast',
    });
    assert.deepEqual(await invokeInPage(s.browser, 'plugin:app|name'), { ok: true, value: 'Vorn Suite' });
    // The module client drops such a line and goes on answering.
    const answer = await pageSeam(s.browser, 'send', 'video', 'still-there', {});
    assert.deepEqual(answer, { ok: true, value: { command: 'still-there', payload: {} } });
  });
});

describe('sidecar progress in a flow store', { timeout: 90000 }, () => {
  let s;
  let bin;
  before(async () => {
    ({ s, bin } = await sessionWithFakes([
      { op: 'ready' },
      { op: 'read' }, // the analytics-policy line
      { op: 'read' }, // the command that starts the run
      { op: 'event', event: 'convert-progress', payload: { completed: 2, total: 4, currentInput: '/m/a.mov' }, count: 3, interval_ms: 30 },
      { op: 'serve' },
    ]));
  });
  after(async () => {
    await s?.stop();
    bin?.remove();
  });

  test('reaches the video flow store and survives a reload of the page', { timeout: 30000 }, async () => {
    assert.deepEqual(await pageSeam(s.browser, 'setMany', 'video.convert', { step: 'progress', outputPath: '/out' }), { ok: true, value: null });
    assert.deepEqual(await pageSeam(s.browser, 'sendNoWait', 'video', 'start'), { ok: true, value: null });
    await waitFor(
      async () => (await pageSeam(s.browser, 'snapshot', 'video.convert', ['progressIndex'])).value.progressIndex === 2,
      { timeoutMs: 5000, what: 'the progress to reach the store' },
    );
    await waitFor(
      () => s.browser.execute(() => (localStorage.getItem('vorn-suite::flow::video.convert:v1') || '').includes('"progressIndex":2')),
      { timeoutMs: 3000, what: 'the flow to be saved' },
    );
    await s.browser.refresh();
    await waitFor(() => s.browser.execute(() => typeof window.__vornTest === 'object'), { timeoutMs: 10000, what: 'the page to come back' });
    const restored = await pageSeam(s.browser, 'snapshot', 'video.convert', ['step', 'progressIndex', 'progressSnapshot', 'outputPath']);
    assert.deepEqual(restored, {
      ok: true,
      value: { step: 'setup-source', progressIndex: 2, progressSnapshot: { completed: 2, total: 4, currentInput: '/m/a.mov' }, outputPath: '/out' },
    });
  });
});

/** Whether a file under `dir` holds `text` (as UTF-8 or UTF-16, as web storage may keep it). */
function profileHolds(dir, text) {
  const needles = [Buffer.from(text, 'utf8'), Buffer.from(text, 'utf16le')];
  const walk = (d) =>
    fs.readdirSync(d, { withFileTypes: true }).some((e) => {
      const p = path.join(d, e.name);
      if (e.isDirectory()) return walk(p);
      if (!e.isFile()) return false;
      const data = fs.readFileSync(p);
      return needles.some((n) => data.includes(n));
    });
  return walk(dir);
}

describe('flow stores when the window closes', { timeout: 90000 }, () => {
  let profile;
  let xdg;
  let s;
  let bin;
  before(async () => {
    profile = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-e2e-profile-'));
    xdg = freshXdg(profile);
    ({ s, bin } = await sessionWithFakes([{ op: 'ready' }, { op: 'serve' }], { env: { ...xdg, FAKE_SIDECAR_STEPS: JSON.stringify([{ op: 'ready' }, { op: 'serve' }]) } }));
  });
  after(async () => {
    await s?.stop();
    bin?.remove();
    if (profile) fs.rmSync(profile, { recursive: true, force: true });
  });

  test('a change made just before the window closes is there after the next start', { timeout: 40000 }, async () => {
    assert.deepEqual(await pageSeam(s.browser, 'setMany', 'audio.convert', { outputPath: '/last/choice' }), { ok: true, value: null });
    // Well inside the save delay: only the flush on the way out can keep it.
    await s.browser.execute(() => {
      window.__VORN_INTERNALS__.invoke('plugin:window|close', { label: 'main' }).catch(() => {});
    }).catch(() => {});
    await waitFor(() => pgrep(bin.shell).length === 0, { timeoutMs: 10000, what: 'the shell to exit after its window closed' });
    // The web view's storage process writes the profile out after the shell has gone: give it that time
    // before the session's processes are ended.
    await waitFor(() => profileHolds(profile, '/last/choice'), { timeoutMs: 10000, what: 'the profile to hold the saved flow' });
    await s.stop();
    s = await startShellSession({
      shell: bin.shell,
      env: { ...xdg, FAKE_SIDECAR_STEPS: JSON.stringify([{ op: 'ready' }, { op: 'serve' }]) },
      ready: () => document.readyState === 'complete' && typeof window.__vornTest === 'object',
    });
    await s.browser.setTimeout({ script: 15000 });
    assert.deepEqual(await pageSeam(s.browser, 'snapshot', 'audio.convert', ['outputPath']), { ok: true, value: { outputPath: '/last/choice' } });
  });
});
