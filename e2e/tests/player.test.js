// The media player in the real window, as a user goes: a folder of generated audio, video and a cover
// picture scanned into the library; audio plays with its cover and the visualiser drawing; a seek, the
// queue under a type filter, repeat off / all / one and a file's loop tags; a small video played from
// memory; and a 3 GiB video (a sparse file: its media data has a 3 GiB hole in the middle) streamed
// through the media scheme, which a seek past the middle (beyond what it has read) answers by range. Every screen is checked in
// both colour modes.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { goToRoute } from '../lib/page.js';
import { checkScreenInBothModes } from '../lib/screens.js';
import { freshXdg, startShellSession, waitFor } from '../lib/session.js';
import { buildDir, descendants, shellFolderWith } from '../lib/sidecars.js';

const GiB = 1024 * 1024 * 1024;
const GAP = 3 * GiB;
const ffmpeg = (...args) => execFileSync('ffmpeg', ['-v', 'error', '-y', ...args], { timeout: 60000 });
const tone = (file, seconds, hz, ...extra) => ffmpeg('-f', 'lavfi', '-i', `sine=frequency=${hz}:sample_rate=44100:duration=${seconds}`, ...extra, file);

/**
 * `target` made from a fast-start MP4: a hole of `gap` bytes opens in its media data at the chunk that
 * starts nearest the middle of the file, and the chunk offsets after it move by the gap. The hole is
 * never written, so the file takes the disk space of the source. Returns the offset where the hole starts.
 */
function sparseMp4(source, target, gap) {
  const buf = fs.readFileSync(source);
  const boxes = (start, end) => {
    const out = [];
    for (let at = start; at + 8 <= end; ) {
      const size = buf.readUInt32BE(at);
      if (size < 8) throw new Error('unexpected box size');
      out.push({ type: buf.toString('latin1', at + 4, at + 8), at, size });
      at += size;
    }
    return out;
  };
  const top = boxes(0, buf.length);
  const moov = top.find((b) => b.type === 'moov');
  const mdat = top.find((b) => b.type === 'mdat');
  assert.ok(moov && mdat && moov.at < mdat.at, 'a fast-start MP4');
  const offsets = [];
  const walk = (box) => {
    for (const child of boxes(box.at + 8, box.at + box.size)) {
      if (['trak', 'mdia', 'minf', 'stbl'].includes(child.type)) walk(child);
      if (child.type === 'stco') for (let i = 0; i < buf.readUInt32BE(child.at + 12); i++) offsets.push(child.at + 16 + 4 * i);
    }
  };
  walk(moov);
  const split = offsets.map((o) => buf.readUInt32BE(o)).sort((a, b) => a - b)[Math.floor(offsets.length / 2)];
  for (const o of offsets) if (buf.readUInt32BE(o) >= split) buf.writeUInt32BE(buf.readUInt32BE(o) + gap, o);
  buf.writeUInt32BE(mdat.size + gap, mdat.at);
  const fd = fs.openSync(target, 'w');
  try {
    fs.writeSync(fd, buf, 0, split, 0);
    fs.writeSync(fd, buf, split, buf.length - split, split + gap);
  } finally {
    fs.closeSync(fd);
  }
  return split;
}

/** Bytes the process has read through system calls so far (the kernel's counter). */
const bytesRead = (pid) => Number(/^rchar: (\d+)$/m.exec(fs.readFileSync(`/proc/${pid}/io`, 'utf8'))[1]);

