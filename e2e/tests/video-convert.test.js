// The video module in the real window on the real video engine, as a new user goes: a folder of two
// generated clips (an H.264 MP4 and an AV1 MKV) converted to two targets, one of them resized, through
// the review, the run paused and resumed and the results; Compress of two large clips, each kept in its
// own container and made smaller; and the tools: a thumbnail sprite sheet, a GIF between IN and OUT
// chosen on the scrubber, an audio stream taken out, and the settings panel. The scrubber plays the H.264 clip in the web
// view and shows engine frames for the AV1 one. Outputs are checked with ffprobe; every screen with
// axe-core (VORN_E2E_SCREENSHOTS keeps screenshots of each, dark and light).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { goToRoute, screenHelpers } from '../lib/page.js';
import { freshXdg, startShellSession, waitFor } from '../lib/session.js';
import { checkScreenInBothModes } from '../lib/screens.js';
import { buildDir, shellFolderWith } from '../lib/sidecars.js';

const PROGRAMS = ['vorn-audio-sidecar', 'vorn-picture-sidecar', 'vorn-video-sidecar', 'vorn-organize-sidecar'];

const ffmpeg = (...args) => execFileSync('ffmpeg', ['-v', 'error', '-y', ...args], { timeout: 60000 });
/** A clip of moving test picture and a tone, `seconds` long at 320×240. */
const clip = (file, seconds, ...codec) =>
  ffmpeg('-f', 'lavfi', '-i', `testsrc2=size=320x240:rate=25:duration=${seconds}`, '-f', 'lavfi', '-i', `sine=frequency=440:duration=${seconds}`, '-shortest', ...codec, file);
function probe(file) {
  const out = JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-print_format', 'json', '-show_streams', '-show_format', file], { encoding: 'utf8' }));
  const video = out.streams.find((x) => x.codec_type === 'video');
  const audio = out.streams.find((x) => x.codec_type === 'audio');
  return { video: video?.codec_name, width: video?.width, height: video?.height, audio: audio?.codec_name, language: audio?.tags?.language, seconds: Number(out.format.duration), format: out.format.format_name };
}
const listed = (dir) => fs.readdirSync(dir).sort();

