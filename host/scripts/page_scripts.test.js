// The page-side bindings run in a stand-in page (no DOM): the bridge script with a fake message
// handler that answers through runCallback the way the host does, then the global API scripts.
// Run with: node --test host/scripts/
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const SCRIPTS = ['bridge', 'core', 'fs', 'shell', 'dialog', 'opener', 'links', 'updater', 'log'];
const source = Object.fromEntries(SCRIPTS.map((n) => [n, fs.readFileSync(path.join(__dirname, n + '.js'), 'utf8')]));
// What the host's page_script() makes of a file: the function called with its options as JSON.
const compose = (text, options) => text.replace(/[\s;]+$/, '') + '(' + JSON.stringify(options ?? {}) + ');\n';
const BASE_DIRECTORIES = { Audio: 1, Temp: 12, AppData: 14, Template: 23 };
const KEY = 'k-123';

// A page with the bridge installed. `reply(msg)` answers a posted call: { ok: value }, { err: text },
// or nothing (the call stays open). Answers arrive asynchronously, as from the host.
function page({ reply = () => ({ ok: null }), scripts = SCRIPTS.slice(1), bridge = true } = {}) {
  const posted = [], listeners = [];
  const context = vm.createContext({
    console: { error() {} }, URL, ArrayBuffer, Uint8Array, Uint32Array, btoa, crypto: require('node:crypto').webcrypto,
    Element: class Element {},
    document: { addEventListener(type, fn, capture) { listeners.push([type, fn, capture]); } },
    addEventListener(type, fn) { listeners.push([type, fn]); },
  });
  context.window = context;
  if (bridge) {
    context.webkit = { messageHandlers: { vornIpc: { postMessage(text) {
      const msg = JSON.parse(text);
      posted.push(msg);
      const answer = reply(msg);
      if (!answer) return;
      setImmediate(() => {
        if ('ok' in answer) context.__VORN_INTERNALS__.runCallback(msg.callback, answer.ok);
        else context.__VORN_INTERNALS__.runCallback(msg.error, answer.err);
      });
    } } } };
    vm.runInContext(compose(source.bridge, { key: KEY, windowLabel: 'main', webviewLabel: 'main', fileOrigin: 'http://127.0.0.1:4711' }), context);
  }
  for (const name of scripts) vm.runInContext(compose(source[name], name === 'fs' ? { baseDirectories: BASE_DIRECTORIES } : {}), context);
  const calls = () => posted.map((m) => [m.cmd, m.payload]);
  return { window: context, I: context.__VORN_INTERNALS__, g: context.__VORN__, posted, calls, listeners };
}
const tick = () => new Promise((r) => setImmediate(r));

