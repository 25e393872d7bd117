// The window's start as the user sees it: screen frames of the real shell against the bare web view of
// bench_roundtrip_baseline showing the same first screen as a static page (the shell's own first-launch
// screen, copied from a first start with its scripts left out, with the shell's style sheet, fonts and
// pictures). Both programs start straight from this script, without WebDriver, on a display of their own,
// each time on a fresh profile (the first-launch dialog shows), the sides taking turns. The frame
// recorder (bench_screen_frames) times from each program's start:
//   dark      the first frame in which most of the window is dark; the bare web view's first frame
//             (its window is not dark before its page draws), so 1.0 means the window is dark from
//             the moment a window shows at all
//   content   the first frame with the sidebar and the main area showing (half their final detail)
//   settled   the first frame after which nothing changed (the first-launch dialog in place)
// Each figure is the bare web view's median over the shell's (1.0: as soon as the bare page).
//
// Usage: node bench/first_paint.mjs <shell> <baseline> <frame recorder> <front-end folder> [rounds]
//   BENCH_PAINT_FRAMES=<folder>  keeps every recorded frame there (frame-<n>-<ms>.ppm per start)
// Prints the rounds, the medians and the ratios, and one `figure|…` line per figure (scripts/bench.sh).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { endProcess, freshXdg, startSessionBus, startShellSession, waitFor } from '../e2e/lib/session.js';

const [shell, baseline, recorder, dist, roundsArg] = process.argv.slice(2);
if (!shell || !baseline || !recorder || !dist) {
  console.error('usage: node bench/first_paint.mjs <shell> <baseline> <frame recorder> <front-end folder> [rounds]');
  process.exit(2);
}
const rounds = Math.max(1, Number(roundsArg || 5));
const SCREEN = '1280x1024x24';
const keepFrames = process.env.BENCH_PAINT_FRAMES || '';

// The programs choose their drawing mode themselves, as on a user's desktop.
const baseEnv = { ...process.env };
delete baseEnv.WEBKIT_DISABLE_COMPOSITING_MODE;
delete baseEnv.VORN_WEBDRIVER;

/** In the page: the settled first-launch screen as static HTML, and where its parts are. */
function copyFirstScreen() {
  const rect = (sel) => {
    const el = document.querySelector(sel);
    if (!el) return null;
    const r = el.getBoundingClientRect();
    return [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)];
  };
  const root = document.documentElement.cloneNode(true);
  for (const el of root.querySelectorAll('script, link[rel="modulepreload"]')) el.remove();
  return {
    html: `<!doctype html>\n${root.outerHTML}`,
    sidebar: rect('.app-sidebar'),
    main: rect('#app-main'),
    size: [window.innerWidth, window.innerHeight],
  };
}

