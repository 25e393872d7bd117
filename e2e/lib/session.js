// Starts the real shell under WebKitWebDriver (and Xvfb when there is no display) for one test file.
//
// Each session gets a fresh temporary XDG_* environment, so profiles, settings and the single-instance
// lock never leak between files. WebKitWebDriver starts the shell itself and the shell inherits the
// driver's standard error, which is written to a file so tests can read what the shell said there.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

// WebDriver's client: the one-file bundle scripts/deps.sh makes of it (half the processor time to load,
// paid by every test file's process), else the installed package.
const bundled = new URL('../node_modules/.vorn/webdriverio.js', import.meta.url);
const { remote } = await import(fs.existsSync(bundled) ? bundled.href : 'webdriverio');

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '..', '..');

/** The shell under test: VORN_SHELL, or the default build folder's binary. */
export function shellBinary() {
  const bin = process.env.VORN_SHELL || path.join(repoRoot, 'build', 'bin', 'vorn-suite-shell');
  if (!fs.existsSync(bin)) throw new Error(`the shell is not built: ${bin} does not exist`);
  return path.resolve(bin);
}

export function driverBinary() {
  return process.env.VORN_WEBDRIVER_BIN || '/usr/bin/WebKitWebDriver';
}

/** A free TCP port on the loopback interface. */
export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

/**
 * Polls `check` until it returns a truthy value or `timeoutMs` passes. `what` names the awaited state
 * in the error; a function is asked at the time-out, so it can tell the last state seen. The default
 * allows 15 s: on two cores shared with other journeys a folder scan's badge took over 5 s to show, and
 * a wait that is met returns as soon as it is (only a failure waits the whole time).
 */
export async function waitFor(check, { timeoutMs = 15000, intervalMs = 25, what = 'a condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  let lastError;
  for (;;) {
    try {
      const v = await check();
      if (v) return v;
    } catch (e) {
      lastError = e;
    }
    if (Date.now() > deadline) {
      const label = typeof what === 'function' ? what() : what;
      throw new Error(`timed out after ${timeoutMs} ms waiting for ${label}${lastError ? `: ${lastError.message}` : ''}`);
    }
    await new Promise((r) => setTimeout(r, intervalMs));
  }
}

/** A promise that resolves after `ms` without keeping the process alive. */
function idle(ms, value) {
  return new Promise((r) => setTimeout(() => r(value), ms).unref());
}

function processGroupKill(child, signal) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  try {
    process.kill(-child.pid, signal);
  } catch {
    try {
      child.kill(signal);
    } catch {
      /* already gone */
    }
  }
}

function exited(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => child.once('exit', () => resolve()));
}

// Process groups still alive in this test process; whatever way the process ends, they end with it.
const liveGroups = new Set();
function killLiveGroups() {
  for (const pid of liveGroups) {
    try {
      process.kill(-pid, 'SIGKILL');
    } catch {
      /* gone */
    }
  }
  liveGroups.clear();
}
process.on('exit', killLiveGroups);
for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.once(sig, () => {
    killLiveGroups();
    process.kill(process.pid, sig);
  });
}

/** Ends a process group: SIGTERM, then SIGKILL for whatever is left after `graceMs`. */
async function endGroup(child, graceMs = 2000) {
  if (!child) return;
  processGroupKill(child, 'SIGTERM');
  const done = await Promise.race([
    exited(child).then(() => true),
    idle(graceMs, false),
  ]);
  // The driver's children (the shell and its web processes) share its group; take them down too.
  try {
    process.kill(-child.pid, 'SIGKILL');
  } catch {
    /* the group is empty */
  }
  if (!done) await exited(child);
  liveGroups.delete(child.pid);
}

/**
 * Starts Xvfb on a display number it picks itself, with one screen of `screen` (width x height x depth);
 * resolves with { display, proc }.
 */
