// Presets from the real page: a preset saved through the page's checks is listed again after a restart
// of the same profile, the preset service's export file is read back in the page as a valid preset file,
// and saving it as a new copy keeps the original.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, describe, test } from 'node:test';
import { invokeInPage } from '../lib/page.js';
import { freshXdg, startShellSession, waitFor } from '../lib/session.js';

const preset = {
  id: 'e2e-clip',
  name: '  Short clip  ',
  description: '',
  revision: 1,
  operation: 'video.clip',
  settings: { start: 1, end: 4, width: 480, fps: 12, format: 'gif' },
};

/** Calls one of the page's preset calls (list, save, readFile) and settles with its value or message. */
function inPage(browser, call, arg) {
  return browser.executeAsync(
    (call, arg, done) => {
      Promise.resolve()
        .then(() => window.__vornTest.presets[call](arg))
        .then(
          // A member named error would read as a WebDriver failure, so the message travels as message.
          (value) => done({ ok: true, value }),
          (error) => done({ ok: false, message: String(error?.message ?? error) }),
        );
    },
    call,
    arg ?? null,
  );
}

describe('presets from the page', { timeout: 90000 }, () => {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-e2e-presets-page-'));
  const xdg = freshXdg(profile);
  let s;
  const start = async () => {
    s = await startShellSession({ env: xdg });
    await s.browser.setTimeout({ script: 20000 });
    await waitFor(() => s.browser.execute(() => typeof window.__vornTest?.presets === 'object'), { timeoutMs: 15000, what: 'the test seam' });
  };
  after(async () => {
    await s?.stop();
    fs.rmSync(profile, { recursive: true, force: true });
  });

  test('save, restart, list, export and read back as a new copy', { timeout: 80000 }, async () => {
    await start();
    const saved = await inPage(s.browser, 'save', preset);
    assert.deepEqual(saved, { ok: true, value: { ...preset, name: 'Short clip', settings: { end: 4, format: 'gif', fps: 12, start: 1, width: 480 } } });
    const refused = await inPage(s.browser, 'save', { ...preset, settings: { ...preset.settings, end: 1 } });
    assert.deepEqual(refused, { ok: false, message: 'Clip end must follow its start.' });

    await s.stop();
    s = null;
    await start();
    const listed = await inPage(s.browser, 'list');
    assert.deepEqual(listed.value.map((p) => [p.id, p.name]), [['e2e-clip', 'Short clip']]);

    const file = path.join(profile, 'e2e-clip.vornpreset.json');
    assert.deepEqual(await invokeInPage(s.browser, 'preset_library', { request: { action: 'export', filePath: file, preset: listed.value[0] } }), {
      ok: true,
      value: { exported: true },
    });
    const read = await inPage(s.browser, 'readFile', file);
    assert.deepEqual(read, { ok: true, value: listed.value });

    const copy = await inPage(s.browser, 'save', { ...read.value[0], id: 'user_copy', revision: 1 });
    assert.equal(copy.ok, true);
    const listedAgain = await inPage(s.browser, 'list');
    assert.deepEqual(listedAgain.value.map((p) => p.id).sort(), ['e2e-clip', 'user_copy']);

    fs.writeFileSync(file, JSON.stringify({ kind: 'vorn-suite-presets', schemaVersion: 1, presets: [], pad: 'x'.repeat(1_100_000) }));
    assert.deepEqual(await inPage(s.browser, 'readFile', file), { ok: false, message: 'Preset file exceeds 1 MiB.' });
  });
});
