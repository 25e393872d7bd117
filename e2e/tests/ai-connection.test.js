// The AI connection's commands from the real page: pairing, a confirmation, a poll and a reply against
// a loopback HTTPS relay stand-in (its certificate signed by an authority made for this run), a call to
// the audio sidecar started in API mode beside the shell, and a disconnect that revokes the device and
// ends that sidecar.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { invokeInPage } from '../lib/page.js';
import { startShellSession, waitFor } from '../lib/session.js';
import { isRunning, pgrep } from '../lib/sidecars.js';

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
        const answer = answers[req.url];
        res.writeHead(answer ? 200 : 404, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(answer ?? { error: 'NOT_FOUND' }));
      });
    });
    await new Promise((resolve) => relay.listen(0, '127.0.0.1', resolve));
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

    const polled = await call('ai_connection_poll');
    assert.deepEqual(polled, { ok: true, value: answers['/device/poll'] });
    const { request, expires } = polled.value.command;
    const answered = await call('ai_connection_api', { request, expires });
    assert.equal(answered.ok, true, JSON.stringify(answered));
    assert.equal(answered.value.status, 200);
    assert.equal(answered.value.data.sidecar, 'vorn-audio-sidecar');
    const [apiSidecar] = pgrep('vorn-audio-sidecar --api --port=');
    assert.ok(apiSidecar, 'the audio sidecar runs in API mode');
    assert.deepEqual(await call('ai_connection_reply', { id: 'cmd-1', result: answered.value }), { ok: true, value: null });

    assert.deepEqual(await call('ai_connection_disconnect'), { ok: true, value: null });
    assert.equal((await call('ai_connection_info')).value.connected, false);
    await waitFor(() => !isRunning(apiSidecar), { what: 'the API-mode sidecar to end at disconnect' });
    assert.equal((await call('ai_connection_poll')).reason, 'AI_NOT_CONNECTED');

    assert.deepEqual(received.map((r) => r.path),
      ['/pair/review', '/pair/approve', '/device/poll', '/device/reply', '/device/revoke']);
    assert.deepEqual(received[0].body, { code });
    assert.deepEqual(received[4].body, { deviceId: 'dev-e2e', deviceToken: 'token-e2e' });
    assert.deepEqual(received[3].body.result, answered.value);
  });
});