export function startXvfb(screen = '1280x1024x24') {
  return new Promise((resolve, reject) => {
    const proc = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', screen, '-nolisten', 'tcp'], {
      stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
      detached: true,
    });
    if (proc.pid) liveGroups.add(proc.pid);
    let out = '';
    let err = '';
    const timer = setTimeout(() => {
      processGroupKill(proc, 'SIGKILL');
      reject(new Error(`Xvfb did not start in time: ${err}`));
    }, 10000);
    proc.stderr.on('data', (d) => (err += d));
    proc.stdio[3].on('data', (d) => {
      out += d;
      if (out.includes('\n')) {
        clearTimeout(timer);
        proc.stdio[3].destroy();
        proc.stderr.destroy();
        resolve({ display: `:${out.trim()}`, proc });
      }
    });
    proc.on('error', (e) => {
      clearTimeout(timer);
      reject(e);
    });
    proc.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`Xvfb exited (${code}): ${err}`));
    });
  });
}

/** A fresh set of XDG folders under one temporary root. */
export function freshXdg(root) {
  const env = {};
  for (const [name, sub] of [
    ['XDG_DATA_HOME', 'data'],
    ['XDG_CONFIG_HOME', 'config'],
    ['XDG_CACHE_HOME', 'cache'],
    ['XDG_RUNTIME_DIR', 'runtime'],
  ]) {
    const dir = path.join(root, sub);
    fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
    env[name] = dir;
  }
  return env;
}

/**
 * Starts a window manager (openbox) on `display`; resolves with its process once it manages the screen.
 * One that ends before it manages the screen is started once more, and a second end is reported with
 * what it printed (a wait for the screen to be managed would only time out).
 */
