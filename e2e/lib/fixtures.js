// The fixture shell (the shell embedding the test pages of frontend/fixtures) and screenshots of the
// window, kept in VORN_E2E_SCREENSHOTS when it is set.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { shellBinary } from './session.js';

export function fixtureShell() {
  const bin = process.env.VORN_FIXTURE_SHELL || path.join(path.dirname(shellBinary()), 'vorn-suite-shell-fixtures');
  if (!fs.existsSync(bin)) throw new Error(`the fixture shell is not built: ${bin} (make build builds it)`);
  return bin;
}

export function screenshot(s, name) {
  const dir = process.env.VORN_E2E_SCREENSHOTS;
  if (!dir) return;
  fs.mkdirSync(dir, { recursive: true });
  // A picture kept for a person to look at: a capture that does not come (ImageMagick's import on a
  // machine so loaded that it outlasts its bound) is named, and the journey goes on.
  try {
    execFileSync('import', ['-window', 'root', path.join(dir, `${name}.png`)], { env: { ...process.env, DISPLAY: s.display }, timeout: 15000, stdio: ['ignore', 'ignore', 'pipe'] });
  } catch (error) {
    process.stderr.write(`# screenshot ${name} not kept: ${error.message}\n`);
  }
}

/** Lets the page settle for `ms` before a screenshot; no wait at all when no screenshots are kept. */
export function pauseForScreenshot(ms) {
  return process.env.VORN_E2E_SCREENSHOTS ? new Promise((r) => setTimeout(r, ms)) : Promise.resolve();
}

/** Every file under a folder, as paths relative to it, sorted; none when the folder is missing. */
export function fileTree(dir) {
  if (!fs.existsSync(dir)) return [];
  return fs.readdirSync(dir, { recursive: true }).map(String).filter((f) => fs.statSync(path.join(dir, f)).isFile()).sort();
}
