// Audio → Rip CD in the real window on the real audio engine with a simulated drive (a disc image of
// three generated tones, CD-Text and a data track): the drive picked, the disc read and identified
// (the lookup service cannot be reached, so the disc's own names are offered), a title edited, two
// formats chosen, the outputs reviewed and then ripped; the results, and the files checked with ffprobe
// (FLAC decoded and compared with the image); then Auto-rip on the same drive, its unmatched album opened
// in the tag editor, and the disc put back and read by itself in simple mode. Every screen is checked with axe-core; set
// VORN_E2E_SCREENSHOTS to a folder to keep screenshots of each screen in dark and light mode.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { clickButtonNamed, goToRoute } from '../lib/page.js';
import { freshXdg, startShellSession, waitFor } from '../lib/session.js';
import { checkScreenInBothModes } from '../lib/screens.js';
import { buildDir, shellFolderWith } from '../lib/sidecars.js';

const PROGRAMS = ['vorn-audio-sidecar', 'vorn-picture-sidecar', 'vorn-video-sidecar', 'vorn-organize-sidecar'];

describe('rip a CD on a simulated drive', { timeout: 300000 }, () => {
  let s;
  let work;
  let bin;
  const a11y = [];

  before(async () => {
    work = fs.mkdtempSync(path.join(fs.realpathSync(os.tmpdir()), 'vorn-e2e-rip-'));
    const profile = path.join(work, 'profile');
    const drive = path.join(work, 'drives', 'tray');
    fs.mkdirSync(drive, { recursive: true });
    fs.mkdirSync(path.join(work, 'out'));
    // The three tracks' samples, made by one ffmpeg.
    const tones = [440, 660, 880];
    execFileSync('ffmpeg', [
      '-v', 'error', '-y',
      ...tones.flatMap((hz) => ['-f', 'lavfi', '-i', `sine=frequency=${hz}:sample_rate=44100:duration=1`]),
      ...tones.flatMap((_, i) => ['-map', `${i}:a`, '-ac', '2', '-f', 's16le', path.join(drive, `t${i + 1}.raw`)]),
    ]);
    const tracks = tones.map((_, i) => ({ pcm: `t${i + 1}.raw`, title: `Song ${i + 1}`, performer: 'The Testers' }));
    fs.writeFileSync(path.join(drive, 'disc.json'), JSON.stringify({ kind: 'cd', title: 'Window Album', performer: 'The Testers', tracks: [...tracks, { data: true, sectors: 300 }] }));
    // Auto-rip looks at the drive every quarter second: the ejected disc is seen gone at once.
    const env = { ...freshXdg(profile), VORN_SIMULATED_DRIVES: drive, VORN_RIP_POLL_MS: '250' };
    // No network: the lookup service's address is one nothing listens on.
    const services = path.join(env.XDG_DATA_HOME, 'vorn-suite', 'audio');
    fs.mkdirSync(services, { recursive: true });
    fs.writeFileSync(path.join(services, 'rip-services.json'), JSON.stringify({ musicbrainz: 'https://127.0.0.1:1', coverArt: 'https://127.0.0.1:1' }));
    bin = shellFolderWith(Object.fromEntries(PROGRAMS.map((name) => [name, path.join(buildDir(), 'bin', name)])));
    s = await startShellSession({ shell: bin.shell, env, screen: '1280x900x24' });
    await s.browser.setTimeout({ script: 30000 });
  });
  after(async () => {
    await s?.stop();
    bin?.remove();
    if (work && !process.env.VORN_E2E_KEEP) fs.rmSync(work, { recursive: true, force: true });
  });

  const text = () => s.browser.execute(() => document.querySelector('main')?.textContent ?? '');
  const click = (name) => waitFor(() => clickButtonNamed(s.browser, name), { timeoutMs: 20000, what: `the button "${name}"` });
  const showsText = (t, timeoutMs = 30000) => waitFor(async () => (await text()).includes(t), { timeoutMs, what: `"${t}"` });
  const setField = async (label, value) => {
    const field = await s.browser.$(`input[aria-label="${label}"]`);
    await field.clearValue();
    await field.setValue(value);
  };

  const check = (name) => checkScreenInBothModes(s, `rip-${name}`, a11y);

  test('select the drive, identify, review, rip and see the results', { timeout: 240000 }, async () => {
    // The step-by-step layout first; simple mode comes last.
    await s.browser.execute(() => localStorage.setItem('vorn-suite::convert-mode', 'advanced'));
    await goToRoute(s.browser, '/audio/rip-cd');
    await showsText('Simulated drive tray');
    await showsText('Disc inserted');
    await check('1-select-drive');

    await click('Read disc');
    await showsText('Identify this disc', 60000);
    await showsText('CD-Text');
    assert.match(await text(), /1 potential match for 3-track disc\./);
    await check('2-identify');

    await click('Review metadata');
    await showsText('Review tracks');
    await setField('Title of track 1', 'Opening');
    await check('3-review-tracks');

    await click('Choose where to save');
    await showsText('Choose output');
    // The rip folder starts as the user's music folder.
    const root = await s.browser.execute(() => document.querySelector('input[aria-label="Output folder"]')?.value ?? '');
    assert.match(root, /\/Music$/);
    await setField('Output folder', path.join(work, 'out'));
    await s.browser.execute(() => document.querySelector('input[name="format-mp3"]').click());
    await check('4-choose-output');

    await click('Review outputs for 3 tracks');
    await showsText('Review 7 outputs (0 conflicts)', 60000);
    await check('5-output-review');

    await click('Save 3 tracks');
    await showsText('All done!', 120000);
    assert.match(await text(), /3 ripped/);
    await click('Show details');
    await showsText('Rip details');
    await check('6-results');

    const album = path.join(work, 'out', 'The Testers', 'Window Album');
    const files = fs.readdirSync(album).sort();
    assert.deepEqual(files, ['01 - Opening.flac', '01 - Opening.mp3', '02 - Song 2.flac', '02 - Song 2.mp3', '03 - Song 3.flac', '03 - Song 3.mp3', 'Window Album.m3u8']);
    for (const f of files.filter((x) => !x.endsWith('.m3u8'))) {
      const out = JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-print_format', 'json', '-show_streams', '-show_format', path.join(album, f)], { encoding: 'utf8' }));
      assert.equal(out.streams[0].codec_name, f.endsWith('.flac') ? 'flac' : 'mp3');
      assert.ok(Math.abs(Number(out.format.duration) - 1) < 0.1, `${f} lasts about a second`);
    }
    const decoded = execFileSync('ffmpeg', ['-v', 'error', '-i', path.join(album, '02 - Song 2.flac'), '-f', 's16le', '-']);
    assert.ok(decoded.equals(fs.readFileSync(path.join(work, 'drives', 'tray', 't2.raw'))), 'the FLAC holds the disc\'s samples');

    // Auto-rip takes the same disc from the drive: ripped with the disc's own names, queued for review, ejected.
    await click('Auto-rip');
    await showsText('Batch settings');
    await setField('Output folder', path.join(work, 'batch'));
    await check('7-auto-rip-settings');
    await click('Start auto-rip');
    await showsText('Needs metadata review', 120000);
    await showsText('Waiting for disc', 30000);
    assert.ok(fs.existsSync(path.join(work, 'drives', 'tray', 'disc.json.ejected')), 'the disc was ejected');
    assert.ok(fs.existsSync(path.join(work, 'batch', 'The Testers', 'Window Album', '01 - Song 1.flac')));
    // The lookup could not be reached: the queue says so in one sentence, without the network detail.
    assert.match(await text(), /Could not reach 127\.0\.0\.1\. Check the internet connection and try again\./);
    assert.doesNotMatch(await text(), /Network error/);
    await check('8-auto-rip-running');
    await click('Stop after current');
    await showsText('Auto-rip idle', 30000);

    await click('Open in Metadata Editor');
    await waitFor(async () => (await s.browser.execute(() => location.hash + location.pathname)).includes('/audio/metadata'), { what: 'the tag editor' });
    await showsText('Loaded 3 file(s).', 60000);
    await check('9-metadata-editor');

    // The disc goes back in; simple mode finds it and reads it without a click.
    fs.renameSync(path.join(work, 'drives', 'tray', 'disc.json.ejected'), path.join(work, 'drives', 'tray', 'disc.json'));
    await s.browser.execute(() => localStorage.setItem('vorn-suite::convert-mode', 'simple'));
    await goToRoute(s.browser, '/audio/rip-cd');
    await click('Rip another');
    await showsText('Looks good', 60000);
    await showsText('Window Album');
    await check('10-simple-identify');
    await click('Looks good');
    await showsText('Untick anything you don\'t want.');
    await click('Choose where to save');
    await showsText('Where should we save them?');
    await showsText('Uncompressed WAV');
    await check('11-simple-output');
    assert.deepEqual(a11y, []);
  });
});
