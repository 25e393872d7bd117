// The file-system, dialog and opener plugins called from the real page: file work on a temporary
// folder, a debounced watch, the refused file commands, canned dialog answers and the opener's log;
// real dialogs of the window host closed from outside.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { screenshot } from '../lib/fixtures.js';
import { invokeInPage } from '../lib/page.js';
import { startShellSession, waitFor } from '../lib/session.js';
import { xtool } from '../lib/x11.js';

/**
 * Runs `body` (an async function of the page taking `args`) in the page; resolves with { value } or
 * { failed }. The function travels as script text, as WebDriver sends every script.
 */
function inPage(browser, body, args) {
  const script = `const done = arguments[arguments.length - 1];
    const fn = (${body.toString()});
    Promise.resolve().then(() => fn(arguments[0])).then((value) => done({ value }), (reason) => done({ failed: String(reason) }));`;
  return browser.executeAsync(script, args ?? null);
}

const refused = (key) => ({ ok: false, reason: `Command ${key} not allowed by ACL`, type: 'string', isError: false });

describe('file system, dialogs and opener from the page', { timeout: 90000 }, () => {
  let s;
  let work;
  let openerLog;
  before(async () => {
    work = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-e2e-fs-'));
    openerLog = path.join(work, 'opener.log');
    const replies = path.join(work, 'dialog-replies.json');
    fs.writeFileSync(replies, JSON.stringify([['/media/in/a.wav', '/media/in/b.wav'], '/media/out/presets.json']));
    s = await startShellSession({ env: { VORN_TEST_DIALOG_REPLIES: replies, VORN_TEST_OPENER_LOG: openerLog } });
    await s.browser.setTimeout({ script: 10000 });
  });
  after(async () => {
    await s?.stop();
    if (work) fs.rmSync(work, { recursive: true, force: true });
  });

  const openerLines = () =>
    fs.existsSync(openerLog) ? fs.readFileSync(openerLog, 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l)) : [];

  test('folders and files: mkdir, write, read, stat, read_dir, rename, remove', { timeout: 15000 }, async () => {
    const root = path.join(work, 'tree');
    const r = await inPage(
      s.browser,
      async ({ root }) => {
        const fs = window.__VORN__.fs;
        const out = {};
        await fs.mkdir(root + '/a/b', { recursive: true });
        await fs.writeTextFile(root + '/a/b/note.txt', 'grüße\nzwei');
        out.text = await fs.readTextFile(root + '/a/b/note.txt');
        out.bytes = Array.from(await fs.readFile(root + '/a/b/note.txt'));
        const st = await fs.stat(root + '/a/b/note.txt');
        out.stat = { isFile: st.isFile, isDirectory: st.isDirectory, size: st.size, mtimeIsDate: st.mtime instanceof Date };
        out.dirStat = (await fs.stat(root + '/a')).isDirectory;
        out.list = (await fs.readDir(root + '/a/b')).map((e) => [e.name, e.isFile, e.isDirectory]);
        await fs.rename(root + '/a/b/note.txt', root + '/a/renamed.txt');
        out.afterRename = [await fs.exists(root + '/a/b/note.txt'), await fs.exists(root + '/a/renamed.txt')];
        const handle = await fs.open(root + '/a/renamed.txt', { read: true });
        const buf = new Uint8Array(4);
        out.firstBytes = [await handle.read(buf), Array.from(buf)];
        out.seek = await window.__VORN_INTERNALS__.invoke('plugin:fs|seek', { rid: handle.rid, offset: 0, whence: 0 }).then(
          () => 'answered',
          (e) => e,
        );
        await handle.close();
        out.missing = await fs.stat(root + '/nope').then(() => 'found', (e) => e);
        await fs.remove(root + '/a', { recursive: true });
        out.afterRemove = await fs.exists(root + '/a');
        return out;
      },
      { root },
    );
    assert.equal(r.failed, undefined, r.failed);
    const v = r.value;
    assert.equal(v.text, 'grüße\nzwei');
    assert.deepEqual(v.bytes, [...Buffer.from('grüße\nzwei')]);
    assert.deepEqual(v.stat, { isFile: true, isDirectory: false, size: Buffer.byteLength('grüße\nzwei'), mtimeIsDate: true });
    assert.equal(v.dirStat, true);
    assert.deepEqual(v.list, [['note.txt', true, false]]);
    assert.deepEqual(v.afterRename, [false, true]);
    assert.deepEqual(v.firstBytes, [4, [...Buffer.from('grüße').subarray(0, 4)]]);
    assert.equal(v.seek, 'Command plugin:fs|seek not allowed by ACL');
    assert.match(v.missing, /No such file or directory \(os error 2\)/);
    assert.equal(v.afterRemove, false);
    // What the page did is on the disk, and gone again.
    assert.equal(fs.existsSync(path.join(root, 'a')), false);
    assert.equal(fs.existsSync(root), true);
  });

  test('large reads arrive whole as bytes; pipes and devices are refused at once', { timeout: 20000 }, async () => {
    const big = path.join(work, 'big.bin');
    const data = Buffer.alloc(3 * 1024 * 1024 + 5);
    for (let i = 0; i < data.length; i++) data[i] = (i * 7) % 253;
    fs.writeFileSync(big, data);
    const fifo = path.join(work, 'pipe');
    execFileSync('mkfifo', [fifo]);
    const r = await inPage(
      s.browser,
      async ({ big, fifo }) => {
        const fs = window.__VORN__.fs;
        performance.clearResourceTimings();
        const bytes = await fs.readFile(big);
        // The page's own process read the file: nothing was fetched from the file endpoint's answers.
        const fetched = performance.getEntriesByType('resource').filter((e) => e.name.includes('/answer/')).length;
        let sum = 0;
        for (let i = 0; i < bytes.length; i += 4099) sum = (sum + bytes[i] * (i % 1000)) % 1000000007;
        const started = Date.now();
        const refusals = await Promise.all(
          [fifo, '/dev/zero'].flatMap((p) => [fs.readFile(p), fs.readTextFile(p)]).map((c) => c.then(() => 'read', (e) => e)),
        );
        return { isBytes: bytes instanceof Uint8Array, length: bytes.length, sum, fetched, refusals, ms: Date.now() - started };
      },
      { big, fifo },
    );
    assert.equal(r.failed, undefined, r.failed);
    let sum = 0;
    for (let i = 0; i < data.length; i += 4099) sum = (sum + data[i] * (i % 1000)) % 1000000007;
    assert.equal(r.value.isBytes, true);
    assert.equal(r.value.length, data.length);
    assert.equal(r.value.sum, sum);
    assert.equal(r.value.fetched, 0);
    assert.equal(r.value.refusals.length, 4);
    for (const e of r.value.refusals) assert.match(e, /^failed to read file at path `.*`: not a regular file$/);
    assert.ok(r.value.ms < 3000, `the refusals took ${r.value.ms} ms`);
  });

  test('the refused file commands fail with the ACL text before they reach the plugin', { timeout: 10000 }, async () => {
    const target = path.join(work, 'must-not-exist.bin');
    for (const [cmd, args] of [
      ['plugin:fs|write_file', { path: target, data: [1, 2, 3] }],
      ['plugin:fs|copy_file', { fromPath: openerLog, toPath: target }],
      ['plugin:fs|truncate', { path: target }],
      ['plugin:fs|lstat', { path: work }],
      ['plugin:dialog|message', { message: 'hi' }],
      ['plugin:log|log', { level: 3, message: 'hi' }],
    ]) {
      assert.deepEqual(await invokeInPage(s.browser, cmd, args), refused(cmd));
    }
    assert.equal(fs.existsSync(target), false);
  });

  test('a burst of changes in a watched folder gives one event after the quiet delay', { timeout: 15000 }, async () => {
    const dir = path.join(work, 'watched');
    fs.mkdirSync(dir);
    const delayMs = 600;
    const started = await inPage(
      s.browser,
      async ({ dir, delayMs }) => {
        window.__e2eWatch = [];
        window.__e2eUnwatch = await window.__VORN__.fs.watch(dir, (e) => window.__e2eWatch.push({ at: Date.now(), e }), {
          delayMs,
        });
        return true;
      },
      { dir, delayMs },
    );
    assert.deepEqual(started, { value: true });
    const names = Array.from({ length: 25 }, (_, i) => `f${i}.txt`);
    for (const n of names) fs.writeFileSync(path.join(dir, n), n);
    fs.renameSync(path.join(dir, 'f0.txt'), path.join(dir, 'moved.txt'));
    const lastChange = Date.now();
    const first = await waitFor(() => s.browser.execute(() => window.__e2eWatch.length > 0 && window.__e2eWatch), {
      timeoutMs: 5000,
      what: 'the watch event',
    });
    // Nothing more may follow: wait two delays longer.
    await new Promise((r) => setTimeout(r, delayMs * 2 + 200));
    const all = await s.browser.execute(() => window.__e2eWatch);
    assert.equal(all.length, 1, JSON.stringify(all).slice(0, 500));
    const { at, e } = first[0];
    assert.ok(at - lastChange >= delayMs - 50, `the event came ${at - lastChange} ms after the last change`);
    assert.equal(e.type, 'any'); // creations, writes and a rename together
    for (const n of [...names, 'moved.txt']) assert.ok(e.paths.includes(path.join(dir, n)), `${n} missing from the event`);
    assert.equal(new Set(e.paths).size, e.paths.length, 'a path is reported twice');
    assert.deepEqual(await inPage(s.browser, async () => (await window.__e2eUnwatch(), 'stopped')), { value: 'stopped' });
    fs.writeFileSync(path.join(dir, 'after.txt'), 'x');
    await new Promise((r) => setTimeout(r, delayMs + 300));
    assert.equal(await s.browser.execute(() => window.__e2eWatch.length), 1);
  });

  test('the open and save dialogs answer from the canned replies, then as cancelled', { timeout: 10000 }, async () => {
    const r = await inPage(s.browser, async () => {
      const d = window.__VORN__.dialog;
      return [
        await d.open({ multiple: true, title: 'Pick audio', filters: [{ name: 'Audio', extensions: ['wav'] }] }),
        await d.save({ defaultPath: '/media/out/presets.json' }),
        await d.open({ directory: true }),
      ];
    });
    assert.deepEqual(r, { value: [['/media/in/a.wav', '/media/in/b.wav'], '/media/out/presets.json', null] });
  });

  test('open_url hands web addresses to the opener and refuses file addresses and named programs', { timeout: 10000 }, async () => {
    const url = 'https://example.com/releases?tab=notes#top';
    assert.deepEqual(await invokeInPage(s.browser, 'plugin:opener|open_url', { url }), { ok: true, value: null, });
    for (const [args, reason] of [
      [{ url: 'file:///etc/passwd' }, 'Not allowed to open url file:///etc/passwd'],
      [{ url: `file://${work}/x.sh` }, `Not allowed to open url file://${work}/x.sh`],
      [{ url, with: 'firefox' }, `Not allowed to open url ${url}`],
    ]) {
      assert.deepEqual(await invokeInPage(s.browser, 'plugin:opener|open_url', args), { ok: false, reason, type: 'string', isError: false });
    }
    // The process service's own opening rule takes web addresses and refuses local paths.
    assert.deepEqual(await invokeInPage(s.browser, 'plugin:shell|open', { path: 'https://example.org/help' }), { ok: true, value: null });
    const local = await invokeInPage(s.browser, 'plugin:shell|open', { path: '/etc/passwd' });
    assert.equal(local.ok, false);
    assert.equal(local.type, 'string');
    await waitFor(() => openerLines().length >= 2, { what: 'two opener log lines' });
    const lines = openerLines().filter((l) => l.action === 'open_url');
    assert.deepEqual(lines, [
      { action: 'open_url', url },
      { action: 'open_url', url: 'https://example.org/help' },
    ]);
  });

  test('open_path shows a program file in its folder and never runs it; other files open', { timeout: 10000 }, async () => {
    const marker = path.join(work, 'ran-marker');
    const script = path.join(work, 'run-me.sh');
    fs.writeFileSync(script, `#!/bin/sh\ntouch '${marker}'\n`, { mode: 0o755 });
    const plain = path.join(work, 'readme.txt');
    fs.writeFileSync(plain, 'hello');
    const before = openerLines().length;
    assert.deepEqual(await invokeInPage(s.browser, 'plugin:opener|open_path', { path: script }), { ok: true, value: null });
    assert.deepEqual(await invokeInPage(s.browser, 'plugin:opener|open_path', { path: plain }), { ok: true, value: null });
    assert.deepEqual(await invokeInPage(s.browser, 'plugin:opener|open_path', { path: plain, with: 'sh' }), {
      ok: false,
      reason: `Not allowed to open path ${plain}`,
      type: 'string',
      isError: false,
    });
    await waitFor(() => openerLines().length >= before + 2, { what: 'the opener log lines' });
    assert.deepEqual(openerLines().slice(before), [
      { action: 'reveal', paths: [script] },
      { action: 'open_path', path: plain },
    ]);
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(fs.existsSync(marker), false, 'the program file was run');
  });
});

