// The Watchdog keeps each file's place below the watched folder: an audio watch with "Include
// subfolders" and "Preserve folder structure" (and the app's default "Overwrite") gets a 20-second
// "song.wav" in Sub2/ and later a 30-second "song.wav" in Sub3/, each in a run of its own; each output
// lands in its own subfolder of the output folder and holds its own recording (checked with ffprobe),
// and neither replaces the other. A second watch has two watched folders, both named "Music", that each
// get a "CD2/01.flac" of their own (with "Delete source files"): each folder's output lands in a
// branch of its own ("Music" and "Music (2)"), both are kept whole, and both sources go.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { freshXdg, waitFor } from '../lib/session.js';
import { buildDir, restartableShell, shellFolderWith } from '../lib/sidecars.js';
import { audioWatch } from '../lib/watches.js';

const seconds = (file) => Number(JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-print_format', 'json', '-show_format', file], { encoding: 'utf8' })).format.duration);

describe('an audio watch over subfolders', { timeout: 300000 }, () => {
  let work;
  let bin;
  let shells;
  let store;
  const id = crypto.randomUUID();
  const twoFolders = crypto.randomUUID();
  const dir = (name) => path.join(work, name);
  const read = (kind, watchId, empty) => {
    try {
      return JSON.parse(fs.readFileSync(path.join(store, kind, `${watchId}.json`), 'utf8'));
    } catch {
      return empty;
    }
  };
  const ledger = (watchId = id) => read('ledger', watchId, {});

  before(async () => {
    work = fs.mkdtempSync(path.join(fs.realpathSync(os.tmpdir()), 'vorn-e2e-watch-subfolders-'));
    for (const d of ['in/Sub2', 'in/Sub3', 'out', 'staging', 'profile', 'rips/Music/CD2', 'imports/Music/CD2', 'out-audio']) fs.mkdirSync(dir(d), { recursive: true });
    const xdg = freshXdg(dir('profile'));
    store = path.join(xdg.XDG_DATA_HOME, 'vorn-suite', 'watchdog');
    fs.mkdirSync(store, { recursive: true });
    const watch = audioWatch(id, 'Songs', dir('in'), dir('out'));
    watch.output.plan.onConflict = 'overwrite';
    const both = audioWatch(twoFolders, 'Two folders', dir('rips/Music'), dir('out-audio'), { onSuccess: { sourceAction: 'delete', deleteConfirmed: true } });
    both.input.folders.push(dir('imports/Music'));
    both.output.plan.onConflict = 'overwrite';
    fs.writeFileSync(path.join(store, 'watches.json'), JSON.stringify({ schemaVersion: 1, watches: [watch, both] }, null, 2));
    bin = shellFolderWith({ 'vorn-audio-sidecar': path.join(buildDir(), 'bin', 'vorn-audio-sidecar') });
    shells = restartableShell({ shell: bin.shell, env: xdg, work });
    await shells.start([]);
  });
  after(async () => {
    await shells?.session()?.stop();
    bin?.remove();
    if (work && !process.env.VORN_E2E_KEEP) fs.rmSync(work, { recursive: true, force: true });
  });

  test('same-named files dropped into two subfolders land in their own subfolders, each whole', { timeout: 240000 }, async () => {
    for (const [sub, length, tone] of [['Sub2', 20, 440], ['Sub3', 30, 660]]) {
      execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `sine=frequency=${tone}:duration=${length}`, dir(`staging/song.wav`)]);
      fs.renameSync(dir('staging/song.wav'), dir(`in/${sub}/song.wav`));
      await waitFor(() => ledger()[dir(`in/${sub}/song.wav`)]?.lastStatus === 'success', { timeoutMs: 120000, intervalMs: 250, what: `the watch to convert ${sub}/song.wav` });
    }
    assert.deepEqual(fs.readdirSync(dir('out')).sort(), ['Sub2', 'Sub3'], 'nothing lands flat in the output folder');
    assert.ok(Math.abs(seconds(dir('out/Sub2/song.mp3')) - 20) < 0.3, 'Sub2 keeps its own 20-second song');
    assert.ok(Math.abs(seconds(dir('out/Sub3/song.mp3')) - 30) < 0.3, 'Sub3 has its 30-second song');
  });

  test('two watched folders that each hold CD2/01.flac keep both outputs, each in its own branch, and lose neither', { timeout: 240000 }, async () => {
    const sha = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
    for (const [folder, length, tone] of [['rips/Music', 20, 440], ['imports/Music', 30, 660]]) {
      execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `sine=frequency=${tone}:duration=${length}`, dir('staging/01.flac')]);
      fs.renameSync(dir('staging/01.flac'), dir(`${folder}/CD2/01.flac`));
      await waitFor(() => ledger(twoFolders)[dir(`${folder}/CD2/01.flac`)]?.lastStatus === 'success', { timeoutMs: 120000, intervalMs: 250, what: `the watch to convert ${folder}/CD2/01.flac` });
    }
    assert.deepEqual(fs.readdirSync(dir('out-audio')).sort(), ['Music', 'Music (2)'], 'each watched folder has its own branch');
    const first = dir('out-audio/Music/CD2/01.mp3');
    const second = dir('out-audio/Music (2)/CD2/01.mp3');
    assert.ok(Math.abs(seconds(first) - 20) < 0.3, 'the first folder keeps its 20-second recording');
    assert.ok(Math.abs(seconds(second) - 30) < 0.3, 'the second folder has its 30-second recording');
    assert.notEqual(sha(first), sha(second));
    // Both sources were deleted after their conversions, and the ledger knows which output is whose.
    for (const folder of ['rips/Music', 'imports/Music']) assert.deepEqual(fs.readdirSync(dir(`${folder}/CD2`)), [], `${folder}/CD2/01.flac went to the trash`);
    assert.deepEqual(ledger(twoFolders)[dir('imports/Music/CD2/01.flac')].outputs, [second]);
    // Each run names the file it converted and what it wrote.
    const runs = await waitFor(
      () => {
        const list = read('runs', twoFolders, []).filter((r) => r.status !== 'skipped-empty');
        return list.length === 2 && list.every((r) => r.status !== 'queued') ? list : null;
      },
      { timeoutMs: 30000, intervalMs: 100, what: "the watch's runs to be recorded as finished" },
    );
    assert.deepEqual(
      runs.map((r) => [r.status, r.successCount, r.failCount, r.files]),
      [
        ['succeeded', 1, 0, [{ source: dir('imports/Music/CD2/01.flac'), outcome: 'converted', outputs: [second] }]],
        ['succeeded', 1, 0, [{ source: dir('rips/Music/CD2/01.flac'), outcome: 'converted', outputs: [first] }]],
      ],
    );
  });
});
