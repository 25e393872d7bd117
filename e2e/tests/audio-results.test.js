// Audio Convert's run and results in the real window on the real audio engine, with a folder of 700
// recordings (one of them WavPack): the run cancelled early offers "Resume unfinished"; after "Back to
// batch" the source step offers the saved job under "Resume previous batch", whose Resume converts the
// rest; the results hold more rows than the engine's first answer, and "Load more" brings all 700. The
// folders of the run are remembered. A file dropped into a Watchdog folder during the run waits for it
// and converts after it. An output the final check rejects is kept in quarantine and restored from the
// results. Then the file-manager road converts a WavPack file. Screenshots
// (VORN_E2E_SCREENSHOTS) of the panel and the results in English and German.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { pauseForScreenshot, screenshot } from '../lib/fixtures.js';
import { clickButtonNamed, goToRoute, invokeInPage, waitForSettled } from '../lib/page.js';
import { freshXdg, startShellSession, waitFor } from '../lib/session.js';
import { buildDir, engineProcesses, freezeEngine, holdEngineWhen, shellFolderWith } from '../lib/sidecars.js';
import { audioWatch } from '../lib/watches.js';

const PROGRAMS = ['vorn-audio-sidecar', 'vorn-picture-sidecar', 'vorn-video-sidecar', 'vorn-organize-sidecar', 'vorn-explorer-request'];
const RECORDINGS = 700;

