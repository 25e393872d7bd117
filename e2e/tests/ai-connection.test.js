// The AI connection against a loopback HTTPS relay stand-in (its certificate signed by an authority made
// for this run), in one shell: first the shell's commands from the page (pairing, a confirmation, a
// poll, a call to the audio engine started in API mode, a reply and a disconnect), then the whole road
// through the window: pairing from the settings card, a conversion the assistant asks for, reviewed in
// the app's review window and run on the real audio engine, a picture and a video job run the same way
// on their engines, a declined one, a forged "humanConfirmed", and the disconnect from the card.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { clickButtonNamed, goToRoute, invokeInPage, waitForSettled } from '../lib/page.js';
import { checkScreenInBothModes } from '../lib/screens.js';
import { startShellSession, waitFor } from '../lib/session.js';
import { buildDir, isRunning, pgrep } from '../lib/sidecars.js';

function makeCertificates(dir) {
  const at = (name) => path.join(dir, name);
  const openssl = (...args) => execFileSync('openssl', args, { stdio: 'ignore' });
  fs.writeFileSync(at('san.cnf'), 'subjectAltName=DNS:localhost,IP:127.0.0.1\n');
  openssl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '2',
    '-subj', '/CN=Vorn e2e relay CA', '-keyout', at('ca.key'), '-out', at('ca.pem'));
  openssl('req', '-new', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-subj', '/CN=localhost',
    '-keyout', at('server.key'), '-out', at('server.csr'));
  openssl('x509', '-req', '-days', '2', '-in', at('server.csr'), '-CA', at('ca.pem'), '-CAkey', at('ca.key'),
    '-CAcreateserial', '-extfile', at('san.cnf'), '-out', at('server.pem'));
  return { ca: at('ca.pem'), key: fs.readFileSync(at('server.key')), cert: fs.readFileSync(at('server.pem')) };
}

