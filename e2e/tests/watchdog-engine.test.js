// The Watchdog on the real audio engine, in one shell's life and one restart: an enabled watch on a
// folder (audio to MP3) converts a file only once it has stopped growing; a batch dropped at once is
// converted while the shell is killed in the middle of the run, and the shell started again converts
// what was left, nothing twice and nothing lost; then automation clients reach the Watchdog through the
// local bridge with the token: list, preview and a signed run of a watch that quiet hours keep from
// running by itself, while a watch that moves sources cannot be run that way. Ledgers and run histories
// are read from the Watchdog's own files; outputs are checked with ffprobe. Last, the window: a watch made
// on the Watchdog screens converts the files dropped into its folder and its activity view follows the
// runs; every screen is checked with axe-core in dark and light mode (VORN_E2E_SCREENSHOTS keeps them).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { clickButtonNamed, goToRoute } from '../lib/page.js';
import { checkScreenInBothModes } from '../lib/screens.js';
import { freePort, freshXdg, waitFor } from '../lib/session.js';
import { buildDir, pgrep, restartableShell, shellFolderWith } from '../lib/sidecars.js';
import { audioWatch } from '../lib/watches.js';

const ffmpeg = (...args) => execFileSync('ffmpeg', ['-v', 'error', '-y', ...args], { timeout: 60000 });
const tone = (file, seconds, hz) => ffmpeg('-f', 'lavfi', '-i', `sine=frequency=${hz}:duration=${seconds}:sample_rate=44100`, '-ac', '2', file);
const seconds = (file) => Number(JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-print_format', 'json', '-show_format', file], { encoding: 'utf8' })).format.duration);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const token = `wd-${crypto.randomBytes(12).toString('hex')}`;
const key = crypto.randomBytes(32);

/** One service call of the local bridge: { status, body }. Apply calls are signed with the approval key. */
async function service(port, name, body) {
  const target = `/api/v1/service/${name}`;
  const text = JSON.stringify(body);
  const headers = { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' };
  if (name.startsWith('apply-')) headers['X-Vorn-Approval'] = `v1=${crypto.createHmac('sha256', key).update(`POST\n${target}\n${text}`).digest('hex')}`;
  const res = await fetch(`http://127.0.0.1:${port}${target}`, { method: 'POST', headers, body: text });
  return { status: res.status, body: await res.json() };
}

describe('the Watchdog on the real audio engine', { timeout: 600000 }, () => {
  let work;
  let bin;
  let shells;
  let port;
  let store;
  // When the running shell was started (its first check of the interval watches comes right after).
  let startedAt = 0;
  const ids = { inbox: crypto.randomUUID(), api: crypto.randomUUID(), mover: crypto.randomUUID() };
  const dir = (name) => path.join(work, name);
  const ledger = (id) => {
    try {
      return JSON.parse(fs.readFileSync(path.join(store, 'ledger', `${id}.json`), 'utf8'));
    } catch {
      return {};
    }
  };
  const runs = (id) => {
    try {
      return JSON.parse(fs.readFileSync(path.join(store, 'runs', `${id}.json`), 'utf8'));
    } catch {
      return [];
    }
  };
  const entry = (id, file) => ledger(id)[path.join(dir('in'), file)];

  before(async () => {
    work = fs.mkdtempSync(path.join(fs.realpathSync(os.tmpdir()), 'vorn-e2e-watchdog-'));
    for (const d of ['in', 'out', 'staging', 'api-in', 'api-out', 'mover-in', 'done', 'profile', 'window-in', 'window-out']) fs.mkdirSync(dir(d));
    const xdg = freshXdg(dir('profile'));
    store = path.join(xdg.XDG_DATA_HOME, 'vorn-suite', 'watchdog');
    fs.mkdirSync(store, { recursive: true });
    const watches = [
      audioWatch(ids.inbox, 'Inbox', dir('in'), dir('out')),
      // Interval only, and quiet all day: it never runs by itself, only when a client asks.
      audioWatch(ids.api, 'Client drop', dir('api-in'), dir('api-out'), {
        triggers: { onNewFiles: false, intervalMs: 60000, allowApiTrigger: true, quietHours: { start: '00:00', end: '00:00' } },
      }),
      audioWatch(ids.mover, 'Mover', dir('mover-in'), dir('out'), {
        onSuccess: { sourceAction: 'move', processedFolder: dir('done') },
        triggers: { onNewFiles: false, intervalMs: 3600000, allowApiTrigger: true },
      }),
    ];
    fs.writeFileSync(path.join(store, 'watches.json'), JSON.stringify({ schemaVersion: 1, watches }, null, 2));
    const keyFile = path.join(work, 'automation-approval.key');
    fs.writeFileSync(keyFile, `${key.toString('hex')}\n`, { mode: 0o600 });
    port = await freePort();
    const env = {
      ...xdg,
      VORN_AUTOMATION_API_TOKEN: token,
      VORN_WATCHDOG_AUTOMATION_API_PORT: String(port),
      VORN_AUTOMATION_APPROVAL_KEY_FILE: keyFile,
    };
    // A file for the client's watch, there before any shell starts: every start checks the interval
    // watches at once, and quiet hours must keep this one from taking it.
    tone(dir('staging/client.wav'), 2, 880);
    fs.renameSync(dir('staging/client.wav'), dir('api-in/client.wav'));
    bin = shellFolderWith({ 'vorn-audio-sidecar': path.join(buildDir(), 'bin', 'vorn-audio-sidecar') });
    shells = restartableShell({ shell: bin.shell, env, work });
    startedAt = Date.now();
    await shells.start([]);
  });
  after(async () => {
    await shells?.session()?.stop();
    bin?.remove();
    if (work && !process.env.VORN_E2E_KEEP) fs.rmSync(work, { recursive: true, force: true });
  });

  test('a file still being written waits until it has settled, then converts once', { timeout: 90000 }, async () => {
    tone(dir('staging/slow.wav'), 8, 440);
    const bytes = fs.readFileSync(dir('staging/slow.wav'));
    const target = dir('in/slow.wav');
    // Written in six pieces a second apart: the watch sees it grow, and must not take it yet.
    const pieces = 6;
    const step = Math.ceil(bytes.length / pieces);
    for (let i = 0; i < pieces; i++) {
      fs.appendFileSync(target, bytes.subarray(i * step, (i + 1) * step));
      await sleep(1000);
      assert.equal(fs.existsSync(dir('out/slow.mp3')), false, `converted while still being written (piece ${i + 1})`);
      assert.equal(entry(ids.inbox, 'slow.wav'), undefined);
    }
    await waitFor(() => entry(ids.inbox, 'slow.wav')?.lastStatus === 'success', { timeoutMs: 40000, intervalMs: 200, what: 'the settled file to convert' });
    assert.equal(entry(ids.inbox, 'slow.wav').size, bytes.length, 'the whole file was taken');
    assert.ok(Math.abs(seconds(dir('out/slow.mp3')) - 8) < 0.2, 'the output holds the whole recording');
    const history = runs(ids.inbox);
    assert.equal(history.filter((r) => r.status === 'succeeded').length, 1);
    assert.deepEqual(history.filter((r) => r.status !== 'succeeded' && r.status !== 'skipped-empty'), []);
  });

  test('a shell killed in the middle of a run is started again: no file converted twice, none lost', { timeout: 180000 }, async () => {
    const names = Array.from({ length: 8 }, (_, i) => `take${i + 1}.wav`);
    // Eight files one after the other: once the first is out, seven are still to come when the kill lands.
    names.forEach((name, i) => tone(dir(`staging/${name}`), 10, 300 + 40 * i));
    // The shell is looked up first, so that nothing but the kill stands between the first output and
    // the shell's end (on a loaded machine a look-up takes a while, and the batch goes on meanwhile).
    const [pid] = pgrep(bin.shell);
    assert.ok(pid, 'the shell runs');
    // Moved in at once; a rename keeps the old modification time, so they are settled at once.
    for (const name of names) fs.renameSync(dir(`staging/${name}`), dir(`in/${name}`));
    await waitFor(() => Object.values(ledger(ids.inbox)).some((e) => e.lastStatus === 'in-flight'), { timeoutMs: 40000, intervalMs: 20, what: 'the batch to start' });
    await waitFor(() => fs.readdirSync(dir('out')).some((f) => f.startsWith('take') && f.endsWith('.mp3')), { timeoutMs: 60000, intervalMs: 20, what: 'a first output of the batch' });
    process.kill(pid, 'SIGKILL');
    // Finished outputs (the run's hidden partial files are not outputs).
    const before = new Map(
      fs
        .readdirSync(dir('out'))
        .filter((f) => f.endsWith('.mp3') && !f.startsWith('.'))
        .map((f) => [f, fs.statSync(dir(`out/${f}`))]),
    );
    const inFlight = Object.entries(ledger(ids.inbox)).filter(([, e]) => e.lastStatus === 'in-flight');
    assert.ok(inFlight.length > 0 && before.size < names.length + 1, `the shell was killed in the middle of the run (${before.size} outputs, ${inFlight.length} files in flight)`);
    await waitFor(() => pgrep(bin.dir).length === 0, { timeoutMs: 15000, what: 'the shell and its engine to end' });
    await shells.session().stop();
    // The editor's folder pickers of the last test answer in order: the watched folder, then the output folder.
    startedAt = Date.now();
    await shells.start([dir('window-in'), dir('window-out')]);

    const handled = (e) => e && e.lastStatus !== 'in-flight' && e.lastStatus !== 'failed';
    await waitFor(() => names.every((n) => handled(entry(ids.inbox, n))), { timeoutMs: 120000, intervalMs: 250, what: 'every file to be handled after the restart' });
    // What the killed run had finished counts as converted, not as skipped; the rest was converted now.
    assert.deepEqual(
      names.map((n) => [n, entry(ids.inbox, n).lastStatus]),
      names.map((n) => [n, 'success']),
      JSON.stringify(ledger(ids.inbox), null, 1),
    );
    // One output per source, none renamed beside another, each whole; no partial file of the killed run
    // is left once the engine has written into the folder again.
    assert.deepEqual(fs.readdirSync(dir('out')).filter((f) => f.startsWith('.')), [], 'no partial file is left');
    const outputs = fs.readdirSync(dir('out')).filter((f) => f.endsWith('.mp3')).sort();
    assert.deepEqual(outputs, ['slow.mp3', ...names.map((n) => n.replace('.wav', '.mp3'))].sort());
    for (const name of names) assert.ok(Math.abs(seconds(dir(`out/${name.replace('.wav', '.mp3')}`)) - 10) < 0.2, name);
    // What was converted before the kill was not converted again: same file, same bytes' time.
    for (const [file, stat] of before) {
      const now = fs.statSync(dir(`out/${file}`));
      assert.equal(now.ino, stat.ino, `${file} was written again`);
      assert.equal(now.mtimeMs, stat.mtimeMs, `${file} was written again`);
    }
    const history = runs(ids.inbox);
    assert.ok(history.some((r) => r.status === 'failed' && r.errorSummary === 'Run interrupted when the app closed.'), 'the killed run reads as interrupted');
    assert.equal(history.filter((r) => r.status === 'queued').length, 0);
    assert.deepEqual(Object.values(ledger(ids.inbox)).filter((e) => e.lastStatus === 'failed' || e.lastStatus === 'poison' || e.lastStatus === 'in-flight'), []);
  });

  test('automation clients list, preview and run a watch through the bridge; quiet hours hold it back meanwhile', { timeout: 90000 }, async () => {
    const listed = await waitFor(
      async () => {
        const answer = await service(port, 'list', {}).catch(() => null);
        return answer?.status === 200 ? answer.body : null;
      },
      { timeoutMs: 20000, what: 'the bridge to answer' },
    );
    assert.deepEqual(listed.watches.map((w) => w.name).sort(), ['Client drop', 'Inbox', 'Mover']);

    // This shell's first check of the interval watches has passed the client's watch (due, and its file
    // waiting) once the Mover watch, listed after it, has a record of it: quiet hours kept it from running.
    await waitFor(() => runs(ids.mover).some((r) => r.trigger === 'interval' && Date.parse(r.startedAt) >= startedAt), {
      timeoutMs: 30000,
      intervalMs: 100,
      what: "the Mover watch's interval run of this shell",
    });
    assert.deepEqual(runs(ids.api), [], 'the interval watch ran in its quiet hours');
    assert.equal(fs.existsSync(dir('api-out/client.mp3')), false, 'the interval watch ran in its quiet hours');

    const mover = await service(port, 'prepare-run', { watchId: ids.mover });
    assert.deepEqual(mover, { status: 422, body: { error: { code: 'USE_APP_TO_RUN_DESTRUCTIVE_WATCH' } } });

    const preview = await service(port, 'prepare-run', { watchId: ids.api });
    assert.equal(preview.status, 200);
    assert.equal(preview.body.affectedCount, 1);
    assert.deepEqual(preview.body.candidates.map((c) => c.path), [dir('api-in/client.wav')]);
    const applied = await service(port, 'apply-run', { planId: preview.body.planId });
    assert.equal(applied.body.status, 'running');
    assert.deepEqual((await service(port, 'apply-run', { planId: preview.body.planId })).body, applied.body, 'a second apply starts nothing new');
    const finished = await waitFor(
      async () => {
        const answer = await service(port, 'run-status', { operationId: applied.body.operationId });
        return answer.body.status !== 'running' ? answer.body : null;
      },
      { timeoutMs: 40000, intervalMs: 250, what: 'the client run to finish' },
    );
    assert.equal(finished.status, 'succeeded', JSON.stringify(finished));
    assert.equal(finished.result.trigger, 'api');
    assert.equal(finished.result.successCount, 1);
    assert.ok(Math.abs(seconds(dir('api-out/client.mp3')) - 2) < 0.2);
    assert.ok(fs.existsSync(dir('api-in/client.wav')), 'the source stays');
    const history = await service(port, 'runs', { watchId: ids.api });
    assert.equal(history.body.runs[0].id, finished.result.id);
    assert.deepEqual((await service(port, 'runs', { watchId: '../ledger' })).body, { error: { code: 'INVALID_REQUEST' } });
    assert.deepEqual((await service(port, 'runs', { watchId: 'no_such-watch' })).body, { runs: [] });
  });

  test('a watch made on the screens converts the files dropped into its folder, and its activity shows the runs', { timeout: 200000 }, async () => {
    tone(dir('staging/first.wav'), 1, 440);
    tone(dir('staging/second.flac'), 1, 660);
    const s = shells.session();
    const a11y = [];
    const text = () => s.browser.execute(() => document.querySelector('main')?.textContent ?? '');
    const click = (name) => waitFor(() => clickButtonNamed(s.browser, name), { timeoutMs: 20000, what: `the button "${name}"` });
    const check = (name) => checkScreenInBothModes(s, `watchdog-${name}`, a11y);
    const listed = () => s.browser.execute(() => [...document.querySelectorAll('[aria-label="Watches"] button')].map((b) => b.textContent));
    const runLines = () => s.browser.execute(() => [...document.querySelectorAll('.watchdog-run')].map((r) => r.textContent));

    await goToRoute(s.browser, '/watchdog');
    await waitFor(async () => (await listed()).length === 3, { timeoutMs: 30000, what: 'the saved watches in the list' });
    await check('1-list');

    // A new watch is only on screen until it is saved; what it lacks shows once the user tries to save.
    await click('New watch');
    await waitFor(async () => (await listed())[0]?.includes('Not saved'), { what: 'the unsaved watch first in the list' });
    assert.equal(await s.browser.execute(() => document.querySelector('[aria-label="Watch editor"] select')?.value), 'audio');
    await click('Save');
    await waitFor(async () => (await text()).includes('Pick at least one folder to watch.'), { what: 'the errors after the save attempt' });
    await check('2-editor-errors');

    // Named, one folder to watch, an output folder; the plan is the default MP3.
    await s.browser.execute(() => {
      const label = [...document.querySelectorAll('[aria-label="Watch editor"] label')].find((l) => l.textContent.trim() === 'Name');
      const input = document.getElementById(label.htmlFor);
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, 'Window inbox');
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await click('Add folder');
    await waitFor(async () => (await text()).includes(dir('window-in')), { what: 'the watched folder' });
    await click('Choose folder');
    await waitFor(async () => (await text()).includes(dir('window-out')), { what: 'the output folder' });
    await s.browser.execute(() => document.querySelector('.watchdog-plan__trigger').click());
    await waitFor(() => s.browser.execute(() => !!document.querySelector('.audio-output-card__choice')), { what: 'the plan editor' });
    const chosen = await s.browser.execute(() =>
      [...document.querySelectorAll('.audio-output-card__choice')].filter((l) => l.querySelector('[role="checkbox"]')?.getAttribute('aria-checked') === 'true').map((l) => l.querySelector('.audio-output-card__label').textContent.trim()),
    );
    assert.deepEqual(chosen, ['MP3']);
    await s.browser.execute(() => document.querySelector('.watchdog-plan').scrollIntoView({ block: 'start' }));
    await check('3-editor-plan');
    await s.browser.execute(() => document.querySelector('.watchdog-screen').scrollIntoView({ block: 'start' }));

    await click('Start watching 1 folder: only new files');
    await waitFor(async () => (await listed()).some((t) => t.startsWith('Window inbox') && t.endsWith('Watching')), { timeoutMs: 30000, what: 'the watch enabled' });
    await check('4-editor-watching');

    // Files arrive one after the other; each is converted once it has settled, and the activity follows.
    await click('Activity');
    await waitFor(async () => (await text()).includes('Back to editor'), { what: 'the activity view' });
    const succeeded = async () => (await runLines()).filter((l) => l.startsWith('Succeeded') && l.includes('1 files · 1 ok · 0 failed')).length;
    for (const [i, name] of ['first.wav', 'second.flac'].entries()) {
      fs.renameSync(dir(`staging/${name}`), dir(`window-in/${name}`));
      await waitFor(() => fs.existsSync(dir(`window-out/${path.parse(name).name}.mp3`)), { timeoutMs: 90000, intervalMs: 250, what: `${name} converted` });
      await waitFor(async () => (await succeeded()) === i + 1, { timeoutMs: 30000, what: `${i + 1} succeeded runs in the activity` });
    }
    assert.deepEqual(fs.readdirSync(dir('window-out')).sort(), ['first.mp3', 'second.mp3']);
    for (const f of ['first.mp3', 'second.mp3']) assert.ok(Math.abs(seconds(dir(`window-out/${f}`)) - 1) < 0.2, f);
    await check('5-activity');

    // Clearing the ledger asks once more, naming the watch.
    await click('Clear ledger');
    await waitFor(async () => (await text()).includes('Clear ledger for Window inbox (can reconvert files)'), { what: 'the armed clear' });
    await check('6-activity-clear-armed');
    await click('Back to editor');
    await click('Stop watching');
    await waitFor(async () => (await listed()).some((t) => t.startsWith('Window inbox') && t.endsWith('Not watching')), { timeoutMs: 30000, what: 'the watch stopped' });

    assert.deepEqual(a11y, []);
  });
});
