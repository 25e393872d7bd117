// The file-manager road, end to end on the real audio engine: the GNOME Files script that the settings
// install is run on three generated recordings while the shell runs; the page takes the request, the
// audio wizard converts, the outputs land in "Vorn Converted" beside the sources and no request file
// is left. A malformed request file handed to the shell gives a notice and stays out of the folder.
// The settings card reads the actions' state back and switches them off (screenshots of it in dark
// and light mode when VORN_E2E_SCREENSHOTS is set). Last, with the shell closed, the GNOME Files
// script and the Dolphin action start it themselves and their conversions run.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { goToRoute, invokeInPage, waitForSettled } from '../lib/page.js';
import { pauseForScreenshot, screenshot } from '../lib/fixtures.js';
import { setColourMode } from '../lib/screens.js';
import { closeThroughWindow, endProcess, freshXdg, startShellSession, startXvfb, waitFor } from '../lib/session.js';
import { buildDir, descendants, shellFolderWith } from '../lib/sidecars.js';
import { processAlive, shellPids } from '../lib/x11.js';

const ffmpeg = (...args) => execFileSync('ffmpeg', ['-v', 'error', '-y', ...args], { timeout: 30000 });
const tone = (file, hz) => ffmpeg('-f', 'lavfi', '-i', `sine=frequency=${hz}:duration=1:sample_rate=44100`, '-ac', '2', file);

// The program's standard error goes to a file: a shell it starts keeps writing there long after it
// has ended, and a pipe nobody reads any more would stop that shell.
let runs = 0;
function runToEnd(program, args, env, cwd) {
  const log = path.join(os.tmpdir(), `vorn-e2e-road-${process.pid}-${(runs += 1)}.stderr`);
  const fd = fs.openSync(log, 'w');
  return new Promise((resolve) => {
    const child = spawn(program, args, { env, cwd, stdio: ['ignore', 'ignore', fd] });
    fs.closeSync(fd);
    child.once('exit', (code) => {
      const stderr = fs.readFileSync(log, 'utf8');
      fs.rmSync(log, { force: true });
      resolve({ code, stderr });
    });
  });
}

/** The Exec line of a Dolphin action, "<tool> convert <module> <kind> <id> %F", with `files` for %F. */
function dolphinCommand(desktopFile, action, files) {
  const desktop = fs.readFileSync(desktopFile, 'utf8');
  const exec = desktop.slice(desktop.indexOf(`[Desktop Action ${action}]`)).match(/^Exec=(.*)$/m)[1];
  return [...exec.matchAll(/"((?:[^"\\]|\\.)*)"|(\S+)/g)].map((m) => m[1] ?? m[2]).flatMap((w) => (w === '%F' ? files : [w]));
}

const tones = (dir, names) => names.forEach((n, i) => tone(path.join(dir, n), 330 + 110 * i));
const stills = (dir, colours) => colours.map((c) => {
  const f = path.join(dir, `${c}.png`);
  ffmpeg('-f', 'lavfi', '-i', `color=c=${c}:s=64x48:d=1`, '-frames:v', '1', f);
  return f;
});

function filesUnder(dir) {
  if (!fs.existsSync(dir)) return [];
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => (e.isDirectory() ? filesUnder(path.join(dir, e.name)) : [path.join(dir, e.name)]));
}

const toasts = (browser) => browser.execute(() => [...document.querySelectorAll('.fatal-toast__message')].map((t) => t.textContent));