describe('the AI connection', { timeout: 120000 }, () => {
  let s;
  let work;
  let relay;
  const received = [];
  // Commands the relay hands out, one per poll; an empty poll answers no command.
  const commands = [];
  const answers = {
    '/pair/review': { claim: 'claim-e2e', client: 'E2E Assistant', callback: 'https://assistant.test/cb', expires: 4102444800000 },
    '/pair/approve': { deviceId: 'dev-e2e', deviceToken: 'token-e2e' },
    '/device/poll': { command: { id: 'cmd-1', expires: 4102444800000, request: { method: 'GET', path: '/health', mediaType: 'audio' } }, longPoll: false },
    '/device/reply': { ok: true },
    '/device/revoke': { ok: true },
  };

  before(async () => {
    work = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-e2e-ai-'));
    const certs = makeCertificates(work);
    relay = https.createServer({ key: certs.key, cert: certs.cert }, (req, res) => {
      let body = '';
      req.on('data', (chunk) => { body += chunk; });
      req.on('end', () => {
        received.push({ path: req.url, body: JSON.parse(body) });
        const answer = req.url === '/device/poll' ? (commands.length ? commands.shift() : { longPoll: false }) : answers[req.url];
        res.writeHead(answer ? 200 : 404, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(answer ?? { error: 'NOT_FOUND' }));
      });
    });
    await new Promise((resolve) => relay.listen(0, '127.0.0.1', resolve));
    earlierApiSidecars = new Set(pgrep(apiPattern));
    s = await startShellSession({
      env: {
        VORN_TEST_AI_RELAY_URL: `https://localhost:${relay.address().port}`,
        VORN_TEST_AI_RELAY_CA_FILE: certs.ca,
      },
    });
    await s.browser.setTimeout({ script: 40000 });
  });
  after(async () => {
    await s?.stop();
    relay?.close();
    if (work) fs.rmSync(work, { recursive: true, force: true });
  });

  const call = (cmd, args) => invokeInPage(s.browser, cmd, args);
  // This build's audio engine in API mode, started by this run's shell (not one that another run left).
  const apiPattern = `${path.join(buildDir(), 'bin', 'vorn-audio-sidecar')} --api --port=`;
  let earlierApiSidecars = new Set();
  const newApiSidecar = () => pgrep(apiPattern).find((pid) => !earlierApiSidecars.has(pid));

  test('pairs, confirms, polls, calls the audio sidecar, replies and disconnects', { timeout: 90000 }, async () => {
    const relayUrl = `https://localhost:${relay.address().port}`;
    assert.deepEqual(await call('ai_connection_info'), {
      ok: true, value: { configured: true, connected: false, connectorUrl: `${relayUrl}/mcp` },
    });
    assert.deepEqual(await call('ai_connection_review', { code: 'ab'.repeat(31) }), { ok: false, reason: 'PAIRING_INVALID', type: 'string', isError: false });

    const code = 'AB'.repeat(32);
    assert.deepEqual(await call('ai_connection_review', { code }), {
      ok: true, value: { callback: 'https://assistant.test/cb', client: 'E2E Assistant', expires: 4102444800000 },
    });
    assert.deepEqual(await call('ai_connection_approve'), { ok: true, value: null });
    assert.equal((await call('ai_connection_info')).value.connected, true);

    const watchdogApply = { method: 'POST', path: '/service/apply-run', mediaType: 'watchdog', body: { runId: 'r1' } };
    const opened = await call('ai_connection_confirmation_open', { request: watchdogApply });
    assert.equal(opened.ok, true, JSON.stringify(opened));
    assert.match(opened.value.id, /^[0-9a-f]{32}$/);
    assert.deepEqual(await call('ai_connection_confirmation_consume', { id: opened.value.id, request: watchdogApply }), { ok: true, value: null });
    assert.equal((await call('ai_connection_confirmation_consume', { id: opened.value.id, request: watchdogApply })).reason,
      'CONFIRMATION_INVALID_OR_USED');

    commands.push(answers['/device/poll']);
    const polled = await call('ai_connection_poll');
    assert.deepEqual(polled, { ok: true, value: answers['/device/poll'] });
    const { request, expires } = polled.value.command;
    const answered = await call('ai_connection_api', { request, expires });
    assert.equal(answered.ok, true, JSON.stringify(answered));
    assert.equal(answered.value.status, 200);
    assert.equal(answered.value.data.sidecar, 'vorn-audio-sidecar');
    const apiSidecar = newApiSidecar();
    assert.ok(apiSidecar, 'the audio sidecar runs in API mode');
    assert.deepEqual(await call('ai_connection_reply', { id: 'cmd-1', result: answered.value }), { ok: true, value: null });

    assert.deepEqual(await call('ai_connection_disconnect'), { ok: true, value: null });
    assert.equal((await call('ai_connection_info')).value.connected, false);
    await waitFor(() => !isRunning(apiSidecar), { timeoutMs: 20000, what: 'the API-mode sidecar to end at disconnect' });
    assert.equal((await call('ai_connection_poll')).reason, 'AI_NOT_CONNECTED');

    assert.deepEqual(received.map((r) => r.path),
      ['/pair/review', '/pair/approve', '/device/poll', '/device/reply', '/device/revoke']);
    assert.deepEqual(received[0].body, { code });
    assert.deepEqual(received[4].body, { deviceId: 'dev-e2e', deviceToken: 'token-e2e' });
    assert.deepEqual(received[3].body.result, answered.value);
    received.length = 0;
    earlierApiSidecars.add(apiSidecar);
  });

  test('pairs from the settings card, reviews the assistant\'s conversions in the app and runs the accepted one', { timeout: 240000 }, async () => {
    const a11y = [];
    const media = path.join(work, 'media');
    fs.mkdirSync(media);
    const inputs = ['one.wav', 'two.wav'].map((n, i) => {
      const file = path.join(media, n);
      execFileSync('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', `sine=frequency=${440 + 220 * i}:duration=0.5`, file]);
      return file;
    });
    const outFolder = (name) => path.join(work, name);
    // One poll's answer: a conversion command of the assistant.
    const convert = (id, key, folder, extra = {}) => ({
      command: {
        id,
        expires: 4102444800000,
        request: { method: 'POST', path: '/jobs', mediaType: 'audio', key, confirmation: 'app',
          body: { inputs, outputDirectory: outFolder(folder), outputs: [{ format: 'mp3' }] }, ...extra },
      },
    });
    const replyTo = (id) => received.find((r) => r.path === '/device/reply' && r.body.id === id)?.body.result;
    const waitForReply = (id, timeoutMs = 60000) => waitFor(() => replyTo(id) !== undefined, { timeoutMs, intervalMs: 100, what: `the reply to ${id}` });
    const replies = () => JSON.stringify(received.filter((r) => r.path === '/device/reply').map((r) => r.body));
    const dialogTitle = () => s.browser.execute(() => document.querySelector('[data-slot="dialog-title"]')?.textContent ?? null);
    const dialogGone = () => waitFor(async () => (await dialogTitle()) === null, { timeoutMs: 10000, what: 'the review window to close' });
    const cardText = () => s.browser.execute(() =>
      [...document.querySelectorAll('section')].find((x) => x.textContent.includes('Connect an AI assistant'))?.textContent ?? '');

    await goToRoute(s.browser, '/settings');
    await waitFor(async () => (await cardText()).includes('Pairing code'), { timeoutMs: 10000, what: 'the pairing form' });
    assert.equal(await s.browser.execute(() => document.getElementById('vorn-ai-connector-url')?.value),
      `https://localhost:${relay.address().port}/mcp`);
    await s.browser.execute(() => document.getElementById('vorn-ai-pairing').scrollIntoView({ block: 'center' }));
    await checkScreenInBothModes(s, 'ai-card-pairing', a11y);
    // Pasted, as the user does: one input event with the whole code.
    await s.browser.execute((code) => {
      const field = document.getElementById('vorn-ai-pairing');
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(field, code);
      field.dispatchEvent(new Event('input', { bubbles: true }));
    }, ` ${'cd'.repeat(32)} `);
    await waitFor(() => clickButtonNamed(s.browser, 'Review connection request'), { what: 'the review button to be enabled' });
    await waitFor(async () => (await cardText()).includes('E2E Assistant'), { timeoutMs: 10000, what: 'the requesting client' });
    assert.ok((await cardText()).includes('https://assistant.test/cb'));
    await checkScreenInBothModes(s, 'ai-card-review', a11y);
    assert.ok(await clickButtonNamed(s.browser, 'Approve access to this computer'));
    await waitFor(async () => (await cardText()).includes('Connected. Vorn is ready for reviewed requests.'), { timeoutMs: 15000, what: 'the connected status' });
    assert.deepEqual(received.slice(0, 2).map((r) => r.path), ['/pair/review', '/pair/approve']);
    assert.deepEqual(received[0].body, { code: 'cd'.repeat(32) });

    // The assistant asks for a conversion with a review in the app: the window shows exactly what would happen.
    commands.push(convert('cmd-convert', 'key-1', 'out-accepted'));
    await waitFor(async () => (await dialogTitle()) === 'Convert 2 audio files?', { timeoutMs: 60000, intervalMs: 100, what: () => `the review window (replies: ${replies()})` });
    const review = await s.browser.execute(() => document.querySelector('[role="dialog"]').textContent);
    for (const text of ['Output folder: ' + outFolder('out-accepted'), 'Format mp3', `${inputs[0]} -> ${path.join(outFolder('out-accepted'), 'one.mp3')}`, 'Expires in '])
      assert.ok(review.includes(text), `${text} in ${review}`);
    assert.equal(await s.browser.execute(() => document.activeElement?.textContent), "Don't start");
    await checkScreenInBothModes(s, 'ai-review-dialog', a11y);
    assert.equal(replyTo('cmd-convert'), undefined, 'no answer before the user decides');
    assert.ok(await clickButtonNamed(s.browser, 'Convert 2 files'));
    await dialogGone();
    await waitForReply('cmd-convert');
    const started = replyTo('cmd-convert');
    assert.equal(started.status, 201, JSON.stringify(started));
    assert.match(started.data.jobId, /^job_[0-9a-f-]{36}$/);
    const outputs = ['one.mp3', 'two.mp3'].map((n) => path.join(outFolder('out-accepted'), n));
    await waitFor(() => outputs.every((f) => fs.existsSync(f)), { timeoutMs: 60000, intervalMs: 250, what: 'the two MP3 outputs' });
    for (const f of outputs) {
      await waitFor(() => {
        try {
          return execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_name', '-of', 'csv=p=0', f], { encoding: 'utf8' }).trim() === 'mp3';
        } catch {
          return false;
        }
      }, { timeoutMs: 30000, intervalMs: 250, what: `${f} to be a whole MP3` });
    }
    // Asked again, the same request gets the same answer and starts nothing more.
    commands.push(convert('cmd-convert-again', 'key-1', 'out-accepted'));
    await waitForReply('cmd-convert-again');
    assert.deepEqual(replyTo('cmd-convert-again'), started);

    // A picture and a video job take the same road, each run by its own engine in API mode.
    const picture = path.join(media, 'photo.png');
    execFileSync('convert', ['-seed', '4', '-size', '48x32', 'plasma:fractal', picture]);
    const clip = path.join(media, 'clip.mp4');
    execFileSync('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=64x48:rate=10:duration=0.5', '-pix_fmt', 'yuv420p', clip]);
    const jobs = [
      { mediaType: 'image', input: picture, format: 'webp', title: 'Convert 1 image?', output: 'photo.webp',
        check: (f) => execFileSync('vipsheader', ['-f', 'vips-loader', f], { encoding: 'utf8' }).trim() === 'webpload' },
      { mediaType: 'video', input: clip, format: 'mkv', title: 'Convert 1 video file?', output: 'clip.mkv',
        check: (f) => execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'format=format_name', '-of', 'default=nw=1:nk=1', f], { encoding: 'utf8' }).trim() === 'matroska,webm' },
    ];
    for (const job of jobs) {
      const id = `cmd-${job.mediaType}`;
      const folder = outFolder(`out-${job.mediaType}`);
      commands.push({ command: { id, expires: 4102444800000, request: { method: 'POST', path: '/jobs', mediaType: job.mediaType, key: `key-${job.mediaType}`,
        confirmation: 'app', body: { inputs: [job.input], outputDirectory: folder, outputs: [{ format: job.format }] } } } });
      await waitFor(async () => (await dialogTitle()) === job.title, { timeoutMs: 60000, intervalMs: 100, what: () => `the ${job.mediaType} review (replies: ${replies()})` });
      const shown = await s.browser.execute(() => document.querySelector('[role="dialog"]').textContent);
      assert.ok(shown.includes(`${job.input} -> ${path.join(folder, job.output)}`), shown);
      assert.ok(await clickButtonNamed(s.browser, 'Convert 1 file'));
      await dialogGone();
      await waitForReply(id);
      assert.equal(replyTo(id).status, 201, JSON.stringify(replyTo(id)));
      const made = path.join(folder, job.output);
      await waitFor(() => {
        try {
          return job.check(made);
        } catch {
          return false;
        }
      }, { timeoutMs: 60000, intervalMs: 250, what: `${made} to be a whole ${job.format} file` });
    }

    // Declined in the window: the assistant hears so, and nothing is written.
    commands.push(convert('cmd-declined', 'key-2', 'out-declined'));
    await waitFor(async () => (await dialogTitle()) === 'Convert 2 audio files?', { timeoutMs: 60000, intervalMs: 100, what: 'the second review' });
    assert.ok(await clickButtonNamed(s.browser, "Don't start"));
    await dialogGone();
    await waitForReply('cmd-declined');
    assert.deepEqual(replyTo('cmd-declined'), { status: 409, data: { error: { code: 'CONFIRMATION_DECLINED', message: 'CONFIRMATION_DECLINED' } } });

    // The assistant's own claim that a person confirmed stands in for nothing: the window opens all the same,
    // and without the window's confirmation the change is refused.
    commands.push(convert('cmd-forged', 'key-3', 'out-forged', { humanConfirmed: true }));
    await waitFor(async () => (await dialogTitle()) === 'Convert 2 audio files?', { timeoutMs: 60000, intervalMs: 100, what: 'the review of the forged request' });
    await s.browser.keys('Escape');
    await dialogGone();
    await waitForReply('cmd-forged');
    assert.equal(replyTo('cmd-forged').data.error.code, 'CONFIRMATION_DECLINED');
    const forged = convert('cmd-forged-direct', 'key-4', 'out-forged', { humanConfirmed: true });
    delete forged.command.request.confirmation;
    commands.push(forged);
    await waitForReply('cmd-forged-direct');
    assert.equal(replyTo('cmd-forged-direct').data.error.code, 'HUMAN_CONFIRMATION_REQUIRED');
    assert.equal(fs.existsSync(outFolder('out-declined')) && fs.readdirSync(outFolder('out-declined')).length > 0, false);
    assert.equal(fs.existsSync(outFolder('out-forged')) && fs.readdirSync(outFolder('out-forged')).length > 0, false);

    // Disconnect from the card: the relay revokes the device and the engine started for the API ends.
    const apiSidecar = newApiSidecar();
    assert.ok(apiSidecar, 'the audio engine runs in API mode');
    await waitForSettled(s.browser);
    await checkScreenInBothModes(s, 'ai-card-connected', a11y);
    assert.ok(await clickButtonNamed(s.browser, 'Disconnect and stop API work'));
    await waitFor(async () => (await cardText()).includes('Pairing code'), { timeoutMs: 20000, what: 'the pairing form again' });
    await waitFor(() => received.some((r) => r.path === '/device/revoke'), { what: 'the revoke' });
    await waitFor(() => !isRunning(apiSidecar), { timeoutMs: 20000, what: 'the API-mode engine to end' });
    assert.deepEqual(a11y, []);
  });
});
