// The Jobs page's "Retry failed" of an audio run on the real audio engine: a run of two recordings,
// one of them unreadable, ends with a failed file and a job the engine keeps; once the file is readable,
// "Retry failed" on the Jobs page converts it again as a new attempt of that job (the flow and the
// engine's job both name the attempt) and leaves the converted one alone; the run's result is the
// retry's. The output is checked with ffprobe.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { clickButtonNamed, goToRoute } from '../lib/page.js';
import { freshXdg, waitFor } from '../lib/session.js';
import { buildDir, restartableShell, shellFolderWith } from '../lib/sidecars.js';

const tone = (file, hz) => execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `sine=frequency=${hz}:duration=1:sample_rate=44100`, file], { timeout: 30000 });
const seconds = (file) => Number(JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-print_format', 'json', '-show_format', file], { encoding: 'utf8' })).format.duration);

describe('"Retry failed" on the Jobs page', { timeout: 240000 }, () => {
  let work;
  let bin;
  let shells;
  const dir = (name) => path.join(work, name);

  before(async () => {
    work = fs.mkdtempSync(path.join(fs.realpathSync(os.tmpdir()), 'vorn-e2e-jobs-retry-'));
    for (const d of ['in', 'out', 'profile']) fs.mkdirSync(dir(d));
    tone(dir('in/good.wav'), 440);
    // Not a recording at all: the run cannot read it.
    fs.writeFileSync(dir('in/bad.wav'), Buffer.alloc(4096, 7));
    bin = shellFolderWith({ 'vorn-audio-sidecar': path.join(buildDir(), 'bin', 'vorn-audio-sidecar') });
    shells = restartableShell({ shell: bin.shell, env: freshXdg(dir('profile')), work });
    await shells.start([]);
  });
  after(async () => {
    await shells?.session()?.stop();
    bin?.remove();
    if (work && !process.env.VORN_E2E_KEEP) fs.rmSync(work, { recursive: true, force: true });
  });

  test('converts the run\'s failed file again as a new attempt of the job the engine kept', { timeout: 200000 }, async () => {
    const s = shells.session();
    const page = (script, arg) => s.browser.executeAsync(script, arg);
    await waitFor(() => s.browser.execute(() => typeof window.__vornTest?.sidecar('audio')?.send === 'function'), { timeoutMs: 30000, what: 'the audio engine\'s client' });

    // The first run, as the convert wizard starts it; its result goes into the audio Convert flow.
    const items = ['good', 'bad'].map((name) => ({ id: name, inputFile: dir(`in/${name}.wav`), outputFile: dir(`out/${name}.mp3`), outputFormat: 'mp3', decision: 'overwrite' }));
    const first = await page((request, done) => {
      window.__vornTest.sidecar('audio').send('run_conversion', request).then((result) => {
        window.__vornTest.getStore('audio.convert').setMany({ step: 'results', runResult: result, runAttemptId: request.attemptId, outputPath: request.outputFilePath });
        done(result);
      }, (error) => done({ error: String(error) }));
    }, { conversionItems: items, outputFilePath: dir('out'), attemptId: 'attempt-first' });
    assert.equal(typeof first.jobId, 'string', JSON.stringify(first).slice(0, 400));
    assert.deepEqual(first.rows.map((r) => [path.basename(r.inputFile), r.status]).sort(), [['bad.wav', 'failed'], ['good.wav', 'completed']]);
    assert.equal(fs.existsSync(dir('out/bad.mp3')), false);
    const goodWritten = fs.statSync(dir('out/good.mp3')).mtimeMs;

    // The file is readable now; the Jobs page offers the retry.
    tone(dir('in/bad.wav'), 660);
    await goToRoute(s.browser, '/jobs');
    await waitFor(() => clickButtonNamed(s.browser, 'Retry failed'), { timeoutMs: 30000, what: 'the "Retry failed" button' });
    const flow = () => s.browser.execute(() => window.__vornTest.getStore('audio.convert').exportSnapshot(['step', 'runResult', 'runAttemptId', 'isRetryingFailed']));
    const done = await waitFor(async () => {
      const f = await flow();
      const retried = f.runAttemptId !== 'attempt-first' && f.runResult?.attemptId === f.runAttemptId;
      return retried && f.step === 'results' && f.isRetryingFailed === false ? f : null;
    }, { timeoutMs: 120000, intervalMs: 250, what: 'the retry\'s result in the flow' });

    // The job's rows are the run's: the file converted before and the one converted now.
    assert.deepEqual(done.runResult.rows.map((r) => [path.basename(r.inputFile), r.status]).sort(), [['bad.wav', 'completed'], ['good.wav', 'completed']]);
    assert.equal(fs.statSync(dir('out/good.mp3')).mtimeMs, goodWritten, 'the file converted before is not converted again');
    const jobs = await page((_, finish) => window.__vornTest.sidecar('audio').send('list_jobs', {}).then(finish, (e) => finish({ error: String(e) })), null);
    assert.equal(jobs.jobs.find((j) => j.jobId === first.jobId)?.attemptId, done.runAttemptId, 'the engine\'s job answers to the retry\'s attempt');
    assert.ok(Math.abs(seconds(dir('out/bad.mp3')) - 1) < 0.2, 'the retried output holds the whole recording');
  });
});