// Without canned replies the window host shows the desktop's own dialogs above the window; each call
// is answered when the dialog is closed.
describe('dialogs shown by the window host', { timeout: 180000 }, () => {
  let s;
  before(async () => {
    s = await startShellSession({ windowManager: true });
    await s.browser.setTimeout({ script: 20000 });
  });
  after(async () => {
    await s?.stop();
  });

  /** Starts a dialog call in the page; its answer lands in window.__e2eDialog. */
  const startDialog = (command, args) =>
    s.browser.execute(
      (command, args) => {
        window.__e2eDialog = undefined;
        window.__VORN_INTERNALS__.invoke(command, args).then(
          (value) => (window.__e2eDialog = { value }),
          (reason) => (window.__e2eDialog = { failed: String(reason) }),
        );
      },
      command,
      args,
    );

  /** Waits for the dialog window titled `title`, shows it in a screenshot and closes it with Escape. */
  async function closeWithEscape(title, shot) {
    const id = await waitFor(
      async () => {
        const out = await xtool(s.display, 'xdotool', ['search', '--onlyvisible', '--name', `^${title}$`]).catch(() => '');
        return out.split('\n').filter(Boolean)[0] ?? null;
      },
      { timeoutMs: 10000, what: `the dialog "${title}"` },
    );
    screenshot(s, shot);
    await xtool(s.display, 'xdotool', ['windowactivate', '--sync', id, 'key', '--clearmodifiers', 'Escape']);
    return waitFor(() => s.browser.execute(() => window.__e2eDialog), { timeoutMs: 10000, what: `the answer of "${title}"` });
  }

  test('a save chooser and a folder chooser closed without a choice answer null', { timeout: 40000 }, async () => {
    await startDialog('plugin:dialog|save', { title: 'Save e2e presets', defaultPath: '/tmp/presets.json' });
    assert.deepEqual(await closeWithEscape('Save e2e presets', 'dialog-save'), { value: null });
    await startDialog('plugin:dialog|open', { directory: true, multiple: true, title: 'Pick e2e folder' });
    assert.deepEqual(await closeWithEscape('Pick e2e folder', 'dialog-folder'), { value: null });
  });
});
