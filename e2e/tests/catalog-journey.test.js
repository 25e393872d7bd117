// The catalog module in the real window on the real organize engine, as a new user goes: a generated
// library folder sent from the file manager's "Add folder to Vorn Catalog" becomes a source; Discover
// indexes it (progress shown), then scans it with the standard detectors; the Clean Up review lists the
// byte-identical copies and the junk, and never groups pictures of different flat colours; one group's
// copy goes to the trash and the other's to a holding folder, the junk file to the trash; the Organize review renames the files by a template and matches
// their loudness after a thorough scan; with an archive folder set, the Organize plan files the kept
// copies by a template, with the loudness findings the user staged; the journal panel undoes each
// apply. Pictures that only look alike form a group that starts on "Skip group". Last, a rename applied just
// before the app is killed is offered for undo after the restart, and undone from there.
// The files on disk are checked after each step. Every screen is checked with axe-core in both colour
// modes; set VORN_E2E_SCREENSHOTS to a folder to keep the screenshots.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { goToRoute, invokeInPage, screenHelpers } from '../lib/page.js';
import { fileTree } from '../lib/fixtures.js';
import { checkScreenInBothModes } from '../lib/screens.js';
import { freshXdg, startShellSession, waitFor, webViewHelpers } from '../lib/session.js';
import { processAlive, shellPids } from '../lib/x11.js';
import { buildDir, shellFolderWith } from '../lib/sidecars.js';

const ffmpeg = (...args) => execFileSync('ffmpeg', ['-v', 'error', '-y', ...args], { timeout: 30000 });

const tree = fileTree;

