// Runs that go on while the user does something else, on the real engines in the real window. For Audio,
// Pictures and Video a batch is started from the convert wizard with the module's engine held still
// (SIGSTOP), so the run is certainly going when the user moves to another page (another page of the
// module, or the Jobs page); the engine is let go there, the run ends there (its store says so before
// the convert page is opened again), and back on Convert the wizard shows the run's results, not a
// progress view waiting on an answer that went to a screen no longer shown. Last, an Audio, a Pictures
// and a Video batch each cut off by closing the window ("Close and interrupt"), its engine held still
// while the close is confirmed: started again, the run reads as interrupted, never as failed with the
// engine's shutdown, "Resume" is on the results' first screen and converts only the rest, into one
// output per source with no partial file left, and the Jobs page lists the run as it ended (its files
// done, complete), not as an interrupted error. Outputs are checked with ffprobe and identify.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { screenshot } from '../lib/fixtures.js';
import { goToRoute, screenHelpers } from '../lib/page.js';
import { freshXdg, waitFor } from '../lib/session.js';
import { buildDir, freezeEngine, holdEngineWhen, pgrep, restartableShell, shellFolderWith } from '../lib/sidecars.js';

const PROGRAMS = ['vorn-audio-sidecar', 'vorn-picture-sidecar', 'vorn-video-sidecar', 'vorn-organize-sidecar'];
const ffmpeg = (...args) => execFileSync('ffmpeg', ['-v', 'error', '-y', ...args], { timeout: 120000 });
const probeSeconds = (file) => Number(JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-print_format', 'json', '-show_format', file], { encoding: 'utf8' })).format.duration);
const pictureSize = (file) => execFileSync('identify', ['-format', '%w %h\n', file], { encoding: 'utf8' }).split('\n')[0];

// Each module's batch and the page the user goes to meanwhile. The engine is held still from before the
// run starts until the user has left, so small sources are enough. `program` is the module's engine.
const MODULES = [
  {
    id: 'audio',
    program: 'vorn-audio-sidecar',
    flow: 'audio.convert',
    away: '/audio/metadata',
    count: 6,
    seconds: 2,
    make(dir, i) {
      ffmpeg('-f', 'lavfi', '-i', `sine=frequency=${300 + 40 * i}:duration=${this.seconds}:sample_rate=44100`, '-ac', '2', path.join(dir, `song${i}.wav`));
    },
    output: (i) => `song${i}.ogg`,
    whole(file) {
      assert.ok(Math.abs(probeSeconds(file) - this.seconds) < 0.3, `${file} holds the whole recording`);
    },
  },
  {
    id: 'pictures',
    program: 'vorn-picture-sidecar',
    flow: 'pictures.convert',
    // Another part of the suite: the module's own page is gone while the run ends.
    away: '/jobs',
    count: 6,
    make: (dir, i) => execFileSync('convert', ['-seed', String(11 + i), '-size', '480x360', 'xc:gray', '+noise', 'Random', path.join(dir, `pic${i}.png`)], { timeout: 60000 }),
    output: (i) => `pic${i}.webp`,
    chooseFormat: async (browser) => {
      await browser.execute(() => {
        const box = document.querySelector('#pictures-output-format-webp');
        if (box && !box.checked) box.click();
        // The simple step's first card (JPEG) is not one of this run's formats.
        const jpeg = document.querySelector('#pictures-output-format-jpeg');
        if (jpeg?.checked) jpeg.click();
      });
      await waitFor(() => browser.execute(() => document.querySelector('#pictures-output-format-webp')?.checked === true && document.querySelector('#pictures-output-format-jpeg')?.checked !== true), { what: 'WebP alone chosen' });
    },
    whole: (file) => assert.equal(pictureSize(file), '480 360', `${file} is a whole picture`),
  },
  {
    id: 'video',
    program: 'vorn-video-sidecar',
    flow: 'video.convert',
    away: '/video/tools',
    count: 3,
    make: (dir, i) => ffmpeg('-f', 'lavfi', '-i', `testsrc2=size=320x180:rate=25:duration=1,noise=alls=${20 + i}:allf=t`, '-c:v', 'ffv1', path.join(dir, `clip${i}.mkv`)),
    output: (i) => `clip${i}.mp4`,
    whole: (file) => assert.ok(Math.abs(probeSeconds(file) - 1) < 0.2, `${file} holds the whole clip`),
  },
];

// The batches cut off by the window's close, converted one source at a time in name order. Audio: the
// engine is held still at the second output, and the third source is the one slow to convert, so the
// close comes with the run certainly going and the rest of the batch small. Pictures and Video: the
// engine is held still from its first output until the shell has ended (which ends its engines), so
// the close comes with the rest of the batch still to do however fast the pictures and clips convert.
const CLOSED = [
  {
    ...MODULES[0],
    id: 'audio-closed',
    module: 'audio',
    count: 5,
    seconds: (i) => (i === 2 ? 600 : 2),
    make(dir, i) {
      ffmpeg('-f', 'lavfi', '-i', `sine=frequency=${300 + 40 * i}:duration=${this.seconds(i)}:sample_rate=44100`, '-ac', '2', path.join(dir, `song${i}.wav`));
    },
    whole(file, i) {
      assert.ok(Math.abs(probeSeconds(file) - this.seconds(i)) < 0.3, `${file} holds the whole recording`);
    },
    heldAt: 2,
  },
  {
    ...MODULES[1],
    id: 'pictures-closed',
    module: 'pictures',
    count: 5,
    size: (i) => (i === 0 ? '320x240' : '1600x1200'),
    make(dir, i) {
      execFileSync('convert', ['-seed', String(21 + i), '-size', this.size(i), 'xc:gray', '+noise', 'Random', path.join(dir, `pic${i}.png`)], { timeout: 60000 });
    },
    whole(file, i) {
      assert.equal(pictureSize(file), this.size(i).replace('x', ' '), `${file} is a whole picture`);
    },
    heldAt: 1,
    heldUntilClosed: true,
  },
  {
    ...MODULES[2],
    id: 'video-closed',
    module: 'video',
    count: 3,
    seconds: (i) => (i === 0 ? 1 : 3),
    make(dir, i) {
      ffmpeg('-f', 'lavfi', '-i', `testsrc2=size=320x180:rate=25:duration=${this.seconds(i)},noise=alls=${20 + i}:allf=t`, '-c:v', 'ffv1', path.join(dir, `clip${i}.mkv`));
    },
    whole(file, i) {
      assert.ok(Math.abs(probeSeconds(file) - this.seconds(i)) < 0.2, `${file} holds the whole clip`);
    },
    heldAt: 1,
    heldUntilClosed: true,
  },
];
// One encoder at a time in every module (the closed batch relies on it for its order).
const SETTINGS = {
  'vorn-audio.convert-settings.v1': { convertWorkerCpuPercent: 10 },
  'vorn-pictures.convert-settings.v1': { maxConcurrentEncoders: 1, ffmpegThreadsPerEncoder: 1 },
  'vorn-video.convert-settings.v1': { maxConcurrentEncoders: 1, ffmpegThreadsPerEncoder: 1 },
};

describe('runs that end while their screen is not shown', { timeout: 900000 }, () => {
  let work;
  let bin;
  let shells;
  let profile;
  let s;
  before(async () => {
    work = fs.mkdtempSync(path.join(fs.realpathSync(os.tmpdir()), 'vorn-e2e-off-screen-'));
    profile = path.join(work, 'profile');
    fs.mkdirSync(profile);
    for (const m of [...MODULES, ...CLOSED]) {
      fs.mkdirSync(path.join(work, m.id, 'in'), { recursive: true });
      fs.mkdirSync(path.join(work, m.id, 'out'), { recursive: true });
      for (let i = 0; i < m.count; i += 1) m.make(path.join(work, m.id, 'in'), i);
    }
    bin = shellFolderWith(Object.fromEntries(PROGRAMS.map((name) => [name, path.join(buildDir(), 'bin', name)])));
    shells = restartableShell({ shell: bin.shell, env: freshXdg(profile), work });
    // One window for every batch: its folder dialogs answer with the batches' sources in turn.
    replies = [...MODULES, ...CLOSED].map(inputOf);
    s = await shells.start(replies, { settings: { storage: SETTINGS } });
  });
  after(async () => {
    await shells?.session()?.stop();
    bin?.remove();
    if (work && !process.env.VORN_E2E_KEEP) fs.rmSync(work, { recursive: true, force: true });
  });

  const { text, click, shown } = screenHelpers(() => s.browser, { timeoutMs: 30000 });
  // The folders the window's folder dialogs answer with, in turn: a batch needs a window of its own only
  // after an earlier one went wrong before choosing its folder.
  let replies = [];
  const inputOf = (m) => path.join(work, m.id, 'in');
  const outDir = (m) => path.join(work, m.id, 'out');
  /** The module's finished outputs (hidden partial files are not outputs), with what stat says of each. */
  const outputsOf = (m) =>
    new Map(
      fs
        .readdirSync(outDir(m))
        .filter((f) => !f.startsWith('.'))
        .map((f) => [f, fs.statSync(path.join(outDir(m), f))]),
    );
  /** The flow's record as the page keeps it. */
  const storedFlow = (m) => s.browser.execute((key) => JSON.parse(localStorage.getItem(key) ?? '{}'), `vorn-suite::flow::${m.flow}:v1`);

  /**
   * Brings the wizard to its review of the batch, from its advanced output step into the module's output
   * folder; `start` then starts the run.
   */
  async function reviewBatch(m) {
    const module = m.module ?? m.id;
    if (replies[0] !== inputOf(m)) {
      replies = [inputOf(m)];
      s = await shells.restart(replies);
    }
    await goToRoute(s.browser, `/${module}/convert`);
    // An earlier test's results are left for a new batch.
    await shown('[data-slot="file-drop-zone"], .results-step', 'the wizard');
    if (await s.browser.execute(() => !!document.querySelector('.results-step'))) await click('Start over');
    await shown('[data-slot="file-drop-zone"]', 'the source step');
    await click('Add folder');
    replies.shift();
    await waitFor(async () => (await s.browser.execute(() => document.querySelector('.source-row--folder .source-scan-badge')?.textContent)) === `${m.count} files`, {
      timeoutMs: 60000,
      what: 'the folder scanned by the engine',
    });
    await click('Next: Output');
    await shown('.setup-output', 'the output step');
    await click('Advanced');
    await shown('#setup-output-folder', 'the output folder field');
    await s.browser.execute((value) => {
      const input = document.getElementById('setup-output-folder');
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, value);
      input.dispatchEvent(new Event('input', { bubbles: true }));
    }, outDir(m));
    await waitFor(async () => (await (await s.browser.$('#setup-output-folder')).getValue()) === outDir(m), { what: 'the output folder typed' });
    await m.chooseFormat?.(s.browser);
    await click('Review');
    await shown('.review-page', 'the review', 90000);
  }
  async function start() {
    await click('Start converting');
    await shown('[data-testid="convert-progress"]', 'the progress view');
  }

  for (const m of MODULES) {
    test(`${m.id}: the user leaves for ${m.away} mid-run; the run ends there, and Convert shows its results`, { timeout: 300000 }, async () => {
      await reviewBatch(m);
      // Held still from before the start until the user has left: the run is going while Convert goes.
      const engine = freezeEngine(bin.dir, m.program);
      assert.ok(engine.pids.length > 0, `the ${m.program} engine is running`);
      try {
        await start();
        await goToRoute(s.browser, m.away);
        assert.equal(outputsOf(m).size, 0, 'the run was still going when the user left');
      } finally {
        engine.resume();
      }
      // The run ends while the convert page is not shown: its store says so.
      const ended = await waitFor(
        async () => {
          const flow = await storedFlow(m);
          return flow.step === 'results' ? flow : null;
        },
        { timeoutMs: 120000, intervalMs: 250, what: 'the run to end in its store while another page is shown' },
      );
      assert.equal(await s.browser.execute(() => document.querySelector('main[data-route]')?.getAttribute('data-route')), m.away, 'the other page was shown all along');
      assert.equal(ended.runtimeError ?? null, null);
      assert.equal(outputsOf(m).size, m.count);

      await goToRoute(s.browser, `/${m.id}/convert`);
      await shown('.results-step:not([data-tone="warning"])', 'the results of the run', 30000);
      const read = await s.browser.execute(() => document.querySelector('.results-step').textContent);
      assert.match(read, new RegExp(`${m.count} converted`));
      assert.doesNotMatch(await text(), /has not answered|stopped answering/);
      screenshot(s, `${m.id}-results-after-leaving`);
      assert.deepEqual(fs.readdirSync(outDir(m)).filter((f) => f.startsWith('.')), [], 'no partial file is left');
      for (let i = 0; i < m.count; i += 1) m.whole(path.join(outDir(m), m.output(i)), i);

      // The Jobs page has the run as finished, not running.
      await goToRoute(s.browser, '/jobs');
      await waitFor(() => s.browser.execute(() => /Nothing running/.test(document.querySelector('section[aria-labelledby="jobs-running"]')?.textContent ?? '')), {
        timeoutMs: 15000,
        what: 'no running job',
      });
    });
  }

  for (const m of CLOSED) {
    test(`${m.module}: the window closed mid-run ("Close and interrupt") reads as interrupted, offers Resume at once and resumes only the rest`, { timeout: 300000 }, async () => {
      await reviewBatch(m);
      await start();
      // Held still while the user asks to close: the close comes with the rest of the batch still to do.
      const engine = await holdEngineWhen(bin.dir, m.program, () => outputsOf(m).size >= m.heldAt, { what: `${m.heldAt} finished output(s)` });
      let held = true;
      try {
        assert.ok(outputsOf(m).size < m.count, `the run was still going (${outputsOf(m).size} of ${m.count})`);
        await (await s.browser.$('button[aria-label="Close window"]')).click();
        const confirm = await s.browser.$('//button[starts-with(normalize-space(), "Close and interrupt")]');
        await confirm.waitForExist({ timeout: 10000 });
        await confirm.click().catch(() => {});
        if (!m.heldUntilClosed) {
          engine.resume();
          held = false;
        }
        await waitFor(() => pgrep(bin.shell).length === 0, { timeoutMs: 20000, what: 'the shell to end' });
        if (held) {
          engine.resume();
          held = false;
        }
        await waitFor(() => pgrep(bin.dir).length === 0, { timeoutMs: 20000, what: 'the shell and its engines to end' });
        const closedAt = outputsOf(m);
        assert.ok(closedAt.size < m.count, `the run was still going when the window closed (${closedAt.size} of ${m.count})`);
        await shells.session().stop();
        // Started again with the next batches' sources for its dialogs.
        replies = CLOSED.slice(CLOSED.indexOf(m) + 1).map(inputOf);
        s = await shells.start(replies);

        await goToRoute(s.browser, `/${m.module}/convert`);
        await shown('.results-step', 'the interrupted run', 30000);
        // Resume comes up on the results' first screen by itself: no click, no scrolling.
        const resume = await s.browser.$('//button[starts-with(normalize-space(), "Resume (")]');
        await resume.waitForDisplayed({ timeout: 30000 }).catch(async (error) => {
          throw new Error(`${error.message}\n${await text()}`);
        });
        const onScreen = await s.browser.execute(() => {
          const button = [...document.querySelectorAll('.results-actions button')].find((b) => b.textContent.trim().startsWith('Resume ('));
          const r = button?.getBoundingClientRect();
          return !!r && r.top >= 0 && r.bottom <= window.innerHeight && r.left >= 0 && r.right <= window.innerWidth;
        });
        assert.ok(onScreen, 'Resume is on the first screen');
        const finished = (await text()).match(/(\d+) of (\d+) files finished before the app closed/);
        assert.ok(finished, await text());
        assert.match(await text(), /Interrupted - the app closed during the run/);
        assert.doesNotMatch(await text(), /shutting down|output conflicts/i);
        assert.equal(Number(finished[2]), m.count);
        assert.ok(Number(finished[1]) >= closedAt.size - 1 && Number(finished[1]) <= closedAt.size, JSON.stringify({ finished: finished[1], onDisk: closedAt.size }));
        assert.deepEqual(fs.readdirSync(outDir(m)).filter((f) => f.startsWith('.')), [], 'the engine removed the partial files at its start');
        screenshot(s, `${m.id}-mid-run`);

        await resume.waitForEnabled({ timeout: 30000 });
        await resume.click();
        await shown('.results-step:not([data-tone="warning"])', 'the results of the resumed run', 240000);
        assert.match(await s.browser.execute(() => document.querySelector('.results-step').textContent), new RegExp(`${m.count} converted`));
        const outputs = outputsOf(m);
        assert.deepEqual([...outputs.keys()].sort(), Array.from({ length: m.count }, (_, i) => m.output(i)).sort(), 'one output per source, no copy names');
        for (const [name, before] of closedAt) {
          assert.equal(outputs.get(name).ino, before.ino, `${name} was written again`);
          assert.equal(outputs.get(name).mtimeMs, before.mtimeMs, `${name} was written again`);
        }
        for (let i = 0; i < m.count; i += 1) m.whole(path.join(outDir(m), m.output(i)), i);

        // On the Jobs page the resumed run is the run it became: finished with every file, no error.
        await goToRoute(s.browser, '/jobs');
        await shown('.jobs-screen', 'the Jobs page');
        const jobs = await waitFor(
          () =>
            s.browser.execute(() => ({
              past: [...document.querySelectorAll('.jobs-row--past')].map((r) => `${r.querySelector('.jobs-history-output')?.textContent ?? ''} | ${r.querySelector('.jobs-status')?.textContent ?? ''}`),
              errors: document.querySelector('.jobs-stat--failed .jobs-stat-value')?.textContent ?? '',
            })),
          { timeoutMs: 15000, what: 'the jobs history' },
        );
        assert.equal(jobs.errors, '0', JSON.stringify(jobs));
        assert.ok(jobs.past.includes(`${m.count} done | Complete`), JSON.stringify(jobs));
        assert.ok(!jobs.past.some((row) => /Session|Interrupted|Failed|shutting down/.test(row)), JSON.stringify(jobs));
      } finally {
        if (held) engine.resume();
      }
    });
  }
});