// 1. The shell's first screen, from a first start under WebDriver on a screen of the same size.
const work = fs.mkdtempSync(path.join(fs.realpathSync(os.tmpdir()), 'vorn-bench-start-'));
let xvfb = null;
try {
  const first = await startShellSession({ shell, screen: SCREEN, acceptTerms: false, timeoutMs: 120000, requestTimeoutMs: 120000 });
  let copy;
  try {
    await waitFor(
      () => first.browser.execute(() => !!document.querySelector('.first-launch-modal') && [...document.images].every((i) => i.complete)),
      { timeoutMs: 60000, what: 'the first-launch dialog' },
    );
    await new Promise((r) => setTimeout(r, 1500)); // its opening transition ends
    copy = await first.browser.execute(copyFirstScreen);
  } finally {
    await first.stop();
  }
  if (!copy.sidebar || !copy.main) throw new Error('the first screen has no sidebar or main area');
  const page = path.join(work, 'first-screen.html');
  fs.writeFileSync(page, copy.html);
  const regions = [copy.sidebar, copy.main];

  // 2. One display for every start, its root white so that no window counts as dark before it draws.
  xvfb = await new Promise((resolve, reject) => {
    const proc = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', SCREEN, '-nolisten', 'tcp', '-wr'], {
      stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
      detached: true,
    });
    let out = '';
    proc.stdio[3].on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve({ proc, display: `:${out.trim()}` });
    });
    proc.once('error', reject);
    proc.once('exit', (code) => reject(new Error(`Xvfb exited (${code})`)));
  });

  let starts = 0;
  /** One start of `argv` on a fresh profile and session bus: the recorder's figures. */
  async function record(side, argv) {
    const root = fs.mkdtempSync(path.join(work, `${side}-`));
    const bus = await startSessionBus();
    const args = [];
    for (const r of regions) args.push('--region', r.join(','));
    if (keepFrames) {
      const dir = path.join(keepFrames, `${String(++starts).padStart(2, '0')}-${side}`);
      fs.mkdirSync(dir, { recursive: true });
      args.push('--frames', dir);
    }
    try {
      const env = { ...baseEnv, ...freshXdg(root), DISPLAY: xvfb.display, DBUS_SESSION_BUS_ADDRESS: bus.address };
      const result = await new Promise((resolve) => {
        const p = spawn(recorder, [...args, '--quiet-ms', '2500', '--timeout-ms', '120000', '--', ...argv], { env, stdio: ['ignore', 'pipe', 'pipe'] });
        let out = '';
        let err = '';
        p.stdout.on('data', (d) => (out += d));
        p.stderr.on('data', (d) => (err += d));
        p.on('exit', (code) => resolve({ code, out, err }));
      });
      let figures = null;
      try {
        figures = JSON.parse(result.out.trim().split('\n').pop());
      } catch {
        /* reported below */
      }
      if (!figures || figures.error || result.code !== 0)
        throw new Error(`${side}: ${figures?.error ?? `the frame recorder failed (${result.code})`}\n${result.err.slice(-2000)}`);
      return figures;
    } finally {
      await bus.stop();
      fs.rmSync(root, { recursive: true, force: true });
    }
  }

  const bareArgs = [baseline, '--page', page, '--assets', path.resolve(dist), '--size', copy.size.join('x')];
  const runs = { bare: [], shell: [] };
  for (let r = 1; r <= rounds; r++) {
    // The sides take turns going first.
    const order = r % 2 ? ['bare', 'shell'] : ['shell', 'bare'];
    for (const side of order) runs[side].push(await record(side, side === 'bare' ? bareArgs : [shell]));
    const b = runs.bare.at(-1);
    const s = runs.shell.at(-1);
    console.log(`   round ${r}: bare web view window ${b.window_ms}, content ${b.content_ms}, settled ${b.settled_ms} ms;` +
      ` shell dark ${s.dark_ms}, content ${s.content_ms}, settled ${s.settled_ms} ms`);
  }

  const median = (xs) => {
    const s = [...xs].sort((a, b) => a - b);
    const m = s.length >> 1;
    return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
  };
  const figures = [
    ['dark', 'start: first frame, dark', 0.8],
    ['content', 'start: first page content (sidebar and page)', 0.8],
    ['settled', 'start: first-launch dialog settled', 1 / 1.35],
  ];
  console.log(`   (load: ${os.loadavg().map((l) => l.toFixed(1)).join(' ')})`);
  for (const [key, what, goal] of figures) {
    const bare = median(runs.bare.map((x) => x[`${key === 'dark' ? 'window' : key}_ms`]));
    const own = median(runs.shell.map((x) => x[`${key}_ms`]));
    const ratio = bare / own;
    // Each round's own ratio too: the sides of a round ran next to each other, under the same load.
    const paired = median(runs.bare.map((b, i) => b[`${key === 'dark' ? 'window' : key}_ms`] / runs.shell[i][`${key}_ms`]));
    console.log(`   ${what.padEnd(46)} bare web view ${Math.round(bare)} ms, shell ${Math.round(own)} ms: ratio ${ratio.toFixed(2)} (goal ≥ ${goal.toFixed(2)}: ${ratio >= goal ? 'met' : 'NOT met'}; median of the rounds' ratios ${paired.toFixed(2)})`);
    console.log(`figure|${what}, bare web view / shell|${ratio.toFixed(2)}|-|≥ ${goal.toFixed(2)}`);
  }
} finally {
  if (xvfb) await endProcess(xvfb.proc);
  fs.rmSync(work, { recursive: true, force: true });
}