test('every file is one strict function expression and defines nothing when evaluated', () => {
  for (const name of SCRIPTS) {
    const context = vm.createContext({});
    const value = vm.runInContext(source[name], context, { filename: name + '.js' });
    assert.equal(typeof value, 'function', name);
    assert.match(source[name], /^\(function \((config)?\) \{\n {2}'use strict';$/m, name);
    assert.deepEqual(Object.keys(context), [], name);
  }
});

test('bridge: internals are frozen and hidden; a call posts its message and takes only its first answer', async () => {
  const p = page({ reply: (m) => (m.cmd === 'fail' ? { err: 'Command fail not found' } : { ok: { echoed: m.payload } }) });
  assert.ok(Object.isFrozen(p.I) && !Object.keys(p.window).includes('__VORN_INTERNALS__'));
  assert.equal(p.I.metadata.currentWebview.label, 'main');
  assert.deepEqual(await p.I.invoke('echo', { a: 1 }), { echoed: { a: 1 } });
  const msg = p.posted[0];
  assert.deepEqual(Object.keys(msg), ['cmd', 'callback', 'error', 'key', 'payload']);
  assert.equal(msg.key, KEY);
  // The answer took both callbacks away: a second answer or a late error is dropped.
  p.I.runCallback(msg.callback, 'again');
  p.I.runCallback(msg.error, 'late');
  await assert.rejects(p.I.invoke('fail'), (e) => e === 'Command fail not found');
  assert.deepEqual(p.posted[1].payload, {});
});

test('bridge: each page load numbers its callbacks apart, so an answer for the page before a reload settles nothing', async () => {
  const before = page({ reply: () => undefined, scripts: [] });
  before.I.invoke('slow');
  const stale = before.posted[0];
  const after = page({ reply: () => undefined, scripts: [] });
  let settled = null;
  after.I.invoke('fresh').then((v) => (settled = ['ok', v]), (e) => (settled = ['err', e]));
  const fresh = after.posted[0];
  assert.ok(Number.isSafeInteger(fresh.callback) && Number.isSafeInteger(fresh.error));
  assert.notEqual(fresh.callback, stale.callback);
  // The old page's answer, evaluated in the new page, finds no callback of it.
  after.I.runCallback(stale.callback, 'stale answer');
  after.I.runCallback(stale.error, 'stale failure');
  await tick();
  assert.equal(settled, null);
  after.I.runCallback(fresh.callback, 'fresh');
  await tick();
  assert.deepEqual(settled, ['ok', 'fresh']);
});

test('bridge: bytes travel as Base64, headers beside them; no message handler rejects', async () => {
  const p = page({ reply: () => ({ ok: 1 }), scripts: [] });
  await p.I.invoke('put', new Uint8Array([0, 255, 104, 105]).subarray(1), { headers: { 'x-a': 'b' } });
  await p.I.invoke('put', new Uint8Array([1, 2]).buffer);
  assert.deepEqual([p.posted[0].raw, p.posted[0].headers, p.posted[1].raw], ['/2hp', { 'x-a': 'b' }, 'AQI=']);
  assert.equal('payload' in p.posted[0], false);
  const bare = page({ bridge: false, scripts: [] });
  vm.runInContext(compose(source.bridge, { key: KEY, windowLabel: 'main', webviewLabel: 'main', fileOrigin: '' }), bare.window);
  await assert.rejects(bare.window.__VORN_INTERNALS__.invoke('x'), (e) => e === 'the desktop bridge is not available');
});

test('convertFileSrc: the file origin, the protocol (asset by default) and the path percent-encoded', () => {
  const { I, g } = page();
  const rows = [
    [['/music/a b.flac'], 'http://127.0.0.1:4711/asset/%2Fmusic%2Fa%20b.flac'],
    [['/v/#1?.mp4', 'media'], 'http://127.0.0.1:4711/media/%2Fv%2F%231%3F.mp4'],
  ];
  for (const [args, want] of rows) {
    assert.equal(I.convertFileSrc(...args), want);
    assert.equal(g.core.convertFileSrc(...args), want);
  }
});

test('channel: deliveries in index order, late and repeated ones dropped, the end unregisters', () => {
  const { I } = page({ scripts: [] });
  const seen = [];
  const ch = I.channel((m) => { seen.push(m); if (m === 'boom') throw new Error('handler'); });
  assert.equal(JSON.stringify({ onEvent: ch }), `{"onEvent":"__CHANNEL__:${ch.id}"}`);
  for (const d of [{ index: 1, message: 'b' }, { index: 0, message: 'a' }, { index: 0, message: 'again' }, null, { message: 'no index' },
    { index: 2, message: 'boom' }, { index: 4, end: true }, { index: 3, message: 'd' }])
    I.runCallback(ch.id, d);
  assert.deepEqual(seen, ['a', 'b', 'boom', 'd']);
  I.runCallback(ch.id, { index: 5, message: 'after the end' });
  assert.equal(seen.length, 4);
});

test('core: events listen and unlisten, the window members name their commands', async () => {
  const p = page({ reply: (m) => ({ ok: m.cmd === 'plugin:event|listen' ? 31 : null }) });
  const got = [];
  const un = await p.g.event.listen('ping', (e) => got.push(e.payload));
  const handler = p.posted[0].payload.handler;
  p.I.runCallback(handler, { event: 'ping', id: 31, payload: 1 });
  await un();
  p.I.runCallback(handler, { event: 'ping', id: 31, payload: 2 });
  await p.g.window.getCurrentWindow().toggleMaximize();
  assert.deepEqual(got, [1]);
  assert.deepEqual(p.calls(), [
    ['plugin:event|listen', { event: 'ping', target: { kind: 'Any' }, handler }],
    ['plugin:event|unlisten', { event: 'ping', eventId: 31 }],
    ['plugin:window|toggle_maximize', { label: 'main' }],
  ]);
});

test('drag regions: a press moves the window, a double press toggles maximise, other presses pass', async () => {
  const p = page({ scripts: [] });
  const [, onDown, capture] = p.listeners.find(([type]) => type === 'mousedown');
  assert.equal(capture, true);
  const region = Object.assign(new p.window.Element(), { hasAttribute: (a) => a === 'data-vorn-drag-region' });
  const plain = Object.assign(new p.window.Element(), { hasAttribute: () => false });
  let stopped = 0;
  const press = (target, detail, button = 0) => onDown({ button, detail, target, preventDefault() {}, stopImmediatePropagation() { stopped += 1; } });
  press(region, 1); press(region, 2); press(region, 1, 2); press(plain, 1);
  await tick();
  assert.equal(stopped, 2);
  assert.deepEqual(p.calls(), [['plugin:window|start_dragging', { label: 'main' }], ['plugin:window|internal_toggle_maximize', { label: 'main' }]]);
});

test('global members: present, enumerable, read-only; none without the global object', () => {
  const { g } = page();
  for (const name of ['fs', 'shell', 'dialog', 'opener', 'updater', 'log']) {
    assert.ok(g[name] && Object.isFrozen(g[name]) && Object.keys(g).includes(name), name);
    const before = g[name];
    try { g[name] = 1; } catch (e) { /* read-only */ }
    assert.equal(g[name], before, name);
  }
  const bare = page({ scripts: ['fs', 'shell', 'dialog', 'opener', 'updater', 'log'] });
  assert.equal(bare.window.__VORN__, undefined);
});

test('fs: the base directories are the host\'s table; bytes, times and watches in their page shapes', async () => {
  const p = page({ reply: (m) => {
    switch (m.cmd) {
      case 'plugin:fs|read_file': return { ok: new Uint8Array([104, 105]).buffer };  // bytes answer as an ArrayBuffer
      case 'plugin:fs|stat': return { ok: { size: 2, mtime: 0, atime: null, birthtime: 5 } };
      case 'plugin:fs|watch': return m.payload.paths[0] === '/refused' ? { err: 'forbidden path: /refused' } : { ok: 8 };
      default: return { ok: null };
    }
  } });
  const f = p.g.fs;
  assert.deepEqual({ ...f.BaseDirectory }, BASE_DIRECTORIES);
  const bytes = await f.readFile(new URL('file:///a.txt'), { baseDir: f.BaseDirectory.AppData });
  assert.ok(bytes instanceof Uint8Array);
  assert.deepEqual([...bytes], [104, 105]);
  const st = await f.stat('a');
  assert.ok(Object.prototype.toString.call(st.mtime) === '[object Date]' && st.atime === null && st.birthtime.getTime() === 5);
  const events = [];
  const stop = await f.watch('/w', (e) => events.push(e), { recursive: true });
  const watchCall = p.posted.find((m) => m.cmd === 'plugin:fs|watch');
  assert.deepEqual(watchCall.payload.options, { recursive: true, delayMs: 2000 });
  p.I.runCallback(Number(watchCall.payload.onEvent.split(':')[1]), { index: 0, message: { type: 'any' } });
  await stop();
  await f.watchImmediate(['/x'], () => {});
  await assert.rejects(f.watch('/refused', () => {}), (e) => e === 'forbidden path: /refused');
  assert.deepEqual(events, [{ type: 'any' }]);
  assert.deepEqual(p.calls().slice(0, 2), [
    ['plugin:fs|read_file', { path: 'file:///a.txt', options: { baseDir: 14 } }],
    ['plugin:fs|stat', { path: 'a' }],
  ]);
  assert.deepEqual(p.calls().filter(([c]) => c === 'plugin:fs|unwatch'), [['plugin:fs|unwatch', { rid: 8 }]]);
  const immediate = p.posted.find((m) => m.cmd === 'plugin:fs|watch' && m.payload.paths[0] === '/x');
  assert.deepEqual(immediate.payload.options, { recursive: false });
});

test('shell: spawn with an ordered output channel; a refusal drops the channel; each command named', async () => {
  const p = page({ reply: (m) => (m.payload.program === 'sh' ? { err: 'program not allowed on the configured shell scope: sh' } : { ok: 4242 }) });
  const seen = [];
  const pid = await p.g.shell.spawn('binaries/vorn-audio-sidecar', ['--gui'], { sidecar: true }, (e) => seen.push(e.payload));
  assert.equal(pid, 4242);
  const args = p.posted[0].payload;
  assert.deepEqual(args, { program: 'binaries/vorn-audio-sidecar', args: ['--gui'], options: { sidecar: true }, onEvent: args.onEvent });
  assert.match(args.onEvent, /^__CHANNEL__:\d+$/);
  const id = Number(args.onEvent.split(':')[1]);
  p.I.runCallback(id, { index: 1, message: { event: 'Stdout', payload: 'b\n' } });
  p.I.runCallback(id, { index: 0, message: { event: 'Stdout', payload: 'a\n' } });
  p.I.runCallback(id, { index: 2, end: true });
  p.I.runCallback(id, { index: 3, message: { event: 'Stdout', payload: 'late' } });
  assert.deepEqual(seen, ['a\n', 'b\n']);
  await assert.rejects(p.g.shell.spawn('sh', [], {}, (e) => seen.push(e.payload)), (e) => e === 'program not allowed on the configured shell scope: sh');
  const refusedId = Number(p.posted[1].payload.onEvent.split(':')[1]);
  p.I.runCallback(refusedId, { index: 0, message: { event: 'Stdout', payload: 'ghost' } });
  assert.equal(seen.length, 2);
  p.posted.length = 0;
  await p.g.shell.stdinWrite(5, 'hi\n');
  await p.g.shell.stdinWrite(5, new Uint8Array([1, 2]));
  await p.g.shell.kill(5);
  await p.g.shell.open('https://example.com');
  await p.g.shell.execute('ffprobe');
  assert.deepEqual(p.calls(), [
    ['plugin:shell|stdin_write', { pid: 5, buffer: 'hi\n' }],
    ['plugin:shell|stdin_write', { pid: 5, buffer: [1, 2] }],
    ['plugin:shell|kill', { pid: 5 }],
    ['plugin:shell|open', { path: 'https://example.com' }],
    ['plugin:shell|execute', { program: 'ffprobe', args: [], options: {} }],
  ]);
});

test('dialog, opener and log members call their commands with their arguments', async () => {
  let answer = null;
  const p = page({ reply: () => ({ ok: answer }) });
  await p.g.dialog.open({ title: 'Pick', multiple: true });
  await p.g.dialog.save('Save as');
  answer = 'Yes';
  const yes = await p.g.dialog.ask('Sure?', { title: 'Q' });
  answer = 'Cancel';
  const confirmed = await p.g.dialog.confirm('Go?');
  answer = null;
  await p.g.opener.openUrl('https://vornsuite.app');
  await p.g.opener.openPath('/music/a.flac');
  await p.g.opener.revealItemInDir('/music/a.flac');
  await p.g.log.warn(42, { target: 'page' });
  assert.equal(yes, true);
  assert.equal(confirmed, false);
  assert.deepEqual(p.calls(), [
    ['plugin:dialog|open', { title: 'Pick', multiple: true }],
    ['plugin:dialog|save', { title: 'Save as' }],
    ['plugin:dialog|message', { message: 'Sure?', title: 'Q', buttons: 'YesNo' }],
    ['plugin:dialog|message', { message: 'Go?', buttons: 'OkCancel' }],
    ['plugin:opener|open_url', { url: 'https://vornsuite.app' }],
    ['plugin:opener|open_path', { path: '/music/a.flac' }],
    ['plugin:opener|reveal_item_in_dir', { paths: ['/music/a.flac'] }],
    ['plugin:log|log', { level: 2, message: '42', target: 'page' }],
  ]);
});

test('updater: check answers an update or null; download, install and their progress channel', async () => {
  let answer = null;
  const p = page({ reply: () => ({ ok: answer }) });
  assert.equal(await p.g.updater.check(), null);
  answer = { rid: 3, currentVersion: '1.0.0-beta.6', version: '1.0.0', date: null, body: 'n', rawJson: {} };
  const update = await p.g.updater.check({ timeout: 5 });
  assert.ok(update instanceof p.g.updater.Update && update.version === '1.0.0' && update.rid === 3);
  await assert.rejects(update.install(), (e) => e === 'Update.install called before Update.download');
  const progress = [];
  answer = 9;
  await update.download((e) => progress.push(e.event));
  const id = Number(p.posted.at(-1).payload.onEvent.split(':')[1]);
  p.I.runCallback(id, { index: 1, message: { event: 'Finished' } });
  p.I.runCallback(id, { index: 0, message: { event: 'Started' } });
  await update.install();
  assert.equal(update.downloadedBytesRid, undefined);
  await update.downloadAndInstall();
  assert.deepEqual(progress, ['Started', 'Finished']);
  const calls = p.calls().slice(2).map(([c, a]) => [c, a.onEvent ? { ...a, onEvent: a.onEvent.replace(/\d+$/, 'N') } : a]);
  assert.deepEqual(calls, [
    ['plugin:updater|download', { onEvent: '__CHANNEL__:N', rid: 3 }],
    ['plugin:updater|install', { updateRid: 3, bytesRid: 9 }],
    ['plugin:updater|download_and_install', { onEvent: '__CHANNEL__:N', rid: 3 }],
  ]);
});

test('links: which clicks are taken over by the opener', async () => {
  const rows = [
    // [link, event, taken]
    [{ href: 'https://a.example/', target: '_blank' }, {}, true],
    [{ href: 'https://a.example/', target: '' }, { ctrlKey: true }, true],
    [{ href: 'mailto:x@y.example', target: '' }, { shiftKey: true }, true],
    [{ href: 'tel:+49301234', target: '_blank' }, {}, true],
    [{ href: 'https://a.example/', target: '' }, {}, false],
    [{ href: 'https://a.example/', target: '_blank' }, { button: 1 }, false],
    [{ href: 'https://a.example/', target: '_blank' }, { metaKey: true }, false],
    [{ href: 'https://a.example/', target: '_blank' }, { altKey: true }, false],
    [{ href: 'https://a.example/', target: '_blank' }, { defaultPrevented: true }, false],
    [{ href: 'file:///etc/passwd', target: '_blank' }, {}, false],
    [{ href: 'javascript:void(0)', target: '_blank' }, {}, false],
    [{ href: '', target: '_blank' }, {}, false],
    [null, { ctrlKey: true }, false],
  ];
  for (const [link, init, taken] of rows) {
    const p = page({ scripts: ['links'] });
    const [, click] = p.listeners.find(([type]) => type === 'click');
    let prevented = false;
    const trail = [{ nodeName: 'SPAN' }, ...(link ? [{ nodeName: 'A', ...link }] : []), { nodeName: 'BODY' }];
    click({ button: 0, metaKey: false, altKey: false, ctrlKey: false, shiftKey: false, defaultPrevented: false,
      ...init, composedPath: () => trail, preventDefault: () => { prevented = true; } });
    await tick();
    assert.deepEqual([prevented, p.calls()], [taken, taken ? [['plugin:opener|open_url', { url: link.href }]] : []], JSON.stringify([link, init]));
  }
});
