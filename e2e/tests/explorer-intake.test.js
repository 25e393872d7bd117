// File-manager requests into the running shell: a request file handed to a later start reaches the
// page through the event and the drain, is acknowledged and its file is gone; and the file-manager
// actions the registration installs pass the desktop's validator and, run on two files, produce a
// request the shell takes in.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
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

/** The words of a desktop entry's Exec value (string escapes, then the Exec quoting rules). */
function execWords(value) {
  const unescaped = value.replace(/\\(.)/g, (_, c) => ({ s: ' ', n: '\n', t: '\t', r: '\r', '\\': '\\' })[c] ?? `\\${c}`);
  const words = [];
  let word = null;
  let quoted = false;
  for (let i = 0; i < unescaped.length; i++) {
    const c = unescaped[i];
    if (quoted) {
      if (c === '\\') word += unescaped[++i];
      else if (c === '"') quoted = false;
      else word += c;
    } else if (c === '"') {
      quoted = true;
      word ??= '';
    } else if (c === ' ') {
      if (word !== null) words.push(word);
      word = null;
    } else {
      word = (word ?? '') + c;
    }
  }
  if (word !== null) words.push(word);
  return words.map((w) => w.replace(/%%/g, '%'));
}

describe('file-manager requests reach the running shell', { timeout: 120000 }, () => {
  let s;
  before(async () => {
    // The page takes requests in only once the terms are accepted: until then this file's calls are
    // the only ones that reach the shell's request list.
    s = await startShellSession({ acceptTerms: false });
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

  test('installed actions validate, and one run on two files becomes a request', { timeout: 40000 }, async () => {
    const on = await call('explorer_convert_set_registration', { convertEnabled: true, catalogEnabled: true });
    assert.equal(on.ok, true);
    assert.equal(on.value.status, 'on', on.value.detail);
    assert.deepEqual(await call('explorer_convert_registration_status'), on);

    const menus = path.join(s.env.XDG_DATA_HOME, 'kio', 'servicemenus');
    const entries = fs.readdirSync(menus).filter((n) => n.endsWith('.desktop')).sort();
    assert.deepEqual(entries, ['vorn-suite-catalog.desktop', 'vorn-suite-convert-audio.desktop', 'vorn-suite-convert-pictures.desktop', 'vorn-suite-convert-video.desktop']);
    for (const name of entries) {
      const r = spawnSync('desktop-file-validate', [path.join(menus, name)], { encoding: 'utf8' });
      assert.equal(r.status, 0, `${name}: ${r.stdout}${r.stderr}`);
    }

    // Run the FLAC action of the service menu on two files, as the file manager would (%F).
    const media = path.join(s.root, 'media');
    fs.mkdirSync(media);
    const files = ['one song.wav', 'two.wav'].map((n) => path.join(media, n));
    for (const f of files) fs.writeFileSync(f, 'RIFF');
    const desktop = fs.readFileSync(path.join(menus, 'vorn-suite-convert-audio.desktop'), 'utf8');
    const section = desktop.slice(desktop.indexOf('[Desktop Action flac]'));
    const exec = section.match(/^Exec=(.*)$/m)[1];
    const words = execWords(exec).flatMap((w) => (w === '%F' ? files : [w]));
    const before = await eventCount(s.browser);
    const run = await runToEnd(words[0], words.slice(1), s.env);
    assert.equal(run.code, 0, run.stderr);
    await waitFor(async () => (await eventCount(s.browser)) > before, { timeoutMs: 10000, what: 'the action to reach the shell' });
    const drained = (await call('explorer_convert_drain_requests')).value;
    assert.equal(drained.length, 1);
    assert.equal(drained[0].action, 'explorer-convert');
    assert.deepEqual([drained[0].module, drained[0].output], ['audio', { kind: 'audio-format', id: 'flac' }]);
    assert.deepEqual(drained[0].paths, files);
    assert.match(drained[0].requestId, /^\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\}$/);
    assert.match(drained[0].receivedAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.000Z$/);
    assert.deepEqual(fs.readdirSync(requestDir(s.env)), []);

    // The GNOME Files script of the catalog command, on a folder, from inside its parent.
    const script = path.join(s.env.XDG_DATA_HOME, 'nautilus', 'scripts', 'Add folder to Vorn Catalog');
    const catalogRun = await runToEnd(script, ['media'], s.env, s.root);
    assert.equal(catalogRun.code, 0, catalogRun.stderr);
    await waitFor(async () => (await eventCount(s.browser)) > before + 1, { timeoutMs: 10000, what: 'the catalog request' });
    const catalog = (await call('explorer_convert_drain_requests')).value;
    assert.deepEqual(catalog.map((r) => [r.action, r.module, r.paths]), [['explorer-catalog-add-folder', 'cleanup', [media]]]);

    const off = await call('explorer_convert_set_registration', { convertEnabled: false, catalogEnabled: false });
    assert.equal(off.value.status, 'off');
    assert.deepEqual(fs.readdirSync(menus), []);
  });
});
