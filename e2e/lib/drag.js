// Drags files into the shell's window from a real desktop drag source (a small GTK program built from
// fixtures/drag_source.c) moved by xdotool, so the window's own drag and drop delivers them.
import { execFileSync, spawn } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { waitFor } from './session.js';
import { mainWindowId, windowGeometry, xtool } from './x11.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Builds the drag source into `dir`; resolves with its path. */
export function buildDragSource(dir) {
  const bin = path.join(dir, 'drag-source');
  execFileSync('sh', ['-c', `cc -o "${bin}" "${here}/../fixtures/drag_source.c" $(pkg-config --cflags --libs gtk+-3.0)`], { timeout: 60000 });
  return bin;
}

/**
 * Drags `paths` from the drag source `bin` onto the page's file drop card of session `s`; resolves with
 * the drag source's process (the caller ends it).
 */
export async function dragFilesIn(s, bin, paths) {
  const source = spawn(bin, paths, { env: { ...process.env, DISPLAY: s.display }, stdio: ['ignore', 'pipe', 'inherit'] });
  await new Promise((resolve, reject) => {
    source.stdout.on('data', (d) => String(d).includes('ready') && resolve());
    source.on('exit', (code) => reject(new Error(`the drag source ended (${code})`)));
  });
  const win = await windowGeometry(s.display, await mainWindowId(s.display, { timeoutMs: 10000 }));
  const rect = await s.browser.execute(() => {
    const r = document.querySelector('[data-slot="file-drop-zone"]').getBoundingClientRect();
    return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
  });
  const tx = Math.round(win.x + rect.x);
  const ty = Math.round(win.y + rect.y);
  const x = (...args) => xtool(s.display, 'xdotool', args);
  await x('mousemove', '60', '50');
  await sleep(200);
  await x('mousedown', '1');
  // Motion past the drag threshold starts the drag; then the pointer travels to the drop card.
  for (let i = 1; i <= 12; i += 1) {
    await x('mousemove', String(Math.round(60 + ((tx - 60) * i) / 12)), String(Math.round(50 + ((ty - 50) * i) / 12)));
    await sleep(60);
  }
  // Over the card the page sees the window's enter and over events and highlights it.
  await waitFor(() => s.browser.execute(() => document.querySelector('[data-slot="file-drop-zone"]').dataset.dragging === 'true'), { timeoutMs: 5000, what: 'the drop card highlighted' });
  await x('mousemove', String(tx + 4), String(ty + 4));
  await sleep(150);
  await x('mouseup', '1');
  return source;
}
