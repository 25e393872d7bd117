// The audio module's Convert and Compress in the real window on the real audio engine, as a new user
// goes: a folder of generated recordings added by the folder picker and two more files dragged onto the
// window, two output formats, the review with an existing output decided in bulk, a restart of the shell
// in the middle of the review (the flow comes back where it was), the run paused and resumed, the
// results and their folder opened; the outputs checked with ffprobe. Then Compress the same way: each
// file keeps its format and comes out smaller. Every screen is checked with axe-core; set
// VORN_E2E_SCREENSHOTS to a folder to keep screenshots of each screen in dark and light mode.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { buildDragSource, dragFilesIn } from '../lib/drag.js';
import { clickButtonNamed, goToRoute } from '../lib/page.js';
import { checkScreenInBothModes } from '../lib/screens.js';
import { freshXdg, waitFor } from '../lib/session.js';
import { buildDir, restartableShell, shellFolderWith } from '../lib/sidecars.js';

// The songs are long enough that the run they make outlasts a pause, one encoder at a time: the engine
// converts a second of sound in a few milliseconds.
const SONG_SECONDS = 20;
const PROGRAMS = ['vorn-audio-sidecar', 'vorn-picture-sidecar', 'vorn-video-sidecar', 'vorn-organize-sidecar'];

const ffmpeg = (...args) => execFileSync('ffmpeg', ['-v', 'error', '-y', ...args], { timeout: 30000 });
const tone = (file, seconds, hz, ...codec) => ffmpeg('-f', 'lavfi', '-i', `sine=frequency=${hz}:duration=${seconds}:sample_rate=44100`, '-ac', '2', ...codec, file);
function probe(file) {
  const out = JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-print_format', 'json', '-show_streams', '-show_format', file], { encoding: 'utf8' }));
  return { codec: out.streams[0].codec_name, seconds: Number(out.format.duration), channels: out.streams[0].channels };
}
const listed = (dir) => fs.readdirSync(dir, { recursive: true }).map(String).filter((f) => fs.statSync(path.join(dir, f)).isFile()).sort();