export async function startWindowManager(display, env = process.env, attempts = 2) {
  const proc = spawn('openbox', ['--sm-disable'], { env: { ...env, DISPLAY: display }, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  if (proc.pid) liveGroups.add(proc.pid);
  let printed = '';
  for (const stream of [proc.stdout, proc.stderr]) stream.on('data', (d) => (printed = (printed + d).slice(-2000)));
  const ended = new Promise((_, reject) => {
    proc.once('error', reject);
    // What it printed last may arrive just after its end.
    proc.once('exit', (code, signal) =>
      setTimeout(() => reject(new Error(`openbox ended (${code ?? signal}) before it managed the screen: ${printed.trim() || 'it printed nothing'}`)), 100),
    );
  });
  ended.catch(() => {});
  try {
    // A managing window manager announces itself through _NET_SUPPORTING_WM_CHECK on the root window.
    await Promise.race([
      waitFor(
        () =>
          new Promise((resolve) => {
            const p = spawn('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { env: { ...env, DISPLAY: display } });
            let out = '';
            p.stdout.on('data', (d) => (out += d));
            p.on('error', () => resolve(false));
            p.on('exit', () => resolve(/window id # 0x/.test(out)));
          }),
        { timeoutMs: 30000, intervalMs: 50, what: () => `the window manager to start${printed.trim() ? ` (it printed: ${printed.trim()})` : ''}` },
      ),
      ended,
    ]);
  } catch (e) {
    const endedByItself = proc.exitCode !== null || proc.signalCode !== null;
    await endGroup(proc, 500);
    if (attempts > 1 && endedByItself) return startWindowManager(display, env, attempts - 1);
    throw e;
  }
  return proc;
}

/** The web view's helper processes (page and network) still running in the process group `group`. */
export function webViewHelpers(group) {
  if (!group) return [];
  return execFileSync('ps', ['-eo', 'pid=,pgid=,comm='], { encoding: 'utf8' })
    .split('\n')
    .map((line) => line.trim().split(/\s+/))
    .filter(([, pgid, comm]) => Number(pgid) === group && /^WebKit(Network|Web)Proc/.test(comm ?? ''))
    .map(([pid]) => Number(pid));
}

/**
 * Ends the shell the way its window's close does, waits until `shellGone()` says it has exited, then
 * ends the session. The web view's helpers outlive the shell for a moment and write the page's storage
 * to disk as they end, as on a user's desktop, so the session's process group is ended only after them:
 * ending it sooner loses the page's last writes (a run's record, a setting) that a real restart keeps.
 */
export async function closeThroughWindow(session, shellGone) {
  // The close is due 50 ms after the script runs; on a loaded machine the window can be gone before the
  // driver has the script's answer, which it then reports as an error. The shell's exit is what counts.
  let unanswered = null;
  await session.browser.execute(() => setTimeout(() => window.__VORN_INTERNALS__.invoke('plugin:window|destroy', {}).catch(() => {}), 50)).catch((error) => {
    unanswered = error;
  });
  await waitFor(shellGone, { timeoutMs: 15000, what: 'the shell to exit after its window closed' }).catch((error) => {
    throw unanswered ?? error;
  });
  await waitFor(() => webViewHelpers(session.driver?.pid).length === 0, { timeoutMs: 10000, what: "the web view's helpers to end" }).catch(() => {});
  await session.stop();
}

/** Ends a process started by this module (Xvfb, a window manager) and its group. */
export function endProcess(proc, graceMs = 2000) {
  return endGroup(proc, graceMs);
}

function lineFrom(stream) {
  return new Promise((resolve, reject) => {
    let text = '';
    stream.on('data', (d) => {
      text += d;
      const nl = text.indexOf('\n');
      if (nl >= 0) resolve(text.slice(0, nl).trim());
    });
    stream.on('end', () => reject(new Error(`no line before the end: ${text}`)));
  });
}

// A session bus that starts no service by itself: the system's service files would start a keyring
// daemon on demand, on the user's own data, that could wait for an unlock prompt, and an accessibility
// bus that outlives the test.
const busConfig = `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`;

/** A session bus alone (no service on it), in a process group of its own. Resolves with { address, stop() }. */
export async function startSessionBus() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-e2e-bus-'));
  const config = path.join(dir, 'session.conf');
  fs.writeFileSync(config, busConfig);
  const bus = spawn('dbus-daemon', [`--config-file=${config}`, '--print-address=1', '--nofork'], { stdio: ['ignore', 'pipe', 'ignore'], detached: true });
  if (bus.pid) liveGroups.add(bus.pid);
  const address = await lineFrom(bus.stdout);
  return {
    address,
    stop: async () => {
      await endProcess(bus);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

/**
 * In the page: stores the accepted terms in the settings; true when they were not stored yet. A page
 * without the shell's bridge (a benchmark's bare web view) has no terms and is left as it is.
 */
function acceptTermsInPage() {
  if (typeof window.__VORN_INTERNALS__ !== 'object') return false;
  const key = 'vorn-suite::settings';
  let settings = {};
  try {
    settings = JSON.parse(localStorage.getItem(key) || '{}') || {};
  } catch {
    settings = {};
  }
  if (settings['__shell:terms-accepted.v1'] === true) return false;
  settings['__shell:terms-accepted.v1'] = true;
  localStorage.setItem(key, JSON.stringify(settings));
  return true;
}

/**
 * In the page: stores settings as a user who set them in an earlier launch (`enable`: module ids
 * switched on; `storage`: localStorage entries, objects stored as JSON). The page reads them when it loads.
 * True when something was not stored yet.
 */
function storeSettingsInPage(enable, storage) {
  const key = 'vorn-suite::settings';
  const settings = JSON.parse(localStorage.getItem(key) || '{}');
  let changed = false;
  for (const id of enable) {
    if (settings[`__shell:product-enabled.${id}`] === true) continue;
    settings[`__shell:product-enabled.${id}`] = true;
    changed = true;
  }
  if (changed) localStorage.setItem(key, JSON.stringify(settings));
  for (const [k, v] of Object.entries(storage)) {
    const text = typeof v === 'string' ? v : JSON.stringify(v);
    if (localStorage.getItem(k) === text) continue;
    localStorage.setItem(k, text);
    changed = true;
  }
  return changed;
}

/**
 * Gives a new profile the page's storage as an earlier launch left it (terms accepted, `settings` stored
 * as storeSettingsInPage stores them), in the copy of the page's storage that the shell hands the page
 * at start: the page puts it back before its first render, so the journey starts on one page load, not
 * two. Writes nothing into a profile the page has used (its copy is there); the checks after the load
 * store whatever the page did not get. The copy's format is the page's own (services/storage-mirror.ts).
 */
function seedStorageCopy(env, acceptTerms, settings) {
  if (!env.XDG_DATA_HOME) return;
  const file = path.join(env.XDG_DATA_HOME, 'vorn-suite', 'page-storage.json');
  if (fs.existsSync(file) || fs.existsSync(path.join(env.XDG_DATA_HOME, 'com.vornsuite.suite', 'webview'))) return;
  const shellSettings = {};
  if (acceptTerms) shellSettings['__shell:terms-accepted.v1'] = true;
  for (const id of settings?.enable ?? []) shellSettings[`__shell:product-enabled.${id}`] = true;
  const entries = { 'vorn-suite::settings': JSON.stringify(shellSettings) };
  for (const [k, v] of Object.entries(settings?.storage ?? {})) entries[k] = typeof v === 'string' ? v : JSON.stringify(v);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, JSON.stringify({ version: 1, count: 1, entries, removed: [] }));
}

/**
 * How the journeys run the web view. Without a graphics card the window draws in software, as the
 * shell chooses on such a machine anyway. The web engine's own allocator hands freed pages back to the
 * system and takes them again a page fault at a time; on the virtual machines the suite runs on, page
 * faults are dear, and that was a fifth of the page's processor time in a journey, so the web view's
 * processes use the C library's allocator here. What the page does is the same either way.
 */
export const WEB_VIEW_ENV = { WEBKIT_DISABLE_COMPOSITING_MODE: '1', Malloc: '1' };

/**
 * Starts Xvfb (if needed), WebKitWebDriver and a WebDriver session whose browser is the shell, and
 * waits until the shell's page has loaded and the bridge is installed.
 * Options beyond the basics: `screen` starts a private Xvfb with that screen size even when DISPLAY is
 * set; `windowManager` starts a window manager on that private display before the shell; `acceptTerms`
 * (on by default) has the terms accepted, so the first-launch dialog stays away, and `settings`
 * ({ enable: module ids switched on, storage: localStorage entries }) stored, as in an earlier launch:
 * a new profile gets both before the page first loads (seedStorageCopy); a used one has them stored by
 * the page and the page reloaded.
 * `timeoutMs` bounds each wait for the page to load: on two cores shared with other sessions a first
 * load took longer than one WebDriver request, which is then asked again. `requestTimeoutMs` bounds one
 * WebDriver request; it is longer than the script time-outs the tests set (up to 40 s), so that a slow
 * script (axe-core on a loaded machine took more than 20 s) ends with its own time-out, not the request's.
 * Resolves with { browser, stderr(), stop(), env, display, ... }: `env` is the environment the shell
 * got (its XDG folders, so a later start can meet it), `display` the X display it shows on.
 */
export async function startShellSession({
  shell = shellBinary(),
  args = [],
  env: extraEnv = {},
  timeoutMs = 60000,
  requestTimeoutMs = 60000,
  screen,
  windowManager = false,
  acceptTerms = true,
  settings = null,
  ready = () => document.readyState === 'complete' && typeof window.__VORN_INTERNALS__ === 'object',
} = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-e2e-'));
  const stderrPath = path.join(root, 'driver-and-shell.stderr');
  const session = { root, stderrPath, xvfb: null, wm: null, bus: null, driver: null, browser: null, env: null, display: null };

  session.stderr = () => {
    try {
      return fs.readFileSync(stderrPath, 'utf8');
    } catch {
      return '';
    }
  };

  session.stop = async () => {
    if (session.browser) {
      // Ending the session makes the driver close the shell; bound it in case the shell hangs.
      await Promise.race([session.browser.deleteSession().catch(() => {}), idle(3000)]);
      session.browser = null;
    }
    await endGroup(session.driver);
    session.driver = null;
    await endGroup(session.wm);
    session.wm = null;
    await endGroup(session.xvfb);
    session.xvfb = null;
    await session.bus?.stop();
    session.bus = null;
    if (!process.env.VORN_E2E_KEEP) fs.rmSync(root, { recursive: true, force: true });
  };

  try {
    const env = {
      ...process.env,
      ...freshXdg(root),
      HOME: process.env.HOME || root,
      VORN_WEBDRIVER: '1',
      ...WEB_VIEW_ENV,
      ...extraEnv,
    };
    // A session bus of the shell's own unless the test brings one: without it the desktop libraries
    // start a bus (and an accessibility bus on it) that outlive the shell.
    if (!extraEnv.DBUS_SESSION_BUS_ADDRESS) {
      session.bus = await startSessionBus();
      env.DBUS_SESSION_BUS_ADDRESS = session.bus.address;
    }
    if (!env.DISPLAY || screen || windowManager) {
      const xvfb = await startXvfb(screen);
      session.xvfb = xvfb.proc;
      env.DISPLAY = xvfb.display;
    }
    if (windowManager) session.wm = await startWindowManager(env.DISPLAY, env);
    session.env = env;
    if (acceptTerms || settings) seedStorageCopy(env, acceptTerms, settings);
    session.display = env.DISPLAY;

    const port = await freePort();
    const errFd = fs.openSync(stderrPath, 'a');
    session.driver = spawn(driverBinary(), [`--port=${port}`, '--host=127.0.0.1'], {
      env,
      stdio: ['ignore', errFd, errFd],
      detached: true, // its own process group, so the shell it starts goes down with it
    });
    fs.closeSync(errFd);
    if (session.driver.pid) liveGroups.add(session.driver.pid);
    const driverExit = new Promise((_, reject) =>
      session.driver.once('exit', (code, sig) => reject(new Error(`WebKitWebDriver exited (${code ?? sig})`))),
    );
    driverExit.catch(() => {});

    await waitFor(
      async () => {
        const res = await fetch(`http://127.0.0.1:${port}/status`);
        return res.ok;
      },
      { timeoutMs: 10000, what: 'WebKitWebDriver to answer' },
    );

    session.browser = await Promise.race([
      remote({
        hostname: '127.0.0.1',
        port,
        path: '/',
        logLevel: process.env.VORN_E2E_LOG || 'silent',
        connectionRetryCount: 0,
        connectionRetryTimeout: requestTimeoutMs,
        capabilities: {
          'wdio:enforceWebDriverClassic': true,
          'webkitgtk:browserOptions': { binary: shell, args },
        },
      }),
      driverExit,
    ]);

    // The session answers with the shell's main view; wait until its page and bridge are there.
    await waitFor(() => session.browser.execute(ready), { timeoutMs, what: "the shell's page to load" });
    // Unless a test asks for the first-launch dialog, the terms count as accepted. A new profile has them
    // (and the settings) from the seeded copy already; in one the page used before, whatever is missing
    // is stored as the dialog and the settings store it, and the page starts again.
    const termsStored = acceptTerms && (await session.browser.execute(acceptTermsInPage));
    const settingsStored = settings && (await session.browser.execute(storeSettingsInPage, settings.enable ?? [], settings.storage ?? {}));
    if (termsStored || settingsStored) {
      await session.browser.refresh();
      await waitFor(() => session.browser.execute(ready), { timeoutMs, what: "the shell's page to load again" });
    }
    return session;
  } catch (e) {
    const log = session.stderr();
    await session.stop();
    e.message += log ? `\n--- driver and shell stderr ---\n${log}` : '';
    throw e;
  }
}