describe('a file-manager "Convert to" ends in a finished conversion', { timeout: 420000 }, () => {
  let s;
  let bin;
  let work;
  let profile;
  // The shell the file-manager actions start on their own, and the display it shows on.
  let ownDisplay = null;
  const requestDirOf = (env) => path.join(env.XDG_DATA_HOME, 'VornSuite', 'explorer-requests');
  const requestDir = () => requestDirOf(s.env);

  /** Ends the shells of this file's profile that a file-manager action started, and their engines. */
  async function endShellsOf(shell) {
    const signal = (pid, sig) => {
      try {
        process.kill(pid, sig);
      } catch {
        /* already gone */
      }
    };
    for (const pid of profile ? shellPids(shell, profile) : []) {
      const engines = descendants(pid, 'vorn-');
      signal(pid, 'SIGTERM');
      await waitFor(() => !processAlive(pid), { timeoutMs: 10000, what: 'the shell to end' }).catch(() => signal(pid, 'SIGKILL'));
      for (const e of engines) if (processAlive(e)) signal(e, 'SIGKILL');
    }
  }

  before(async () => {
    work = fs.mkdtempSync(path.join(fs.realpathSync(os.tmpdir()), 'vorn-e2e-road-'));
    profile = path.join(work, 'profile');
    fs.mkdirSync(profile);
    bin = shellFolderWith({
      'vorn-audio-sidecar': path.join(buildDir(), 'bin', 'vorn-audio-sidecar'),
      'vorn-picture-sidecar': path.join(buildDir(), 'bin', 'vorn-picture-sidecar'),
      'vorn-explorer-request': path.join(buildDir(), 'bin', 'vorn-explorer-request'),
    });
    s = await startShellSession({ shell: bin.shell, env: freshXdg(profile), screen: '1280x900x24' });
    await s.browser.setTimeout({ script: 30000 });
  });
  after(async () => {
    await s?.stop();
    if (bin) await endShellsOf(bin.shell);
    await endProcess(ownDisplay);
    bin?.remove();
    if (work && !process.env.VORN_E2E_KEEP) fs.rmSync(work, { recursive: true, force: true });
  });

  test('the installed script on three recordings converts them into "Vorn Converted"', { timeout: 120000 }, async () => {
    const on = await invokeInPage(s.browser, 'explorer_convert_set_registration', { convertEnabled: true, catalogEnabled: false });
    assert.equal(on.value?.status, 'on', JSON.stringify(on));
    const scripts = filesUnder(path.join(s.env.XDG_DATA_HOME, 'nautilus', 'scripts'));
    const mp3Script = scripts.find((f) => f.includes(`${path.sep}Audio${path.sep}`) && path.basename(f) === 'MP3') ?? scripts.find((f) => /audio/i.test(f) && path.basename(f) === 'MP3');
    assert.ok(mp3Script, `an audio MP3 script among ${scripts.join(', ')}`);

    const media = path.join(work, 'media');
    fs.mkdirSync(media);
    const names = ['one.wav', 'two.wav', 'three.wav'];
    tones(media, names);
    // GNOME Files runs a script in the folder of the selection with the selected names as arguments.
    const run = await runToEnd(mp3Script, names, s.env, media);
    assert.equal(run.code, 0, run.stderr);

    const out = path.join(media, 'Vorn Converted');
    // The engine writes each output under a hidden part name first and renames it when it is whole.
    const finished = () => filesUnder(out).filter((f) => !path.basename(f).startsWith('.'));
    await waitFor(() => finished().length === 3 && filesUnder(out).length === 3, { timeoutMs: 90000, intervalMs: 250, what: 'three MP3 outputs' });
    assert.deepEqual(filesUnder(out).map((f) => path.basename(f)).sort(), ['one.mp3', 'three.mp3', 'two.mp3']);
    for (const f of filesUnder(out)) {
      const codec = execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_name', '-of', 'csv=p=0', f], { encoding: 'utf8' }).trim();
      assert.equal(codec, 'mp3', f);
    }
    await waitFor(async () => (await toasts(s.browser)).includes('Convert to MP3 started'), { timeoutMs: 30000, what: 'the started notice' });
    assert.equal(await s.browser.execute(() => window.location.pathname), '/audio/convert');
    assert.deepEqual(fs.readdirSync(requestDir()).filter((n) => n.endsWith('.json')), [], 'no request file is left');
  });

  test('the Dolphin action on three pictures converts them through the pictures wizard', { timeout: 90000 }, async () => {
    const photos = path.join(work, 'photos');
    fs.mkdirSync(photos);
    const files = stills(photos, ['red', 'green', 'blue']);
    const words = dolphinCommand(path.join(s.env.XDG_DATA_HOME, 'kio', 'servicemenus', 'vorn-suite-convert-pictures.desktop'), 'jpeg', files);
    const run = await runToEnd(words[0], words.slice(1), s.env);
    assert.equal(run.code, 0, run.stderr);
    const out = path.join(photos, 'Vorn Converted');
    const finished = () => filesUnder(out).filter((f) => !path.basename(f).startsWith('.'));
    await waitFor(() => finished().length === 3 && filesUnder(out).length === 3, { timeoutMs: 60000, intervalMs: 250, what: 'three JPEG outputs' });
    assert.deepEqual(finished().map((f) => path.basename(f)).sort(), ['blue.jpg', 'green.jpg', 'red.jpg']);
    assert.equal(await s.browser.execute(() => window.location.pathname), '/pictures/convert');
    assert.deepEqual(fs.readdirSync(requestDir()).filter((n) => n.endsWith('.json')), []);
  });

  test('the settings card shows the actions on and switches the convert actions off', { timeout: 40000 }, async () => {
    await goToRoute(s.browser, '/settings');
    const cardText = () => s.browser.execute(() => document.querySelector('section[aria-label="File manager commands"]')?.textContent ?? null);
    await waitFor(async () => /Status: On/.test((await cardText()) ?? ''), { timeoutMs: 10000, what: () => 'the card to read the state' });
    await s.browser.execute(() => document.querySelector('section[aria-label="File manager commands"]').scrollIntoView({ block: 'center' }));
    for (const mode of ['dark', 'light']) {
      await setColourMode(s, mode);
      await waitForSettled(s.browser);
      await pauseForScreenshot(300);
      screenshot(s, `explorer-card-${mode}`);
    }
    await s.browser.execute(() => document.querySelector('input[name="explorer-convert-enabled"]').click());
    const convertScripts = path.join(s.env.XDG_DATA_HOME, 'nautilus', 'scripts', 'Convert to');
    await waitFor(() => filesUnder(convertScripts).length === 0, { timeoutMs: 10000, what: 'the convert scripts to go' });
    const off = await invokeInPage(s.browser, 'explorer_convert_registration_status');
    assert.equal(off.value.convertEnabled, false);
    // An action a file manager still lists after that hands nothing over, and says why.
    const before = fs.readdirSync(requestDir()).length;
    const stale = await runToEnd(path.join(bin.dir, 'vorn-explorer-request'), ['convert', 'audio', 'audio-format', 'mp3', path.join(work, 'media', 'one.wav')], s.env);
    assert.equal(stale.code, 2);
    assert.match(stale.stderr, /"Convert to" is switched off in Vorn Suite, so nothing was handed over\./);
    assert.equal(fs.readdirSync(requestDir()).length, before);
  });

  test('a malformed request file gives a notice and is not left in the request folder', { timeout: 30000 }, async () => {
    const file = path.join(requestDir(), '{BAD00000-0000-0000-0000-000000000001}.json');
    fs.writeFileSync(file, '{"version":1,"requestId":');
    const later = await runToEnd(bin.shell, ['--vorn-request-file', file], s.env);
    assert.equal(later.code, 0, later.stderr);
    await waitFor(async () => (await toasts(s.browser)).includes('A File Explorer request could not be used and was set aside.'), { timeoutMs: 10000, what: 'the notice' });
    assert.equal(fs.existsSync(file), false);
    assert.deepEqual(fs.readdirSync(requestDir()).filter((n) => n.endsWith('.json')), []);
  });

  test('with the shell closed, the script and the Dolphin action start it and both conversions run', { timeout: 200000 }, async () => {
    const on = await invokeInPage(s.browser, 'explorer_convert_set_registration', { convertEnabled: true, catalogEnabled: false });
    assert.equal(on.value?.status, 'on', JSON.stringify(on));
    const scripts = filesUnder(path.join(s.env.XDG_DATA_HOME, 'nautilus', 'scripts'));
    const mp3Script = scripts.find((f) => /audio/i.test(f) && path.basename(f) === 'MP3');
    const dolphin = path.join(s.env.XDG_DATA_HOME, 'kio', 'servicemenus', 'vorn-suite-convert-pictures.desktop');

    // Closed the way the window's close does, so the web view writes the accepted terms out.
    const env = { ...s.env };
    await closeThroughWindow(s, () => shellPids(bin.shell, profile).length === 0);
    s = null;

    // A request file that was left broken while the shell was closed: the next start sets it aside.
    const broken = path.join(requestDirOf(env), '{BAD00000-0000-0000-0000-000000000002}.json');
    fs.writeFileSync(broken, '{"version":1,"action":');
    const old = new Date(Date.now() - 5 * 60_000);
    fs.utimesSync(broken, old, old);

    const closed = path.join(work, 'closed');
    fs.mkdirSync(closed);
    const names = ['low.wav', 'mid.wav', 'high.wav'];
    tones(closed, names);
    const files = stills(closed, ['yellow', 'cyan', 'magenta']);

    // A plain desktop session: no driver, a display of its own.
    const xvfb = await startXvfb('1280x900x24');
    ownDisplay = xvfb.proc;
    delete env.VORN_WEBDRIVER;
    env.DISPLAY = xvfb.display;
    const script = await runToEnd(mp3Script, names, env, closed);
    assert.equal(script.code, 0, script.stderr);
    const words = dolphinCommand(dolphin, 'jpeg', files);
    const action = await runToEnd(words[0], words.slice(1), env);
    assert.equal(action.code, 0, action.stderr);

    const out = path.join(closed, 'Vorn Converted');
    const outputs = () => filesUnder(out).map((f) => path.basename(f)).sort();
    const expected = ['cyan.jpg', 'high.mp3', 'low.mp3', 'magenta.jpg', 'mid.mp3', 'yellow.jpg'];
    await waitFor(() => outputs().join() === expected.join(), { timeoutMs: 150000, intervalMs: 250, what: () => `six outputs, have ${outputs().join(', ')}` });
    assert.equal(shellPids(bin.shell, profile).length, 1, 'one shell took both requests');
    await waitFor(() => fs.readdirSync(requestDirOf(env)).filter((n) => n.endsWith('.json')).length === 0, { timeoutMs: 10000, what: 'the request folder to empty' });
    assert.ok(fs.existsSync(path.join(requestDirOf(env), 'rejected', path.basename(broken))), 'the broken request is set aside');
    await endShellsOf(bin.shell);
  });
});
