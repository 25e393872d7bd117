// A save folder typed fast while the app is busy, in the real window with real key events: a picture
// conversion keeps the picture engine and the machine at work, and in the audio wizard's output step a
// path is typed with xdotool (12 ms between keys) and Review is clicked with the pointer right after the
// last key. The review must hold the outputs under the folder typed, whole: not one planned from the
// first keys, not a disabled Review that took no click.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { clickButtonNamed, goToRoute } from '../lib/page.js';
import { freshXdg, waitFor } from '../lib/session.js';
import { buildDir, pageSeam, restartableShell, shellFolderWith } from '../lib/sidecars.js';
import { mainWindowId, windowGeometry, xtool } from '../lib/x11.js';

const PROGRAMS = ['vorn-audio-sidecar', 'vorn-picture-sidecar', 'vorn-video-sidecar', 'vorn-organize-sidecar'];
const PICTURES = 30;

describe('a save folder typed fast while a picture run goes on', { timeout: 420000 }, () => {
  let s;
  let work;
  let bin;
  let shells;

  before(async () => {
    // A short root, so that the typed folder is a path of a few dozen characters.
    work = fs.mkdtempSync(path.join(fs.realpathSync(os.tmpdir()), 'vt-'));
    for (const d of ['pics', 'sounds', 'pout']) fs.mkdirSync(path.join(work, d));
    // Pictures that take the encoders a while each (noise does not compress), so the run outlasts the typing.
    for (let i = 0; i < PICTURES; i++) {
      execFileSync('convert', ['-seed', String(i + 1), '-size', '1800x1200', 'xc:gray', '+noise', 'Random', '-quality', '92', path.join(work, 'pics', `p${String(i).padStart(2, '0')}.jpg`)], { timeout: 60000 });
    }
    for (const [name, hz] of [['one', 440], ['two', 550], ['three', 660]]) {
      execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `sine=frequency=${hz}:duration=2:sample_rate=44100`, '-ac', '2', path.join(work, 'sounds', `${name}.wav`)], { timeout: 30000 });
    }
    const profile = path.join(work, 'profile');
    fs.mkdirSync(profile);
    bin = shellFolderWith(Object.fromEntries(PROGRAMS.map((name) => [name, path.join(buildDir(), 'bin', name)])));
    shells = restartableShell({ shell: bin.shell, env: freshXdg(profile), work });
    s = await shells.start([path.join(work, 'pics'), path.join(work, 'sounds')], {
      settings: { storage: { 'vorn-pictures.convert-settings.v1': { maxConcurrentEncoders: 2 } } },
    });
  });
  after(async () => {
    await s?.stop();
    bin?.remove();
    if (work && !process.env.VORN_E2E_KEEP) fs.rmSync(work, { recursive: true, force: true });
  });

  const click = (name) => waitFor(() => clickButtonNamed(s.browser, name), { timeoutMs: 20000, what: `the button "${name}"` });
  const shown = (selector, what, timeoutMs = 30000) => waitFor(() => s.browser.execute((q) => !!document.querySelector(q), selector), { timeoutMs, what });
  const snapshot = async (flowId, keys) => {
    const answer = await pageSeam(s.browser, 'snapshot', flowId, keys);
    assert.ok(answer.ok, answer.reason);
    return answer.value;
  };
  async function addFolder(count) {
    await shown('[data-slot="file-drop-zone"]', 'the source step');
    await click('Add folder');
    await waitFor(async () => (await s.browser.execute(() => document.querySelector('.source-row--folder .source-scan-badge')?.textContent)) === `${count} file${count === 1 ? '' : 's'}`, {
      timeoutMs: 30000,
      what: 'the folder scanned by the engine',
    });
    await click('Next: Output');
    await shown('.setup-output', 'the output step');
    // Advanced mode, whose output step has the typed save folder and Review.
    if (!(await s.browser.execute(() => !!document.querySelector('#setup-output-folder')))) await click('Advanced');
    await shown('#setup-output-folder', 'the save folder field');
  }
  /** The centre of an element in screen coordinates (the window's origin plus the element's box). */
  async function screenPoint(selector) {
    const box = await s.browser.execute((q) => {
      const r = document.querySelector(q)?.getBoundingClientRect();
      return r ? { x: r.left + r.width / 2, y: r.top + r.height / 2 } : null;
    }, selector);
    assert.ok(box, `${selector} is on the page`);
    const g = await windowGeometry(s.display, await mainWindowId(s.display));
    return [String(Math.round(g.x + box.x)), String(Math.round(g.y + box.y))];
  }

  // The web view sends a key to the page only once the page has taken the one before, but would send a
  // pointer press at once: with the page slow to take keys (a run going on), the press on Review reached
  // the page while the last keys still waited in the shell's process (the page saw mousedown after 2 to
  // 16 of the 27 keys, and the review planned "/t"). The shell holds such a press until the page has
  // taken every key sent before it.
  test('the folder typed when Review is clicked is the one planned, while a picture run keeps the machine busy', { timeout: 360000 }, async () => {
    // The picture run: 30 pictures to WebP, two encoders at once.
    await goToRoute(s.browser, '/pictures/convert');
    await addFolder(PICTURES);
    await (await s.browser.$('#setup-output-folder')).setValue(path.join(work, 'pout'));
    // WebP alone (the simple step's first card, JPEG, is quick to write): the run outlasts the typing.
    await s.browser.execute(() => {
      const webp = document.querySelector('#pictures-output-format-webp');
      if (webp && !webp.checked) webp.click();
      const jpeg = document.querySelector('#pictures-output-format-jpeg');
      if (jpeg?.checked) jpeg.click();
    });
    await waitFor(() => s.browser.execute(() => document.querySelector('#pictures-output-format-webp')?.checked === true && document.querySelector('#pictures-output-format-jpeg')?.checked !== true), { what: 'WebP alone chosen' });
    await click('Review');
    await shown('.review-page', 'the pictures review', 60000);
    await click('Start converting');
    await waitFor(async () => (await snapshot('pictures.convert', ['step'])).step === 'progress', { timeoutMs: 30000, what: 'the picture run under way' });

    // The audio wizard's output step, the picture run going on.
    await goToRoute(s.browser, '/audio/convert');
    await addFolder(3);
    const typed = path.join(work, 'typed', 'out-p1');
    fs.mkdirSync(typed, { recursive: true });
    assert.ok(typed.length >= 26, `a path of 26 characters or more (${typed})`);
    const field = await screenPoint('#setup-output-folder');
    const review = await screenPoint('.wizard-nav__next');
    // The pointer into the field and everything in it selected.
    await xtool(s.display, 'xdotool', ['mousemove', '--sync', ...field, 'click', '1']);
    await waitFor(() => s.browser.execute(() => document.activeElement?.id === 'setup-output-folder'), { what: 'the focus in the save folder field' });
    await xtool(s.display, 'xdotool', ['key', '--clearmodifiers', 'ctrl+a']);
    assert.equal((await snapshot('pictures.convert', ['step'])).step, 'progress', 'the picture run is still going when the typing starts');
    // The pointer waits over Review; the path is typed key by key and Review clicked as soon as the last
    // key is sent (xdotool's own time to start is the only pause).
    await xtool(s.display, 'xdotool', ['mousemove', '--sync', ...review]);
    const before = await s.browser.execute(() => `${document.activeElement?.tagName}#${document.activeElement?.id} ${document.hasFocus()}`);
    assert.match(before, /^INPUT#setup-output-folder true$/, 'the focus in the field before the typing');
    await s.browser.execute(() => {
      const t0 = performance.now();
      window.__seen = [];
      for (const kind of ['keydown', 'input', 'mousedown', 'click']) document.addEventListener(kind, (e) => window.__seen.push(`${kind}@${Math.round(performance.now() - t0)}:${e.target.value?.length ?? ''}`), true);
    });
    await xtool(s.display, 'xdotool', ['type', '--delay', '12', typed], { timeoutMs: 30000 });
    await xtool(s.display, 'xdotool', ['click', '1']);

    let seen = null;
    await waitFor(
      async () => {
        seen = {
          ...(await snapshot('audio.convert', ['step', 'outputPath'])),
          field: await s.browser.execute(() => document.querySelector('#setup-output-folder')?.value ?? null),
          hint: await s.browser.execute(() => document.querySelector('.wizard-nav')?.textContent ?? null),
          seen: await s.browser.execute(() => window.__seen?.join(' ')),
          focus: await s.browser.execute(() => `${document.activeElement?.tagName}#${document.activeElement?.id} ${document.hasFocus()}`),
        };
        return seen.step === 'review';
      },
      { timeoutMs: 60000, what: () => `the audio review planned from the click (the wizard: ${JSON.stringify(seen)})` },
    );
    const { outputPath, reviewRows } = await snapshot('audio.convert', ['outputPath', 'reviewRows']);
    assert.equal(outputPath, typed);
    assert.equal(reviewRows.length, 3);
    for (const row of reviewRows) assert.ok(row.outputFile.startsWith(`${typed}${path.sep}`), `${row.outputFile} is under the folder typed, ${typed}`);
    assert.equal(await s.browser.execute(() => document.querySelector('#setup-output-folder')), null, 'the review shown');
  });
});