describe('media player', { timeout: 600000 }, () => {
  let s;
  let work;
  let bin;
  let media;
  let huge;
  let hole;
  let mediaLog;
  const a11y = [];

  before(async () => {
    work = fs.mkdtempSync(path.join(fs.realpathSync(os.tmpdir()), 'vorn-e2e-player-'));
    media = path.join(work, 'Album');
    fs.mkdirSync(path.join(media, 'extras'), { recursive: true });
    fs.mkdirSync(path.join(work, 'big'));
    // Long enough that an item is still playing when a loaded machine's next look at the deck comes:
    // a 3 s tone could end, and the queue move on, between two looks.
    tone(path.join(media, 'one.ogg'), 20, 440);
    tone(path.join(media, 'two.flac'), 20, 660);
    // Loop tags from 1 s for 1 s of a 6 s tone.
    tone(path.join(media, 'looped.ogg'), 6, 550, '-metadata', 'LOOPSTART=44100', '-metadata', 'LOOPLENGTH=44100');
    ffmpeg('-f', 'lavfi', '-i', 'testsrc=duration=2:size=160x120:rate=15', '-c:v', 'libvpx', '-b:v', '200k', path.join(media, 'extras', 'clip.webm'));
    ffmpeg('-f', 'lavfi', '-i', 'color=c=teal:size=64x64', '-frames:v', '1', path.join(media, 'cover.png'));
    fs.writeFileSync(path.join(media, 'notes.txt'), 'not media');
    fs.writeFileSync(path.join(media, 'extras', 'code.ts'), 'export const notVideo = true;\n'.repeat(30));
    const small = path.join(work, 'small.mp4');
    ffmpeg('-f', 'lavfi', '-i', 'testsrc2=size=320x240:rate=25:duration=20', '-f', 'lavfi', '-i', 'sine=frequency=330:duration=20', '-shortest',
      '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-g', '25', '-c:a', 'aac', '-movflags', '+faststart', small);
    huge = path.join(work, 'big', 'huge.mp4');
    hole = sparseMp4(small, huge, GAP);

    bin = shellFolderWith({ 'vorn-audio-sidecar': path.join(buildDir(), 'bin', 'vorn-audio-sidecar') });
    const replies = path.join(work, 'replies.json');
    fs.writeFileSync(replies, JSON.stringify([[media], [huge]]));
    mediaLog = path.join(work, 'media-answers.log');
    s = await startShellSession({
      shell: bin.shell,
      env: { ...freshXdg(path.join(work, 'profile')), VORN_TEST_DIALOG_REPLIES: replies, VORN_TEST_MEDIA_LOG: mediaLog },
      screen: '1280x900x24',
    });
    await s.browser.setTimeout({ script: 30000 });
  });
  after(async () => {
    await s?.stop();
    bin?.remove();
    if (work && !process.env.VORN_E2E_KEEP) fs.rmSync(work, { recursive: true, force: true });
  });

  const check = (name) => checkScreenInBothModes(s, `player-${name}`, a11y);
  const inPage = (fn, ...args) => s.browser.execute(fn, ...args);
  const clickLabel = (label) =>
    waitFor(
      () =>
        inPage((l) => {
          const b = [...document.querySelectorAll('.media-player button')].find((x) => (x.getAttribute('aria-label') ?? x.textContent.trim()) === l && !x.disabled);
          b?.click();
          return !!b;
        }, label),
      { timeoutMs: 15000, what: `the button "${label}"` },
    );
  /** The deck's element and title, as the page shows them. */
  const deck = () =>
    inPage(() => {
      const video = document.querySelector('.player-deck video');
      const el = video && !video.hidden ? video : document.querySelector('.player-deck audio[src]');
      return {
        title: document.querySelector('.player-deck__title')?.textContent ?? '',
        kind: el?.tagName.toLowerCase() ?? null,
        mode: el?.getAttribute('data-playback-mode') ?? null,
        src: el?.getAttribute('src') ?? '',
        time: el?.currentTime ?? 0,
        duration: el?.duration ?? 0,
        paused: el?.paused ?? true,
        ended: el?.ended ?? false,
        ready: el?.readyState ?? null,
        network: el?.networkState ?? null,
        error: el?.error ? `${el.error.code} ${el.error.message}` : null,
      };
    });
  const waitDeck = (what, ok, timeoutMs = 20000) => {
    let last = null;
    return waitFor(async () => {
      last = await deck();
      assert.equal(last.error, null, `media error while waiting for ${what}`);
      return ok(last) ? last : null;
    }, { timeoutMs, what: () => `${what} (last: ${JSON.stringify(last)})` });
  };
  /** The queue rows' names in order. */
  const queueNames = () => inPage(() => [...document.querySelectorAll('.player-queue__name')].map((b) => b.textContent));
  /**
   * Plays a queue row with a real click, as a user does, and clicks again until the deck has started
   * it afresh (a click during a re-render can be lost; the row of the item playing restarts it).
   */
  const playQueued = async (name) => {
    await waitFor(
      async () => {
        const row = await s.browser.$(`//button[contains(@class, "player-queue__name")][text()="${name}"]`);
        if (!(await row.isExisting())) return false;
        const was = await deck();
        await row.click();
        const taken = await waitFor(
          async () => {
            const d = await deck();
            return d.title === name && !d.ended && (was.title !== name || d.time < was.time - 0.5 || d.time < 1);
          },
          { timeoutMs: 3000, what: `${name} in the deck` },
        ).catch(() => false);
        return taken;
      },
      { timeoutMs: 20000, intervalMs: 200, what: `the queue row ${name} to be played` },
    );
  };
  /**
   * Presses the transport's Play button with a real click when the deck is paused: the web view lets
   * sound start only from a user's gesture; from then on the player goes from item to item by itself.
   */
  /** Clicks Play until the deck plays; the deck may start by itself between a look and the click. */
  const pressPlay = () =>
    waitFor(
      async () => {
        if (!(await deck()).paused) return true;
        const play = await s.browser.$('.player-transport button[aria-label="Play"]');
        if (await play.isExisting()) await play.click().catch(() => undefined);
        return !(await deck()).paused;
      },
      { timeoutMs: 15000, intervalMs: 250, what: 'the deck to play after a click on Play' },
    );
  /** Moves the seek slider to its end with the keyboard, as a user's End key does. */
  const seekToEnd = async () => {
    const slider = await s.browser.$('input[aria-label="Seek"]');
    await slider.click();
    await s.browser.keys(['End']);
  };

  test('a folder scan fills the library; audio plays with its cover and the visualiser', { timeout: 150000 }, async () => {
    await goToRoute(s.browser, '/player');
    await waitFor(() => inPage(() => !!document.querySelector('.player-deck')), { timeoutMs: 20000, what: 'the player page' });
    await check('1-empty');
    await clickLabel('Add folder');
    await waitFor(() => inPage(() => document.querySelector('.media-player__notice')?.textContent === '5 files added to your library.'), { timeoutMs: 30000, what: 'the scan notice' });
    assert.deepEqual((await queueNames()).sort(), ['clip.webm', 'cover.png', 'looped.ogg', 'one.ogg', 'two.flac']);

    await clickLabel('Audio');
    const audio = await queueNames();
    assert.deepEqual([...audio].sort(), ['looped.ogg', 'one.ogg', 'two.flac']);
    // One real click on a queued item other than the current one plays it: no second click, no Play.
    const shown = (await deck()).title;
    const other = audio.find((name) => name !== shown && name !== 'one.ogg');
    await (await s.browser.$(`//button[contains(@class, "player-queue__name")][text()="${other}"]`)).click();
    await waitDeck(`${other} to play after one click`, (d) => d.title === other && d.kind === 'audio' && !d.paused && d.time > 0.2);
    await playQueued('one.ogg');
    await waitDeck('one.ogg to load', (d) => d.title === 'one.ogg' && d.kind === 'audio' && d.duration > 0);
    await pressPlay();
    await waitDeck('one.ogg to play', (d) => d.title === 'one.ogg' && d.kind === 'audio' && d.time > 0.2);
    assert.equal(await inPage(() => document.querySelector('.player-deck__cover img')?.getAttribute('alt')), 'Album art for one.ogg');
    // The spectrum moves: some bar rises above its one-unit floor.
    let drawn = null;
    await waitFor(
      async () => {
        drawn = await inPage(() => ({
          d: document.querySelector('.player-visualizer__bars')?.getAttribute('d') ?? '',
          active: document.querySelector('.player-visualizer')?.getAttribute('data-active'),
          status: document.querySelector('.player-visualizer__status')?.textContent ?? null,
        }));
        return /v-(?!1h)\d/.test(drawn.d);
      },
      { timeoutMs: 10000, what: () => `the visualiser to draw (last: ${JSON.stringify({ ...drawn, d: drawn?.d.slice(0, 60) })})` },
    );
    await check('2-playing-audio');

    // Seeks while paused (so that no time passes under the checks): Home to the start, a click on the
    // middle of the slider, then playback goes on from there.
    await playQueued('one.ogg');
    await clickLabel('Pause');
    const slider = await s.browser.$('input[aria-label="Seek"]');
    await slider.click();
    await s.browser.keys(['Home']);
    await waitDeck('the seek to the start', (d) => d.title === 'one.ogg' && d.paused && d.time < 0.1);
    await slider.click();
    const middle = await waitDeck('the seek to the middle', (d) => d.paused && Math.abs(d.time - d.duration / 2) < 1);
    await pressPlay();
    await waitDeck('playback from the middle', (d) => !d.paused && d.time > middle.time + 0.2);
  });

  test('queue, repeat off / all / one and loop tags', { timeout: 150000 }, async () => {
    const audio = await queueNames();
    const last = audio[audio.length - 1];
    await playQueued(last);
    await waitDeck(`${last} to play`, (d) => d.title === last && d.time > 0);
    // Repeat off with autoplay: the end of the last item stops the queue.
    await seekToEnd();
    await waitDeck('the queue to stop after its last item', (d) => d.title === last && (d.paused || d.ended));
    assert.equal((await deck()).title, last);

    await clickLabel('Repeat off'); // now "Repeat all"
    await clickLabel('Play');
    await waitDeck(`${last} to play again`, (d) => d.title === last && !d.paused);
    await seekToEnd();
    await waitDeck('repeat all to start again at the first item', (d) => d.title === audio[0] && d.time > 0 && !d.paused);

    await clickLabel('Repeat all'); // now "Repeat one"
    await waitDeck(`${audio[0]} past 0.5 s`, (d) => d.time > 0.5);
    await seekToEnd();
    await waitDeck('repeat one to replay the item', (d) => d.title === audio[0] && d.time > 0 && d.time < d.duration / 2 && !d.paused);

    // Loop tags: the tagged range (1 s to 2 s) repeats; the 6 s file never plays past it.
    await playQueued('looped.ogg');
    await waitDeck('looped.ogg to play', (d) => d.title === 'looped.ogg' && d.time > 0);
    // The repeat button offers "Loop tags" once the engine has read the file's loop points.
    await waitFor(
      async () => {
        if (await inPage(() => !!document.querySelector('button[aria-label="Loop tags"][aria-pressed="true"]'))) return true;
        await inPage(() => document.querySelector('button[aria-label^="Repeat "]')?.click());
        return false;
      },
      { timeoutMs: 15000, intervalMs: 300, what: 'the loop tags mode' },
    );
    // The mode may have come on past the loop's end (the button was pressed through the other modes
    // while the file played): one pass to the end and back first, then a whole pass is watched.
    await waitDeck('playback inside the loop', (d) => d.time > 1.6);
    await waitDeck('a jump back to the loop start', (d) => d.time > 0.9 && d.time < 1.5 && !d.paused);
    let latest = 0;
    await waitDeck('a second pass through the loop', (d) => {
      latest = Math.max(latest, d.time);
      return d.time > 1.6;
    });
    await waitDeck('a second jump back', (d) => {
      latest = Math.max(latest, d.time);
      return d.time > 0.9 && d.time < 1.5 && !d.paused;
    });
    // A loop that did not work would play on to 6 s; a timer late by some tenths under load is let through.
    assert.ok(latest < 2.8, `looped playback reached ${latest} s`);
    await clickLabel('Loop tags'); // back to "Repeat off"
    await clickLabel('Pause');
  });

  test('a small video plays from memory; a 3 GiB one streams, seeks past its middle by range and plays on from there', { timeout: 150000 }, async () => {
    await clickLabel('Video');
    await waitDeck('the video to load from memory', (d) => d.title === 'clip.webm' && d.kind === 'video' && d.mode === 'memory' && d.duration > 0);
    await pressPlay();
    await waitDeck('the video to play from memory', (d) => d.title === 'clip.webm' && d.kind === 'video' && d.mode === 'memory' && d.time > 0);
    await check('3-video');

    await clickLabel('Add files');
    await waitFor(() => inPage(() => document.querySelector('.media-player__notice')?.textContent === '1 file added to your library.'), { timeoutMs: 15000, what: 'the added file' });
    const [shell] = descendants(s.driver.pid, 'vorn-suite-shel');
    assert.ok(shell, 'the shell process');
    const before = bytesRead(shell);
    await playQueued('huge.mp4');
    const loaded = await waitDeck('the large video to stream', (d) => d.title === 'huge.mp4' && d.mode === 'stream' && d.duration > 19, 60000);
    assert.match(loaded.src, /\/media\//);
    // How much the shell has read is reported, not checked (the web view reads ahead of what it plays);
    // which answers the seek took is checked below.
    // A click three quarters along the slider, again while a loaded machine's deck has not taken it;
    // playback must then move on from where it landed.
    const seek = await s.browser.$('input[aria-label="Seek"]');
    const pastMiddle = (d) => d.time > 12 && d.time < 18;
    let landed = null;
    for (let attempt = 0; attempt < 3 && !landed; attempt += 1) {
      await seek.click({ x: Math.round((await seek.getSize('width')) / 4) });
      landed = await waitDeck('the seek to land past the middle', pastMiddle, 15000).catch((e) => (attempt === 2 ? Promise.reject(e) : null));
    }
    await pressPlay();
    await waitDeck('playback after the seek', (d) => d.time > landed.time + 0.3 && !d.paused, 60000);
    const read = bytesRead(shell) - before;
    console.log(`player: the seek past the middle of a ${fs.statSync(huge).size}-byte video read ${read} bytes`);
    // The shell's own record of its answers ("first last size stream|memory range"): the web view first
    // streams the file from its start; the frames past the 3 GiB hole, which it has not read by then,
    // came by range. Each answer runs to the end of what was asked: the web view takes the end of an
    // answer for the end of the file, and one cut short stalled playback after the seek.
    const answers = fs.readFileSync(mediaLog, 'utf8').trim().split('\n').map((l) => l.split(' '));
    const listed = answers.map((a) => a.join(' ')).join('; ');
    const ranged = answers.filter((a) => a[4] !== '-').map(([first, last, size, , asked]) => ({ first: Number(first), last: Number(last), size: Number(size), asked }));
    assert.ok(ranged.some((a) => a.first >= GAP), `a range past the hole was answered (${listed})`);
    // No media starts inside the hole: a range from there is the web view copying the whole file into a
    // file of its own, filling in what the seek skipped (gigabytes, while playback waited).
    const intoHole = ranged.filter((a) => a.first >= hole && a.first < hole + GAP);
    assert.deepEqual(intoHole.map((a) => a.asked), [], `no range starts inside the hole (${listed})`);
    for (const a of ranged) {
      const [, end] = /^bytes=\d+-(\d*)$/.exec(a.asked) ?? [];
      assert.notEqual(end, undefined, `a range the web view asks for (${listed})`);
      assert.equal(a.last, end === '' ? a.size - 1 : Math.min(Number(end), a.size - 1), `the answer to ${a.asked} ends where it was asked to (${listed})`);
    }
    await clickLabel('Pause');
  });

  test('the library in its table and preview views', { timeout: 120000 }, async () => {
    await clickLabel('All');
    await clickLabel('Open library');
    await waitFor(() => inPage(() => document.querySelector('.player-library__count')?.textContent === '6 items loaded'), { timeoutMs: 15000, what: 'the library tab' });
    await check('4-library-table');
    await clickLabel('Preview');
    await waitFor(() => inPage(() => document.querySelectorAll('.player-card').length === 6), { timeoutMs: 15000, what: 'the preview cards' });
    await check('5-library-preview');
    assert.deepEqual(a11y, [], 'axe finds no serious or critical issue on the player screens');
  });
});
