// Failures that used to leave no trace on screen, in the real window of a machine with no web browser
// and no file manager: a legal link of the first-launch dialog keeps its address on screen, to copy,
// and the jobs page's Logs says which folder it could not open.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { clickButtonNamed, goToRoute } from '../lib/page.js';
import { freshXdg, startShellSession, waitFor } from '../lib/session.js';

describe('failures say so', { timeout: 120000 }, () => {
  let profile;
  let s;
  before(async () => {
    profile = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-e2e-failures-'));
    s = await startShellSession({ env: freshXdg(profile), acceptTerms: false });
  });
  after(async () => {
    await s?.stop();
    if (profile) fs.rmSync(profile, { recursive: true, force: true });
  });

  test('Terms without a browser leaves its address on screen', async () => {
    await waitFor(() => clickButtonNamed(s.browser, 'Terms'), { timeoutMs: 30000, what: 'the Terms link' });
    const note = await waitFor(
      () => s.browser.execute(() => document.querySelector('.first-launch-modal__link-failure')?.textContent ?? null),
      { timeoutMs: 10000, what: 'the sentence under the dialog' },
    );
    assert.match(note, /^No web browser opened the page\. Its address, to copy: https:\/\/\S+\/terms$/);
  });

  test('Logs without a file manager names the folder', async () => {
    assert.ok(await clickButtonNamed(s.browser, 'Get started'));
    await goToRoute(s.browser, '/jobs');
    await waitFor(() => clickButtonNamed(s.browser, 'Logs'), { timeoutMs: 20000, what: 'the Logs button' });
    const toast = await waitFor(() => s.browser.execute(() => document.querySelector('.fatal-toast__message')?.textContent ?? null), { timeoutMs: 10000, what: 'the toast' });
    assert.match(toast, /^No file manager opened the folder\. Its path, to copy: \/\S+$/);
  });
});
