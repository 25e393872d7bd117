// Sidecar programs started from the real page through the process service: streamed output, input,
// kill of the whole process tree, the refused spawns and the environment a child gets.
//
// The shell runs from a folder of its own where the scriptable fake sidecar stands in for the audio
// sidecar (the one the page's own clients start only on their first command, so every process here
// is the test's); started without a script it reads its steps from standard input, so the page drives it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { invokeInPage } from '../lib/page.js';
import { startShellSession, waitFor } from '../lib/session.js';
import {
  eventsInPage,
  fakeSidecarBinary,
  isRunning,
  killInPage,
  pgrep,
  shellFolderWith,
  spawnInPage,
  stdinWriteInPage,
} from '../lib/sidecars.js';

const AUDIO = 'binaries/vorn-audio-sidecar';
const step = (s) => `${JSON.stringify(s)}\n`;

describe('sidecar programs started by the page', { timeout: 90000 }, () => {
  let s;
  let bin;
  let scratch;
  before(async () => {
    bin = shellFolderWith({ 'vorn-audio-sidecar': fakeSidecarBinary() });
    scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-e2e-proc-'));
    s = await startShellSession({ shell: bin.shell });
    await s.browser.setTimeout({ script: 10000 });
  });
  after(async () => {
    await s?.stop();
    bin?.remove();
    if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
  });

  async function spawnAudio(tag, args = ['--gui'], options = { sidecar: true }) {
    const r = await spawnInPage(s.browser, tag, AUDIO, args, options);
    assert.equal(r.ok, true, `spawn failed: ${r.reason}`);
    assert.equal(typeof r.pid, 'number');
    return r.pid;
  }

  async function ended(tag) {
    return waitFor(
      async () => {
        const rec = await eventsInPage(s.browser, tag);
        return rec && rec.ended ? rec.events : null;
      },
      { timeoutMs: 5000, what: `the end of ${tag}` },
    );
  }

  test('output arrives line by line in order (LF, CRLF, lone CR, unterminated tail), then the termination', { timeout: 15000 }, async () => {
    const pid = await spawnAudio('lines');
    const steps =
      step({ op: 'out', text: 'one\ntwo\r\nthree\rgrüße ✓\n' }) +
      step({ op: 'err', text: 'warn\n' }) +
      step({ op: 'sleep', ms: 50 }) +
      step({ op: 'out', text: 'five\n' }) +
      step({ op: 'out', text: 'tail without end' }) +
      step({ op: 'exit', code: 3 });
    assert.deepEqual(await stdinWriteInPage(s.browser, pid, steps), { ok: true });
    const events = await ended('lines');
    const payloads = (kind) => events.filter((e) => e.event === kind).map((e) => e.payload);
    assert.deepEqual(payloads('Stdout'), ['one\n', 'two\r\n', 'three\r', 'grüße ✓\n', 'five\n', 'tail without end']);
    assert.deepEqual(payloads('Stderr'), ['warn\n']);
    assert.deepEqual(events.at(-1), { event: 'Terminated', payload: { code: 3, signal: null } });
    assert.equal(events.filter((e) => e.event === 'Terminated').length, 1);
  });

  test('what the page writes to standard input comes back through the echo, text and bytes alike', { timeout: 15000 }, async () => {
    const pid = await spawnAudio('echo');
    assert.deepEqual(await stdinWriteInPage(s.browser, pid, step({ op: 'echo', count: 3 })), { ok: true });
    assert.deepEqual(await stdinWriteInPage(s.browser, pid, 'hello\n'), { ok: true });
    assert.deepEqual(await stdinWriteInPage(s.browser, pid, [0x68, 0x69, 0x0a]), { ok: true });
    assert.deepEqual(await stdinWriteInPage(s.browser, pid, 'grüße\n'), { ok: true });
    const out = await waitFor(
      async () => {
        const rec = await eventsInPage(s.browser, 'echo');
        const lines = rec.events.filter((e) => e.event === 'Stdout').map((e) => e.payload);
        return lines.length >= 3 ? lines : null;
      },
      { what: 'three echoed lines' },
    );
    assert.deepEqual(out, ['hello\n', 'hi\n', 'grüße\n']);
    assert.deepEqual(await stdinWriteInPage(s.browser, pid, step({ op: 'exit', code: 0 })), { ok: true });
    assert.deepEqual((await ended('echo')).at(-1), { event: 'Terminated', payload: { code: 0, signal: null } });
  });

  test('kill ends the sidecar and the process it started; later writes and kills do nothing', { timeout: 15000 }, async () => {
    const pid = await spawnAudio('tree');
    const pidfile = path.join(scratch, 'grandchild.pid');
    assert.deepEqual(await stdinWriteInPage(s.browser, pid, step({ op: 'grandchild', pidfile })), { ok: true });
    const grandchild = await waitFor(
      () => fs.existsSync(pidfile) && Number(fs.readFileSync(pidfile, 'utf8').trim()),
      { what: 'the grandchild pid file' },
    );
    const program = path.join(bin.dir, 'vorn-audio-sidecar');
    assert.deepEqual(pgrep(program).sort(), [pid, grandchild].sort());

    assert.deepEqual(await killInPage(s.browser, pid), { ok: true });
    const events = await ended('tree');
    assert.deepEqual(events.at(-1), { event: 'Terminated', payload: { code: null, signal: 9 } });
    await waitFor(() => pgrep(program).length === 0 && !isRunning(pid) && !isRunning(grandchild), {
      what: 'the sidecar and its child to be gone',
    });

    // The process is forgotten: writing to it and killing it again succeed and do nothing, as does a
    // kill of a process id that spawn never answered.
    assert.deepEqual(await stdinWriteInPage(s.browser, pid, 'late\n'), { ok: true });
    assert.deepEqual(await killInPage(s.browser, pid), { ok: true });
    assert.deepEqual(await killInPage(s.browser, 2147483000), { ok: true });
  });

  test('refused spawns fail with the scope texts and start nothing', { timeout: 15000 }, async () => {
    const marker = path.join(scratch, 'spawned-marker');
    const shellArgs = ['-c', `touch ${marker}`];
    const cases = [
      ['/bin/sh', shellArgs, { sidecar: true }, 'program not allowed on the configured shell scope: /bin/sh'],
      ['/bin/sh', shellArgs, {}, 'program not allowed on the configured shell scope: /bin/sh'],
      ['sh', shellArgs, {}, 'program not allowed on the configured shell scope: sh'],
      [AUDIO, ['--gui'], {}, `program not allowed on the configured shell scope: ${AUDIO}`],
      [AUDIO, ['--gui'], { sidecar: false }, `program not allowed on the configured shell scope: ${AUDIO}`],
      ['vorn-audio-sidecar', ['--gui'], { sidecar: true }, 'Scoped command vorn-audio-sidecar not found'],
      [AUDIO, '--api', { sidecar: true }, `Scoped command ${AUDIO} received arguments in an unexpected format`],
    ];
    for (const [program, args, options, reason] of cases) {
      const r = await spawnInPage(s.browser, `refused-${program}`, program, args, options);
      assert.deepEqual(r, { ok: false, reason }, `${program} ${JSON.stringify(args)} ${JSON.stringify(options)}`);
    }
    assert.deepEqual(await invokeInPage(s.browser, 'plugin:shell|execute', { program: '/bin/sh', args: shellArgs, options: {} }), {
      ok: false,
      reason: 'Command plugin:shell|execute not allowed by ACL',
      type: 'string',
      isError: false,
    });
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(fs.existsSync(marker), false, 'a refused program ran');
    assert.deepEqual(pgrep(path.join(bin.dir, 'vorn-audio-sidecar')), []);
  });

  test('the child gets "--gui" alone and only the allowed variables of the page, on top of the shell\'s', { timeout: 15000 }, async () => {
    const pid = await spawnAudio('env', ['--api', '--port=9'], {
      sidecar: true,
      env: {
        UV_THREADPOOL_SIZE: '7',
        VORN_POSTHOG_KEY: 'phc_e2e',
        LD_PRELOAD: '/nonexistent/evil.so',
        PATH: '/nowhere',
        E2E_SMUGGLED: 'yes',
        FAKE_SIDECAR_STEPS: '[{"op":"exit","code":9}]',
      },
    });
    assert.deepEqual(await stdinWriteInPage(s.browser, pid, step({ op: 'dump' }) + step({ op: 'exit', code: 0 })), { ok: true });
    const events = await ended('env');
    const out = events.filter((e) => e.event === 'Stdout').map((e) => e.payload).join('');
    const dump = JSON.parse(out);
    assert.deepEqual(dump.argv, [path.join(bin.dir, 'vorn-audio-sidecar'), '--gui']);
    assert.equal(dump.env.UV_THREADPOOL_SIZE, '7');
    assert.equal(dump.env.VORN_POSTHOG_KEY, 'phc_e2e');
    for (const name of ['LD_PRELOAD', 'E2E_SMUGGLED', 'FAKE_SIDECAR_STEPS']) assert.equal(dump.env[name], undefined, name);
    assert.notEqual(dump.env.PATH, '/nowhere');
    // What the shell put into its own environment at start reaches the child.
    assert.equal(dump.env.VORN_WEBDRIVER, '1');
    for (const name of ['VORN_RESOURCE_DIR', 'VORN_RELEASE_CHANNEL', 'VORN_APP_DATA_NAMESPACE'])
      assert.equal(typeof dump.env[name], 'string', name);
    assert.deepEqual(events.at(-1), { event: 'Terminated', payload: { code: 0, signal: null } });
  });
});
