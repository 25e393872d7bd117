// The built sidecar programs behind the real page: no engine starts with the page; the picture, video
// and organize engines start when first asked and each reports ready; the audio engine starts on its
// first command and answers its preflight from this machine's FFmpeg; closing the window ends the
// shell with code 0 and leaves no engine (nor a child of one) running.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startShellSession, waitFor } from '../lib/session.js';
import { buildDir, exitRecordingShell, pageSeam, pgrep, shellFolderWith } from '../lib/sidecars.js';

const PROGRAMS = ['vorn-audio-sidecar', 'vorn-picture-sidecar', 'vorn-video-sidecar', 'vorn-organize-sidecar'];

describe('the built sidecar programs in the real window', { timeout: 120000 }, () => {
  let s;
  let bin;
  let wrapper;
  const engines = () => pgrep(`${bin.dir}/vorn-[a-z]+-sidecar`);

  before(async () => {
    bin = shellFolderWith(Object.fromEntries(PROGRAMS.map((name) => [name, path.join(buildDir(), 'bin', name)])));
    wrapper = exitRecordingShell(bin.shell);
    s = await startShellSession({
      shell: wrapper.shell,
      env: wrapper.env,
      ready: () => document.readyState === 'complete' && typeof window.__vornTest === 'object',
    });
    await s.browser.setTimeout({ script: 30000 });
  });
  after(async () => {
    await s?.stop();
    bin?.remove();
    wrapper?.remove();
  });

  test('no engine starts with the page; picture, video and organize start when asked and report ready', { timeout: 40000 }, async () => {
    assert.deepEqual(engines(), [], 'an engine started before anything needed it');
    for (const id of ['pictures', 'video', 'cleanup']) {
      const ready = await pageSeam(s.browser, 'ready', id);
      assert.deepEqual(ready, { ok: true, value: true }, `${id} engine ready`);
    }
    for (const p of ['vorn-picture-sidecar', 'vorn-video-sidecar', 'vorn-organize-sidecar']) {
      assert.equal(pgrep(`${bin.dir}/${p}`).length, 1, `${p} runs once`);
    }
    assert.deepEqual(pgrep(`${bin.dir}/vorn-audio-sidecar`), [], 'the audio engine starts on its first command only');
    const toasts = await s.browser.execute(() => [...document.querySelectorAll('.fatal-toast')].map((t) => t.textContent));
    assert.deepEqual(toasts, [], 'no engine failed to start');
  });

  test('the video engine lists what this machine can encode; the audio engine starts and answers its preflight', { timeout: 40000 }, async () => {
    const caps = await pageSeam(s.browser, 'send', 'video', 'get_capabilities', {});
    assert.equal(caps.ok, true, caps.reason);
    assert.match(JSON.stringify(caps.value), /libx264|mpeg4|h264/);
    const preflight = await pageSeam(s.browser, 'audio', 'preflight', {});
    assert.equal(preflight.ok, true, preflight.reason);
    assert.match(JSON.stringify(preflight.value), /ffmpeg/i);
    assert.equal(pgrep(`${bin.dir}/vorn-audio-sidecar`).length, 1);
  });

  test('closing the window ends the shell with code 0 and every engine with it', { timeout: 30000 }, async () => {
    await (await s.browser.$('button[aria-label="Close window"]')).click().catch(() => {});
    assert.equal(await wrapper.exitCode(), '0');
    await waitFor(() => engines().length === 0, { timeoutMs: 3000, what: 'no engine process left' });
  });
});
