// The Watchdog keeps each file's place below the watched folder: an audio watch with "Include
// subfolders" and "Preserve folder structure" (and the app's default "Overwrite") gets a 20-second
// "song.wav" in Sub2/ and later a 30-second "song.wav" in Sub3/, each in a run of its own; each output
// lands in its own subfolder of the output folder and holds its own recording (checked with ffprobe),
// and neither replaces the other.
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
  const dir = (name) => path.join(work, name);
  const ledger = () => {
    try {
      return JSON.parse(fs.readFileSync(path.join(store, 'ledger', `${id}.json`), 'utf8'));
    } catch {
      return {};
    }
  };

  before(async () => {
    work = fs.mkdtempSync(path.join(fs.realpathSync(os.tmpdir()), 'vorn-e2e-watch-subfolders-'));
    for (const d of ['in/Sub2', 'in/Sub3', 'out', 'staging', 'profile']) fs.mkdirSync(dir(d), { recursive: true });
    const xdg = freshXdg(dir('profile'));
    store = path.join(xdg.XDG_DATA_HOME, 'vorn-suite', 'watchdog');
    fs.mkdirSync(store, { recursive: true });
    const watch = audioWatch(id, 'Songs', dir('in'), dir('out'));
    watch.output.plan.onConflict = 'overwrite';
    fs.writeFileSync(path.join(store, 'watches.json'), JSON.stringify({ schemaVersion: 1, watches: [watch] }, null, 2));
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
});