function runToEnd(program, args, env, cwd) {
  return new Promise((resolve) => {
    const child = spawn(program, args, { env, cwd, stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (d) => (stderr += d));
    child.once('exit', (code) => resolve({ code, stderr }));
  });
}

describe('the catalog from a new source to an undone cleanup', { timeout: 900000 }, () => {
  let s;
  let bin;
  let work;
  let lib;
  let hold;
  const a11y = [];
  const original = [];

  before(async () => {
    work = fs.mkdtempSync(path.join(fs.realpathSync(os.tmpdir()), 'vorn-e2e-catalog-'));
    const profile = path.join(work, 'profile');
    fs.mkdirSync(profile);
    lib = path.join(work, 'library');
    hold = path.join(work, 'holding');
    for (const d of ['music', 'backup', 'photos']) fs.mkdirSync(path.join(lib, d), { recursive: true });
    ffmpeg('-f', 'lavfi', '-i', 'sine=frequency=440:duration=1', path.join(lib, 'music', 'song.wav'));
    fs.copyFileSync(path.join(lib, 'music', 'song.wav'), path.join(lib, 'backup', 'song.wav'));
    ffmpeg('-f', 'lavfi', '-i', 'sine=frequency=660:duration=1', path.join(lib, 'music', 'other.wav'));
    ffmpeg('-f', 'lavfi', '-i', 'color=c=teal:s=64x48:d=1', '-frames:v', '1', path.join(lib, 'photos', 'beach.png'));
    fs.copyFileSync(path.join(lib, 'photos', 'beach.png'), path.join(lib, 'photos', 'beach copy.png'));
    // Pictures of one flat colour each: nothing alike but their lack of detail, so never a group.
    for (const c of ['red', 'navy', 'yellow']) ffmpeg('-f', 'lavfi', '-i', `color=c=${c}:s=320x240:d=1`, '-frames:v', '1', path.join(lib, 'photos', `${c}.png`));
    // Junk: an empty file left behind by a download that never finished.
    fs.writeFileSync(path.join(lib, 'music', 'unfinished.wav'), '');
    original.push(...tree(lib));
    bin = shellFolderWith({
      'vorn-organize-sidecar': path.join(buildDir(), 'bin', 'vorn-organize-sidecar'),
      'vorn-explorer-request': path.join(buildDir(), 'bin', 'vorn-explorer-request'),
    });
    s = await startShellSession({ shell: bin.shell, env: freshXdg(profile), screen: '1280x900x24', settings: userSettings() });
    await s.browser.setTimeout({ script: 30000 });
  });
  after(async () => {
    await s?.stop();
    bin?.remove();
    if (work && !process.env.VORN_E2E_KEEP) fs.rmSync(work, { recursive: true, force: true });
    assert.deepEqual(a11y, []);
  });

  // The catalog starts switched off; this user has switched it on, and moves removed copies to a holding folder.
  const userSettings = () => ({ enable: ['cleanup'], storage: { 'vorn-cleanup:settings:v1': { holdingFolder: hold } } });
  const { text, click, shows } = screenHelpers(() => s.browser);
  const check = (name) => checkScreenInBothModes(s, `catalog-${name}`, a11y);
  /** Answers the open confirmation with "Continue" and waits for it to close. */
  async function confirm(expected) {
    await waitFor(() => s.browser.execute(() => !!document.querySelector('[data-slot="alert-dialog-popup"]')), { timeoutMs: 10000, what: 'the confirmation' });
    const question = await s.browser.execute(() => document.querySelector('[data-slot="alert-dialog-description"]').textContent);
    assert.match(question, expected);
    await s.browser.execute(() => [...document.querySelectorAll('[data-slot="alert-dialog-popup"] button')].find((b) => b.textContent.trim() === 'Continue').click());
    // Closed, or followed at once by the next question.
    await waitFor(() => s.browser.execute((q) => document.querySelector('[data-slot="alert-dialog-description"]')?.textContent !== q, question), { timeoutMs: 10000, what: 'the confirmation to close' });
  }

  /** Opens the rename tool and previews the renames of the template. */
  async function previewRename(template) {
    await goToRoute(s.browser, '/cleanup/review');
    await shows('Preview rename');
    const field = await s.browser.$('[data-tool="rename"] input:not([placeholder])');
    await field.setValue(template);
    await click('Preview rename');
    await shows('will rename');
  }
  /** Applies the previewed renames (answering the question more than a few files ask) and gives their count once done. */
  async function applyRename() {
    const apply = await s.browser.execute(() => [...document.querySelectorAll('[data-tool="rename"] button')].map((b) => b.textContent.trim()).find((t) => /^Apply \d+ rename\(s\)$/.test(t)));
    assert.ok(apply, 'the apply button');
    const count = Number(apply.match(/\d+/)[0]);
    await click(apply);
    // More than a few files: the rename asks first, with the count on the button.
    if (count > 5) await confirm(new RegExp(`^Rename ${count} files\\?`));
    await waitFor(() => s.browser.execute(() => !!document.querySelector('[data-tool="rename"] [data-testid="catalog-undo-panel"]')), { timeoutMs: 30000, what: 'the rename result' });
    return count;
  }

  test('"Add folder to Vorn Catalog" from the file manager makes the folder a source', { timeout: 60000 }, async () => {
    const on = await invokeInPage(s.browser, 'explorer_convert_set_registration', { convertEnabled: false, catalogEnabled: true });
    assert.equal(on.ok, true, JSON.stringify(on));
    const script = path.join(s.env.XDG_DATA_HOME, 'nautilus', 'scripts', 'Add folder to Vorn Catalog');
    assert.ok(fs.existsSync(script), 'the installed catalog script');
    // GNOME Files runs a script in the folder of the selection with the selected names as arguments.
    const run = await runToEnd(script, ['library'], s.env, work);
    assert.equal(run.code, 0, run.stderr);
    await waitFor(async () => (await s.browser.execute(() => location.pathname)) === '/cleanup/sources', { timeoutMs: 30000, what: 'the sources screen' });
    await waitFor(() => s.browser.execute((p) => !!document.querySelector(`li[data-root="${p}"]`), lib), { timeoutMs: 20000, what: 'the library listed as a source' });
    assert.match(await text(), /Not indexed yet/);
    const requests = path.join(s.env.XDG_DATA_HOME, 'VornSuite', 'explorer-requests');
    assert.deepEqual(fs.readdirSync(requests).filter((n) => n.endsWith('.json')), [], 'no request file is left');
    assert.deepEqual(tree(lib), original, 'adding a source changes nothing on disk');
    await check('1-sources');
  });

  test('Discover indexes the library with progress and finds the copies', { timeout: 90000 }, async () => {
    await click('Open Discover');
    await goToRoute(s.browser, '/cleanup/discover');
    await waitFor(() => s.browser.execute((p) => [...document.querySelectorAll('.catalog-discover input[type="checkbox"]')].some((c) => c.checked && c.closest('li')?.textContent.includes(p)), lib), {
      what: 'the source selected for the run',
    });
    await click('Index only');
    await check('2-discover');
    // Progress is shown while the run lasts (seen by an observer, since a small library is quick).
    await s.browser.execute(() => {
      window.__catalogProgressSeen = false;
      const seen = () => document.querySelector('[data-testid="catalog-scan-progress"]') && (window.__catalogProgressSeen = true);
      new MutationObserver(seen).observe(document.body, { childList: true, subtree: true });
    });
    await click('Start discovery');
    await shows('Indexed 9 files into the library.', 'the index walk to finish', 60000);
    assert.equal(await s.browser.execute(() => window.__catalogProgressSeen), true, 'the progress card was shown');
    assert.deepEqual(tree(lib), original, 'indexing changes nothing on disk');
    // The detectors' scan ends in the Clean Up review.
    await click('Standard');
    await click('Start discovery');
    await waitFor(async () => (await s.browser.execute(() => location.pathname)) === '/cleanup/cleanup', { timeoutMs: 60000, what: 'the review after the scan' });
    assert.deepEqual(tree(lib), original, 'scanning changes nothing on disk');
  });

  test('the Clean Up review lists both groups; applying sends one copy to the trash and one to the holding folder', { timeout: 90000 }, async () => {
    await goToRoute(s.browser, '/cleanup/cleanup');
    await shows('Scanned 9 files', 'the scan summary');
    await s.browser.execute(() => [...document.querySelectorAll('[role="tab"]')].find((t) => t.textContent.startsWith('Duplicates')).click());
    await shows('2 cluster(s) · 2 candidate loser(s)');
    const grouped = await s.browser.execute(() => [...document.querySelectorAll('[data-tool="dedupe"] tbody tr')].map((r) => r.textContent).join('\n'));
    for (const c of ['red', 'navy', 'yellow']) assert.ok(!grouped.includes(`${c}.png`), `${c}.png is in no group:\n${grouped}`);
    await check('3-review-duplicates');
    // The picture group's copy goes to the holding folder; the song's copy to the trash (the default).
    const picked = await s.browser.execute(() => {
      const selects = [...document.querySelectorAll('select[aria-label^="Decision for duplicate group"]')];
      const row = selects.find((sel) => sel.closest('tr').textContent.includes('.png'));
      if (!row) return false;
      const set = Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set;
      set.call(row, 'move');
      row.dispatchEvent(new Event('change', { bubbles: true }));
      return true;
    });
    assert.ok(picked, 'the picture group decision');
    await click('Apply choices');
    await confirm(/^Move 1 duplicate file to holding folder ".*holding"\?/);
    await confirm(/^Move 1 duplicate file to the trash\?/);
    await waitFor(() => s.browser.execute(() => !!document.querySelector('[data-testid="catalog-undo-panel"]')), { timeoutMs: 30000, what: 'the result' });
    assert.match(await s.browser.execute(() => document.querySelector('[data-testid="catalog-undo-panel"]').textContent), /Result: 2 applied · 0 failed · 0 skipped/);
    const left = tree(lib);
    assert.equal(left.length, original.length - 2, left.join('\n'));
    assert.ok(left.includes(path.join('music', 'other.wav')), 'the unique file stays');
    assert.equal(left.filter((f) => f.endsWith('song.wav')).length, 1, 'one song is kept');
    assert.equal(left.filter((f) => f.includes('beach')).length, 1, 'one picture is kept');
    assert.equal(tree(hold).length, 1, 'the picture copy is in the holding folder');
    const trash = path.join(s.env.XDG_DATA_HOME, 'Trash', 'files');
    assert.deepEqual(tree(trash), ['song.wav'], 'the song copy is in the trash');
    await check('4-review-applied');
  });

  test('the journal panel undoes the apply', { timeout: 60000 }, async () => {
    await click('Undo changes');
    await waitFor(() => s.browser.execute(() => document.querySelector('.catalog-undo__outcome')?.textContent ?? ''), { timeoutMs: 30000, what: 'the undo outcome' });
    assert.match(await s.browser.execute(() => document.querySelector('.catalog-undo__outcome').textContent), /Undid 2 change\(s\)/);
    assert.deepEqual(tree(lib), original, 'every file is back where it was');
    assert.deepEqual(tree(hold), []);
    assert.deepEqual(tree(path.join(s.env.XDG_DATA_HOME, 'Trash', 'files')), []);
    await check('5-undone');
  });

  test('the junk file goes to the trash and comes back', { timeout: 60000 }, async () => {
    await s.browser.execute(() => [...document.querySelectorAll('[role="tab"]')].find((t) => t.textContent.startsWith('Junk')).click());
    await shows('Apply to 1 file(s)');
    await check('6-review-junk');
    await click('Apply to 1 file(s)');
    await confirm(/^Move 1 selected junk file to recycle\?/);
    await waitFor(() => s.browser.execute(() => !!document.querySelector('[data-tool="junk"] [data-testid="catalog-undo-panel"]')), { timeoutMs: 30000, what: 'the junk result' });
    assert.ok(!tree(lib).includes(path.join('music', 'unfinished.wav')), 'the junk file left the library');
    assert.deepEqual(tree(path.join(s.env.XDG_DATA_HOME, 'Trash', 'files')), ['unfinished.wav']);
    await click('Undo changes');
    await waitFor(() => s.browser.execute(() => /Undid 1 change/.test(document.querySelector('[data-tool="junk"] .catalog-undo__outcome')?.textContent ?? '')), { timeoutMs: 30000, what: 'the junk undo' });
    assert.deepEqual(tree(lib), original, 'every file is back where it was');
  });

  test('the rename tool renames real files by template and undoes it', { timeout: 60000 }, async () => {
    await previewRename('{originalName}-renamed.{ext}');
    await check('7-organize-rename');
    await applyRename();
    const renamed = tree(lib);
    assert.ok(renamed.includes(path.join('music', 'other-renamed.wav')), renamed.join('\n'));
    assert.ok(!renamed.includes(path.join('music', 'other.wav')));
    await click('Undo renames');
    await waitFor(() => s.browser.execute(() => /Undid \d+ change/.test(document.querySelector('[data-tool="rename"] .catalog-undo__outcome')?.textContent ?? '')), { timeoutMs: 30000, what: 'the rename undo' });
    assert.deepEqual(tree(lib), original, 'every name is back');
  });

  test('the loudness tool changes the measured files and undoes it', { timeout: 120000 }, async () => {
    const song = path.join(lib, 'music', 'other.wav');
    const before = fs.readFileSync(song);
    await goToRoute(s.browser, '/cleanup/discover');
    await click('Thorough');
    await click('Start discovery');
    await waitFor(async () => (await s.browser.execute(() => location.pathname)) === '/cleanup/cleanup', { timeoutMs: 90000, what: 'the review after the thorough scan' });
    await goToRoute(s.browser, '/cleanup/review');
    await s.browser.execute(() => [...document.querySelectorAll('[role="tab"]')].find((t) => t.textContent.startsWith('Loudness')).click());
    await shows('Integrated');
    const apply = await waitFor(() => s.browser.execute(() => [...document.querySelectorAll('[data-tool="loudness"] button')].map((b) => b.textContent.trim()).find((t) => /^Apply to [1-9]\d*$/.test(t))), { what: 'the loudness apply' });
    const reencode = await s.browser.execute(() => [...document.querySelectorAll('[data-tool="loudness"] label')].find((l) => l.textContent.includes('Re-encode'))?.querySelector('input')?.checked ?? false);
    await click(apply);
    // Re-encoding rewrites the audio: it is confirmed first.
    if (reencode) await confirm(/^Re-encode \d+ files\?/);
    // Writing gain tags is confirmed as well.
    else await confirm(/^Write ReplayGain tags to \d+ files\?/);
    await waitFor(() => s.browser.execute(() => !!document.querySelector('[data-tool="loudness"] [data-testid="catalog-undo-panel"]')), { timeoutMs: 60000, what: 'the loudness result' });
    assert.match(await s.browser.execute(() => document.querySelector('[data-tool="loudness"] [data-testid="catalog-undo-panel"]').textContent), /Result: [1-9]\d* applied · 0 failed/);
    assert.notDeepEqual(fs.readFileSync(song), before, 'the file was changed');
    await check('8-organize-loudness');
    await click('Undo changes');
    await waitFor(() => s.browser.execute(() => /Undid [1-9]\d* change/.test(document.querySelector('[data-tool="loudness"] .catalog-undo__outcome')?.textContent ?? '')), { timeoutMs: 30000, what: 'the loudness undo' });
    assert.deepEqual(fs.readFileSync(song), before, 'the file is as it was');
  });

  test('the Organize plan files the kept copies into the archive and its undo puts every byte back', { timeout: 90000 }, async () => {
    const archive = path.join(work, 'archive');
    const bytes = () => Object.fromEntries(tree(lib).map((f) => [f, fs.readFileSync(path.join(lib, f)).toString('base64')]));
    const before = bytes();
    // The user sets an archive folder and a template without a person, so every kept copy has a place.
    await s.browser.execute((root) => {
      const key = 'vorn-cleanup:settings:v1';
      const settings = JSON.parse(localStorage.getItem(key) || '{}');
      settings.organize = { archiveRoot: root, archiveTemplate: '{mediaKind}/{name}.{ext}', outlierRoot: '', personRoots: [] };
      localStorage.setItem(key, JSON.stringify(settings));
      window.dispatchEvent(new Event('vorn-cleanup:settings-changed'));
    }, archive);
    await goToRoute(s.browser, '/cleanup/review');
    // The losers and the junk the Clean Up review still proposes to remove are not filed; the three kept
    // copies and the three pictures in no group are. The loudness the last step undid is proposed again,
    // but only what the user stages goes into the plan.
    await shows('6 organize moves staged', 'the moves staged by the Organize settings');
    await s.browser.execute(() => [...document.querySelectorAll('[role="tab"]')].find((t) => t.textContent.startsWith('Loudness')).click());
    await click('Add to plan (3)');
    await shows('6 organize moves, and match volume on 3 files staged', 'the staged plan');
    await click('Review plan');
    await shows('Plan summary');
    // Metadata proposals are listed too, but only the moves are staged.
    const planned = await s.browser.execute(() => [...document.querySelectorAll('[data-tool="plan"] tbody tr')].map((r) => r.textContent).filter((r) => r.startsWith('move | keeper')));
    assert.equal(planned.length, 6, planned.join('\n'));
    assert.ok(planned.some((r) => r.includes(path.join(lib, 'music', 'other.wav')) && r.includes(path.join(archive, 'Audio', 'other.wav'))), planned.join('\n'));
    await check('9-organize-plan');
    assert.deepEqual(tree(lib), original, 'building the plan changes nothing on disk');
    await click('Apply plan (9)');
    await confirm(/^Apply 6 organize moves, and match volume on 3 files/);
    await waitFor(() => s.browser.execute(() => !!document.querySelector('.catalog-plan-bar [data-testid="catalog-undo-panel"]')), { timeoutMs: 30000, what: 'the plan result' });
    assert.match(await s.browser.execute(() => document.querySelector('.catalog-plan-bar [data-testid="catalog-undo-panel"]').textContent), /Result: 9 applied · 0 failed · 0 skipped/);
    const filed = tree(archive);
    assert.deepEqual(filed.filter((f) => !f.endsWith('.png')), [path.join('Audio', 'other.wav'), path.join('Audio', 'song.wav')], filed.join('\n'));
    assert.equal(filed.filter((f) => f.startsWith(path.join('Images', 'beach'))).length, 1, filed.join('\n'));
    const left = tree(lib);
    assert.equal(left.length, original.length - 6, left.join('\n'));
    assert.ok(!left.includes(path.join('music', 'other.wav')), 'the kept file left the library');
    // The pictures arrive as they were (the songs' volume was matched on the way).
    for (const f of filed.filter((f) => f.endsWith('.png'))) assert.ok(Object.values(before).includes(fs.readFileSync(path.join(archive, f)).toString('base64')), `${f} arrived whole`);
    await check('10-organize-plan-applied');
    // One undo for each journal the plan wrote (the volume, the moves), newest first.
    const undos = await s.browser.execute(() => document.querySelectorAll('.catalog-plan-bar [data-testid="catalog-undo-panel"] button').length);
    for (let i = undos - 1; i >= 0; i--) {
      await s.browser.execute((n) => document.querySelectorAll('.catalog-plan-bar [data-testid="catalog-undo-panel"] button')[n].click(), i);
      await new Promise((r) => setTimeout(r, 500));
      await waitFor(
        () =>
          s.browser.execute(
            () =>
              /Undid [1-9]\d* change/.test(document.querySelector('.catalog-plan-bar .catalog-undo__outcome')?.textContent ?? '') &&
              ![...document.querySelectorAll('.catalog-plan-bar [data-testid="catalog-undo-panel"] button')].some((b) => b.disabled),
          ),
        { timeoutMs: 30000, what: 'the plan undo' },
      );
    }
    assert.deepEqual(bytes(), before, 'every file is back, byte for byte');
    assert.deepEqual(tree(archive), []);
  });

  test('pictures that only look alike form a group that starts on "Skip group"; exact copies keep the default', { timeout: 120000 }, async () => {
    // A picture with detail and a smaller JPEG of it: alike to the eye, different bytes.
    const city = path.join(lib, 'photos', 'city.png'), small = path.join(lib, 'photos', 'city small.jpg');
    execFileSync('convert', ['-seed', '7', '-size', '320x240', 'plasma:fractal', city], { timeout: 30000 });
    execFileSync('convert', [city, '-resize', '200x150', '-quality', '70', small], { timeout: 30000 });
    try {
      await goToRoute(s.browser, '/cleanup/discover');
      await click('Standard');
      await click('Start discovery');
      await waitFor(async () => (await s.browser.execute(() => location.pathname)) === '/cleanup/cleanup', { timeoutMs: 90000, what: 'the review after the scan' });
      await shows(`Scanned ${original.length + 2} files`, 'the summary of this scan');
      await s.browser.execute(() => [...document.querySelectorAll('[role="tab"]')].find((t) => t.textContent.startsWith('Duplicates')).click());
      const decisions = await waitFor(
        () =>
          s.browser.execute(() => {
            const selects = [...document.querySelectorAll('select[aria-label^="Decision for duplicate group"]')];
            const of = (name) => selects.find((sel) => sel.closest('tr').textContent.includes(name));
            const shown = (sel) => sel && { value: sel.value, label: sel.selectedOptions[0]?.textContent.trim() };
            const near = of('city.png') ?? of('city small.jpg');
            return near ? { near: shown(near), exact: shown(of('song.wav')) } : null;
          }),
        { timeoutMs: 30000, what: 'the look-alike group listed' },
      ).catch(async (e) => {
        const rows = await s.browser.execute(() => [...document.querySelectorAll('[data-tool="dedupe"] tbody tr')].map((r) => r.textContent).join('\n'));
        throw new Error(`${e.message}; the duplicates listed:\n${rows}`);
      });
      assert.deepEqual(decisions.near, { value: 'skip', label: 'Skip group' }, 'the look-alike group waits for the user');
      assert.ok(decisions.exact && decisions.exact.value !== 'skip', `the exact copies keep the default: ${JSON.stringify(decisions.exact)}`);
      await check('11-review-look-alike');
    } finally {
      fs.rmSync(city, { force: true });
      fs.rmSync(small, { force: true });
    }
  });

  test('a rename applied just before the app is killed is offered for undo after the restart', { timeout: 120000 }, async () => {
    const before = tree(lib);
    await previewRename('{originalName}-kept.{ext}');
    const count = await applyRename();
    assert.ok(tree(lib).includes(path.join('music', 'other-kept.wav')));

    // The app is killed outright: no close, no flush of the page's storage.
    const [pid] = shellPids(bin.shell, s.env.XDG_RUNTIME_DIR);
    assert.ok(pid, 'the shell runs');
    process.kill(pid, 'SIGKILL');
    await waitFor(() => !processAlive(pid), { timeoutMs: 15000, what: 'the shell to end' });
    for (const helper of webViewHelpers(s.driver?.pid)) {
      try {
        process.kill(helper, 'SIGKILL');
      } catch {
        // already gone
      }
    }
    const env = s.env;
    await s.stop();
    s = await startShellSession({ shell: bin.shell, env, screen: '1280x900x24', settings: userSettings() });
    await s.browser.setTimeout({ script: 30000 });

    await goToRoute(s.browser, '/cleanup/review');
    await waitFor(() => s.browser.execute(() => /Changes from an earlier session that can still be undone/.test(document.querySelector('[data-testid="catalog-earlier-applies"]')?.textContent ?? '')), {
      timeoutMs: 30000,
      what: 'the earlier rename offered for undo',
    });
    const offered = await s.browser.execute(() => document.querySelector('[data-testid="catalog-earlier-applies"]').textContent);
    assert.match(offered, new RegExp(`Rename.*${count} change\\(s\\)`), offered);
    await s.browser.execute(() => [...document.querySelectorAll('[data-testid="catalog-earlier-applies"] button')].find((b) => /^Undo \d+ change/.test(b.textContent.trim())).click());
    await waitFor(() => s.browser.execute(() => /Undid \d+ change/.test(document.querySelector('[data-testid="catalog-earlier-applies"]')?.textContent ?? '')), { timeoutMs: 30000, what: 'the undo after the restart' });
    assert.deepEqual(tree(lib), before, 'every name is back');
  });
});
