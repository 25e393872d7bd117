// Local media through the file schemes: audio and video play and seek from the shell's loopback file
// origin, which answers only requests that carry this start's secret and its own Host.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startShellSession, waitFor } from '../lib/session.js';

function request({ port, path: p, method = 'GET', headers = {} }) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path: p, method, headers, timeout: 5000 }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    req.on('timeout', () => req.destroy(new Error('request timed out')));
    req.on('error', reject);
    req.end();
  });
}

describe('media through the file schemes', { timeout: 90000 }, () => {
  let s;
  let dir;
  let video;
  let audio;
  before(async () => {
    dir = fs.mkdtempSync(path.join(fs.realpathSync(process.env.TMPDIR || '/tmp'), 'vorn-e2e-media-'));
    // Names with a blank, a non-ASCII letter and a "#" travel percent-encoded as one path component.
    video = path.join(dir, 'clip one ü#1.webm');
    audio = path.join(dir, 'tone (a).ogg');
    const ff = (args) => execFileSync('ffmpeg', ['-v', 'error', '-y', ...args], { timeout: 30000 });
    ff(['-f', 'lavfi', '-i', 'testsrc=duration=2:size=160x120:rate=15', '-c:v', 'libvpx', '-b:v', '200k', video]);
    ff(['-f', 'lavfi', '-i', 'sine=frequency=440:duration=2', '-c:a', 'libvorbis', audio]);
    s = await startShellSession();
    await s.browser.setTimeout({ script: 15000 });
  });
  after(async () => {
    await s?.stop();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  test('an <audio> element plays a file from convertFileSrc(path, "asset")', { timeout: 20000 }, async () => {
    const src = await s.browser.execute((file) => {
      const el = document.createElement('audio');
      el.id = 'e2e-audio';
      el.src = window.__VORN_INTERNALS__.convertFileSrc(file, 'asset');
      window.__e2eAudio = { error: null, play: null };
      el.addEventListener('error', () => (window.__e2eAudio.error = `${el.error?.code} ${el.error?.message}`));
      document.body.appendChild(el);
      // Sound starts on a user's gesture; the WebDriver click below is one.
      const btn = document.createElement('button');
      btn.id = 'e2e-audio-play';
      btn.textContent = 'play';
      Object.assign(btn.style, { position: 'fixed', left: '10px', top: '300px', zIndex: '2147483647' });
      btn.onclick = () => el.play().then(() => (window.__e2eAudio.play = 'ok'), (e) => (window.__e2eAudio.play = String(e)));
      document.body.appendChild(btn);
      return el.src;
    }, audio);
    assert.match(src, /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]+\/asset\/%2F/);
    await (await s.browser.$('#e2e-audio-play')).click();
    const state = await waitFor(
      () =>
        s.browser.execute(() => {
          const el = document.getElementById('e2e-audio');
          return window.__e2eAudio.error || el.currentTime > 0 ? { ...window.__e2eAudio, t: el.currentTime, duration: el.duration } : null;
        }),
      { timeoutMs: 8000, what: 'the audio to play' },
    );
    assert.equal(state.error, null);
    assert.ok(state.t > 0);
    assert.ok(Math.abs(state.duration - 2) < 0.1, `duration ${state.duration}`);
  });

  test('a <video> element plays and seeks a file from convertFileSrc(path, "media")', { timeout: 20000 }, async () => {
    const outcome = await s.browser.executeAsync((file, done) => {
      const el = document.createElement('video');
      el.muted = true;
      el.src = window.__VORN_INTERNALS__.convertFileSrc(file, 'media');
      document.body.appendChild(el);
      const fail = (what) => done({ failed: what, error: el.error ? `${el.error.code} ${el.error.message}` : null });
      el.addEventListener('error', () => fail('error event'));
      const timer = setTimeout(() => fail(`no progress: t=${el.currentTime} readyState=${el.readyState}`), 10000);
      el.play().catch((e) => fail(String(e)));
      const onTime = () => {
        if (el.currentTime <= 0) return;
        el.removeEventListener('timeupdate', onTime);
        const played = el.currentTime;
        el.addEventListener(
          'seeked',
          () => {
            clearTimeout(timer);
            done({ played, seekedTo: el.currentTime, duration: el.duration, width: el.videoWidth, height: el.videoHeight });
          },
          { once: true },
        );
        el.currentTime = 1.5;
      };
      el.addEventListener('timeupdate', onTime);
    }, video);
    assert.equal(outcome.failed, undefined, JSON.stringify(outcome));
    assert.ok(outcome.played > 0);
    assert.ok(Math.abs(outcome.seekedTo - 1.5) < 0.1, `seeked to ${outcome.seekedTo}`);
    assert.ok(Math.abs(outcome.duration - 2) < 0.1, `duration ${outcome.duration}`);
    assert.deepEqual([outcome.width, outcome.height], [160, 120]);
  });

  test('the loopback origin serves only requests with the secret and its own Host', { timeout: 15000 }, async () => {
    const origin = new URL(await s.browser.execute(() => window.__VORN_INTERNALS__.fileOrigin));
    const port = Number(origin.port);
    const secret = origin.pathname.slice(1);
    assert.equal(origin.hostname, '127.0.0.1');
    assert.match(secret, /^[0-9a-f]{16,}$/);
    const file = `/media/${encodeURIComponent(video)}`;
    const size = fs.statSync(video).size;

    const good = await request({ port, path: `/${secret}${file}`, headers: { Range: 'bytes=0-9' } });
    assert.equal(good.status, 206);
    assert.equal(good.headers['content-range'], `bytes 0-9/${size}`);
    assert.equal(good.headers['content-type'], 'video/webm');
    assert.deepEqual(good.body, fs.readFileSync(video).subarray(0, 10));

    const wrongSecret = secret.replace(/^./, (c) => (c === '0' ? '1' : '0'));
    for (const [what, req, status] of [
      ['no secret', { path: file }, 404],
      ['a wrong secret of the same length', { path: `/${wrongSecret}${file}` }, 404],
      ['the secret without its last character', { path: `/${secret.slice(0, -1)}${file}` }, 404],
      ['a foreign Host', { path: `/${secret}${file}`, headers: { Host: `evil.example:${port}` } }, 421],
      ['a foreign Host with the loopback address as its name', { path: `/${secret}${file}`, headers: { Host: '127.0.0.1.evil.example' } }, 421],
      ['a method other than GET or HEAD', { path: `/${secret}${file}`, method: 'POST' }, 405],
    ]) {
      const res = await request({ port, ...req });
      assert.equal(res.status, status, what);
      assert.ok(!res.body.includes(fs.readFileSync(video).subarray(0, 10)), `${what}: no file bytes`);
    }
  });
});
