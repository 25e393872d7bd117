// Audio's Migrate library in the real window on the real audio engine: a generated library export
// whose tracks lie in two media folders (one where the library says, one moved to another folder of the
// same shape, one moved and renamed and found by its tags, one whose tags fit two files equally, one
// missing) and two playlists; a song dropped on the page refused, the export dropped, both folders added, the report's
// figures and rows checked; Send to Convert, the convert wizard holding the matched files, the run,
// and Export library playlists: every line of each playlist names a converted file that exists
// (checked on disk here). Every screen is checked with axe-core; set VORN_E2E_SCREENSHOTS to a folder
// to keep screenshots of each step in dark and light mode.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { buildDragSource, dragFilesIn } from '../lib/drag.js';
import { goToRoute, screenHelpers } from '../lib/page.js';
import { checkScreenInBothModes } from '../lib/screens.js';
import { freshXdg, waitFor } from '../lib/session.js';
import { buildDir, restartableShell, shellFolderWith } from '../lib/sidecars.js';

const PROGRAMS = ['vorn-audio-sidecar', 'vorn-picture-sidecar', 'vorn-video-sidecar', 'vorn-organize-sidecar'];

/** A tagged tone of `seconds`, written with ffmpeg. */
function taggedTone(file, seconds, hz, tags) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const meta = Object.entries(tags).flatMap(([k, v]) => ['-metadata', `${k}=${v}`]);
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `sine=frequency=${hz}:duration=${seconds}:sample_rate=44100`, '-ac', '2', ...meta, file], { timeout: 30000 });
}

const xml = (s) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
const location = (p) => `file://${p.split('/').map(encodeURIComponent).join('/')}`;

/** A library export (a property list) of `tracks` ({id, name, artist, album, seconds, path, extra}) and `playlists` ({name, ids}). */
function libraryExport(tracks, playlists) {
  const entry = (k, type, v) => `\t\t\t<key>${k}</key><${type}>${type === 'string' ? xml(String(v)) : v}</${type}>\n`;
  const trackDicts = tracks
    .map(
      (t) =>
        `\t\t<key>${t.id}</key>\n\t\t<dict>\n` +
        entry('Track ID', 'integer', t.id) +
        entry('Name', 'string', t.name) +
        entry('Artist', 'string', t.artist) +
        entry('Album', 'string', t.album) +
        entry('Total Time', 'integer', t.seconds * 1000) +
        Object.entries(t.extra ?? {}).map(([k, v]) => entry(k, 'integer', v)).join('') +
        entry('Location', 'string', location(t.path)) +
        '\t\t</dict>\n',
    )
    .join('');
  const list = (name, ids, master = false) =>
    `\t\t<dict>\n\t\t\t<key>Name</key><string>${xml(name)}</string>\n${master ? '\t\t\t<key>Master</key><true/>\n' : ''}\t\t\t<key>Playlist Items</key>\n\t\t\t<array>\n${ids
      .map((id) => `\t\t\t\t<dict><key>Track ID</key><integer>${id}</integer></dict>\n`)
      .join('')}\t\t\t</array>\n\t\t</dict>\n`;
  return `<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple Computer//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
\t<key>Major Version</key><integer>1</integer>
\t<key>Tracks</key>
\t<dict>
${trackDicts}\t</dict>
\t<key>Playlists</key>
\t<array>
${list('Library', tracks.map((t) => t.id), true)}${playlists.map((p) => list(p.name, p.ids)).join('')}\t</array>
</dict>
</plist>
`;
}

