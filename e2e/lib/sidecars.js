// Sidecar fixtures for end-to-end runs: a copy of the shell in a folder of its own beside chosen
// programs (the process service only starts sidecars from the shell's own folder), and page-side
// helpers that spawn, feed and kill them through `window.__VORN__.shell` while recording every event.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { closeThroughWindow, shellBinary, startShellSession, waitFor } from './session.js';

/** The build folder of the shell under test (the folder above its bin/). */
export function buildDir() {
  return path.dirname(path.dirname(shellBinary()));
}

/** The scriptable fake sidecar built with the tests. */
export function fakeSidecarBinary() {
  const bin = process.env.VORN_FAKE_SIDECAR || path.join(buildDir(), 'test-bin', 'fake-sidecar');
  if (!fs.existsSync(bin)) throw new Error(`the fake sidecar is not built: ${bin} does not exist`);
  return bin;
}

/**
 * A temporary folder holding a copy of the shell and the given programs, e.g.
 * { 'vorn-video-sidecar': fakeSidecarBinary() }. The shell embeds its front end, so the copy runs as is.
 * Resolves with { dir, shell, remove() }.
 */
export function shellFolderWith(programs) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-e2e-bin-'));
  const shell = path.join(dir, 'vorn-suite-shell');
  fs.copyFileSync(shellBinary(), shell);
  fs.chmodSync(shell, 0o755);
  for (const [name, source] of Object.entries(programs)) {
    const target = path.join(dir, name);
    fs.copyFileSync(source, target);
    fs.chmodSync(target, 0o755);
  }
  return { dir, shell, remove: () => fs.rmSync(dir, { recursive: true, force: true }) };
}

/** Process ids whose command line contains `text` (zombies have none and are not listed). */
export function pgrep(text) {
  try {
    return execFileSync('pgrep', ['-f', text], { encoding: 'utf8' })
      .split('\n')
      .filter(Boolean)
      .map(Number)
      .filter((pid) => pid !== process.pid);
  } catch (e) {
    if (e.status === 1) return []; // nothing matched
    throw e;
  }
}

/** Whether a process still runs (a zombie has ended: only its exit status is left to collect). */
export function isRunning(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const state = stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3);
    return state !== 'Z' && state !== 'X';
  } catch {
    return false;
  }
}

/**
 * Spawns `program` in the page through window.__VORN__.shell.spawn and records its events under
 * window.__e2eProcs[tag] = { events: [...], ended }. Resolves with { ok, pid } or { ok: false, reason }.
 */
export function spawnInPage(browser, tag, program, args, options) {
  return browser.executeAsync(
    (tag, program, args, options, done) => {
      const procs = (window.__e2eProcs = window.__e2eProcs || {});
      const rec = (procs[tag] = { events: [], ended: false });
      window.__VORN__.shell
        .spawn(program, args === null ? undefined : args, options, (event) => {
          rec.events.push(event);
          if (event.event === 'Terminated') rec.ended = true;
        })
        .then(
          (pid) => done({ ok: true, pid }),
          (reason) => done({ ok: false, reason: String(reason) }),
        );
    },
    tag,
    program,
    args === undefined ? null : args,
    options ?? {},
  );
}

/** The events recorded so far for `tag`. */
export function eventsInPage(browser, tag) {
  return browser.execute((tag) => {
    const rec = window.__e2eProcs && window.__e2eProcs[tag];
    return rec ? { events: rec.events.slice(), ended: rec.ended } : null;
  }, tag);
}

/** Writes text (or a list of bytes) to the child's standard input from the page. */
export function stdinWriteInPage(browser, pid, buffer) {
  return browser.executeAsync(
    (pid, buffer, done) => {
      window.__VORN__.shell.stdinWrite(pid, buffer).then(
        () => done({ ok: true }),
        (reason) => done({ ok: false, reason: String(reason) }),
      );
    },
    pid,
    buffer,
  );
}

/** Kills the child from the page. */
export function killInPage(browser, pid) {
  return browser.executeAsync(
    (pid, done) => {
      window.__VORN__.shell.kill(pid).then(
        () => done({ ok: true }),
        (reason) => done({ ok: false, reason: String(reason) }),
      );
    },
    pid,
  );
}

/**
 * A wrapper script that runs `realShell` and writes its exit code to a file, for checks on how the shell
 * ended. Resolves with { shell, env (for the session), exitCode() (waits up to 10 s), remove() }.
 */
export function exitRecordingShell(realShell) {
  const dir = fs.mkdtempSync(path.join(fs.realpathSync(process.env.TMPDIR || '/tmp'), 'vorn-e2e-exit-'));
  const exitFile = path.join(dir, 'exit-code');
  const shell = path.join(dir, 'shell-wrapper.sh');
  fs.writeFileSync(shell, '#!/bin/sh\n"$VORN_E2E_REAL_SHELL" "$@"\necho $? > "$VORN_E2E_EXIT_FILE"\n', { mode: 0o755 });
  const readCode = () => {
    try {
      return fs.readFileSync(exitFile, 'utf8').trim() || null;
    } catch {
      return null;
    }
  };
  return {
    shell,
    env: { VORN_E2E_REAL_SHELL: realShell, VORN_E2E_EXIT_FILE: exitFile },
    exitCode: () => waitFor(readCode, { timeoutMs: 10000, what: 'the shell to exit' }),
    remove: () => fs.rmSync(dir, { recursive: true, force: true }),
  };
}

