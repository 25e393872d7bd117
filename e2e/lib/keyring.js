// A private secret service for one test file: a session D-Bus of its own and a keyring daemon on it,
// with an unlocked login keyring under a temporary data folder. Nothing of the user's own keyring or
// bus is touched.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { endProcess, startSessionBus, waitFor } from './session.js';

export { startSessionBus };

function nameHasOwner(address, name) {
  const r = spawnSync(
    'dbus-send',
    ['--session', '--dest=org.freedesktop.DBus', '--print-reply', '/org/freedesktop/DBus', 'org.freedesktop.DBus.NameHasOwner', `string:${name}`],
    { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address }, encoding: 'utf8' },
  );
  return r.status === 0 && /boolean true/.test(r.stdout);
}

/**
 * A session bus with a keyring daemon whose login keyring is unlocked. Resolves with
 * { env: { DBUS_SESSION_BUS_ADDRESS }, stop() }.
 */
export async function startKeyring() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-e2e-keyring-'));
  const run = path.join(root, 'runtime');
  fs.mkdirSync(run, { mode: 0o700 });
  const bus = await startSessionBus();
  const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus.address, XDG_DATA_HOME: path.join(root, 'data'), XDG_RUNTIME_DIR: run, HOME: root };
  const daemon = spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], {
    env,
    stdio: ['pipe', 'ignore', 'ignore'],
    detached: true,
  });
  daemon.stdin.end('e2e-keyring-password');
  const stop = async () => {
    await endProcess(daemon);
    await bus.stop();
    fs.rmSync(root, { recursive: true, force: true });
  };
  try {
    await waitFor(() => nameHasOwner(bus.address, 'org.freedesktop.secrets'), { timeoutMs: 15000, intervalMs: 100, what: 'the keyring daemon on the bus' });
  } catch (e) {
    await stop();
    throw e;
  }
  return { env: { DBUS_SESSION_BUS_ADDRESS: bus.address }, stop };
}
