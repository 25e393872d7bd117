// The preset library bridge from the real page: save, list and export through the stand-in preset
// service (the audio sidecar built beside the shell, started with --presets for every call), with the
// library kept in this session's own application-data folder.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { invokeInPage } from '../lib/page.js';
import { shellBinary, startShellSession, waitFor } from '../lib/session.js';
import { pgrep } from '../lib/sidecars.js';

const preset = (over = {}) => ({
  operation: 'video.streams',
  settings: { streamIndex: 1 },
  revision: 1,
  name: '  Second audio stream  ',
  id: 'e2e-streams',
  description: 'Saved by the end-to-end suite',
  ...over,
});

function findFile(dir, name) {
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, entry.name);
    if (entry.isDirectory()) {
      const found = findFile(p, name);
      if (found) return found;
    } else if (entry.name === name) return p;
  }
  return null;
}

describe('the preset library bridge', { timeout: 90000 }, () => {
  let s;
  let work;
  const service = path.join(path.dirname(shellBinary()), 'vorn-audio-sidecar');
  before(async () => {
    assert.ok(fs.existsSync(service), `the preset service is not built beside the shell: ${service}`);
    work = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-e2e-presets-'));
    s = await startShellSession();
    await s.browser.setTimeout({ script: 20000 });
  });
  after(async () => {
    await s?.stop();
    if (work) fs.rmSync(work, { recursive: true, force: true });
  });

  const call = (request) => invokeInPage(s.browser, 'preset_library', { request });
  const dataHome = () => path.join(s.root, 'data');

  test('a saved preset is listed, replaced by a later save of its id, and kept in this profile only', { timeout: 20000 }, async () => {
    assert.deepEqual(await call({ action: 'list' }), { ok: true, value: { presets: [] } });

    const saved = await call({ preset: preset(), action: 'save' });
    const expected = { ...preset(), name: 'Second audio stream' };
    assert.deepEqual(saved, { ok: true, value: { preset: expected } });
    // Objects reach the page with their members in ascending order of their names (read in the page:
    // WebDriver's own answer does not keep the order of members).
    const keys = await s.browser.executeAsync((done) => {
      window.__VORN_INTERNALS__.invoke('preset_library', { request: { action: 'list' } }).then(
        (v) => done(JSON.stringify([Object.keys(v), Object.keys(v.presets[0])])),
        (e) => done(String(e)),
      );
    });
    assert.deepEqual(JSON.parse(keys), [['presets'], ['description', 'id', 'name', 'operation', 'revision', 'settings']]);

    assert.deepEqual(await call({ action: 'list' }), { ok: true, value: { presets: [expected] } });

    const second = { ...preset({ id: 'e2e-other', name: 'Other', settings: { streamIndex: 0 } }) };
    assert.equal((await call({ action: 'save', preset: second })).ok, true);
    const revised = { ...expected, revision: 2, settings: { streamIndex: 3 } };
    assert.deepEqual(await call({ action: 'save', preset: revised }), { ok: true, value: { preset: revised } });
    assert.deepEqual(await call({ action: 'list' }), { ok: true, value: { presets: [revised, second] } });

    // The library lives below this session's XDG_DATA_HOME.
    const library = findFile(dataHome(), 'library.json');
    assert.ok(library, 'no library.json below the session data folder');
    const onDisk = JSON.parse(fs.readFileSync(library, 'utf8'));
    assert.deepEqual(onDisk.presets.map((p) => [p.id, p.revision]), [['e2e-streams', 2], ['e2e-other', 1]]);
  });

  test('an export writes the preset file where the page asks', { timeout: 20000 }, async () => {
    const file = path.join(work, 'exported presets', 'streams.json');
    fs.mkdirSync(path.dirname(file));
    assert.deepEqual(await call({ action: 'export', filePath: file, preset: preset() }), { ok: true, value: { exported: true } });
    const doc = JSON.parse(fs.readFileSync(file, 'utf8'));
    assert.deepEqual(doc, { kind: 'vorn-suite-presets', schemaVersion: 1, presets: [{ ...preset(), name: 'Second audio stream' }] });
  });

  test('bad requests fail with their sentence; the service\'s own errors come through unchanged', { timeout: 20000 }, async () => {
    const fail = (reason) => ({ ok: false, reason, type: 'string', isError: false });
    for (const [request, reason] of [
      [null, 'Invalid preset request.'],
      ['list', 'Invalid preset request.'],
      [[{ action: 'list' }], 'Invalid preset request.'],
      [{}, 'Invalid preset request.'],
      [{ action: 5 }, 'Invalid preset request.'],
      [{ action: 'LIST' }, 'Unsupported preset action.'],
      [{ action: 'save', preset: { ...preset(), name: '   ' } }, 'Preset name must be 1-100 characters.'],
      [{ action: 'save', preset: { ...preset(), settings: { streamIndex: 1, outputPath: '/x' } } }, 'Preset contains settings unsupported by this operation.'],
      [{ action: 'export', filePath: 'relative.json', preset: preset() }, 'Export needs an absolute file path.'],
      [{ action: 'list', padding: 'x'.repeat(131072) }, 'Preset request is too large.'],
    ]) {
      assert.deepEqual(await call(request), fail(reason), JSON.stringify(request).slice(0, 80));
    }
    assert.deepEqual(await invokeInPage(s.browser, 'preset_library', {}), fail(
      'invalid args `request` for command `preset_library`: command preset_library missing required key request',
    ));
    // A refused save left the library as it was.
    const listed = await call({ action: 'list' });
    assert.deepEqual(listed.value.presets.map((p) => p.id), ['e2e-streams', 'e2e-other']);
  });

  test('no preset service process outlives its call', { timeout: 10000 }, async () => {
    await waitFor(() => pgrep(`${service} --presets`).length === 0, { what: 'the preset services to end' });
  });
});
