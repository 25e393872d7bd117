// The pictures module in the real window on the real picture engine, as a new user goes: a folder of
// generated pictures (JPEG, PNG with transparency, AVIF, a 16-bit TIFF in a subfolder) converted to WebP
// and AVIF with a resize, an existing output decided in bulk, a restart of the shell in the middle of the
// review (the flow and its resize come back), a row's sample whose quality is set by three quick slider
// steps (only the last is kept), the run paused and resumed, the results; the outputs checked with
// ImageMagick's identify. Then Compress and Optimize for Web (their savings shown), with a Convert
// between them that keeps its own formats, and Icon Maker making
// every platform's set from one PNG. Every screen is checked with axe-core; set VORN_E2E_SCREENSHOTS to a
// folder to keep screenshots of each screen in dark and light mode.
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

const magick = (...args) => execFileSync('convert', args, { timeout: 60000 });
/** What a tool that did not write the file reads in it: its format and its size. */
function identify(file) {
  const [format, width, height] = execFileSync('identify', ['-format', '%m %w %h\n', file], { encoding: 'utf8' }).split('\n')[0].split(' ');
  return { format, size: `${width}x${height}` };
}
/** An AVIF file is an ISO media file of the "avif" brand (identify names its decoder HEIC). */
const isAvif = (file) => fs.readFileSync(file).subarray(4, 12).toString('latin1') === 'ftypavif';
const listed = (dir) => fs.readdirSync(dir, { recursive: true }).map(String).filter((f) => fs.statSync(path.join(dir, f)).isFile()).sort();