/**
 * Runs one operation of the page's test handle (window.__vornTest): { ok: true, value } or
 * { ok: false, reason }. The page allows no code from strings, so the operations are fixed here.
 */
export function pageSeam(browser, op, ...args) {
  return browser.executeAsync(
    (op, args, done) => {
      const t = window.__vornTest;
      const ops = {
        ready: (moduleId) => t.sidecar(moduleId).ready.then(() => true),
        send: (moduleId, command, payload) => t.sidecar(moduleId).ready.then(() => t.sidecar(moduleId).send(command, payload)),
        sendNoWait: (moduleId, command) => t.sidecar(moduleId).ready.then(() => void t.sidecar(moduleId).send(command, {}).catch(() => {})),
        audio: (command, payload) => t.sidecar('audio').send(command, payload),
        setMany: (flowId, record) => t.getStore(flowId).setMany(record),
        snapshot: (flowId, keys) => t.getStore(flowId).exportSnapshot(keys),
      };
      Promise.resolve()
        .then(() => ops[op](...args))
        .then(
          (value) => done({ ok: true, value: value === undefined ? null : value }),
          (reason) => done({ ok: false, reason: String(reason && reason.message ? reason.message : reason) }),
        );
    },
    op,
    args,
  );
}

/** The processes below `root` whose command name starts with `name`. */
export function descendants(root, name) {
  const children = new Map();
  for (const e of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(e)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${e}/stat`, 'utf8');
      const comm = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push({ pid: Number(e), comm });
    } catch {}
  }
  const out = [];
  const todo = [root];
  while (todo.length) {
    for (const c of children.get(todo.pop()) || []) {
      if (c.comm.startsWith(name)) out.push(c.pid);
      todo.push(c.pid);
    }
  }
  return out;
}

/**
 * The running engines of `program` in `binDir`: its processes less those started by one of them. An
 * engine starts its tools as a child that shares its command line until the tool's own program takes
 * over, so at that moment `pgrep` counts the engine twice.
 */
export function engineProcesses(binDir, program) {
  const pids = pgrep(path.join(binDir, program));
  const children = new Set(pids.flatMap((pid) => descendants(pid, '')));
  return pids.filter((pid) => !children.has(pid));
}

/**
 * Holds an engine program of `binDir` still, with every process it started (SIGSTOP), so that a run
 * stays where it is while a test waits for something else (the page's storage on disk, a queued
 * Watchdog run) however fast the conversions are and however loaded the machine is. Resolves with the
 * stopped ids and `resume()` (SIGCONT); a SIGKILL ends stopped processes like any others.
 */
export function freezeEngine(binDir, program) {
  const engines = pgrep(path.join(binDir, program));
  const pids = [...engines, ...engines.flatMap((pid) => descendants(pid, ''))];
  const signal = (name) => {
    for (const pid of pids) {
      try {
        process.kill(pid, name);
      } catch {}
    }
  };
  signal('SIGSTOP');
  return { pids, resume: () => signal('SIGCONT') };
}

/**
 * Lets an engine program run in short slices, held still (SIGSTOP) between them, until `enough()` holds
 * while it is held, and leaves it held: the engine cannot get past the state the test waits for however
 * loaded the machine is (in one slice it does at most `sliceMs` of work). Answers as `freezeEngine` does.
 */
export async function holdEngineWhen(binDir, program, enough, { timeoutMs = 180000, sliceMs = 50, what = 'the state to hold the engine in' } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    // Held twice: a child the engine started while it was being held is held the second time.
    const first = freezeEngine(binDir, program);
    const second = freezeEngine(binDir, program);
    const pids = [...new Set([...first.pids, ...second.pids])];
    const resume = () => {
      second.resume();
      first.resume();
    };
    if (pids.length > 0 && enough()) return { pids, resume };
    resume();
    if (Date.now() > deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await new Promise((r) => setTimeout(r, sliceMs));
  }
}

/**
 * A shell of its own folder that a test starts with the native dialogs' replies it wants, and ends
 * the way the window's close does (so the web view writes its storage out) to start it again.
 * `session()` is the running session (null between an end and the next start).
 */
export function restartableShell({ shell, env, work, screen = '1280x900x24' }) {
  let s = null;
  /** `settings` are page settings stored before the first load, as `startShellSession` takes them. */
  const start = async (replies, { settings = null } = {}) => {
    const file = path.join(work, `replies-${Date.now()}.json`);
    fs.writeFileSync(file, JSON.stringify(replies));
    s = await startShellSession({ shell, env: { ...env, VORN_TEST_DIALOG_REPLIES: file }, screen, settings });
    await s.browser.setTimeout({ script: 30000 });
    return s;
  };
  const restart = async (replies) => {
    await closeThroughWindow(s, () => pgrep(shell).length === 0);
    s = null;
    return start(replies);
  };
  return { start, restart, session: () => s };
}
