// The local automation bridge in the running shell: the page starts it at boot with the shell's API
// token, answers automation clients through it, and no child program of the shell sees the token.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { freePort, shellBinary, startShellSession, waitFor } from '../lib/session.js';

const token = `e2e-${crypto.randomBytes(12).toString('hex')}`;
const key = crypto.randomBytes(32);

/** Sends raw bytes to the bridge and resolves with everything it writes before it closes. */
function exchange(port, bytes) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    const socket = net.connect(port, '127.0.0.1', () => socket.end(bytes));
    socket.on('data', (d) => chunks.push(d));
    socket.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    socket.on('error', reject);
    socket.setTimeout(10000, () => socket.destroy(new Error('the bridge did not answer')));
  });
}

function post(service, body, { auth = token, approval } = {}) {
  const target = `/api/v1/service/${service}`;
  const headers = [
    `POST ${target} HTTP/1.1`,
    'Host: 127.0.0.1',
    `Authorization: Bearer ${auth}`,
    'Content-Type: application/json',
    `Content-Length: ${Buffer.byteLength(body)}`,
  ];
  if (approval === 'sign') approval = `v1=${crypto.createHmac('sha256', key).update(`POST\n${target}\n${body}`).digest('hex')}`;
  if (approval) headers.push(`X-Vorn-Approval: ${approval}`);
  return `${headers.join('\r\n')}\r\n\r\n${body}`;
}

function response(status, body) {
  return `HTTP/1.1 ${status} Response\r\nContent-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\nConnection: close\r\n\r\n${body}`;
}

describe('the local automation bridge', { timeout: 90000 }, () => {
  let s;
  let port;
  let keyDir;
  before(async () => {
    port = await freePort();
    keyDir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-e2e-approval-'));
    const keyFile = path.join(keyDir, 'automation-approval.key');
    fs.writeFileSync(keyFile, `${key.toString('hex')}\n`, { mode: 0o600 });
    s = await startShellSession({
      env: {
        VORN_AUTOMATION_API_TOKEN: ` ${token} `,
        VORN_WATCHDOG_AUTOMATION_API_PORT: String(port),
        VORN_AUTOMATION_APPROVAL_KEY_FILE: keyFile,
      },
    });
  });
  after(async () => {
    await s?.stop();
    if (keyDir) fs.rmSync(keyDir, { recursive: true, force: true });
  });

  test('the page starts the bridge and answers health and the Watchdog\'s list', { timeout: 30000 }, async () => {
    const health = await waitFor(
      async () => {
        const answer = await exchange(port, post('health', '{}')).catch(() => '');
        return answer.startsWith('HTTP/1.1 200 ') ? answer : null;
      },
      { timeoutMs: 20000, what: 'the bridge to answer health' },
    );
    assert.equal(
      health,
      response(200, '{"capabilities":["watchdog","watches","run-history","reviewed-enable","pause","reviewed-run","run-cancel"],"status":"ok"}'),
    );
    assert.equal(await exchange(port, post('list', '{}')), response(200, '{"watches":[]}'));
  });

  test('the shell checks the token and the approval before the page sees a request', { timeout: 20000 }, async () => {
    const rejected = (status) => response(status, '{"error":{"code":"REQUEST_REJECTED"}}');
    assert.equal(await exchange(port, post('health', '{}', { auth: 'wrong' })), rejected(401));
    assert.equal(await exchange(port, post('apply-run', '{"planId":"p"}')), rejected(403));
    assert.equal(await exchange(port, post('apply-run', '{"planId":"p"}', { approval: 'v1=00' })), rejected(403));
    // Signed: it reaches the page, whose Watchdog knows no such plan.
    assert.equal(
      await exchange(port, post('apply-run', '{"planId":"p"}', { approval: 'sign' })),
      response(422, '{"error":{"code":"PREVIEW_EXPIRED"}}'),
    );
  });

  test('no child program of the shell inherits the token', { timeout: 20000 }, async () => {
    const procs = new Map(); // pid -> { ppid, exe, holds }
    for (const name of fs.readdirSync('/proc')) {
      if (!/^\d+$/.test(name)) continue;
      try {
        const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
        const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
        const holds = fs.readFileSync(`/proc/${name}/environ`, 'latin1').includes(token);
        procs.set(Number(name), { ppid, exe: fs.readlinkSync(`/proc/${name}/exe`), holds });
      } catch {
        // gone, or not ours to read
      }
    }
    const shell = fs.realpathSync(shellBinary());
    const shells = [...procs].filter(([, p]) => p.exe === shell && p.holds).map(([pid]) => pid);
    assert.equal(shells.length, 1, 'the shell itself was started with the token');
    // Everything below the shell: the web view's processes and the engines the page started.
    const below = [];
    const walk = (pid) => {
      for (const [child, p] of procs) if (p.ppid === pid) below.push(child), walk(child);
    };
    walk(shells[0]);
    assert.ok(below.length > 0, 'the shell has children');
    assert.deepEqual(below.filter((pid) => procs.get(pid).holds).map((pid) => procs.get(pid).exe), []);
  });
});
