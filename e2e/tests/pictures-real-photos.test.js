// The pictures module on photos as people have them, in the real window on the real picture engine:
// phone photos turned by their EXIF orientation (1, 3, 6, 8) carrying a GPS position and the camera,
// a 16-bit PNG logo with transparency, an animated GIF, a CMYK JPEG without a profile and a JPEG cut
// off half way, converted to JPEG and WebP without a resize and with "Strip all". The review marks the
// damaged file before the run and tells of the transparency and the animation; the results word the
// failure as the file's. The outputs are read back with exiftool and ImageMagick. Set
// VORN_E2E_SCREENSHOTS to a folder to keep screenshots of the review and the results.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { goToRoute, screenHelpers } from '../lib/page.js';
import { freshXdg, waitFor } from '../lib/session.js';
import { checkScreenInBothModes } from '../lib/screens.js';
import { buildDir, restartableShell, shellFolderWith } from '../lib/sidecars.js';

const PROGRAMS = ['vorn-audio-sidecar', 'vorn-picture-sidecar', 'vorn-video-sidecar', 'vorn-organize-sidecar'];
const tool = (name, ...args) => execFileSync(name, args, { encoding: 'utf8', timeout: 60000 });
/** A pixel as ImageMagick reads it: [r, g, b] in 0..255. */
const pixel = (file, x, y) =>
  tool('convert', file, '-crop', `1x1+${x}+${y}`, '-format', '%[fx:int(255*r+.5)] %[fx:int(255*g+.5)] %[fx:int(255*b+.5)]', 'info:').split(' ').map(Number);
const near = (got, want, tolerance = 40) => got.every((v, i) => Math.abs(v - want[i]) <= tolerance);

