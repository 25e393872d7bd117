// Looks at the shell from outside: its X window (xdotool, xwininfo, xprop) and its process (/proc).
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { waitFor } from './session.js';

/** Runs an X tool against `display`; resolves with its standard output (rejects when it fails). */
export function xtool(display, cmd, args, { timeoutMs = 5000 } = {}) {
  return new Promise((resolve, reject) => {
    execFile(cmd, args, { env: { ...process.env, DISPLAY: display }, timeout: timeoutMs, encoding: 'utf8' }, (err, out, errOut) => {
      if (err) {
        err.message += errOut ? `\n${errOut}` : '';
        reject(err);
      } else resolve(out);
    });
  });
}

/** The X window id (decimal text) of the shell's top-level window, titled `title`; waits for it. */
export function mainWindowId(display, { title = 'Vorn Suite', timeoutMs = 5000 } = {}) {
  return waitFor(
    async () => {
      const out = await xtool(display, 'xdotool', ['search', '--onlyvisible', '--name', `^${title}$`]).catch(() => '');
      const ids = out.split('\n').filter(Boolean);
      return ids.length === 1 ? ids[0] : null;
    },
    { timeoutMs, what: `one visible window titled "${title}"` },
  );
}

/** The window's place on the screen and its state, as xwininfo reports them. */
export async function windowGeometry(display, id) {
  const out = await xtool(display, 'xwininfo', ['-id', id]);
  const num = (label) => {
    const m = out.match(new RegExp(`${label}:\\s*(-?\\d+)`));
    return m ? Number(m[1]) : NaN;
  };
  return {
    x: num('Absolute upper-left X'),
    y: num('Absolute upper-left Y'),
    width: num('Width'),
    height: num('Height'),
    mapState: (out.match(/Map State:\s*(\S+)/) || [])[1],
  };
}

/** One property of the window as xprop prints it ("NAME:  not found." when it is absent). */
export function windowProperty(display, id, name) {
  return xtool(display, 'xprop', ['-id', id, name]);
}

/** The screen's size as the X server reports it. */
export async function screenSize(display) {
  const out = await xtool(display, 'xdotool', ['getdisplaygeometry']);
  const [width, height] = out.trim().split(/\s+/).map(Number);
  return { width, height };
}

function readProc(pid, file) {
  try {
    return fs.readFileSync(path.join('/proc', String(pid), file));
  } catch {
    return null;
  }
}

/**
 * Pids of live processes running `binary` whose environment names `marker` (say the session's own XDG
 * folder): the shell of one session, told apart from the shells of other test files.
 */
export function shellPids(binary, marker) {
  const real = fs.realpathSync(binary);
  const pids = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let exe;
    try {
      exe = fs.readlinkSync(path.join('/proc', name, 'exe'));
    } catch {
      continue;
    }
    if (exe !== real) continue;
    const stat = readProc(name, 'stat')?.toString('utf8') ?? '';
    // A zombie has ended; it only waits for its parent to collect it.
    if (/\) Z /.test(stat)) continue;
    const environ = readProc(name, 'environ');
    if (environ && environ.toString('utf8').split('\0').some((kv) => kv.includes(marker))) pids.push(Number(name));
  }
  return pids;
}

/** Whether a process with this pid still runs (a zombie counts as ended). */
export function processAlive(pid) {
  const stat = readProc(pid, 'stat');
  if (!stat) return false;
  return !/\) Z /.test(stat.toString('utf8'));
}

/** The width and height of the window's first _NET_WM_ICON image, or null when it has none. */
export async function windowIconSize(display, id) {
  const out = await xtool(display, 'xprop', ['-id', id, '-len', '16', '-f', '_NET_WM_ICON', '32c', ' = $0, $1', '_NET_WM_ICON']);
  const m = out.match(/= (\d+), (\d+)/);
  return m ? [Number(m[1]), Number(m[2])] : null;
}
