// The "Saved presets" panel of a tool in the real window, on the wizard harness's output step (the
// fixture shell's `?wizard` page; sources come from the file dialog's canned answers): a preset saved
// from the panel is listed again after a restart of the same profile, exported to a file through the
// save dialog, and imported from that file as a new copy beside the original. Set
// VORN_E2E_SCREENSHOTS to a folder to keep screenshots.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, describe, test } from 'node:test';
import { fixtureShell, pauseForScreenshot, screenshot } from '../lib/fixtures.js';
import { clickButtonNamed, invokeInPage } from '../lib/page.js';
import { freshXdg, startShellSession, waitFor } from '../lib/session.js';

describe('preset controls on a tool screen', { timeout: 180000 }, () => {
  const profile = fs.mkdtempSync(path.join(fs.realpathSync(process.env.TMPDIR || '/tmp'), 'vorn-e2e-preset-controls-'));
  const xdg = freshXdg(profile);
  const wav = path.join(profile, 'tone.wav');
  const exported = path.join(profile, 'exports', 'lossless-flac.vornpreset.json');
  const replies = path.join(profile, 'dialog-replies.json');
  let s;
  after(async () => {
    await s?.stop();
    fs.rmSync(profile, { recursive: true, force: true });
  });

  /** Starts the fixture shell on the harness in advanced mode and walks to the output step. */
  async function openOutputStep(dialogAnswers) {
    fs.writeFileSync(replies, JSON.stringify(dialogAnswers));
    s = await startShellSession({ shell: fixtureShell(), screen: '1280x900x24', env: { ...xdg, VORN_TEST_DIALOG_REPLIES: replies } });
    await s.browser.setTimeout({ script: 20000 });
    await s.browser.execute(() => localStorage.setItem('vorn-suite::convert-mode', 'advanced'));
    await s.browser.url(new URL('index.html?wizard', await s.browser.getUrl()).href);
    await waitFor(() => s.browser.execute(() => !!document.querySelector('.section-body')), { timeoutMs: 15000, what: 'the wizard' });
    await clickButton('Add files');
    await waitFor(() => s.browser.execute(() => document.querySelectorAll('[data-source-path]').length === 1), { timeoutMs: 10000, what: 'the picked file' });
    await waitFor(() => clickButton('Next: Output'), { what: 'Next: Output ready' });
    await waitFor(() => s.browser.execute(() => !!document.getElementById('setup-output-folder')), { what: 'the output step' });
    await clickButton('Saved presets');
    await waitFor(() => s.browser.execute(() => !!document.querySelector('[aria-label="New preset name"], input[placeholder="Name your preset"]')), { what: 'the open panel' });
  }

  const clickButton = (name) => clickButtonNamed(s.browser, name);
  const panelText = () => s.browser.execute(() => document.querySelector('[data-slot="preset-controls"]')?.textContent ?? '');
  const status = (text) => waitFor(async () => (await panelText()).includes(text), { timeoutMs: 20000, what: `"${text}"` });
  /** The names the "Choose preset" select offers. */
  async function offeredNames() {
    await (await s.browser.$('[role="combobox"][aria-label="Choose preset"]')).click();
    const names = await waitFor(
      () => s.browser.execute(() => {
        const options = [...document.querySelectorAll('[role="option"]')].map((o) => o.textContent.trim());
        return options.length ? options : null;
      }),
      { what: 'the preset list' },
    );
    return names;
  }

  test('save from the panel, restart, listed, export to a file, import as a new copy', async () => {
    execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'sine=frequency=330:duration=1', wav], { timeout: 30000 });
    await openOutputStep([[wav]]);
    // Two output formats and "Keep both files" are the tool's settings the preset captures.
    assert.ok(await s.browser.execute(() => {
      const flac = [...document.querySelectorAll('button[aria-pressed]')].find((b) => b.textContent.trim() === 'FLAC');
      flac?.click();
      return !!flac;
    }));
    const name = await s.browser.$('input[placeholder="Name your preset"]');
    await name.setValue('Lossless FLAC');
    await clickButton('Save preset');
    await status('Saved Lossless FLAC.');
    screenshot(s, 'preset-controls-1-saved');

    await s.stop();
    s = null;
    fs.mkdirSync(path.dirname(exported), { recursive: true });
    await openOutputStep([[wav], exported, [exported]]);
    assert.deepEqual(await offeredNames(), ['Lossless FLAC']);
    await (await s.browser.$('[role="option"]=Lossless FLAC')).click();
    screenshot(s, 'preset-controls-2-listed');

    await clickButton('More preset actions');
    await waitFor(() => clickButton('Export'), { what: 'Export ready' });
    await status('Preset exported.');
    const file = JSON.parse(fs.readFileSync(exported, 'utf8'));
    assert.equal(file.kind, 'vorn-suite-presets');
    assert.deepEqual(file.presets.map((p) => [p.name, p.operation, p.settings.outputFormats]), [['Lossless FLAC', 'audio.convert', ['flac']]]);
    const originalId = file.presets[0].id;

    await clickButton('Import');
    await status('Import 1 presets as new copies? Existing presets stay unchanged. 0 are for other tools.');
    await pauseForScreenshot(400);
    screenshot(s, 'preset-controls-3-import-review');
    await clickButton('Import 1 presets');
    await status('Imported 1 of 1 presets.');
    assert.deepEqual(await offeredNames(), ['Lossless FLAC', 'Lossless FLAC']);
    await s.browser.keys('Escape');
    // The library now holds the original and a copy under a new id.
    const answer = await invokeInPage(s.browser, 'preset_library', { request: { action: 'list' } });
    assert.equal(answer.ok, true, JSON.stringify(answer));
    const listed = answer.value.presets.map((p) => p.id);
    assert.equal(listed.length, 2, listed.join(' '));
    assert.ok(listed.includes(originalId));
    assert.ok(listed.some((id) => id !== originalId && id.startsWith('user_')));
    screenshot(s, 'preset-controls-4-imported');
  });
});