describe('audio convert and compress on the real engine', { timeout: 420000 }, () => {
  let s;
  let work;
  let profile;
  let bin;
  let drag;
  let dragSource;
  let openerLog;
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
    work = fs.mkdtempSync(path.join(fs.realpathSync(os.tmpdir()), 'vorn-e2e-audio-'));
    profile = path.join(work, 'profile');
    fs.mkdirSync(profile);
    openerLog = path.join(work, 'opener.log');
    env = { ...freshXdg(profile), VORN_TEST_OPENER_LOG: openerLog };
    for (const d of ['music/Live', 'loose', 'out', 'small', 'big']) fs.mkdirSync(path.join(work, d), { recursive: true });
    tone(path.join(work, 'music', 'one.wav'), SONG_SECONDS, 440);
    tone(path.join(work, 'music', 'two.flac'), SONG_SECONDS, 550);
    tone(path.join(work, 'music', 'Live', 'three.mp3'), SONG_SECONDS, 660, '-c:a', 'libmp3lame', '-b:a', '192k');
    tone(path.join(work, 'loose', 'four.wav'), SONG_SECONDS, 330);
    tone(path.join(work, 'loose', 'five.flac'), SONG_SECONDS, 770);
    // An output that is there already: the review asks about it.
    fs.writeFileSync(path.join(work, 'out', 'one.mp3'), 'there before');
    // Compress: an MP3 at a high bitrate and a FLAC at its lowest compression.
    tone(path.join(work, 'big', 'song.mp3'), 3, 440, '-c:a', 'libmp3lame', '-b:a', '320k');
    ffmpeg('-f', 'lavfi', '-i', 'anoisesrc=duration=3:sample_rate=44100:amplitude=0.3', '-ac', '2', '-c:a', 'flac', '-compression_level', '0', path.join(work, 'big', 'noise.flac'));
    // A WAV no compress makes smaller, and a file that only looks like an MP3 (named to come last, so that
    // the output step's sample is of a real file).
    tone(path.join(work, 'big', 'plain.wav'), 3, 550);
    fs.writeFileSync(path.join(work, 'big', 'unplayable.mp3'), Buffer.alloc(4096, 'x'));
    drag = buildDragSource(work);
    bin = shellFolderWith(Object.fromEntries(PROGRAMS.map((name) => [name, path.join(buildDir(), 'bin', name)])));
    shells = restartableShell({ shell: bin.shell, env, work });
    // One encoder at a time (the smallest CPU share), so that the run lasts long enough to pause.
    // Existing outputs kept under copy names until the settings say otherwise (below).
    await start([path.join(work, 'music')], { settings: { storage: { 'vorn-audio.convert-settings.v1': { convertWorkerCpuPercent: 10, defaultConflictPolicy: 'rename' } } } });
  });
  after(async () => {
    dragSource?.kill();
    await s?.stop();
    bin?.remove();
    if (work && !process.env.VORN_E2E_KEEP) fs.rmSync(work, { recursive: true, force: true });
  });

  const text = () => s.browser.execute(() => document.querySelector('main')?.textContent ?? '');
  const click = (name) => waitFor(() => clickButtonNamed(s.browser, name), { timeoutMs: 20000, what: `the button "${name}"` });
  const shown = (selector, what, timeoutMs = 30000) => waitFor(() => s.browser.execute((q) => !!document.querySelector(q), selector), { timeoutMs, what });

  /** Screenshots and axe on the screen shown, in dark mode and then in light mode. */
  const check = (name) => checkScreenInBothModes(s, name, a11y);


  async function addSources(loose) {
    await shown('[data-slot="file-drop-zone"]', 'the source step');
    // The empty step names the formats a scan takes, and offers the way home.
    assert.match(await text(), /Formats: WAV, AIFF, FLAC, MP3, M4A \/ AAC \/ ALAC, OGG \/ Opus, WMA, Additional audio formats/);
    assert.ok(await s.browser.execute(() => [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Home')), 'Home on the source step');
    await check('1-source-empty');
    await click('Add folder');
    await waitFor(async () => (await s.browser.execute(() => document.querySelector('.source-row--folder .source-scan-badge')?.textContent)) === '3 files', {
      what: 'the folder scanned by the engine',
    });
    dragSource = await dragFilesIn(s, drag, loose);
    await waitFor(() => s.browser.execute((n) => document.querySelectorAll('[data-source-path]').length === n, loose.length + 1), { timeoutMs: 15000, what: 'the dropped files' });
    dragSource.kill();
    await check('2-source-filled');
    await click('Next: Output');
    await shown('.setup-output', 'the output step');
  }

  test('convert: settings first, picker and drop, two formats, a conflict asked about and decided in bulk, a restart mid-review, pause and resume, results', { timeout: 240000 }, async () => {
    // The settings first, while Convert is not shown: "Ask me each time" for an output that exists, and a
    // named preset applied for its format (MP3), which Convert takes when it opens.
    await s.browser.execute(() => sessionStorage.setItem('vorn-suite.settings.active-module.v1', 'audio'));
    await goToRoute(s.browser, '/settings');
    const panel = () => s.browser.execute(() => document.querySelector('.audio-settings-panel')?.innerText ?? '');
    await waitFor(async () => (await panel()).includes('Saved convert presets'), { timeoutMs: 30000, what: 'the audio settings' });
    await s.browser.execute(() => [...document.querySelectorAll('.audio-settings-choice')].find((l) => l.textContent.startsWith('Ask me each time')).querySelector('input').click());
    await waitFor(async () => JSON.parse((await s.browser.execute(() => localStorage.getItem('vorn-audio.convert-settings.v1'))) ?? '{}').defaultConflictPolicy === 'prompt', {
      what: 'the stored conflict policy',
    });
    await s.browser.execute(() => {
      const input = document.querySelector('input[placeholder="e.g. Archive FLAC, Phone MP3"]');
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, 'Phone MP3');
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await click('Save preset');
    await waitFor(async () => (await panel()).includes('MP3 · updated'), { timeoutMs: 30000, what: 'the saved preset' });
    await click('Apply');
    await waitFor(async () => (await panel()).includes('Applied “Phone MP3”. Open Convert to use the output format.'), { what: 'the preset applied' });

    await goToRoute(s.browser, '/audio/convert');
    await addSources([path.join(work, 'loose', 'four.wav'), path.join(work, 'loose', 'five.flac')]);
    // A new user meets the simple output step with its format cards, the preset's MP3 chosen, and a
    // button that says what it will do; two formats and the review need the advanced mode, switched on
    // in the sidebar.
    assert.match(await s.browser.execute(() => document.querySelector('.format-card--active')?.textContent ?? ''), /Hardware compatibility/);
    assert.match(await text(), /Great for everything/);
    assert.ok(await s.browser.execute(() => [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Convert 5 files')), 'the simple button counts the files');
    await check('3a-output-simple');
    await click('Advanced');
    await waitFor(() => s.browser.execute(() => !!document.querySelector('.audio-output-card__choice')), { what: 'the advanced output step' });
    // The wizard has no conflict choice of its own: the settings decide.
    assert.doesNotMatch(await text(), /If the output file already exists/);
    // Typed through the page: the driver's key presses stall while the inline sample's players load.
    await s.browser.execute((value) => {
      const input = document.getElementById('setup-output-folder');
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, value);
      input.dispatchEvent(new Event('input', { bubbles: true }));
    }, path.join(work, 'out'));
    // Exactly MP3 and FLAC among the format columns (a format picked before, as a simple card's, is let go).
    const formats = () =>
      s.browser.execute(() =>
        [...document.querySelectorAll('.audio-output-card__choice')].map((l) => [l.querySelector('.audio-output-card__label').textContent.trim(), l.querySelector('[role="checkbox"]').getAttribute('aria-checked') === 'true']),
      );
    for (const [label, on] of await formats())
      if (on !== ['MP3', 'FLAC'].includes(label))
        await s.browser.execute((l) => [...document.querySelectorAll('.audio-output-card__choice')].find((x) => x.querySelector('.audio-output-card__label').textContent.trim() === l).querySelector('[role="checkbox"]').click(), label);
    await waitFor(async () => JSON.stringify((await formats()).filter(([, on]) => on).map(([l]) => l)) === '["FLAC","MP3"]', { what: 'MP3 and FLAC chosen' });
    // Every output mixed down to one channel, checked on the files below.
    await s.browser.execute(() => {
      const label = [...document.querySelectorAll('label')].find((l) => l.textContent.trim() === 'Channels');
      document.getElementById(label.htmlFor).click();
    });
    const mono = await s.browser.$('//*[@role="option"][normalize-space()="Mono (smaller files)"]');
    await mono.waitForDisplayed({ timeout: 5000 });
    await mono.click();
    await waitFor(
      () => s.browser.execute(() => {
        const label = [...document.querySelectorAll('label')].find((l) => l.textContent.trim() === 'Channels');
        return document.getElementById(label.htmlFor)?.textContent.trim() === 'Mono (smaller files)';
      }),
      { what: 'mono chosen' },
    );
    await check('3-output');
    // Below the formats: one encoding row per chosen format, the channel and loudness options, and the
    // inline sample of the first source with these settings.
    await s.browser.execute(() => document.querySelector('.audio-encoding-rows').scrollIntoView({ block: 'start' }));
    assert.deepEqual((await s.browser.execute(() => [...document.querySelectorAll('.audio-encoding-row')].map((r) => r.dataset.format))).sort(), ['flac', 'mp3']);
    await check('3b-output-encoding');
    await s.browser.execute(() => document.querySelector('.audio-sample--inline').scrollIntoView({ block: 'start' }));
    await waitFor(() => s.browser.execute(() => !!document.querySelector('.audio-sample--inline .shell-audio-player, .audio-sample--inline audio')), { timeoutMs: 30000, what: 'the inline sample' });
    await check('3c-output-sample');

    await click('Review');
    await shown('.review-page', 'the review', 60000);
    // "Ask me each time": the output that exists waits for the user in the review.
    await waitFor(async () => (await text()).includes('Rename all'), { what: 'the conflict waiting for a decision' });
    const review = await s.browser.execute(() => ({
      outputs: [...document.querySelectorAll('.review-col-output .path-link')].map((a) => a.getAttribute('title')),
      startDisabled: [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Start converting')?.disabled,
    }));
    assert.equal(review.outputs.length, 10, review.outputs.join('\n'));
    assert.equal(review.startDisabled, true, 'a pending conflict holds the start');
    await check('4-review-conflict');

    // The shell ends in the middle of the review; started again, the flow is where it was.
    await restart([path.join(work, 'big')]);
    await goToRoute(s.browser, '/audio/convert');
    await shown('.review-page', 'the review after the restart');
    assert.ok((await text()).includes('Rename all'), 'the conflict still waits after the restart');
    // The notice above the review offers the three bulk decisions for it.
    assert.deepEqual(
      await s.browser.execute(() => [...document.querySelectorAll('[aria-label="Before you convert"] button')].map((b) => b.textContent.trim()).filter((t) => t.endsWith(' all'))),
      ['Rename all', 'Skip all', 'Overwrite all'],
    );

    await click('Rename all');
    await waitFor(() => s.browser.execute(() => [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Start converting' && !b.disabled)), { what: 'the start once the conflict is decided' });
    const renamed = await s.browser.execute(() => [...document.querySelectorAll('.review-col-output .path-link')].map((a) => a.getAttribute('title')));
    const copy = renamed.map((o) => path.basename(o)).find((o) => /^one-copy\(\d+\)\.mp3$/.test(o));
    assert.ok(copy, renamed.join('\n'));
    assert.match(await text(), /Check paths, counts, and warnings before starting\./);
    await check('5-review-decided');

    // A row's sample: the engine renders a few seconds of the output, which plays beside the source.
    assert.ok(await s.browser.execute(() => {
      const b = [...document.querySelectorAll('.data-table--wizard-review tbody button')].find((x) => x.textContent.trim() === 'Preview' && !x.disabled);
      b?.click();
      return !!b;
    }));
    const dialog = await s.browser.$('[role="dialog"]');
    await dialog.waitForDisplayed({ timeout: 10000 });
    await waitFor(() => s.browser.execute(() => !document.querySelector('[role="dialog"] [data-active="true"]') && !!document.querySelector('[role="dialog"] audio, [role="dialog"] .shell-audio-player')), {
      timeoutMs: 30000,
      what: 'the sample rendered',
    });
    assert.equal(await s.browser.execute(() => document.querySelector('[role="dialog"] [role="alert"]')?.textContent ?? null), null, 'the sample has no error');
    await check('5b-sample');
    await click('Close');
    await dialog.waitForDisplayed({ reverse: true, timeout: 5000 });

    await click('Start converting');
    await shown('[data-testid="convert-progress"]', 'the progress view');
    // Pause as soon as the engine reports a file in work (a driver round trip could come after the end).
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
    assert.notEqual(pausedAt, '10 of 10', 'the run was still going when paused');
    await waitFor(async () => (await text()).includes('Resume'), { what: 'the run paused' });
    await check('6-progress-paused');
    const held = await s.browser.execute(() => document.querySelector('.progress-hero__count')?.textContent);
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal(await s.browser.execute(() => document.querySelector('.progress-hero__count')?.textContent), held, 'no file finishes while paused');
    await click('Resume');
    await shown('.results-step', 'the results', 90000);
    const results = await s.browser.execute(() => document.querySelector('.results-step').textContent);
    assert.match(results, /10 converted/);
    await check('7-results');
    await click('Open folder');
    await waitFor(() => fs.existsSync(openerLog) && fs.readFileSync(openerLog, 'utf8').includes(path.join(work, 'out')), { what: 'the output folder opened' });

    const out = path.join(work, 'out');
    assert.equal(fs.readFileSync(path.join(out, 'one.mp3'), 'utf8'), 'there before', 'the existing file is kept');
    const expected = [copy, 'one.flac', 'two.mp3', 'two.flac', 'Live/three.mp3', 'Live/three.flac', 'four.mp3', 'four.flac', 'five.mp3', 'five.flac'];
    assert.deepEqual(listed(out), [...expected, 'one.mp3'].sort());
    for (const f of expected) {
      const p = probe(path.join(out, f));
      assert.equal(p.codec, f.endsWith('.mp3') ? 'mp3' : 'flac', f);
      assert.equal(p.channels, 1, `${f} is mono`);
      assert.ok(Math.abs(p.seconds - SONG_SECONDS) < 0.1, `${f} lasts ${p.seconds} s`);
    }
  });

  test('compress: each file keeps its format and comes out smaller, a damaged one is named before the run, a WAV is kept; the format guide', { timeout: 120000 }, async () => {
    await goToRoute(s.browser, '/audio/compress');
    await shown('[data-slot="file-drop-zone"]', 'the compress source step');
    // The additional formats are a menu of their own, every one of them chosen at first.
    await click('Advanced');
    await waitFor(() => s.browser.execute(() => {
      const chip = document.querySelector('button[aria-label="Choose additional audio formats"]');
      chip?.click();
      return !!chip;
    }), { what: 'the additional formats chip' });
    await waitFor(() => s.browser.execute(() => document.querySelectorAll('[role="menuitemcheckbox"]').length === 15), { what: 'the menu of additional formats' });
    assert.equal(await s.browser.execute(() => document.querySelectorAll('[role="menuitemcheckbox"][aria-checked="true"]').length), 15);
    await s.browser.execute(() => [...document.querySelectorAll('[role="menuitemcheckbox"]')].find((i) => i.textContent.includes('Monkey')).click());
    await waitFor(async () => (await text()).includes('Additional audio formats (14)'), { what: 'one additional format left out' });
    await check('7b-compress-source-formats');
    await s.browser.keys('Escape');
    await click('Add folder');
    await waitFor(async () => (await s.browser.execute(() => document.querySelector('.source-row--folder .source-scan-badge')?.textContent)) === '4 files', {
      what: 'the folder scanned',
    });
    await click('Next: Output');
    await shown('#setup-output-folder', 'the compress output step');
    await (await s.browser.$('#setup-output-folder')).setValue(path.join(work, 'small'));
    // The batch keeps one quality (the default 6 of 10); there is no format to pick.
    assert.ok(await s.browser.execute(() => !!document.querySelector('[aria-label="Compression quality"]')), 'the quality control');
    assert.equal(await s.browser.execute(() => [...document.querySelectorAll('button[aria-pressed]')].filter((b) => b.title).length), 0);
    await check('8-compress-output');
    await click('Review');
    await shown('.review-page', 'the compress review', 60000);
    // The damaged file is named in the review, and holds the start until it is answered.
    assert.match(await text(), /Damaged file/);
    assert.match(await text(), /1 file will fail during conversion/);
    await check('8b-compress-review-damaged');
    await click('Drop from batch');
    await click('Start converting');
    await shown('.results-step', 'the compress results', 90000);
    assert.match(await s.browser.execute(() => document.querySelector('.results-step').textContent), /2 converted/);
    assert.match(await s.browser.execute(() => document.querySelector('[data-testid="audio-savings"]')?.textContent ?? ''), /^Saved .+ \(\d+%\): .+ → .+$/);
    // The WAV is kept as it is, not written again, and copied byte for byte into the output folder.
    assert.ok(fs.readFileSync(path.join(work, 'small', 'plain.wav')).equals(fs.readFileSync(path.join(work, 'big', 'plain.wav'))), 'the WAV is kept and copied as it is');
    await check('9-compress-results');
    for (const [name, codec] of [['song.mp3', 'mp3'], ['noise.flac', 'flac']]) {
      const small = path.join(work, 'small', name);
      assert.equal(probe(small).codec, codec, name);
      assert.ok(Math.abs(probe(small).seconds - 3) < 0.1, name);
      assert.ok(fs.statSync(small).size < fs.statSync(path.join(work, 'big', name)).size, `${name} is smaller`);
    }
    // The format guide, the page behind the simple output step's guide button.
    await goToRoute(s.browser, '/audio/quality-guide');
    await waitFor(async () => (await text()).includes('Which audio format should I pick?'), { what: 'the format guide' });
    await check('10-format-guide');
    assert.deepEqual(a11y, [], 'axe finds no serious or critical issue on the audio screens');
  });
});