describe('video convert, compress and tools on the real engine', { timeout: 900000 }, () => {
  let s;
  let work;
  let bin;
  const a11y = [];

  before(async () => {
    work = fs.mkdtempSync(path.join(fs.realpathSync(os.tmpdir()), 'vorn-e2e-video-'));
    const profile = path.join(work, 'profile');
    for (const d of ['profile', 'clips', 'out', 'big', 'small', 'tools']) fs.mkdirSync(path.join(work, d));
    clip(path.join(work, 'clips', 'a.mp4'), 2, '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac');
    clip(path.join(work, 'clips', 'b.mkv'), 2, '-c:v', 'libsvtav1', '-pix_fmt', 'yuv420p', '-c:a', 'libopus');
    // Compress sources: near-lossless pictures, so any real encode is smaller.
    clip(path.join(work, 'big', 'x.mp4'), 2, '-c:v', 'libx264', '-qp', '0', '-pix_fmt', 'yuv420p', '-c:a', 'aac');
    clip(path.join(work, 'big', 'y.mkv'), 2, '-c:v', 'libx264', '-qp', '0', '-pix_fmt', 'yuv420p', '-c:a', 'libopus', '-metadata:s:a:0', 'language=ger');
    bin = shellFolderWith(Object.fromEntries(PROGRAMS.map((name) => [name, path.join(buildDir(), 'bin', name)])));
    const replies = path.join(work, 'replies.json');
    fs.writeFileSync(replies, JSON.stringify([path.join(work, 'clips'), path.join(work, 'big')]));
    // One encoder at a time, so that the run lasts long enough to pause.
    const settings = { storage: { 'vorn-video.convert-settings.v1': { maxConcurrentEncoders: 1 } } };
    s = await startShellSession({ shell: bin.shell, env: { ...freshXdg(profile), VORN_TEST_DIALOG_REPLIES: replies }, screen: '1280x900x24', settings });
    await s.browser.setTimeout({ script: 30000 });
  });
  after(async () => {
    await s?.stop();
    bin?.remove();
    if (work && !process.env.VORN_E2E_KEEP) fs.rmSync(work, { recursive: true, force: true });
  });

  const { text, click, shown } = screenHelpers(() => s.browser, { timeoutMs: 20000 });
  const field = (selector) => s.browser.$(selector);
  /** Puts a path into a text field at once, as a paste does. */
  const paste = (selector, value) =>
    s.browser.execute((q, v) => {
      const input = document.querySelector(q);
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, v);
      input.dispatchEvent(new Event('input', { bubbles: true }));
    }, selector, value);
  /** Picks a value of a select as a change of the user would. */
  const choose = (selector, value) =>
    s.browser.execute((q, v) => {
      const select = document.querySelector(q);
      select.value = v;
      select.dispatchEvent(new Event('change', { bubbles: true }));
    }, selector, value);

  const check = (name) => checkScreenInBothModes(s, `video-${name}`, a11y);

  async function addFolder(files) {
    await click('Add folder');
    await waitFor(async () => (await s.browser.execute(() => document.querySelector('.source-row--folder .source-scan-badge')?.textContent)) === `${files} files`, {
      timeoutMs: 30000,
      what: 'the folder scanned by the engine',
    });
  }

  test('convert: two targets, one resized, review, pause and resume, results', { timeout: 400000 }, async () => {
    await goToRoute(s.browser, '/video/convert');
    await shown('[data-slot="file-drop-zone"]', 'the source step');
    await check('1-source-empty');
    await addFolder(2);
    // Each source file plays in the one preview dock below the list. The folder's rows open once its
    // files are listed, a frame after its count shows.
    await shown('button[aria-label^="Preview /"]', "the folder's files listed");
    const previewed = await s.browser.execute(() => {
      const b = document.querySelector('button[aria-label^="Preview /"]');
      const name = b?.getAttribute('aria-label') ?? '';
      b?.click();
      return name;
    });
    assert.match(previewed, /^Preview \/.*\.mp4$/);
    await shown('[aria-label="Video preview"] video, [aria-label="Video preview"] img', 'the source playing in the dock');
    await check('2-source');
    assert.ok(await s.browser.execute((name) => {
      const b = document.querySelector(`button[aria-label="${name}"]`);
      b?.click();
      return !!b;
    }, `Hide preview ${previewed.slice('Preview '.length)}`));
    await waitFor(() => s.browser.execute(() => !document.querySelector('[aria-label="Video preview"]')), { what: 'the dock closed' });
    await click('Next: Output');
    await shown('.setup-output', 'the output step');
    // A new user meets the four format cards, MP4 (H.264) chosen.
    assert.equal(await s.browser.execute(() => document.querySelector('.format-card--active')?.getAttribute('data-card-id')), 'mp4-h264');
    await check('3-output-simple');

    await click('Advanced');
    await shown('#video-target-container', 'the target editor');
    assert.match(await text(), /Pick a save folder, container, codec, and encoding options\./);
    await (await field('#setup-output-folder')).setValue(path.join(work, 'out'));
    await click('Duplicate');
    await waitFor(async () => (await (await field('#video-target-profile')).getValue()) === 'target-2', { what: 'the copy chosen for editing' });
    await choose('#video-target-container', 'webm');
    await choose('#video-target-codec', 'vp9');
    await choose('#video-target-resize', 'fit');
    await (await field('#video-target-width')).setValue('160');
    await (await field('#video-target-height')).setValue('120');
    assert.deepEqual(
      await s.browser.execute(() => [...document.querySelectorAll('#video-target-profile option')].map((o) => o.textContent)),
      ['MP4 (H264)', 'WebM (VP9)'],
    );
    await check('4-output-targets');

    await click('Review');
    await shown('.review-page', 'the review', 60000);
    const outputs = await s.browser.execute(() => [...document.querySelectorAll('.review-col-output .path-link')].map((a) => a.getAttribute('title')));
    assert.deepEqual(outputs.map((o) => path.basename(o)).sort(), ['a.mp4', 'a.webm', 'b.mp4', 'b.webm']);
    await check('5-review');

    // A dry run names each output and writes none; the review comes back through "Redo job".
    const tickDryRun = () =>
      s.browser.execute(() => {
        const box = [...document.querySelectorAll('label.checkbox-field')].find((l) => l.querySelector('.checkbox-label')?.textContent === 'Dry run')?.querySelector('input');
        box?.click();
        return !!box;
      });
    assert.ok(await tickDryRun(), 'the review offers a dry run');
    await click('Start dry run');
    await shown('.results-step', 'the dry run result', 60000);
    assert.match(await text(), /Dry run complete/);
    assert.deepEqual(fs.existsSync(path.join(work, 'out')) ? listed(path.join(work, 'out')) : [], [], 'a dry run writes nothing');
    await click('Redo job');
    await click('Next: Output');
    await click('Review');
    await shown('.review-page', 'the review again', 60000);
    await tickDryRun();

    // A row's sample: four seconds encoded with its target, beside the same stretch of the source.
    assert.ok(await s.browser.execute(() => {
      const b = [...document.querySelectorAll('.data-table--wizard-review tbody button')].find((x) => x.textContent.trim() === 'Preview' && !x.disabled);
      b?.click();
      return !!b;
    }));
    const dialog = await s.browser.$('[role="dialog"]');
    await dialog.waitForDisplayed({ timeout: 10000 });
    await waitFor(() => s.browser.execute(() => /Snippet size/.test(document.querySelector('[role="dialog"]')?.textContent ?? '')), { timeoutMs: 60000, what: 'the sample encoded' });
    assert.equal(await s.browser.execute(() => document.querySelector('[role="dialog"] [role="alert"]')?.textContent ?? null), null, 'the sample has no error');
    await check('5b-sample');
    await click('Close');
    await dialog.waitForDisplayed({ reverse: true, timeout: 5000 });

    await click('Start converting');
    await shown('[data-testid="convert-progress"]', 'the progress view');
    // Paused as soon as a file is under way: watched inside the page (the run is short), in calls of at
    // most a few seconds each, since the driver cuts off one that lasts 20 s and on a loaded machine the
    // first encode can take longer than that to start.
    const paused = await waitFor(
      () =>
        s.browser.executeAsync((done) => {
          const until = performance.now() + 4000;
          const tick = () => {
            const pause = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Pause' && !b.disabled);
            if (pause && document.querySelector('.active-worker__files')) {
              pause.click();
              done({ at: document.querySelector('.progress-hero__count')?.textContent ?? '' });
            } else if (document.querySelector('.results-step')) done({ at: 'finished before it could be paused' });
            else if (performance.now() > until) done(null);
            else setTimeout(tick, 4);
          };
          tick();
        }),
      { timeoutMs: 90000, intervalMs: 1, what: 'a file under way, to pause the run' },
    );
    const pausedAt = paused.at;
    assert.ok(!['4 of 4', 'finished before it could be paused'].includes(pausedAt), `the run was still going when paused (${pausedAt})`);
    await waitFor(async () => (await text()).includes('Resume'), { what: 'the run paused' });
    await check('6-progress-paused');
    const held = await s.browser.execute(() => document.querySelector('.progress-hero__count')?.textContent);
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal(await s.browser.execute(() => document.querySelector('.progress-hero__count')?.textContent), held, 'no file finishes while paused');
    await click('Resume');
    await shown('.results-step', 'the results', 120000);
    assert.match(await s.browser.execute(() => document.querySelector('.results-step').textContent), /4 converted/);
    await check('7-results');

    const out = path.join(work, 'out');
    assert.deepEqual(listed(out), ['a.mp4', 'a.webm', 'b.mp4', 'b.webm']);
    for (const name of ['a', 'b']) {
      const mp4 = probe(path.join(out, `${name}.mp4`));
      assert.deepEqual([mp4.video, mp4.width, mp4.height], ['h264', 320, 240], `${name}.mp4`);
      const webm = probe(path.join(out, `${name}.webm`));
      assert.deepEqual([webm.video, webm.width, webm.height], ['vp9', 160, 120], `${name}.webm`);
      for (const p of [mp4, webm]) assert.ok(Math.abs(p.seconds - 2) < 0.15, `${name} lasts ${p.seconds} s`);
    }

    // An MKV (H.264) target has no simple card: simple mode holds Next until the cards are chosen again.
    await click('Redo job');
    await click('Next: Output');
    await shown('#video-target-profile', 'the target editor again');
    await choose('#video-target-profile', 'target-1');
    await choose('#video-target-container', 'mkv');
    await choose('#video-target-codec', 'h264');
    await click('Vorn mode');
    const note = 'Simple mode cannot represent all current advanced targets.';
    await waitFor(async () => (await text()).includes(note), { what: 'the flattening note' });
    const nav = () => s.browser.execute(() => ({ hint: document.querySelector('#wizard-nav-hint')?.textContent ?? '', next: document.querySelector('.wizard-nav__next')?.disabled ?? null }));
    assert.deepEqual(await nav(), { hint: 'Re-select Simple presets, or switch to Advanced to continue.', next: true });
    await check('7b-output-mismatch');
    assert.deepEqual(await s.browser.execute(() => [...document.querySelectorAll('.format-card')].map((c) => c.getAttribute('data-card-id'))), ['mp4-h264', 'mp4-h265', 'webm-vp9', 'mov-prores']);
    await s.browser.execute(() => document.querySelector('.format-card[data-card-id="mp4-h264"]').click());
    await waitFor(async () => !(await text()).includes(note), { what: 'the targets flattened to the cards' });
    assert.equal((await nav()).next, false);
    await click('Advanced');
    await shown('#video-target-profile', 'the target editor after flattening');
  });

  test('compress: each clip keeps its container and comes out smaller', { timeout: 120000 }, async () => {
    await goToRoute(s.browser, '/video/compress');
    await shown('[data-slot="file-drop-zone"]', 'the compress source step');
    await addFolder(2);
    await click('Next: Output');
    await shown('#setup-output-folder', 'the compress output step');
    await (await field('#setup-output-folder')).setValue(path.join(work, 'small'));
    await check('8-compress-output');
    await click('Review');
    await shown('.review-page', 'the compress review', 60000);
    await click('Start converting');
    await shown('.results-step', 'the compress results', 120000);
    assert.match(await s.browser.execute(() => document.querySelector('.results-step').textContent), /2 converted/);
    await check('9-compress-results');
    for (const [name, format] of [['x.mp4', 'mp4'], ['y.mkv', 'matroska']]) {
      const small = probe(path.join(work, 'small', name));
      assert.ok(small.format.includes(format), `${name} is ${small.format}`);
      assert.ok(Math.abs(small.seconds - 2) < 0.15, name);
      assert.ok(fs.statSync(path.join(work, 'small', name)).size < fs.statSync(path.join(work, 'big', name)).size, `${name} is smaller`);
    }
    // The MKV's German Opus track stays Opus and German.
    const y = probe(path.join(work, 'small', 'y.mkv'));
    assert.deepEqual([y.audio, y.language], ['opus', 'ger']);
  });

  test('tools: a sprite sheet, a GIF between IN and OUT, an audio stream; the scrubber on both codecs', { timeout: 150000 }, async () => {
    await goToRoute(s.browser, '/video/tools');
    await shown('[aria-label="Video tool"]', 'the tools');
    const tools = path.join(work, 'tools');

    // Thumbnails of the H.264 clip: the web view plays it in the scrubber.
    await paste('#video-tool-input-video', path.join(work, 'clips', 'a.mp4'));
    await shown('.video-scrubber', 'the scrubber on the probed clip');
    await waitFor(() => s.browser.execute(() => (document.querySelector('.video-scrubber video')?.videoWidth ?? 0) > 0), { timeoutMs: 20000, what: 'the web view showing the H.264 clip' });
    await waitFor(() => s.browser.execute(() => document.querySelectorAll('.video-scrubber__tile img').length === 12), { timeoutMs: 60000, what: 'the storyboard' });
    assert.equal(await s.browser.execute(() => document.querySelector('.video-scrubber').dataset.source), 'html5');
    await paste('#video-tool-output-folder', tools);
    await choose('#video-thumb-mode', 'sprite-sheet');
    await paste('#video-thumb-width', '160');
    await paste('#video-thumb-count', '6');
    await click('Extract thumbnails');
    await waitFor(async () => (await text()).includes('Wrote 1 file(s):'), { timeoutMs: 30000, what: 'the sprite sheet' });
    await check('10-tools-thumbnails');
    const sheet = probe(path.join(tools, 'thumb-sprite.jpg'));
    assert.deepEqual([sheet.width, sheet.height], [480, 240], 'three columns and two rows of 160×120');

    // A GIF of the AV1 clip, which the web view cannot decode: the scrubber shows the engine's frames.
    await click('Clip / GIF');
    await paste('#video-tool-input-video', path.join(work, 'clips', 'b.mkv'));
    await shown('.video-scrubber', 'the scrubber on the AV1 clip');
    await waitFor(() => s.browser.execute(() => document.querySelector('.video-scrubber')?.dataset.source === 'sidecar' && !!document.querySelector('.video-scrubber__viewport img[alt^="frame at"]')), {
      timeoutMs: 20000,
      what: 'an engine frame in the scrubber',
    });
    const scrubTo = (seconds) =>
      s.browser.execute((v) => {
        const slider = document.querySelector('input[aria-label="Scrub position"]');
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(slider, String(v));
        slider.dispatchEvent(new Event('input', { bubbles: true }));
      }, seconds);
    await scrubTo(0.5);
    await click('Set IN');
    await scrubTo(1.5);
    await click('Set OUT');
    await waitFor(async () => (await text()).includes('0.50s → 1.50s'), { what: 'the clip range from the scrubber' });
    await waitFor(() => s.browser.execute(() => document.querySelector('.video-scrubber__viewport img')?.getAttribute('alt') === 'frame at 0:01.50'), { timeoutMs: 10000, what: 'the frame at the cursor' });
    await paste('#video-tool-output-folder', tools);
    await click('Export clip');
    await waitFor(async () => (await text()).includes('Wrote:'), { timeoutMs: 60000, what: 'the clip' });
    await check('11-tools-clip');
    const gif = probe(path.join(tools, 'b.gif'));
    assert.equal(gif.video, 'gif');
    assert.ok(Math.abs(gif.seconds - 1) < 0.15, `the GIF lasts ${gif.seconds} s`);

    // The audio stream of the MP4 (stream 1).
    await click('Extract streams');
    assert.equal(await (await field('#video-tool-input-video')).getValue(), path.join(work, 'clips', 'b.mkv'), 'the input video stays across the tools');
    await paste('#video-tool-input-video', path.join(work, 'clips', 'a.mp4'));
    await paste('#video-tool-output-folder', tools);
    await click('Extract stream');
    await waitFor(() => s.browser.execute(() => /\[completed\]/.test(document.querySelector('pre.video-tools__result')?.textContent ?? '')), { timeoutMs: 30000, what: 'the stream' });
    await check('12-tools-streams');
    const line = await s.browser.execute(() => document.querySelector('pre.video-tools__result').textContent);
    const audio = probe(line.replace(/^\[completed\] /, '').trim());
    assert.deepEqual([audio.audio, audio.video], ['aac', undefined]);

    // The settings panel, with what the engine reports it can write.
    await s.browser.execute(() => sessionStorage.setItem('vorn-suite.settings.active-module.v1', 'video'));
    await goToRoute(s.browser, '/settings');
    await waitFor(async () => (await text()).includes('Video settings') && (await text()).includes('Standard options'), { timeoutMs: 30000, what: 'the video settings with the capabilities' });
    await check('13-settings');
    assert.deepEqual(a11y, [], 'axe finds no serious or critical issue on the video screens');
  });
});