const ffmpeg = (...args) => execFileSync('ffmpeg', ['-v', 'error', '-y', ...args], { timeout: 120000 });
const tone = (file, hz, ...codec) => ffmpeg('-f', 'lavfi', '-i', `sine=frequency=${hz}:duration=0.5:sample_rate=44100`, '-ac', '2', ...codec, file);
const codecOf = (file) => execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_name', '-of', 'csv=p=0', file], { encoding: 'utf8' }).trim();
const readJson = (file, fallback) => {
  try {
    return JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch {
    return fallback;
  }
};
const finished = (dir) => (fs.existsSync(dir) ? fs.readdirSync(dir).filter((n) => !n.startsWith('.')) : []);

// The file's bound is for a stalled run only: every step has its own wait. On two cores shared with four
// other journeys its five cases took up to nine and a half minutes in all (three alone).
describe('audio results past the first answer, resume and the saved jobs', { timeout: 1200000 }, () => {
  let s;
  let work;
  let bin;
  let many;
  let out;
  let watchdog;
  const WATCH = '7d1c6f0e-4a53-4d0b-9d55-2f4b1f7c9a01';

  before(async () => {
    work = fs.mkdtempSync(path.join(fs.realpathSync(os.tmpdir()), 'vorn-e2e-audio-results-'));
    const profile = path.join(work, 'profile');
    many = path.join(work, 'many');
    out = path.join(work, 'out');
    for (const d of [profile, many, out, 'drop', 'drop-out'].map((d) => path.resolve(work, d))) fs.mkdirSync(d);
    const xdg = freshXdg(profile);
    watchdog = path.join(xdg.XDG_DATA_HOME, 'vorn-suite', 'watchdog');
    fs.mkdirSync(watchdog, { recursive: true });
    fs.writeFileSync(path.join(watchdog, 'watches.json'), JSON.stringify({ schemaVersion: 1, watches: [audioWatch(WATCH, 'Drop box', path.join(work, 'drop'), path.join(work, 'drop-out'), { folderWatch: { debounceMs: 500, settleMs: 1000 } })] }));
    // The recordings last a tenth of a second: they are there for the rows, so the conversions are small.
    ffmpeg('-f', 'lavfi', '-i', 'sine=frequency=440:duration=0.1:sample_rate=44100', '-ac', '2', path.join(work, 'one.wav'));
    for (let i = 1; i < RECORDINGS; i++) fs.copyFileSync(path.join(work, 'one.wav'), path.join(many, `take-${String(i).padStart(3, '0')}.wav`));
    tone(path.join(many, 'song.wv'), 660, '-c:a', 'wavpack');
    const replies = path.join(work, 'replies.json');
    const siblings = path.join(work, 'siblings');
    fs.mkdirSync(siblings);
    tone(path.join(siblings, 'Song.mp3'), 440, '-c:a', 'libmp3lame');
    tone(path.join(siblings, 'song.flac'), 440, '-c:a', 'flac');
    tone(path.join(siblings, 'other.wav'), 440);
    // A constant-bitrate MP3 whose middle half was wiped: its size promises four seconds, two decode, so
    // its output fails the final length check and is kept in quarantine.
    const damaged = path.join(work, 'damaged');
    fs.mkdirSync(damaged);
    const short = path.join(damaged, 'short.mp3');
    ffmpeg('-f', 'lavfi', '-i', 'sine=frequency=440:duration=4:sample_rate=44100', '-ac', '2', '-c:a', 'libmp3lame', '-b:a', '128k', '-write_xing', '0', short);
    const bytes = fs.readFileSync(short);
    bytes.fill(0, Math.floor(bytes.length / 4), Math.floor(bytes.length / 4) + Math.floor(bytes.length / 2));
    fs.writeFileSync(short, bytes);
    fs.writeFileSync(replies, JSON.stringify([many, out, siblings, damaged]));
    bin = shellFolderWith(Object.fromEntries(PROGRAMS.map((name) => [name, path.join(buildDir(), 'bin', name)])));
    // One encoder at a time, so that the run is still going when it is cancelled.
    const settings = { storage: { 'vorn-audio.convert-settings.v1': { convertWorkerCpuPercent: 10 } } };
    s = await startShellSession({ shell: bin.shell, env: { ...xdg, VORN_TEST_DIALOG_REPLIES: replies }, screen: '1280x900x24', settings });
    await s.browser.setTimeout({ script: 30000 });
  });
  after(async () => {
    await s?.stop();
    bin?.remove();
    if (work && !process.env.VORN_E2E_KEEP) fs.rmSync(work, { recursive: true, force: true });
  });

  const text = () => s.browser.execute(() => document.querySelector('main')?.textContent ?? '');
  const shows = (words, timeoutMs = 30000) => waitFor(async () => (await text()).includes(words), { timeoutMs, what: `"${words}"` });
  const click = (name, timeoutMs = 20000) => waitFor(() => clickButtonNamed(s.browser, name), { timeoutMs, what: `the button "${name}"` });
  const keep = async (name) => {
    await waitForSettled(s.browser);
    await pauseForScreenshot(300);
    screenshot(s, name);
  };

  // From the source step to the advanced output step, saving OGG Vorbis files into `folder`.
  const advancedOutput = async (folder) => {
    await waitFor(() => clickButtonNamed(s.browser, 'Advanced'), { timeoutMs: 5000, what: 'advanced mode' }).catch(() => undefined);
    await click('Next: Output');
    await waitFor(() => s.browser.execute(() => !!document.getElementById('setup-output-folder')), { what: 'the advanced output step' });
    await s.browser.execute((value) => {
      const input = document.getElementById('setup-output-folder');
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, value);
      input.dispatchEvent(new Event('input', { bubbles: true }));
    }, folder);
    await waitFor(
      () =>
        s.browser.execute(() => {
          const choice = [...document.querySelectorAll('.audio-output-card__choice')].find((l) => l.querySelector('.audio-output-card__label')?.textContent.trim() === 'OGG Vorbis');
          const box = choice?.querySelector('[role="checkbox"]');
          if (box && box.getAttribute('aria-checked') !== 'true') box.click();
          return box?.getAttribute('aria-checked') === 'true';
        }),
      { what: 'OGG Vorbis chosen' },
    );
  };

  test('a cancelled run resumes from the saved jobs, and its 700 results load past the first answer', { timeout: 420000 }, async () => {
    await goToRoute(s.browser, '/audio/convert');
    await click('Add folder');
    await waitFor(async () => (await s.browser.execute(() => document.querySelector('.source-row--folder .source-scan-badge')?.textContent)) === `${RECORDINGS} files`, {
      timeoutMs: 60000,
      what: 'the folder scanned by the engine',
    });
    await click('Next: Output');
    // The save folder starts as the source's folder; the outputs go to a folder of their own.
    await shows(`Save to${many}`);
    await s.browser.execute(() => document.querySelector('.setup-output__folder-button').click());
    await shows(`Save to${out}`);
    let nextButton = null;
    await waitFor(async () => {
      nextButton = await s.browser.execute(() => {
        const next = document.querySelector('.wizard-nav__next');
        if (!next || next.disabled || !/^Convert \d+ files?$/.test(next.textContent.trim())) return next ? `${next.textContent.trim()}${next.disabled ? ' (disabled)' : ''}` : 'none';
        next.click();
        return true;
      });
      return nextButton === true;
    }, { timeoutMs: 60000, what: () => `the Convert button (last: ${nextButton})` });
    await waitFor(() => s.browser.execute(() => !!document.querySelector('[data-testid="convert-progress"]')), { timeoutMs: 60000, what: 'the progress view' }).catch(async (e) => {
      screenshot(s, 'audio-results-no-progress');
      throw new Error(`${e.message}: ${(await text()).slice(0, 1500)}`);
    });
    // The engine runs in slices until a few outputs are written and is held still until the cancel, so
    // the run is still going however fast it converts.
    const engine = await holdEngineWhen(bin.dir, 'vorn-audio-sidecar', () => finished(out).length >= 3, { timeoutMs: 60000, what: 'a few outputs written' });
    // A file dropped into a Watchdog folder meanwhile waits for the wizard's run instead of failing.
    fs.copyFileSync(path.join(work, 'one.wav'), path.join(work, 'drop', 'dropped.wav'));
    const runsOfWatch = () => readJson(path.join(watchdog, 'runs', `${WATCH}.json`), []);
    await waitFor(() => runsOfWatch().some((r) => r.status === 'queued' && r.queuedReason === 'Waiting: Audio Convert'), {
      timeoutMs: 60000,
      intervalMs: 200,
      what: () => `the Watchdog's run waiting for the wizard (${JSON.stringify(runsOfWatch())})`,
    });
    assert.ok(finished(out).length < RECORDINGS, 'the wizard run was still going');
    assert.equal(finished(path.join(work, 'drop-out')).length, 0);
    engine.resume();
    await click('Cancel');
    await shows('Conversion cancelled', 60000);
    const cancelledAt = finished(out).length;
    // Once the wizard's run has ended the Watchdog converts the dropped file.
    await waitFor(() => finished(path.join(work, 'drop-out')).includes('dropped.mp3'), { timeoutMs: 60000, intervalMs: 200, what: 'the dropped file converted' });
    const ledgerOf = () => readJson(path.join(watchdog, 'ledger', `${WATCH}.json`), {});
    await waitFor(() => ledgerOf()[path.join(work, 'drop', 'dropped.wav')]?.lastStatus === 'success', { what: () => `the ledger (${JSON.stringify(ledgerOf())})` });
    assert.ok(cancelledAt < RECORDINGS, `the run was cancelled before its end (${cancelledAt})`);
    // The files the cancel left undone are counted as not started, and offered to resume.
    await shows(`${RECORDINGS - cancelledAt} files were not converted because you cancelled.`);
    assert.ok(await s.browser.execute((n) => [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === n), `Resume unfinished (${RECORDINGS - cancelledAt})`));

    // Back on the source step, the saved job is listed with its files left.
    await click('Back to batch');
    await shows('Resume previous batch');
    const [title, job] = await s.browser.execute(() => ['.audio-job-history__job strong', '.audio-job-history__job .text-sm'].map((q) => document.querySelector(q).textContent));
    assert.match(title, /^Job [0-9a-z-]{8}$/);
    assert.match(job, new RegExp(`^\\d+ remaining of ${RECORDINGS} · started `));
    const remaining = Number(job.match(/^(\d+) remaining of/)[1]);
    assert.equal(remaining, RECORDINGS - cancelledAt, job);
    await keep('audio-results-1-saved-jobs');
    // The rest may use every encoder (the run reads the setting when it starts).
    await s.browser.execute(() => localStorage.setItem('vorn-audio.convert-settings.v1', JSON.stringify({ convertWorkerCpuPercent: 100 })));
    await click('Resume');
    await shows(`${RECORDINGS} converted`, 300000);
    assert.equal(finished(out).length, RECORDINGS);
    assert.equal(codecOf(path.join(out, 'song.ogg')), 'vorbis');

    // The engine's answer holds fewer rows than the run: the rest come with "Load more".
    await click('Show details');
    await shows(`of ${RECORDINGS} files loaded`);
    await keep('audio-results-2-load-more');
    await waitFor(async () => {
      await clickButtonNamed(s.browser, 'Load more');
      return (await text()).includes(`${RECORDINGS} of ${RECORDINGS} files shown`);
    }, { timeoutMs: 60000, intervalMs: 500, what: 'every row loaded' });
    assert.equal(await s.browser.execute(() => [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Load more')), false);

    // The folders the run read from and wrote to are remembered and offered on the source step.
    const recent = await s.browser.execute(() => JSON.parse(localStorage.getItem('vorn-audio.recent-items.v1') ?? '[]'));
    assert.deepEqual(recent.map((r) => [r.kind, r.path]).sort(), [['convert-input', many], ['convert-output', out]].sort());
    await click('Start over');
    await waitFor(() => s.browser.execute(() => !!document.querySelector('[aria-label="Recent sources"] button')), { timeoutMs: 30000, what: 'the recent sources' });

    // In advanced mode, files of one folder that share a name across formats are named before planning.
    await s.browser.execute(() => document.querySelector('.source-row--folder button[aria-label^="Remove"]')?.click());
    await click('Advanced');
    await click('Add folder');
    await waitFor(async () => (await text()).includes('2 files share a name across formats · 1 will be skipped'), { timeoutMs: 30000, what: 'the same-name notice' });
    await s.browser.execute(() => [...document.querySelectorAll('[data-testid="same-name-siblings"] button')].find((b) => b.textContent.trim() === 'Review').click());
    await waitFor(() => s.browser.execute(() => document.querySelector('[role="dialog"]')?.textContent.includes('Will skip')), { timeoutMs: 30000, what: 'the same-name dialog' });
    await keep('audio-results-3-same-name');
    await click('Done');

    // The same screens in German.
    await s.browser.execute(() => {
      const settings = JSON.parse(localStorage.getItem('vorn-suite::settings') || '{}');
      settings['__shell:locale'] = 'de';
      localStorage.setItem('vorn-suite::settings', JSON.stringify(settings));
    });
    await s.browser.refresh();
    await goToRoute(s.browser, '/audio/convert');
    await waitFor(async () => (await text()).includes('Zuletzt verwendete Quellen'), { what: 'the German source step' });
    await keep('audio-results-4-source-de');
  });

  test('an output the final check rejected is kept in quarantine and restored from the results', { timeout: 120000 }, async () => {
    await s.browser.execute(() => {
      const settings = JSON.parse(localStorage.getItem('vorn-suite::settings') || '{}');
      settings['__shell:locale'] = 'en';
      localStorage.setItem('vorn-suite::settings', JSON.stringify(settings));
      // An output that fails a check is not saved, even when it plays.
      localStorage.setItem('vorn-audio.convert-settings.v1', JSON.stringify({ convertWorkerCpuPercent: 100, savePlayableValidationFailures: false }));
    });
    await s.browser.refresh();
    await goToRoute(s.browser, '/audio/convert');
    await s.browser.execute(() => document.querySelectorAll('.source-row--folder button[aria-label^="Remove "]').forEach((b) => b.click()));
    await click('Add folder');
    await waitFor(async () => (await s.browser.execute(() => document.querySelector('.source-row--folder .source-scan-badge')?.textContent)) === '1 file', { timeoutMs: 30000, what: 'the damaged file found' });
    await click('Next: Output');
    const restored = path.join(work, 'restored');
    await waitFor(() => s.browser.execute(() => !!document.getElementById('setup-output-folder')), { timeoutMs: 30000, what: 'the advanced output step' });
    await s.browser.execute((value) => {
      const input = document.getElementById('setup-output-folder');
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, value);
      input.dispatchEvent(new Event('input', { bubbles: true }));
    }, restored);
    await click('Review');
    await waitFor(() => s.browser.execute(() => !!document.querySelector('.review-page')), { timeoutMs: 60000, what: 'the review' });
    // The plan names the damaged file; the user converts it anyway.
    await clickButtonNamed(s.browser, 'Convert anyway');
    await click('Start converting', 30000);
    // The quarantined copy is named in the results, or in their issues once those are opened.
    let opened = false;
    await waitFor(
      async () => {
        if ((await text()).includes('Quarantined copy')) return true;
        if (!opened) opened = await clickButtonNamed(s.browser, 'View issues (1)');
        return false;
      },
      { timeoutMs: 90000, what: '"Quarantined copy"' },
    ).catch(async (e) => {
      screenshot(s, 'audio-results-no-quarantine');
      throw new Error(`${e.message}: ${(await text()).slice(0, 1500)}`);
    });
    await keep('audio-results-5-quarantined');
    assert.deepEqual(finished(restored), [], 'nothing was saved');
    await click('Restore');
    await waitFor(() => finished(restored).length === 1, { timeoutMs: 30000, what: 'the output restored' });
    await shows('1 converted');
    assert.ok(!(await text()).includes('Quarantined copy'));
  });

  test('a dry run writes nothing, and a kept output that failed its length check is saved with a warning', { timeout: 180000 }, async () => {
    const short = path.join(work, 'damaged', 'short.mp3');
    const clean = path.join(work, 'one.wav');
    const saved = path.join(work, 'warned');
    fs.mkdirSync(saved);
    // Playable outputs that fail a check are kept (the setting's default); the files come from another screen.
    await s.browser.execute((paths) => {
      const settings = JSON.parse(localStorage.getItem('vorn-suite::settings') || '{}');
      settings['__shell:locale'] = 'en';
      localStorage.setItem('vorn-suite::settings', JSON.stringify(settings));
      localStorage.setItem('vorn-audio.convert-settings.v1', JSON.stringify({ convertWorkerCpuPercent: 100 }));
      sessionStorage.setItem('vorn-convert-source-handoff', JSON.stringify({ paths, replace: true }));
    }, [short, clean]);
    await s.browser.refresh();
    await goToRoute(s.browser, '/audio/convert');
    await shows('2 files loaded for convert.');
    await advancedOutput(saved);
    const review = async () => {
      await click('Review').catch(async (e) => {
        screenshot(s, 'audio-results-no-review');
        throw new Error(`${e.message}: ${(await text()).slice(0, 1500)}`);
      });
      await waitFor(() => s.browser.execute(() => !!document.querySelector('.review-page')), { timeoutMs: 60000, what: 'the review' });
      // When the plan names the damaged file as one that will fail, the user converts it anyway.
      await waitFor(() => clickButtonNamed(s.browser, 'Convert anyway'), { timeoutMs: 3000, what: '"Convert anyway"' }).catch(() => undefined);
    };
    const dryRunBox = (checked) =>
      s.browser.execute((want) => {
        const label = [...document.querySelectorAll('label.checkbox-field')].find((l) => l.querySelector('.checkbox-label')?.textContent.trim() === 'Dry run');
        const box = label?.querySelector('input[type="checkbox"]');
        if (!box || box.disabled) return false;
        if (box.checked !== want) box.click();
        return box.checked === want;
      }, checked);

    // The dry run plans both outputs and writes neither.
    await review();
    await waitFor(() => dryRunBox(true), { what: 'the "Dry run" box' });
    await click('Start dry run');
    await shows('Dry run complete', 60000);
    await keep('audio-results-5b-dry-run');
    assert.deepEqual(finished(saved), [], 'a dry run writes nothing');
    assert.ok(!(await text()).includes('Saved to'), 'a dry run names no save folder');

    // Done for real: the damaged file is kept, and its row says why it is marked.
    await click('Redo job');
    await click('Next: Output');
    await review();
    await waitFor(() => dryRunBox(false), { what: 'the "Dry run" box cleared' });
    await click('Start converting');
    await shows('2 converted', 90000);
    // The outputs keep the sources' folders below their common one.
    assert.deepEqual(fs.readdirSync(saved, { recursive: true }).map(String).filter((f) => f.endsWith('.ogg')).sort(), ['damaged/short.ogg', 'one.ogg']);
    // ffprobe reads the kept output: about two seconds of the four its source's size promises.
    const seconds = Number(execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', path.join(saved, 'damaged', 'short.ogg')], { encoding: 'utf8' }).trim());
    assert.ok(seconds > 1 && seconds < 3.5, `the kept output lasts ${seconds} s`);
    await click('Show details');
    const rowOf = (name) =>
      s.browser.execute((n) => {
        const tr = [...document.querySelectorAll('tr')].find((r) => r.textContent.includes(n) && r.querySelector('td'));
        if (!tr) return null;
        const cells = [...tr.querySelectorAll('td')].map((td) => td.textContent.trim());
        return { cells, badges: [...tr.querySelectorAll('[data-testid="audio-result-badges"] span')].map((b) => b.textContent.trim()) };
      }, name);
    const warned = await waitFor(() => rowOf('short.mp3'), { what: 'the row of the damaged file' });
    assert.ok(warned.cells.includes('Saved with warning'), JSON.stringify(warned));
    assert.ok(warned.cells.some((c) => c.startsWith('The converted file was saved because its length did not match the original closely enough.')), JSON.stringify(warned));
    assert.deepEqual(warned.badges, ['Length mismatch']);
    const plain = await rowOf('one.wav');
    assert.ok(plain.cells.includes('Completed'), JSON.stringify(plain));
    assert.deepEqual(plain.badges, []);
    await keep('audio-results-6-saved-with-warning');
  });

  test('a run whose engine ends under it shows why on the results', { timeout: 180000 }, async () => {
    const long = path.join(work, 'long');
    fs.mkdirSync(long);
    for (let i = 1; i <= 6; i++) ffmpeg('-f', 'lavfi', '-i', `anoisesrc=color=pink:duration=1:sample_rate=48000`, '-ac', '2', path.join(long, `take-${i}.wav`));
    await s.browser.execute((paths) => {
      sessionStorage.setItem('vorn-convert-source-handoff', JSON.stringify({ paths, replace: true }));
    }, fs.readdirSync(long).map((n) => path.join(long, n)));
    await s.browser.refresh();
    await goToRoute(s.browser, '/audio/convert');
    await shows('6 files loaded for convert.');
    await advancedOutput(path.join(work, 'long-out'));
    await click('Review');
    await waitFor(() => s.browser.execute(() => !!document.querySelector('.review-page')), { timeoutMs: 60000, what: 'the review' });
    // The engine this test's shell started is held still from before the start, and ends in the middle
    // of the run.
    const engines = engineProcesses(bin.dir, 'vorn-audio-sidecar');
    assert.equal(engines.length, 1, `one audio engine (${engines})`);
    freezeEngine(bin.dir, 'vorn-audio-sidecar');
    await click('Start converting');
    await waitFor(() => s.browser.execute(() => !!document.querySelector('[data-testid="convert-progress"]')), { timeoutMs: 60000, what: 'the progress view' });
    assert.equal(finished(path.join(work, 'long-out')).length, 0, 'the run was still going');
    process.kill(engines[0], 'SIGKILL');
    await shows('Stopped - background helper ended', 60000).catch(async (e) => {
      screenshot(s, 'audio-results-engine-ended-not-shown');
      throw new Error(`${e.message}: ${(await text()).slice(0, 1500)}`);
    });
    const shown = await text();
    // The engine's end, in the words of the error it gave, is the reason shown.
    assert.match(shown, /The background helper (closed|stopped) unexpectedly/);
    assert.ok(!shown.includes('this is a bug'), shown.slice(0, 800));
    await keep('audio-results-7-engine-ended');
  });

  test('the file-manager road converts a WavPack file', { timeout: 120000 }, async () => {
    const on = await invokeInPage(s.browser, 'explorer_convert_set_registration', { convertEnabled: true, catalogEnabled: false });
    assert.equal(on.value?.status, 'on', JSON.stringify(on));
    const scriptsDir = path.join(s.env.XDG_DATA_HOME, 'nautilus', 'scripts');
    const scripts = fs.readdirSync(scriptsDir, { recursive: true }).map((f) => path.join(scriptsDir, String(f)));
    const mp3Script = scripts.find((f) => /audio/i.test(f) && path.basename(f) === 'MP3');
    assert.ok(mp3Script, scripts.join(', '));
    const road = path.join(work, 'road');
    fs.mkdirSync(road);
    tone(path.join(road, 'four.wv'), 550, '-c:a', 'wavpack');
    // GNOME Files runs a script in the folder of the selection with the selected names as arguments.
    const code = await new Promise((resolve) => spawn(mp3Script, ['four.wv'], { env: s.env, cwd: road, stdio: 'ignore' }).once('exit', resolve));
    assert.equal(code, 0);
    const converted = path.join(road, 'Vorn Converted');
    await waitFor(() => finished(converted).includes('four.mp3'), { timeoutMs: 90000, intervalMs: 250, what: 'the MP3 of the WavPack file' });
    await waitFor(() => fs.readdirSync(converted).length === 1, { timeoutMs: 30000, what: 'the output whole' });
    assert.equal(codecOf(path.join(converted, 'four.mp3')), 'mp3');
  });
});
