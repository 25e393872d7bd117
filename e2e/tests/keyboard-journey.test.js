// A pictures conversion done with the keyboard alone, in the real window on the real picture engine:
// after the first page load only key presses reach the page (the folder dialogs are the test's stand-in,
// opened by Enter). At each stop the test asserts where the focus is: the skip link as the first Tab
// stop, a chosen page's heading (not the sidebar that chose it), each wizard step's heading, each step's
// actions right after its heading (Next, Back, Review and "Start converting" a Tab or two away, not
// after the step's fields), a typed save folder kept whole when Tab follows the last key; the run ends
// in the results with the focus on their heading.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { freshXdg, startShellSession, waitFor } from '../lib/session.js';
import { buildDir, shellFolderWith } from '../lib/sidecars.js';

const PROGRAMS = ['vorn-audio-sidecar', 'vorn-picture-sidecar', 'vorn-video-sidecar', 'vorn-organize-sidecar'];

describe('a keyboard-only convert journey', { timeout: 300000 }, () => {
  let s;
  let bin;
  let work;

  before(async () => {
    // A name with no character twice in a row: a folder in it is typed into the window, and the driver
    // sends a key repeated at once as one key (into a plain input too), so "…UNN0yW" arrived as "…UN0yW".
    work = path.join(fs.realpathSync(os.tmpdir()), `vorn-e2e-keys-${[...`${process.pid}${Date.now()}`].join('.')}`);
    fs.mkdirSync(work);
    fs.mkdirSync(path.join(work, 'pics'));
    execFileSync('convert', ['-seed', '11', '-size', '96x64', 'plasma:fractal', path.join(work, 'pics', 'a.jpg')]);
    execFileSync('convert', ['-seed', '12', '-size', '96x64', 'plasma:fractal', path.join(work, 'pics', 'b.png')]);
    const replies = path.join(work, 'replies.json');
    fs.writeFileSync(replies, JSON.stringify([[path.join(work, 'pics')]]));
    bin = shellFolderWith(Object.fromEntries(PROGRAMS.map((name) => [name, path.join(buildDir(), 'bin', name)])));
    const profile = path.join(work, 'profile');
    fs.mkdirSync(profile);
    s = await startShellSession({ shell: bin.shell, env: { ...freshXdg(profile), VORN_TEST_DIALOG_REPLIES: replies }, screen: '1280x900x24' });
    await waitFor(() => s.browser.execute(() => document.querySelector('main[data-route]') !== null), { timeoutMs: 30000, what: 'the app' });
  });
  after(async () => {
    await s?.stop();
    bin?.remove();
    if (work && !process.env.VORN_E2E_KEEP) fs.rmSync(work, { recursive: true, force: true });
  });

  /** What has the focus: its tag, name, text, where it is and whether it is drawn inside the window. */
  const focused = () =>
    s.browser.execute(() => {
      const a = document.activeElement;
      const r = a.getBoundingClientRect();
      return {
        tag: a.tagName,
        id: a.id,
        label: a.getAttribute('aria-label') ?? '',
        text: a.textContent.trim().replace(/\s+/g, ' ').slice(0, 80),
        value: a.value ?? null,
        where: a.closest('.app-sidebar') ? 'sidebar' : a.closest('main') ? 'main' : 'chrome',
        next: a.classList.contains('wizard-nav__next'),
        shown: r.width > 0 && r.height > 0 && r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth,
      };
    });
  const press = (...keys) => s.browser.keys(keys);
  /** Presses Tab (or Shift+Tab) until `ok` holds for the focused element; resolves with it and the count. */
  async function tabTo(what, ok, { max, back = false }) {
    const seen = [];
    for (let n = 1; n <= max; n++) {
      await press(...(back ? ['Shift', 'Tab'] : ['Tab']));
      const f = await focused();
      seen.push(`${f.tag} ${f.label || f.text}`);
      if (ok(f)) return { ...f, presses: n };
    }
    throw new Error(`${what} not reached within ${max} presses of ${back ? 'Shift+Tab' : 'Tab'}; passed: ${seen.join(' | ')}`);
  }
  /** Waits until the focus is on a heading of the main area reading `text`. */
  const headingFocused = (text, what) => {
    let last = null;
    return waitFor(async () => {
      last = await focused();
      return /^H[12]$/.test(last.tag) && last.where === 'main' && last.text === text;
    }, { timeoutMs: 30000, what: () => `the focus on the heading "${text}" ${what} (it is on ${JSON.stringify(last)})` });
  };

  /** Waits until the step's main action takes the focus (a disabled button is no Tab stop). */
  const nextEnabled = () =>
    waitFor(() => s.browser.execute(() => document.querySelector('.wizard-nav__next')?.disabled === false), { timeoutMs: 30000, what: "the step's main action enabled" });

  test('from the first Tab to the results', async () => {
    // The first Tab stop is the skip link, drawn inside the window while it has the focus.
    await press('Tab');
    const skip = await focused();
    assert.equal(skip.text, 'Skip to content');
    assert.equal(skip.shown, true, 'the skip link is drawn while focused');
    await press('Enter');
    const landed = await focused();
    assert.equal(landed.where, 'main', `the skip link moves the focus into the page (${JSON.stringify(landed)})`);

    // The sidebar, by Tab: the Picture group opens with Enter, its Convert entry opens the page.
    const group = await tabTo('the Picture module in the sidebar', (f) => f.where === 'sidebar' && f.label === 'Picture module', { max: 30 });
    await press('Enter');
    await tabTo('its Convert entry', (f) => f.where === 'sidebar' && f.label === 'Convert', { max: 2 });
    await press('Enter');
    await headingFocused('Pick your images', 'after choosing Convert in the sidebar');
    assert.ok(group.presses > 0);

    // The source step: "Add folder" right after the heading, then the step's "Next: Output".
    await tabTo('"Add folder"', (f) => f.text === 'Add folder', { max: 3 });
    await press('Enter');
    await waitFor(async () => (await s.browser.execute(() => document.querySelector('.source-row--folder .source-scan-badge')?.textContent)) === '2 files', {
      timeoutMs: 30000,
      what: 'the folder scanned by the engine',
    });
    // A step's actions come right after its heading (they show at its foot): "Next: Output", once enabled,
    // sits just before the drop zone's buttons.
    await nextEnabled();
    await tabTo('"Next: Output"', (f) => f.next && f.text === 'Next: Output', { max: 2, back: true });
    await press('Enter');
    await headingFocused('Choose what to make', 'on the output step');
    // From the output step's heading, "Back" is the first Tab stop ("Convert" waits for a folder), and
    // back on the source step its "Next: Output" is the first Tab stop after the heading.
    await tabTo('the output step\'s "Back"', (f) => f.text === 'Back', { max: 1 });
    await press('Enter');
    await headingFocused('Pick your images', 'back on the source step');
    await nextEnabled();
    const toOutput = await tabTo('"Next: Output"', (f) => f.next && f.text === 'Next: Output', { max: 1 });
    await press('Enter');
    await headingFocused('Choose what to make', 'on the output step again');

    // The advanced output step (its switch is in the sidebar, behind the page): a typed save folder.
    await tabTo('the mode switch', (f) => f.where === 'sidebar' && f.text === 'Vorn mode', { max: 12, back: true });
    await press('ArrowRight');
    if ((await focused()).text !== 'Advanced') await press('ArrowDown');
    assert.equal((await focused()).text, 'Advanced');
    await press('Space');
    await waitFor(() => s.browser.execute(() => !!document.querySelector('#setup-output-folder')), { timeoutMs: 20000, what: 'the advanced output step' });
    await tabTo('the save-folder field', (f) => f.id === 'setup-output-folder', { max: 25 });
    const out = path.join(work, 'converted', 'by-keyboard');
    await press('Control', 'a');
    await press('Backspace');
    await press(...out.split(''), 'Tab');
    assert.equal(await s.browser.execute(() => document.querySelector('#setup-output-folder').value), out, 'every key typed before Tab is in the field');
    // The step's "Review" sits between its heading and the save-folder field, not after every card.
    const review = await tabTo('the step\'s "Review"', (f) => f.next && f.text === 'Review', { max: 2, back: true });
    await press('Enter');
    // The folder does not exist yet: the review creates it with the outputs.
    await headingFocused('Review output files', 'on the review');

    // The review's action comes a few Tabs after its heading (past the dry run and its help), not after every row.
    const start = await tabTo('"Start converting"', (f) => f.next && f.text === 'Start converting', { max: 5 });
    await waitFor(() => s.browser.execute(() => !document.activeElement.disabled), { timeoutMs: 60000, what: '"Start converting" enabled' });
    await press('Enter');
    await waitFor(() => s.browser.execute(() => !!document.querySelector('.results-step')), { timeoutMs: 120000, what: 'the results' });
    await waitFor(async () => {
      const f = await focused();
      return /^H[12]$/.test(f.tag) && f.where === 'main';
    }, { timeoutMs: 30000, what: 'the focus on the results heading' });
    // Simple mode's first card, JPEG, is what a batch nobody chose a format for makes.
    assert.deepEqual(fs.readdirSync(out).sort(), ['a.jpg', 'b.jpg']);
    console.log(`Tab presses: sidebar group ${group.presses}, source heading to Next ${toOutput.presses}, Browse back to Review ${review.presses}, review heading to Start ${start.presses}`);
  });
});