describe('library migration on the real engine', { timeout: 300000 }, () => {
  let s;
  let work;
  let bin;
  let shells;
  let drag;
  let dropping;
  const a11y = [];
  const paths = {};

  before(async () => {
    work = fs.mkdtempSync(path.join(fs.realpathSync(os.tmpdir()), 'vorn-e2e-migrate-'));
    const profile = path.join(work, 'profile');
    fs.mkdirSync(profile);
    const a = path.join(work, 'music-a');
    const b = path.join(work, 'music-b');
    const old = path.join(work, 'old-drive', 'Music');
    Object.assign(paths, { a, b, out: path.join(work, 'out'), xml: path.join(work, 'export', 'Library.xml') });
    fs.mkdirSync(paths.out);
    // One: where the library says. Two: moved to another drive in the same folders. Three: moved and
    // renamed, found by its tags. Four: two files with the same tags. Five: gone.
    const one = path.join(a, 'Band', 'First Album', '01 One.flac');
    taggedTone(one, 1, 440, { title: 'One', artist: 'Band', album: 'First Album' });
    taggedTone(path.join(b, 'Band', 'First Album', '02 Two.flac'), 1, 550, { title: 'Two', artist: 'Band', album: 'First Album' });
    taggedTone(path.join(b, 'Sorted later', '07 Three.flac'), 2, 660, { title: 'Three', artist: 'Band', album: 'Second Album' });
    taggedTone(path.join(a, 'Dupes', 'Four.flac'), 1, 330, { title: 'Four', artist: 'Band' });
    taggedTone(path.join(b, 'Other dupes', 'Four.flac'), 1, 330, { title: 'Four', artist: 'Band' });
    const tracks = [
      { id: 101, name: 'One', artist: 'Band', album: 'First Album', seconds: 1, path: one, extra: { Rating: 80, 'Play Count': 12 } },
      { id: 102, name: 'Two', artist: 'Band', album: 'First Album', seconds: 1, path: path.join(old, 'Band', 'First Album', '02 Two.flac') },
      { id: 103, name: 'Three', artist: 'Band', album: 'Second Album', seconds: 2, path: path.join(old, 'Band', 'Second Album', '03 Three.flac') },
      { id: 104, name: 'Four', artist: 'Band', album: 'Copies', seconds: 1, path: path.join(old, 'Band', 'Copies', 'Four.flac') },
      { id: 105, name: 'Five', artist: 'Band', album: 'Lost', seconds: 1, path: path.join(old, 'Band', 'Lost', 'Five.flac') },
    ];
    fs.mkdirSync(path.dirname(paths.xml));
    fs.writeFileSync(paths.xml, libraryExport(tracks, [{ name: 'Road Trip', ids: [101, 102, 103, 104] }, { name: 'Evening / Late', ids: [103, 105, 101] }]));
    bin = shellFolderWith(Object.fromEntries(PROGRAMS.map((name) => [name, path.join(buildDir(), 'bin', name)])));
    shells = restartableShell({ shell: bin.shell, env: freshXdg(profile), work });
    drag = buildDragSource(work);
    s = await shells.start([a, b, paths.out]);
  });
  after(async () => {
    dropping?.kill();
    await s?.stop();
    bin?.remove();
    if (work && !process.env.VORN_E2E_KEEP) fs.rmSync(work, { recursive: true, force: true });
  });

  const { text, click } = screenHelpers(() => s.browser, { timeoutMs: 20000 });
  const says = (words, what, timeoutMs = 30000) => waitFor(async () => (await text()).includes(words), { timeoutMs, what });
  const check = (name) => checkScreenInBothModes(s, name, a11y);

  test('export → match → report → Send to Convert → run → Export library playlists', { timeout: 240000 }, async () => {
    await goToRoute(s.browser, '/audio/migrate-library');
    await says('Pick your library export', 'the export step');
    await check('migrate-1-import');
    // Dropped on the window: a song is refused, the export is taken (and the web view's own drop of it,
    // which carries no path, refuses nothing).
    dropping = await dragFilesIn(s, drag, [path.join(paths.a, 'Band', 'First Album', '01 One.flac')]);
    await says('Drop a Library.xml export file.', 'the song refused');
    dropping.kill();
    await check('migrate-1b-import-refused');
    dropping = await dragFilesIn(s, drag, [paths.xml]);
    await waitFor(() => s.browser.execute(() => document.querySelector('[data-testid="migrate-export-path"] .path-link')?.getAttribute('title') ?? ''), { what: 'the dropped export' });
    dropping.kill();
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(await s.browser.execute(() => document.querySelector('[data-testid="migrate-export-path"] .path-link').getAttribute('title')), paths.xml);
    assert.equal(await s.browser.execute(() => document.querySelector('.wizard-run-error')?.textContent ?? null), null, 'no error once the export is dropped');
    await check('migrate-2-import-chosen');

    await click('Next: Match files');
    await says('Match library files', 'the match step');
    await click('Add media folder');
    await click('Add media folder');
    await waitFor(() => s.browser.execute(() => document.querySelectorAll('.migrate-roots__list li').length === 2), { what: 'both media folders listed' });
    await check('migrate-3-match');

    await click('Next: Review');
    await says('Review migration matches', 'the report', 60000);
    const figures = await s.browser.execute(() => Object.fromEntries([...document.querySelectorAll('.migrate-figure')].map((f) => [f.querySelector('dt').textContent, f.querySelector('dd').textContent])));
    assert.deepEqual(figures, { Matched: '3', Unmatched: '2', Playlists: '2' });
    assert.equal(await s.browser.execute(() => document.querySelector('[data-testid="migrate-plan"]').textContent), 'Planned conversions: 3. Library-only metadata warnings: 1.');
    const rows = await s.browser.execute(() =>
      Object.fromEntries([...document.querySelectorAll('.migrate-table tbody tr')].map((r) => {
        const cells = [...r.querySelectorAll('td')];
        return [cells[0].textContent, [cells[2].textContent, cells[3].querySelector('.path-link')?.getAttribute('title') ?? cells[3].textContent]];
      })),
    );
    assert.deepEqual(rows.One, ['Exact path', path.join(paths.a, 'Band', 'First Album', '01 One.flac')]);
    assert.deepEqual(rows.Two, ['Found in media folder', path.join(paths.b, 'Band', 'First Album', '02 Two.flac')]);
    assert.deepEqual(rows.Three, ['Matched by tags', path.join(paths.b, 'Sorted later', '07 Three.flac')]);
    assert.equal(rows.Four[0], 'Unmatched');
    assert.match(rows.Four[1], /^Several files match its tags equally: /);
    assert.deepEqual(rows.Five, ['Unmatched', 'Not found at its library path or in the media folders.']);
    await check('migrate-4-report');

    await click('Send to Convert');
    await waitFor(() => s.browser.execute(() => document.querySelector('main[data-route]')?.getAttribute('data-route') === '/audio/convert'), { what: 'the convert page' });
    await says('3 files loaded from library migration.', 'the hand-off note');
    const sources = await s.browser.execute(() => [...document.querySelectorAll('[data-source-path]')].map((e) => e.getAttribute('data-source-path')).sort());
    assert.deepEqual(sources, [rows.One[1], rows.Three[1], rows.Two[1]].sort());
    await check('migrate-5-convert-sources');

    await click('Next: Output');
    // The save folder by its picker (the fourth dialog reply).
    await waitFor(() => s.browser.execute(() => !!document.querySelector('.setup-output__folder-button')), { what: 'the output step' });
    await s.browser.execute(() => document.querySelector('.setup-output__folder-button').click());
    await waitFor(async () => (await s.browser.execute(() => document.querySelector('.setup-output__folder-button').getAttribute('title'))) === paths.out, { what: 'the save folder chosen' });
    // The wizard's own Convert (the sidebar has a button of that name too).
    await waitFor(() => s.browser.execute(() => {
      const next = document.querySelector('.wizard-nav__next');
      if (!/^Convert \d+ files?$/.test(next?.textContent.trim() ?? '') || next.disabled) return false;
      next.click();
      return true;
    }), { what: 'the Convert button' });
    await waitFor(() => s.browser.execute(() => !!document.querySelector('.results-step')), { timeoutMs: 90000, what: 'the results' });
    assert.match(await s.browser.execute(() => document.querySelector('.results-step').textContent), /3 converted/);
    await check('migrate-6-results');

    await click('Export library playlists');
    await waitFor(() => s.browser.execute(() => ![...document.querySelectorAll('button')].some((b) => /Export library playlists|Exporting playlists/.test(b.textContent))), {
      timeoutMs: 60000,
      what: 'the playlists written (the button goes)',
    });
    assert.equal(await s.browser.execute(() => document.querySelector('.results-step [role="alert"]')?.textContent ?? null), null, 'no export error');
    await check('migrate-7-results-exported');

    // Each playlist on disk: every entry line names a converted file in the output folder that exists.
    const folder = path.join(paths.out, 'Playlists');
    const lists = fs.readdirSync(folder).filter((f) => f.endsWith('.m3u8')).sort();
    assert.deepEqual(lists, ['Evening _ Late.m3u8', 'Road Trip.m3u8']);
    const converted = new Set(fs.readdirSync(paths.out, { recursive: true }).map(String).filter((f) => !f.startsWith('Playlists')).map((f) => path.join(paths.out, f)));
    const counts = {};
    for (const list of lists) {
      const lines = fs.readFileSync(path.join(folder, list), 'utf8').split('\n').filter((l) => l && !l.startsWith('#'));
      counts[list] = lines.length;
      for (const line of lines) {
        const file = path.resolve(folder, line);
        assert.ok(fs.existsSync(file), `${list}: ${line} exists`);
        assert.ok(converted.has(file), `${list}: ${line} is a converted file`);
      }
    }
    assert.deepEqual(counts, { 'Evening _ Late.m3u8': 2, 'Road Trip.m3u8': 3 });
    assert.deepEqual(a11y, [], 'axe finds no serious or critical issue on the migration screens');
  });
});
