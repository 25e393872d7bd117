// File previews in the real web view: the fixture shell (the same program embedding the test pages of
// frontend/fixtures instead of the app) shows previews of files made here, read through the loopback
// file origin. Set VORN_E2E_SCREENSHOTS to a folder to keep screenshots of the window.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fixtureShell, screenshot } from '../lib/fixtures.js';
import { startShellSession, waitFor } from '../lib/session.js';

const card = (p) => `[data-preview-path="${p.replace(/["\\]/g, '\\$&')}"]`;

describe('file previews', { timeout: 150000 }, () => {
  let s;
  let dir;
  let base;
  let wav;
  let png;
  let missing;
  let badAudio;
  before(async () => {
    dir = fs.mkdtempSync(path.join(fs.realpathSync(process.env.TMPDIR || '/tmp'), 'vorn-e2e-previews-'));
    wav = path.join(dir, 'tone ü (1).wav');
    png = path.join(dir, 'grid #2.png');
    missing = path.join(dir, 'gone.png');
    badAudio = path.join(dir, 'not really.mp3');
    const ff = (args) => execFileSync('ffmpeg', ['-v', 'error', '-y', ...args], { timeout: 30000 });
    // Four seconds of a tone that swells from quiet to loud, so the waveform rises from left to right.
    ff(['-f', 'lavfi', '-i', 'sine=frequency=330:duration=4:sample_rate=44100', '-af', "volume=eval=frame:volume='0.05+0.95*t/4'", '-ac', '2', wav]);
    ff(['-f', 'lavfi', '-i', 'testsrc=size=1600x1200:rate=1', '-frames:v', '1', png]);
    fs.writeFileSync(badAudio, Buffer.alloc(4096, 0x5a));
    s = await startShellSession({ shell: fixtureShell(), screen: '1280x900x24' });
    await s.browser.setTimeout({ script: 20000 });
    base = await s.browser.getUrl();
  });
  after(async () => {
    await s?.stop();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  async function open(...paths) {
    const query = paths.map((p) => `path=${encodeURIComponent(p)}`).join('&');
    await s.browser.url(new URL(`index.html?${query}`, base).href);
    await waitFor(() => s.browser.execute((n) => document.querySelectorAll('[data-preview-path]').length === n, paths.length), {
      timeoutMs: 15000,
      what: 'the fixture page',
    });
  }

  test('a WAV plays from the file origin with a 240-bar waveform of its peaks, and a PNG zooms and pans', { timeout: 90000 }, async () => {
    await open(wav, png);
    const player = await s.browser.$(`${card(wav)} .shell-audio-player`);
    await waitFor(async () => (await player.getAttribute('data-waveform')) === 'ready', { timeoutMs: 20000, what: 'the waveform' });
    const bars = await s.browser.execute((sel) => [...document.querySelectorAll(`${sel} .shell-audio-player__waveform rect`)].map((r) => Number(r.getAttribute('height'))), card(wav));
    assert.equal(bars.length, 240);
    // Real peaks: the swell rises, the loudest slice is full height (2 + 26), the first is well below.
    assert.equal(Math.max(...bars), 28);
    assert.ok(bars[0] < bars[120] && bars[120] < bars[239], `bars ${bars[0]} ${bars[120]} ${bars[239]}`);
    assert.ok(bars[0] < 10, `first bar ${bars[0]}`);

    // Playback starts from a user's press; the element's time advances and the lane follows.
    await (await s.browser.$(`${card(wav)} button[aria-label="Play"]`)).click();
    const played = await waitFor(
      () =>
        s.browser.execute((sel) => {
          const audio = document.querySelector(`${sel} audio`);
          return audio.currentTime > 0.3 ? { t: audio.currentTime, duration: audio.duration, src: audio.src } : null;
        }, card(wav)),
      { timeoutMs: 10000, what: 'the WAV to play' },
    );
    assert.ok(Math.abs(played.duration - 4) < 0.05, `duration ${played.duration}`);
    assert.match(played.src, /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]+\/asset\//);
    assert.equal(await player.getAttribute('data-playing'), '');
    const lane = await s.browser.$(`${card(wav)} [role="slider"][aria-label="Playback position"]`);
    assert.equal(await lane.getAttribute('aria-valuemax'), '4');

    // The picture: fitted (1600 x 1200 in at most 240 px of height), a double click zooms to natural size.
    const view = await s.browser.$(`${card(png)} .zoomable-image`);
    const fitted = await s.browser.execute((sel) => {
      const img = document.querySelector(`${sel} .zoomable-image img`);
      return { w: img.offsetWidth, h: img.offsetHeight, natural: img.naturalWidth };
    }, card(png));
    assert.deepEqual(fitted, { w: 320, h: 240, natural: 1600 });
    assert.equal(await view.getAttribute('data-scale'), '1.00');
    await view.doubleClick();
    await waitFor(async () => (await view.getAttribute('data-scale')) === '5.00', { what: 'the zoom to natural size' });
    assert.equal(await (await s.browser.$(`${card(png)} .zoomable-image__scale`)).getText(), '500%');
    screenshot(s, 'previews-playing-zoomed');

    const transform = () => s.browser.execute((sel) => document.querySelector(`${sel} .zoomable-image img`).style.transform, card(png));
    const translation = async () => (await transform()).match(/translate\((-?[\d.]+)px, (-?[\d.]+)px\)/).slice(1).map(Number);
    const [tx, ty] = await translation();
    await s.browser
      .action('pointer')
      .move({ origin: view, x: 0, y: 0 })
      .down({ button: 0 })
      .move({ origin: 'pointer', x: -40, y: -25, duration: 100 })
      .up({ button: 0 })
      .perform();
    const [tx2, ty2] = await translation();
    assert.ok(Math.abs(tx2 - (tx - 40)) < 1.5 && Math.abs(ty2 - (ty - 25)) < 1.5, `panned from ${tx},${ty} to ${tx2},${ty2}`);

    // Keys: 0 returns to fit, + zooms by 1.25 about the centre.
    await s.browser.keys('0');
    await waitFor(async () => (await view.getAttribute('data-scale')) === '1.00', { what: 'the reset' });
    await s.browser.keys('+');
    await waitFor(async () => (await view.getAttribute('data-scale')) === '1.25', { what: 'the key zoom' });
  });

  test('a missing file and an undecodable one each end in a sentence; the missing one opens its guidance', { timeout: 60000 }, async () => {
    await open(missing, badAudio);
    const dialog = await s.browser.$('[role="dialog"]');
    await dialog.waitForDisplayed({ timeout: 10000 });
    assert.match(await dialog.getText(), /File is no longer there/);
    assert.match(await dialog.getText(), /File: gone\.png/);
    screenshot(s, 'previews-missing-file');
    await (await s.browser.$('button=Close')).click();
    await dialog.waitForDisplayed({ reverse: true, timeout: 5000 });

    const lines = await waitFor(
      () =>
        s.browser.execute(
          (a, b) => {
            const text = (sel) => document.querySelector(`${sel} .media-preview__error-text`)?.textContent ?? null;
            return text(a) && text(b) ? [text(a), text(b)] : null;
          },
          card(missing),
          card(badAudio),
        ),
      { timeoutMs: 10000, what: 'both error lines' },
    );
    assert.deepEqual(lines, ['File is no longer there', 'Preview is not available for this file format.']);
    assert.equal(await (await s.browser.$(`${card(missing)} .media-preview`)).getAttribute('data-state'), 'error');
    await (await (await s.browser.$(card(missing))).$('button=What to do')).click();
    await dialog.waitForDisplayed({ timeout: 5000 });
  });
});