describe('pictures on the real engine', { timeout: 600000 }, () => {
  let s;
  let work;
  let bin;
  let env;
  const a11y = [];

  // The shell of this test's folder, started with dialog replies and ended as the window's close does.
  let shells;
  const start = async (replies, options) => {
    s = await shells.start(replies, options);
  };
  const restart = async (replies) => {
    s = await shells.restart(replies);
  };

  before(async () => {
    work = fs.mkdtempSync(path.join(fs.realpathSync(os.tmpdir()), 'vorn-e2e-pictures-'));
    const profile = path.join(work, 'profile');
    fs.mkdirSync(profile);
    env = freshXdg(profile);
    for (const d of ['pics/raw', 'out', 'big', 'small', 'web', 'icon', 'icons']) fs.mkdirSync(path.join(work, d), { recursive: true });
    // Small pictures with noise (which compresses poorly, so every saving is a real one): each is
    // larger than the resize box but the third, which fits it as it is.
    magick('-size', '960x640', 'xc:gray', '+noise', 'Random', '-quality', '92', path.join(work, 'pics', 'a.jpg'));
    magick('-size', '640x480', 'xc:none', '-fill', '#3366cc', '-draw', 'circle 320,240 320,40', '+noise', 'Random', path.join(work, 'pics', 'b.png'));
    magick('-size', '480x360', 'gradient:red-blue', '+noise', 'Gaussian', path.join(work, 'pics', 'c.avif'));
    // A camera-like picture: 16 bits per channel, in a subfolder.
    magick('-size', '800x600', 'gradient:green-yellow', '+noise', 'Gaussian', '-depth', '16', path.join(work, 'pics', 'raw', 'd.tif'));
    // An output that is there already: the review asks about it.
    fs.writeFileSync(path.join(work, 'out', 'a.webp'), 'there before');
    magick('-size', '960x640', 'gradient:orange-purple', '+noise', 'Gaussian', '-quality', '98', path.join(work, 'big', 'photo.jpg'));
    // Wider than the web's 1920 pixels, and low, so that it is quick to make and to encode.
    magick('-size', '2400x300', 'gradient:teal-white', '+noise', 'Gaussian', '-quality', '95', path.join(work, 'web', 'street.jpg'));
    // Opaque, so that no platform needs its transparency filled (which the engine reports as a warning).
    magick('-size', '1024x1024', 'xc:#1d4ed8', '-fill', '#e05a2a', '-draw', 'roundrectangle 64,64 960,960 160,160', path.join(work, 'icon', 'logo.png'));
    bin = shellFolderWith(Object.fromEntries(PROGRAMS.map((name) => [name, path.join(buildDir(), 'bin', name)])));
    shells = restartableShell({ shell: bin.shell, env, work });
    // One picture at a time on one thread, so that the run lasts long enough to pause.
    await start([path.join(work, 'pics')], { settings: { storage: { 'vorn-pictures.convert-settings.v1': { maxConcurrentEncoders: 1, ffmpegThreadsPerEncoder: 1 } } } });
  });
  after(async () => {
    await s?.stop();
    bin?.remove();
    if (work && !process.env.VORN_E2E_KEEP) fs.rmSync(work, { recursive: true, force: true });
  });

  const { text, click, shown, enabled } = screenHelpers(() => s.browser, { timeoutMs: 20000 });

  const check = (name) => checkScreenInBothModes(s, name, a11y);

  /** Adds the next folder of the dialog replies and waits for the engine's scan of it. */
  async function addFolder(count) {
    await click('Add folder');
    await waitFor(async () => (await s.browser.execute(() => document.querySelector('.source-row--folder .source-scan-badge')?.textContent)) === `${count} file${count === 1 ? '' : 's'}`, {
      timeoutMs: 30000,
      what: 'the folder scanned by the engine',
    });
  }
  /** Plans and runs the batch from the output step, in whichever mode the wizard is. */
  async function runFromOutput() {
    // Advanced mode reviews first; the simple start names the pictures ("Convert 1 image").
    await click(await s.browser.execute(() => document.querySelector('.wizard-nav__next')?.textContent.trim() ?? ''));
    await waitFor(() => s.browser.execute(() => !!document.querySelector('.review-page, .results-step')), { timeoutMs: 60000, what: 'the review or the results' });
    if (await s.browser.execute(() => !!document.querySelector('.review-page'))) {
      await enabled('Start converting');
      await click('Start converting');
    }
    await shown('.results-step', 'the results', 120000);
  }

  test('convert: a folder to WebP and AVIF with a resize, a conflict, a restart, a sample, pause and resume', { timeout: 300000 }, async () => {
    await goToRoute(s.browser, '/pictures/convert');
    await shown('[data-slot="file-drop-zone"]', 'the source step');
    await check('1-source-empty');
    assert.match(await text(), /Formats: all supported images/);
    await addFolder(4);
    await check('2-source-filled');
    await click('Next: Output');
    await shown('.setup-output', 'the output step');
    assert.match(await text(), /Great quality with smaller files\./);
    await check('3a-output-simple');
    await click('Advanced');
    await waitFor(async () => (await text()).includes('If the output file already exists'), { what: 'the advanced output step' });
    await (await s.browser.$('#setup-output-folder')).setValue(path.join(work, 'out'));
    // The simple card's JPEG (the stored default) is chosen already; WebP and AVIF take its place in the format columns.
    const chosen = () => s.browser.execute(() => [...document.querySelectorAll('input[id^="pictures-output-format-"]:checked')].map((i) => i.id.replace('pictures-output-format-', '')));
    assert.deepEqual(await chosen(), ['jpeg']);
    await s.browser.execute(() => document.querySelector('#pictures-output-format-webp').click());
    await s.browser.execute(() => document.querySelector('#pictures-output-format-avif').click());
    await s.browser.execute(() => document.querySelector('#pictures-output-format-jpeg').click());
    assert.deepEqual(await chosen(), ['webp', 'avif']);
    // The step samples one picture as WebP, whose quality is then set in the sample, not in the card.
    await waitFor(async () => (await text()).includes('See one file as WebP (one of 2 selected formats).'), { what: 'the inline sample of the convert step' });
    await waitFor(() => s.browser.execute(() => /Estimated file size/.test(document.querySelector('section[aria-label="Preview"] .pictures-preview__stats')?.textContent ?? '')), { timeoutMs: 60000, what: 'the WebP sample' });
    assert.ok(await s.browser.execute(() => !!document.querySelector('#preview-pictures-quality-webp-value') && !document.querySelector('#pictures-quality-webp-value')), 'WebP quality is set in the sample');
    const field = async (selector) => {
      const el = await s.browser.$(selector);
      await el.scrollIntoView({ block: 'center' });
      return el;
    };
    await (await field('#pictures-resize-mode')).selectByAttribute('value', 'fit');
    await (await field('#pictures-resize-width')).setValue('480');
    await (await field('#pictures-resize-height')).setValue('480');
    await s.browser.execute(() => document.querySelector('input[name="conflict-policy"][value="ask"]').click());
    await check('3-output');

    await click('Review');
    await shown('.review-page', 'the review', 60000);
    await waitFor(async () => (await text()).includes('Rename all'), { what: 'the conflict waiting for a decision' });
    const outputs = await s.browser.execute(() => [...document.querySelectorAll('.review-col-output .path-link')].map((a) => a.getAttribute('title')));
    assert.equal(outputs.length, 8, outputs.join('\n'));
    await check('4-review-conflict');

    // The shell ends in the middle of the review; started again, the flow is where it was, resize included.
    await restart([path.join(work, 'big'), path.join(work, 'big'), path.join(work, 'web'), path.join(work, 'icon', 'logo.png')]);
    await goToRoute(s.browser, '/pictures/convert');
    await shown('.review-page', 'the review after the restart');
    assert.ok((await text()).includes('Rename all'), 'the conflict still waits after the restart');

    // A row's sample: three quick steps of its quality; only the last one becomes the row's setting.
    assert.ok(await s.browser.execute(() => {
      const row = [...document.querySelectorAll('.data-table--wizard-review tbody tr')].find((r) => r.textContent.includes('b.webp'));
      const b = row && [...row.querySelectorAll('button')].find((x) => x.textContent.trim() === 'Preview');
      b?.click();
      return !!b;
    }), 'the Preview action of b.webp');
    await shown('[role="dialog"] img[alt^="Sample as"]', 'the sample', 60000);
    await shown('[role="dialog"] img[alt="Original picture"]', 'the original');
    assert.match(await s.browser.execute(() => document.querySelector('[role="dialog"]').textContent), /640×480px → 480×360px/);
    await check('5-sample');
    await s.browser.execute(() => document.querySelector('[role="dialog"] input[type="range"]').focus());
    // Three steps in one burst of key presses, so that each comes while the sample of the one before is
    // still being made (each one a release of the slider).
    const right = '\uE014';
    await s.browser.action('key').down(right).up(right).down(right).up(right).down(right).up(right).perform();
    assert.equal(await s.browser.execute(() => document.querySelector('[role="dialog"] input[type="range"]').value), '88');
    await waitFor(() => s.browser.execute(() => [...document.querySelectorAll('.data-table--wizard-review tbody tr')].some((r) => r.textContent.includes('b.webp') && r.textContent.includes('Quality 88 (this file)'))), {
      timeoutMs: 60000,
      what: 'the last quality kept for the row',
    });
    const kept = await s.browser.execute(() => [...document.querySelectorAll('.data-table--wizard-review tbody tr')].map((r) => r.textContent).join('\n'));
    assert.doesNotMatch(kept, /Quality 8[67] \(this file\)/, 'no earlier quality was kept');
    await click('Close');
    await waitFor(() => s.browser.execute(() => !document.querySelector('[role="dialog"]')), { timeoutMs: 5000, what: 'the dialog closed' });

    await click('Rename all');
    await enabled('Start converting');
    const renamed = await s.browser.execute(() => [...document.querySelectorAll('.review-col-output .path-link')].map((a) => a.getAttribute('title')));
    assert.ok(renamed.some((o) => o.endsWith('a-copy(1).webp')), renamed.join('\n'));
    await check('6-review-decided');

    await click('Start converting');
    await shown('[data-testid="convert-progress"]', 'the progress view');
    const pausedAt = await s.browser.executeAsync((done) => {
      const tick = () => {
        const pause = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Pause' && !b.disabled);
        if (pause && document.querySelector('.active-worker__files')) {
          pause.click();
          done(document.querySelector('.progress-hero__count')?.textContent ?? '');
        } else requestAnimationFrame(tick);
      };
      tick();
    });
    assert.notEqual(pausedAt, '8 of 8', 'the run was still going when paused');
    await waitFor(async () => (await text()).includes('Resume'), { what: 'the run paused' });
    // The picture in work may still finish its last step (while the screen is checked); after that
    // nothing moves until Resume.
    await check('7-progress-paused');
    const held = await s.browser.execute(() => document.querySelector('.progress-hero__count')?.textContent);
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal(await s.browser.execute(() => document.querySelector('.progress-hero__count')?.textContent), held, 'no picture finishes while paused');
    await click('Resume');
    await shown('.results-step', 'the results', 180000);
    assert.match(await s.browser.execute(() => document.querySelector('.results-step').textContent), /8 converted/);
    await check('8-results');

    const out = path.join(work, 'out');
    assert.equal(fs.readFileSync(path.join(out, 'a.webp'), 'utf8'), 'there before', 'the existing file is kept');
    const sizes = { a: '480x320', b: '480x360', c: '480x360', 'raw/d': '480x360' };
    const expected = Object.keys(sizes).flatMap((n) => [`${n === 'a' ? 'a-copy(1)' : n}.webp`, `${n}.avif`]);
    assert.deepEqual(listed(out), [...expected, 'a.webp'].sort());
    for (const [name, size] of Object.entries(sizes)) {
      const webp = path.join(out, `${name === 'a' ? 'a-copy(1)' : name}.webp`);
      const avif = path.join(out, `${name}.avif`);
      assert.deepEqual(identify(webp), { format: 'WEBP', size }, webp);
      assert.equal(identify(avif).size, size, avif);
      assert.ok(isAvif(avif), `${avif} is AVIF`);
    }
    await click('Start over');
    await shown('[data-slot="file-drop-zone"]', 'the source step again');
  });

  test('compress and Optimize for Web show what they saved', { timeout: 180000 }, async () => {
    await goToRoute(s.browser, '/pictures/compress');
    await shown('[data-slot="file-drop-zone"]', 'the compress source step');
    await addFolder(1);
    await click('Next: Output');
    await shown('#setup-output-folder', 'the compress output step');
    await (await s.browser.$('#setup-output-folder')).setValue(path.join(work, 'small'));
    // The output step samples the batch's JPEG with the JPEG quality, and a quality typed there (q:v 20,
    // for every JPEG of the batch) is the one the run writes with.
    const sampleStats = () => s.browser.execute(() => document.querySelector('section[aria-label="Preview"] .pictures-preview__stats')?.textContent ?? '');
    await waitFor(async () => /Estimated file size/.test(await sampleStats()), { timeoutMs: 60000, what: 'the JPEG sample of the output step' });
    assert.match(await text(), /As JPEG/);
    assert.equal(await s.browser.execute(() => document.querySelector('[data-testid="preview-pictures-quality-jpeg-badge"]').textContent), '8 q:v / 2-31');
    const before = await sampleStats();
    await (await s.browser.$('#preview-pictures-quality-jpeg-value')).setValue('20');
    await s.browser.execute(() => document.querySelector('#preview-pictures-quality-jpeg-value').blur());
    await waitFor(async () => (await s.browser.execute(() => document.querySelector('[data-testid="preview-pictures-quality-jpeg-badge"]').textContent)) === '20 q:v / 2-31', { what: 'the typed quality kept' });
    await waitFor(async () => (await sampleStats()) !== before, { timeoutMs: 60000, what: 'a new sample at q:v 20' });
    await check('9-compress-output');
    await runFromOutput();
    assert.match(await s.browser.execute(() => document.querySelector('.results-step').textContent), /1 converted/);
    const saving = await s.browser.execute(() => document.querySelector('[data-testid="pictures-savings"]')?.textContent ?? '');
    assert.match(saving, /^\d+(\.\d+)? [KMG]?B → \d+(\.\d+)? [KMG]?BSaved \d+%$/, saving);
    await check('10-compress-results');
    const small = path.join(work, 'small', 'photo.jpg');
    assert.deepEqual(identify(small), { format: 'JPEG', size: '960x640' });
    // q:v 20 is far from the default's q:v 8: identify reads the quality the file was saved with.
    const jpegQuality = Number(execFileSync('identify', ['-format', '%Q', small], { encoding: 'utf8' }));
    assert.ok(jpegQuality >= 35 && jpegQuality <= 47, `saved at quality ${jpegQuality}`);
    assert.ok(fs.statSync(small).size < fs.statSync(path.join(work, 'big', 'photo.jpg')).size, 'the compressed picture is smaller');
    await click('Start over');

    // Convert after Compress writes Convert's own two formats, not every format Compress keeps.
    await goToRoute(s.browser, '/pictures/convert');
    await shown('[data-slot="file-drop-zone"]', 'the convert source step after Compress');
    await addFolder(1);
    await click('Next: Output');
    await shown('#setup-output-folder', 'the convert output step after Compress');
    const chosen = await s.browser.execute(() => [...document.querySelectorAll('input[id^="pictures-output-format-"]:checked')].map((i) => i.id.replace('pictures-output-format-', '')));
    assert.deepEqual(chosen, ['webp', 'avif']);
    await (await s.browser.$('#setup-output-folder')).setValue(path.join(work, 'after-compress'));
    await runFromOutput();
    assert.deepEqual(listed(path.join(work, 'after-compress')), ['photo.avif', 'photo.webp']);
    assert.equal(identify(path.join(work, 'after-compress', 'photo.webp')).format, 'WEBP');
    await click('Start over');

    await goToRoute(s.browser, '/pictures/optimize-web');
    await shown('[data-slot="file-drop-zone"]', 'the Optimize for Web source step');
    // Its saved presets are offered with its sources.
    assert.ok(await s.browser.execute(() => [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Saved presets')), 'Optimize for Web offers its presets');
    await addFolder(1);
    // It has no output step and no review: the source step says where the copies go (an "optimized"
    // folder beside the pictures) and starts the run itself.
    await waitFor(async () => (await text()).includes(path.join(work, 'web', 'optimized')), { what: 'the optimized folder named' });
    assert.match(await text(), /WebP at quality 80/);
    assert.match(await text(), /Saves new WebP copies in an "optimized" folder next to your originals/);
    assert.equal(await s.browser.execute(() => document.querySelector('.wizard-nav__next')?.textContent.trim()), 'Optimize 1 image');
    await check('11-optimize-source');
    await click('Optimize 1 image');
    await shown('.results-step', 'the results', 120000);
    // The savings read as two lines: the sizes, then the share saved.
    const webSaving = await s.browser.execute(() => [...document.querySelectorAll('[data-testid="pictures-savings"] p')].map((p) => p.textContent));
    assert.equal(webSaving.length, 2, webSaving.join('|'));
    assert.match(webSaving[0], / → /);
    assert.match(webSaving[1], /^Saved \d+%$/);
    await check('12-optimize-results');
    assert.deepEqual(identify(path.join(work, 'web', 'optimized', 'street.webp')), { format: 'WEBP', size: '1920x240' });
  });

  test('Icon Maker makes every platform set from one PNG; the settings panel', { timeout: 120000 }, async () => {
    await goToRoute(s.browser, '/pictures/icons');
    await waitFor(async () => (await text()).includes('Pick your source image'), { what: 'Icon Maker' });
    await check('13-icons-source');
    await click('Choose source image');
    await waitFor(async () => (await text()).includes('Choose icon options'), { what: 'the options step' });
    await (await s.browser.$('#icon-output-folder')).setValue(path.join(work, 'icons'));
    await check('14-icons-options');
    await click('Next: Review');
    await waitFor(async () => (await text()).includes('All requested sizes can be generated.'), { timeoutMs: 30000, what: 'the dry check' });
    await check('15-icons-review');
    await enabled('Generate 7 platform icon sets');
    await click('Generate 7 platform icon sets');
    await waitFor(async () => /Icon set (ready|incomplete)|Generation failed/.test(await text()), { timeoutMs: 90000, what: 'the icon set written' });
    assert.match(await text(), /Icon set ready/);
    assert.match(await text(), /7 targets written to disk/);
    await check('16-icons-done');
    const files = listed(path.join(work, 'icons'));
    const icos = files.filter((f) => f.endsWith('.ico'));
    assert.ok(icos.length >= 2 && files.some((f) => f.endsWith('.icns')) && files.some((f) => f.endsWith('Contents.json')), files.join('\n'));
    for (const f of icos) assert.equal(identify(path.join(work, 'icons', f)).format, 'ICO', f);
    const pngs = files.filter((f) => f.endsWith('.png'));
    assert.ok(pngs.length > 20, `${pngs.length} PNG files`);
    for (const f of pngs.filter((p) => p.includes('mipmap-xxxhdpi') || p.endsWith('1024x1024@1x.png'))) assert.equal(identify(path.join(work, 'icons', f)).format, 'PNG', f);

    await goToRoute(s.browser, '/settings');
    await waitFor(() => s.browser.execute(() => !!document.querySelector('[role="tab"][id$="pictures"]')), { what: 'the settings tabs' });
    await s.browser.execute(() => document.querySelector('[role="tab"][id$="pictures"]').click());
    await waitFor(async () => (await text()).includes('Default output format'), { timeoutMs: 15000, what: 'the pictures settings panel' });
    await check('17-settings');
    assert.deepEqual(a11y, [], 'axe finds no serious or critical issue on the pictures screens');
  });
});
