// Runs cut off by a kill, on the real engines in the real window: for Audio, Pictures and Video a batch is
// started from the convert wizard, and once a few outputs are on disk (and the page has stored the run)
// the shell and its engines are killed with SIGKILL. Started again, the module's screen reads the run as
// interrupted with what finished, and "Resume" converts only the rest: each source ends with exactly one
// output, none under a copy name, and the outputs finished before the kill are the very same files
// (inode and modification time). Last, a pictures watch of the Watchdog killed half way: started again,
// it converts only what the killed run had not finished, counts those it had for that run, and leaves
// no partial file. Outputs are checked with ffprobe and ImageMagick's identify.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileTree, screenshot } from '../lib/fixtures.js';
import { goToRoute, screenHelpers } from '../lib/page.js';
import { checkScreenInBothModes } from '../lib/screens.js';
import { freshXdg, waitFor } from '../lib/session.js';
import { buildDir, holdEngineWhen, pgrep, restartableShell, shellFolderWith } from '../lib/sidecars.js';

const PROGRAMS = ['vorn-audio-sidecar', 'vorn-picture-sidecar', 'vorn-video-sidecar', 'vorn-organize-sidecar'];
const ffmpeg = (...args) => execFileSync('ffmpeg', ['-v', 'error', '-y', ...args], { timeout: 120000 });
const probeSeconds = (file) => Number(JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-print_format', 'json', '-show_format', file], { encoding: 'utf8' })).format.duration);
const pictureSize = (file) => execFileSync('identify', ['-format', '%w %h\n', file], { encoding: 'utf8' }).split('\n')[0];

// Each module's batch, with its engine program, converted one source at a time in name order. The run is
// held still (SIGSTOP) once two outputs are on disk and then killed; the third source is the one slow
// to convert, so the run is certainly still going at the kill, and the rest are small, so the resume
// after the restart is short.
const SLOW = 2;
const MODULES = [
  {
    id: 'audio',
    program: 'vorn-audio-sidecar',
    flow: 'audio.convert',
    settings: { 'vorn-audio.convert-settings.v1': { convertWorkerCpuPercent: 10 } },
    count: 5,
    seconds: (i) => (i === SLOW ? 600 : 2),
    make(dir, i) {
      ffmpeg('-f', 'lavfi', '-i', `sine=frequency=${300 + 30 * i}:duration=${this.seconds(i)}:sample_rate=44100`, '-ac', '2', path.join(dir, `take${i}.wav`));
    },
    // The wizard's first format card (Ogg).
    output: (i) => `take${i}.ogg`,
    whole(file, i) {
      assert.ok(Math.abs(probeSeconds(file) - this.seconds(i)) < 0.3, `${file} holds the whole recording`);
    },
  },
  {
    id: 'pictures',
    program: 'vorn-picture-sidecar',
    flow: 'pictures.convert',
    settings: { 'vorn-pictures.convert-settings.v1': { maxConcurrentEncoders: 1, ffmpegThreadsPerEncoder: 1 } },
    count: 5,
    size: (i) => (i === SLOW ? '4800x3600' : '320x240'),
    make(dir, i) {
      execFileSync('convert', ['-seed', String(7 + i), '-size', this.size(i), 'xc:gray', '+noise', 'Random', path.join(dir, `pic${i}.png`)], { timeout: 60000 });
    },
    output: (i) => `pic${i}.webp`,
    // The interrupted run's screen is also looked at in German, and checked with axe-core.
    screens: true,
    // WebP among the format columns (the simple card's choice is not always carried over).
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
    whole(file, i) {
      assert.equal(pictureSize(file), this.size(i).replace('x', ' '), `${file} is a whole picture`);
    },
  },
  {
    id: 'video',
    program: 'vorn-video-sidecar',
    flow: 'video.convert',
    settings: { 'vorn-video.convert-settings.v1': { maxConcurrentEncoders: 1, ffmpegThreadsPerEncoder: 1 } },
    // A video engine takes seconds over even a small clip: the slow one is the last.
    count: 3,
    seconds: (i) => (i === SLOW ? 4 : 1),
    make(dir, i) {
      const source = i === SLOW ? `testsrc2=size=640x360:rate=25:duration=4,noise=alls=${20 + i}:allf=t` : 'testsrc2=size=320x180:rate=25:duration=1';
      ffmpeg('-f', 'lavfi', '-i', source, '-c:v', 'ffv1', path.join(dir, `clip${i}.mkv`));
    },
    output: (i) => `clip${i}.mp4`,
    whole(file, i) {
      assert.ok(Math.abs(probeSeconds(file) - this.seconds(i)) < 0.2, `${file} holds the whole clip`);
    },
  },
];

// The bounds of the file and of each case are for a stalled run only: every step has its own wait. On
// two cores shared with four other journeys (and a busy machine around them) a case took over four
// minutes of the five it had, and the four cases seventeen minutes.
describe('runs interrupted by a kill and resumed', { timeout: 2700000 }, () => {
  let work;
  let bin;
  let shells;
  let profile;
  let s;
  before(async () => {
    work = fs.mkdtempSync(path.join(fs.realpathSync(os.tmpdir()), 'vorn-e2e-interrupted-'));
    profile = path.join(work, 'profile');
    fs.mkdirSync(profile);
    for (const m of MODULES) {
      fs.mkdirSync(path.join(work, m.id, 'in'), { recursive: true });
      fs.mkdirSync(path.join(work, m.id, 'out'), { recursive: true });
      for (let i = 0; i < m.count; i += 1) m.make(path.join(work, m.id, 'in'), i);
    }
    bin = shellFolderWith(Object.fromEntries(PROGRAMS.map((name) => [name, path.join(buildDir(), 'bin', name)])));
    shells = restartableShell({ shell: bin.shell, env: freshXdg(profile), work });
    await startWindow(MODULES.map(inputOf), { settings: { storage: Object.assign({}, ...MODULES.map((m) => m.settings)) } });
  });
  after(async () => {
    await shells?.session()?.stop();
    bin?.remove();
    if (work && !process.env.VORN_E2E_KEEP) fs.rmSync(work, { recursive: true, force: true });
  });

  const { text, click, shown } = screenHelpers(() => s.browser, { timeoutMs: 30000 });
  const a11y = [];

  /** The page in another language (its setting), reloaded. */
  async function useLocale(locale) {
    await s.browser.execute((l) => {
      const key = 'vorn-suite::settings';
      const settings = JSON.parse(localStorage.getItem(key) || '{}');
      settings['__shell:locale'] = l;
      localStorage.setItem(key, JSON.stringify(settings));
    }, locale);
    await s.browser.refresh();
    await waitFor(() => s.browser.execute(() => typeof window.__VORN_INTERNALS__ === 'object' && document.readyState === 'complete'), { timeoutMs: 60000, what: 'the page again' });
  }

  /** The module's finished outputs (hidden partial files are not outputs), with what stat says of each. */
  const outputsOf = (m) =>
    new Map(
      fs
        .readdirSync(path.join(work, m.id, 'out'))
        .filter((f) => !f.startsWith('.'))
        .map((f) => [f, fs.statSync(path.join(work, m.id, 'out', f))]),
    );

  /** Whether the page's storage on disk (the web view's own files) holds `needle`, as the page wrote it. */
  function storedOnDisk(needle) {
    const wide = Buffer.from(needle, 'utf16le');
    const plain = Buffer.from(needle, 'utf8');
    const walk = (dir) =>
      fs.readdirSync(dir, { withFileTypes: true }).some((e) => {
        const p = path.join(dir, e.name);
        if (e.isDirectory()) return walk(p);
        if (!/localstorage/i.test(p)) return false;
        const bytes = fs.readFileSync(p);
        return bytes.includes(wide) || bytes.includes(plain);
      });
    return walk(profile);
  }

  // The folders the running window's folder dialogs answer with, in turn. A window is started with the
  // sources of the batches still to come, so a batch needs a window of its own only after one went wrong.
  let replies = [];
  const inputOf = (m) => path.join(work, m.id, 'in');
  async function startWindow(folders, options) {
    s = shells.session() ? await shells.restart(folders) : await shells.start(folders, options);
    replies = [...folders];
  }

  /** Starts the batch from the wizard's advanced output step into the module's output folder. */
  async function startBatch(m) {
    if (replies[0] !== inputOf(m)) await startWindow([inputOf(m)]);
    await goToRoute(s.browser, `/${m.id}/convert`);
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
    // Typed through the page: the driver's key presses stall while the audio step's sample players load.
    await s.browser.execute((value) => {
      const input = document.getElementById('setup-output-folder');
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, value);
      input.dispatchEvent(new Event('input', { bubbles: true }));
    }, path.join(work, m.id, 'out'));
    await waitFor(async () => (await (await s.browser.$('#setup-output-folder')).getValue()) === path.join(work, m.id, 'out'), { what: 'the output folder typed' });
    await m.chooseFormat?.(s.browser);
    try {
      await click('Review');
    } catch (error) {
      throw new Error(`${error.message}\n${await text()}`);
    }
    await shown('.review-page', 'the review', 90000);
    await click('Start converting');
    await shown('[data-testid="convert-progress"]', 'the progress view');
  }

  for (const m of MODULES) {
    test(`${m.id}: killed mid-run, read as interrupted, resumed without converting finished files again`, { timeout: 600000 }, async () => {
      await startBatch(m);
      // A few outputs finished, and the page's record of the run (its attempt) stored on disk. The engine
      // runs in slices until two outputs are there and is held still until the kill: the outputs on disk
      // now are the ones finished before it, and the slow source is still being converted.
      const frozen = (await holdEngineWhen(bin.dir, m.program, () => outputsOf(m).size >= 2, { what: 'two finished outputs' })).pids;
      const attempt = await waitFor(() => s.browser.execute((key) => JSON.parse(localStorage.getItem(key) ?? '{}').runAttemptId ?? '', `vorn-suite::flow::${m.flow}:v1`), {
        what: 'the page to store the run',
      });
      await waitFor(() => storedOnDisk(attempt), { timeoutMs: 30000, intervalMs: 50, what: 'the page storage written to disk' });
      for (const pid of [...pgrep(bin.dir), ...frozen]) {
        try {
          process.kill(pid, 'SIGKILL');
        } catch {}
      }
      const killedAt = outputsOf(m);
      assert.ok(killedAt.size < m.count, `the run was still going when killed (${killedAt.size} of ${m.count})`);
      await waitFor(() => pgrep(bin.dir).length === 0, { timeoutMs: 15000, what: 'the shell and its engines to end' });
      await shells.session().stop();
      // Started again with the next batches' sources for its dialogs.
      replies = MODULES.slice(MODULES.indexOf(m) + 1).map(inputOf);
      s = await shells.start(replies);

      await goToRoute(s.browser, `/${m.id}/convert`);
      await shown('.results-step', 'the interrupted run', 30000);
      const finished = await waitFor(
        async () => {
          const read = await text();
          const match = read.match(/(\d+) of (\d+) files finished before the app closed/);
          return match ? { finished: Number(match[1]), total: Number(match[2]) } : null;
        },
        { timeoutMs: 30000, what: 'what the interrupted run finished' },
      ).catch(async (error) => {
        // What the page shows instead, and the engine's records of its runs.
        const records = fileTree(profile).filter((f) => /(^|\/)runs\/[^/]+\.json$/.test(f));
        const shown = records.map((f) => `${f}: ${fs.readFileSync(path.join(profile, f), 'utf8').replace(/"rows":\[.*?\]/s, '"rows":[…]').slice(0, 400)}`);
        throw new Error(`${error.message}\n${await text()}\n${shown.join('\n')}`);
      });
      assert.match(await text(), /Interrupted - the app closed during the run/);
      assert.equal(finished.total, m.count);
      // The output written just before the kill may not be recorded yet; it is recognised on resume.
      assert.ok(finished.finished >= killedAt.size - 1 && finished.finished <= killedAt.size, JSON.stringify({ finished, onDisk: killedAt.size }));
      if (m.screens) {
        await checkScreenInBothModes(s, `${m.id}-interrupted`, a11y);
        assert.deepEqual(a11y, []);
        await useLocale('de');
        await waitFor(async () => /Unterbrochen/.test(await text()) && /Fortsetzen \(\d+ offen\)/.test(await text()), { timeoutMs: 30000, what: 'the interrupted run in German' });
        screenshot(s, `${m.id}-interrupted-de`);
        await useLocale('en');
        await waitFor(async () => /files finished before the app closed/.test(await text()), { timeoutMs: 30000, what: 'the interrupted run in English again' });
      }
      const resume = await s.browser.$(`//button[starts-with(normalize-space(), "Resume (")]`);
      await resume.waitForEnabled({ timeout: 30000 });
      await resume.click();
      await shown('.results-step:not([data-tone="warning"])', 'the results of the resumed run', 240000);
      assert.match(await s.browser.execute(() => document.querySelector('.results-step').textContent), new RegExp(`${m.count} converted`));

      assert.deepEqual(fs.readdirSync(path.join(work, m.id, 'out')).filter((f) => f.startsWith('.')), [], 'no partial file is left');
      const outputs = outputsOf(m);
      assert.deepEqual([...outputs.keys()].sort(), Array.from({ length: m.count }, (_, i) => m.output(i)).sort(), 'one output per source, no copy names, no partial file');
      for (const [name, before] of killedAt) {
        const now = outputs.get(name);
        assert.equal(now.ino, before.ino, `${name} was written again`);
        assert.equal(now.mtimeMs, before.mtimeMs, `${name} was written again`);
      }
      for (let i = 0; i < m.count; i += 1) m.whole(path.join(work, m.id, 'out', m.output(i)), i);
    });
  }

  test('a pictures watch killed mid-run: started again, nothing converted twice, finished files counted, no partial file', { timeout: 600000 }, async () => {
    const dir = (name) => path.join(work, 'watch', name);
    for (const d of ['in', 'out', 'staging']) fs.mkdirSync(dir(d), { recursive: true });
    const store = path.join(profile, 'data', 'vorn-suite', 'watchdog');
    fs.mkdirSync(store, { recursive: true });
    const id = crypto.randomUUID();
    const time = new Date().toISOString();
    const watch = {
      id,
      name: 'Photos',
      enabled: true,
      module: 'pictures',
      settingsSchemaVersion: 1,
      createdAt: time,
      updatedAt: time,
      existingFilesPolicy: 'new-only',
      input: { folders: [dir('in')], recursive: true, includeFormats: ['png'], skipJunkDirectories: true },
      output: {
        folder: dir('out'),
        preserveStructure: true,
        plan: {
          outputFormats: ['webp'],
          onConflict: 'overwrite',
          onSelfConvert: 'skip',
          resize: { mode: 'none', filter: 'lanczos', noUpscale: true },
          // Lossless noise is slow to encode: the first output comes with the rest of the batch still to do.
          quality: { preset: 'high', qualityValue: 100, lossless: true },
          metadata: { mode: 'keep-all', preserveOrientationAfterRotate: false, stripGps: false, stripDeviceIdentity: false },
          watermark: { enabled: false, position: 'br', marginPx: 20, opacity: 0.6, scalePercent: 20 },
          color: { iccOut: 'keep', warnOnGamutLoss: true },
          autoRotate: true,
          rename: { template: '{filename}.{ext}', lowercaseExt: true, enforceOutputDir: true },
        },
      },
      onSuccess: { sourceAction: 'leave' },
      triggers: { onNewFiles: true, intervalMs: null, allowApiTrigger: false },
      folderWatch: { debounceMs: 1500, settleMs: 3000 },
      failure: { maxRetries: 2, poisonAfter: 3 },
      maxFilesPerRun: 2000,
    };
    fs.writeFileSync(path.join(store, 'watches.json'), JSON.stringify({ schemaVersion: 1, watches: [watch] }, null, 2));
    const ledger = () => {
      try {
        return JSON.parse(fs.readFileSync(path.join(store, 'ledger', `${id}.json`), 'utf8'));
      } catch {
        return {};
      }
    };
    const runs = () => {
      try {
        return JSON.parse(fs.readFileSync(path.join(store, 'runs', `${id}.json`), 'utf8'));
      } catch {
        return [];
      }
    };
    await startWindow([]);
    const names = Array.from({ length: 8 }, (_, i) => `shot${i}`);
    for (const [i, n] of names.entries()) execFileSync('convert', ['-seed', String(40 + i), '-size', '1200x900', 'xc:gray', '+noise', 'Random', dir(`staging/${n}.png`)], { timeout: 60000 });
    // Moved in at once; a rename keeps the old modification time, so they are settled at once.
    for (const n of names) fs.renameSync(dir(`staging/${n}.png`), dir(`in/${n}.png`));
    await waitFor(() => Object.values(ledger()).some((e) => e.lastStatus === 'in-flight'), { timeoutMs: 60000, intervalMs: 20, what: 'the batch to start' });
    const finished = () => new Map(fs.readdirSync(dir('out')).filter((f) => !f.startsWith('.')).map((f) => [f, fs.statSync(dir(`out/${f}`))]));
    // Held still at its first output until the kill, so the run is still going however fast the machine converts.
    const frozen = (await holdEngineWhen(bin.dir, 'vorn-picture-sidecar', () => finished().size > 0, { timeoutMs: 120000, what: 'a first output of the batch' })).pids;
    for (const pid of [...pgrep(bin.dir), ...frozen]) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {}
    }
    const killedAt = finished();
    assert.ok(killedAt.size < names.length, `the run was still going when killed (${killedAt.size} of ${names.length})`);
    await waitFor(() => pgrep(bin.dir).length === 0, { timeoutMs: 15000, what: 'the shell and its engines to end' });
    await shells.session().stop();
    s = await shells.start([]);

    const handled = (e) => e && e.lastStatus !== 'in-flight' && e.lastStatus !== 'failed';
    await waitFor(() => names.every((n) => handled(ledger()[dir(`in/${n}.png`)])), { timeoutMs: 180000, intervalMs: 250, what: 'every picture handled after the restart' });
    assert.deepEqual(
      names.map((n) => ledger()[dir(`in/${n}.png`)].lastStatus),
      names.map(() => 'success'),
    );
    assert.deepEqual(fs.readdirSync(dir('out')).filter((f) => f.startsWith('.')), [], 'no partial file is left');
    const outputs = finished();
    assert.deepEqual([...outputs.keys()].sort(), names.map((n) => `${n}.webp`).sort(), 'one output per picture, none under a copy name');
    for (const [name, before] of killedAt) {
      assert.equal(outputs.get(name).ino, before.ino, `${name} was written again`);
      assert.equal(outputs.get(name).mtimeMs, before.mtimeMs, `${name} was written again`);
    }
    for (const name of outputs.keys()) assert.equal(pictureSize(dir(`out/${name}`)), '1200 900', name);
    // The killed run counts what it had finished (at least what was on disk, less one written as it was
    // killed); the run after it counts the rest: together every picture once.
    // The ledger is written before the run's closing record: the history is read once no run is open.
    const history = await waitFor(() => (runs().some((r) => r.status === 'queued') ? null : runs()), { timeoutMs: 30000, intervalMs: 100, what: 'the runs to be closed' });
    const killed = history.find((r) => r.errorSummary === 'Run interrupted when the app closed.');
    assert.ok(killed, JSON.stringify(history));
    assert.ok(killed.successCount >= killedAt.size - 1, JSON.stringify(killed));
    assert.equal(history.filter((r) => r.status === 'succeeded').reduce((n, r) => n + r.successCount, 0) + killed.successCount, names.length, JSON.stringify(history));
  });
});