describe('pictures on real photos', { timeout: 400000 }, () => {
  let s;
  let work;
  let bin;
  let shells;
  const a11y = [];

  before(async () => {
    work = fs.mkdtempSync(path.join(fs.realpathSync(os.tmpdir()), 'vorn-e2e-photos-'));
    const photos = path.join(work, 'photos');
    fs.mkdirSync(photos, { recursive: true });
    fs.mkdirSync(path.join(work, 'profile'));
    // Grey with a red band along the top of the stored pixels, more than a thousand lines tall (a turn
    // of a sequential read fails past the decoder's window), tagged as a phone tags its photos.
    for (const o of [1, 3, 6, 8]) {
      const file = path.join(photos, `phone-${o}.jpg`);
      tool('convert', '-size', '600x1100', 'xc:srgb(153,153,153)', '-fill', 'red', '-draw', 'rectangle 0,0 599,99', '-quality', '88', file);
      tool('exiftool', '-q', '-overwrite_original', `-Orientation#=${o}`, '-Make=Pixelcam', '-Model=Pixel X', '-Artist=Jo Doe', '-GPSLatitude=48.8583', '-GPSLatitudeRef=N', '-GPSLongitude=2.2945', '-GPSLongitudeRef=E', file);
    }
    tool('convert', '-size', '200x120', 'xc:none', '-fill', '#cc2222', '-draw', 'rectangle 50,30 149,89', '-depth', '16', `PNG64:${path.join(photos, 'logo.png')}`);
    tool('convert', '-delay', '20', '-size', '80x60', 'xc:red', 'xc:green', 'xc:blue', '-loop', '0', path.join(photos, 'spinner.gif'));
    const soft = path.join(work, 'soft.png');
    tool('convert', '-seed', '5', '-size', '300x200', 'plasma:fractal', '-blur', '0x3', '-modulate', '100,60', soft);
    tool('vips', 'icc_export', soft, path.join(photos, 'print.jpg'), '--output-profile', 'cmyk', '--intent', 'relative');
    tool('exiftool', '-q', '-overwrite_original', '-icc_profile=', path.join(photos, 'print.jpg'));
    const whole = path.join(work, 'whole.jpg');
    tool('convert', '-seed', '9', '-size', '800x600', 'plasma:fractal', '-quality', '90', whole);
    const bytes = fs.readFileSync(whole);
    fs.writeFileSync(path.join(photos, 'cut.jpg'), bytes.subarray(0, Math.floor(bytes.length * 0.6)));

    bin = shellFolderWith(Object.fromEntries(PROGRAMS.map((name) => [name, path.join(buildDir(), 'bin', name)])));
    shells = restartableShell({ shell: bin.shell, env: freshXdg(path.join(work, 'profile')), work });
    s = await shells.start([photos]);
  });
  after(async () => {
    await s?.stop();
    bin?.remove();
    if (work && !process.env.VORN_E2E_KEEP) fs.rmSync(work, { recursive: true, force: true });
  });

  const { text, click, shown, enabled } = screenHelpers(() => s.browser, { timeoutMs: 20000 });

  test('turned, tagged, transparent, animated, CMYK and damaged photos to JPEG and WebP with "Strip all"', { timeout: 300000 }, async () => {
    await goToRoute(s.browser, '/pictures/convert');
    await shown('[data-slot="file-drop-zone"]', 'the source step');
    await click('Add folder');
    await waitFor(async () => (await s.browser.execute(() => document.querySelector('.source-row--folder .source-scan-badge')?.textContent)) === '8 files', { what: 'the folder scanned' });
    await click('Next: Output');
    await shown('.setup-output', 'the output step');
    await click('Advanced');
    await waitFor(async () => (await text()).includes('If the output file already exists'), { what: 'the advanced output step' });
    await (await s.browser.$('#setup-output-folder')).setValue(path.join(work, 'out'));
    await s.browser.execute(() => {
      for (const id of ['jpeg', 'webp']) {
        const box = document.querySelector(`#pictures-output-format-${id}`);
        if (!box.checked) box.click();
      }
    });
    const mode = await s.browser.$('#pictures-metadata-mode');
    await mode.scrollIntoView({ block: 'center' });
    await mode.selectByAttribute('value', 'strip-all');
    assert.equal(await s.browser.execute(() => document.querySelector('#pictures-resize-mode').value), 'none');

    // Three pictures at a time, as the settings say: the review counts the run's workers by them.
    await s.browser.execute(() => {
      const key = 'vorn-pictures.convert-settings.v1';
      localStorage.setItem(key, JSON.stringify({ ...JSON.parse(localStorage.getItem(key) ?? '{}'), maxConcurrentEncoders: 3 }));
    });
    await click('Review');
    await shown('.review-page', 'the review', 60000);
    assert.match(await text(), /Parallel workers3(?!\d)/);
    // The damaged file is marked on both its rows before anything runs, and it holds the start.
    const damaged = await s.browser.execute(() =>
      [...document.querySelectorAll('.data-table--wizard-review tbody tr')].filter((r) => r.textContent.includes('Damaged file')).map((r) => r.querySelector('.review-col-output .path-link')?.getAttribute('title') ?? ''),
    );
    assert.deepEqual(damaged.map((p) => path.basename(p)).sort(), ['cut.jpg', 'cut.webp']);
    assert.match(await text(), /2 images will fail during conversion/);
    await click('Show all messages');
    // The row-failure group opens by itself; the transparency and the animation are opened to read.
    for (const title of ['Transparency will be lost', 'Animation will be lost'])
      assert.ok(await s.browser.execute((t) => {
        const toggle = [...document.querySelectorAll('.review-page button')].find((b) => b.textContent.includes(t));
        toggle?.click();
        return !!toggle;
      }, title), `${title} in the review`);
    const review = await text();
    assert.match(review, /Source file is damaged/);
    assert.match(review, /logo\.png has transparency that JPEG cannot keep/);
    assert.match(review, /spinner\.gif is animated \(3 frames\)/);
    await s.browser.execute(() => document.querySelector('.review-page')?.scrollIntoView({ block: 'start' }));
    await checkScreenInBothModes(s, 'photos-1-review', a11y);

    await click('Convert anyway');
    await enabled('Start converting');
    await click('Start converting');
    await shown('.results-step', 'the results', 180000);
    assert.match(await s.browser.execute(() => document.querySelector('.results-step').textContent), /14 converted · 2 failed/);
    await click('View issues (2)');
    await waitFor(async () => (await text()).includes('cut.webp'), { what: 'the failed rows listed' });
    const results = await s.browser.execute(() => document.querySelector('.results-step').textContent);
    assert.match(results, /This picture is damaged or incomplete\./);
    assert.doesNotMatch(results, /Vips|libvips|out of order/);
    await checkScreenInBothModes(s, 'photos-2-results', a11y);

    // Every good photo upright, nothing of the place or the camera left, transparency on white, CMYK in sRGB.
    const out = path.join(work, 'out');
    const upright = { 1: ['600x1100', [300, 10]], 3: ['600x1100', [300, 1090]], 6: ['1100x600', [1090, 300]], 8: ['1100x600', [10, 300]] };
    for (const [o, [size, [x, y]]] of Object.entries(upright)) {
      for (const ext of ['jpg', 'webp']) {
        const file = path.join(out, `phone-${o}.${ext}`);
        assert.equal(tool('identify', '-format', '%wx%h', file), size, file);
        assert.ok(near(pixel(file, x, y), [255, 0, 0]), `${file}: the band where the top of the photo is`);
      }
    }
    const written = fs.readdirSync(out).sort();
    assert.equal(written.length, 14, written.join('\n'));
    for (const name of written) {
      const tags = JSON.parse(tool('exiftool', '-j', '-a', '-G1', path.join(out, name)))[0];
      const leaked = Object.keys(tags).filter((k) => /:(GPS|Make$|Model$|Artist$|Warning$)/.test(k));
      assert.deepEqual(leaked, [], `${name}: ${leaked.map((k) => `${k}=${tags[k]}`).join(', ')}`);
    }
    assert.ok(near(pixel(path.join(out, 'logo.jpg'), 5, 5), [255, 255, 255], 3), 'the logo lies on white');
    for (const ext of ['jpg', 'webp']) assert.equal(tool('identify', '-format', '%[colorspace]', path.join(out, `print.${ext}`)), 'sRGB');
    assert.deepEqual(a11y, [], 'axe finds no serious or critical issue');
  });
});
