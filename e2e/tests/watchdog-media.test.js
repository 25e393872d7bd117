// The Watchdog on the real picture and video engines: a picture watch (PNG to WebP) and a video watch
// (Matroska to MP4) each convert the file dropped into their folder through their module's engine, the
// way a watch run reaches every converting engine. Ledgers and run histories are read from the
// Watchdog's own files; outputs are checked with vipsheader and ffprobe.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { freshXdg, waitFor } from '../lib/session.js';
import { buildDir, restartableShell, shellFolderWith } from '../lib/sidecars.js';
import { pictureWatch, videoWatch } from '../lib/watches.js';

const run = (program, ...args) => execFileSync(program, args, { encoding: 'utf8', timeout: 60000 });

describe('the Watchdog on the real picture and video engines', { timeout: 300000 }, () => {
  let work;
  let bin;
  let shells;
  let store;
  const ids = { pictures: crypto.randomUUID(), video: crypto.randomUUID() };
  const dir = (name) => path.join(work, name);
  const read = (kind, id, empty) => {
    try {
      return JSON.parse(fs.readFileSync(path.join(store, kind, `${id}.json`), 'utf8'));
    } catch {
      return empty;
    }
  };
  /** Moves a file made in the staging folder into a watched folder in one step. */
  const drop = (name, folder) => fs.renameSync(dir(`staging/${name}`), dir(`${folder}/${name}`));

  before(async () => {
    work = fs.mkdtempSync(path.join(fs.realpathSync(os.tmpdir()), 'vorn-e2e-watchdog-media-'));
    for (const d of ['pics-in', 'pics-out', 'clips-in', 'clips-out', 'staging', 'profile']) fs.mkdirSync(dir(d));
    const xdg = freshXdg(dir('profile'));
    store = path.join(xdg.XDG_DATA_HOME, 'vorn-suite', 'watchdog');
    fs.mkdirSync(store, { recursive: true });
    const watches = [pictureWatch(ids.pictures, 'Pictures inbox', dir('pics-in'), dir('pics-out')), videoWatch(ids.video, 'Clips inbox', dir('clips-in'), dir('clips-out'))];
    fs.writeFileSync(path.join(store, 'watches.json'), JSON.stringify({ schemaVersion: 1, watches }, null, 2));
    bin = shellFolderWith({
      'vorn-picture-sidecar': path.join(buildDir(), 'bin', 'vorn-picture-sidecar'),
      'vorn-video-sidecar': path.join(buildDir(), 'bin', 'vorn-video-sidecar'),
    });
    shells = restartableShell({ shell: bin.shell, env: xdg, work });
    await shells.start([]);
  });
  after(async () => {
    await shells?.session()?.stop();
    bin?.remove();
    if (work && !process.env.VORN_E2E_KEEP) fs.rmSync(work, { recursive: true, force: true });
  });

  test('a picture watch and a video watch convert what is dropped into their folders through their engines', { timeout: 240000 }, async () => {
    run('convert', '-seed', '7', '-size', '96x64', 'plasma:fractal', dir('staging/sky.png'));
    run('ffmpeg', '-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=160x120:rate=25:duration=2', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', dir('staging/clip.mkv'));
    drop('sky.png', 'pics-in');
    drop('clip.mkv', 'clips-in');
    for (const [module, file] of [['pictures', dir('pics-in/sky.png')], ['video', dir('clips-in/clip.mkv')]]) {
      await waitFor(() => read('ledger', ids[module], {})[file]?.lastStatus === 'success', { timeoutMs: 180000, intervalMs: 250, what: `the ${module} watch to convert its file` });
      // The ledger is written before the run's closing record: the run is read once it has one.
      const history = await waitFor(
        () => {
          const runs = read('runs', ids[module], []);
          return runs.some((r) => r.status !== 'queued' && r.status !== 'skipped-empty') && !runs.some((r) => r.status === 'queued') ? runs : null;
        },
        { timeoutMs: 30000, intervalMs: 100, what: `the ${module} watch's run to be recorded as finished` },
      );
      assert.deepEqual(history.filter((r) => r.status !== 'skipped-empty').map((r) => [r.status, r.fileCount, r.successCount]), [['succeeded', 1, 1]]);
    }
    assert.deepEqual([run('vipsheader', '-f', 'vips-loader', dir('pics-out/sky.webp')).trim(), run('vipsheader', '-f', 'width', dir('pics-out/sky.webp')).trim()], ['webpload', '96']);
    const probe = JSON.parse(run('ffprobe', '-v', 'error', '-print_format', 'json', '-show_format', '-show_streams', dir('clips-out/clip.mp4')));
    assert.equal(probe.streams.find((s) => s.codec_type === 'video')?.codec_name, 'h264');
    assert.ok(Math.abs(Number(probe.format.duration) - 2) < 0.2, 'the output holds the whole clip');
  });
});
