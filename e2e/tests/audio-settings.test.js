// The audio settings panel in the real window, with the real audio engine and a private keyring: a
// token left in local storage by an older build moves into the keyring, a key typed into the panel is
// kept there (never in local storage), the tools card shows the engine's report, and a changed
// default reaches the stored record. Screenshots of the panel in both colour modes when
// VORN_E2E_SCREENSHOTS is set.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { pauseForScreenshot, screenshot } from '../lib/fixtures.js';
import { startKeyring } from '../lib/keyring.js';
import { goToRoute, invokeInPage } from '../lib/page.js';
import { startShellSession, waitFor } from '../lib/session.js';

const CD_KEY = 'vorn-audio.cd-settings.v1';
const TAB_KEY = 'vorn-suite.settings.active-module.v1';

describe('the audio settings panel', { timeout: 180000 }, () => {
  let keyring;
  let s;
  before(async () => {
    keyring = await startKeyring();
    s = await startShellSession({ env: keyring.env, screen: '1280x1400x24' });
    await s.browser.setTimeout({ script: 30000 });
  });
  after(async () => {
    await s?.stop();
    await keyring?.stop();
  });

  /** The panel from its top, then its presets, Metadata and Background tools cards. */
  async function shots(mode) {
    if (!process.env.VORN_E2E_SCREENSHOTS) return;
    for (const [part, title] of [['top', 'Audio settings'], ['presets', 'Saved convert presets'], ['metadata', 'Metadata'], ['tools', 'Background tools']]) {
      await s.browser.execute((t) => {
        const heading = [...document.querySelectorAll('.audio-settings-panel h1, .audio-settings-panel [role="heading"]')].find((h) => h.textContent === t);
        heading?.scrollIntoView({ block: 'start' });
      }, title);
      await pauseForScreenshot(600);
      screenshot(s, `audio-settings-${mode}-${part}`);
    }
  }

  const panelText = () => s.browser.execute(() => document.querySelector('.audio-settings-panel')?.innerText ?? '');
  const waitText = (fragment, what) =>
    waitFor(async () => (await panelText()).includes(fragment), { timeoutMs: 60000, intervalMs: 100, what });

  test('moves a stored token to the keyring, keeps a typed key there, and shows the engine tools', { timeout: 170000 }, async () => {
    await s.browser.execute(
      (cdKey, tabKey) => {
        localStorage.setItem(cdKey, JSON.stringify({ discogsToken: 'old-clear-token', secureRipMode: false }));
        sessionStorage.setItem(tabKey, 'audio');
      },
      CD_KEY,
      TAB_KEY,
    );
    await goToRoute(s.browser, '/settings');
    await waitText('Audio settings', 'the audio panel');

    // The clear-text token is in the keyring now and gone from local storage; the other field stays.
    await waitFor(async () => (await invokeInPage(s.browser, 'module_secret_get', { name: 'audio.discogs-token' })).value === 'old-clear-token', {
      timeoutMs: 20000,
      what: 'the token in the keyring',
    });
    const cd = JSON.parse(await s.browser.execute((k) => localStorage.getItem(k), CD_KEY));
    assert.equal(cd.discogsToken, undefined);
    assert.equal(cd.secureRipMode, false);

    // A key typed into the masked field is saved when the field is left (a user types once the field
    // has loaded its stored value and is enabled).
    await waitFor(
      () =>
        s.browser.execute(() => {
          const label = [...document.querySelectorAll('label')].find((l) => l.textContent === 'AcoustID API key');
          const input = label && document.getElementById(label.htmlFor);
          return !!input && !input.disabled;
        }),
      { timeoutMs: 20000, what: 'the key field ready for typing' },
    );
    const typed = await s.browser.execute(() => {
      const label = [...document.querySelectorAll('label')].find((l) => l.textContent === 'AcoustID API key');
      const input = document.getElementById(label.htmlFor);
      const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
      input.focus();
      setter.call(input, 'typed-key-42');
      input.dispatchEvent(new Event('input', { bubbles: true }));
      input.blur();
      return input.type;
    });
    assert.equal(typed, 'password');
    await waitFor(async () => (await invokeInPage(s.browser, 'module_secret_get', { name: 'audio.acoustid-key' })).value === 'typed-key-42', {
      timeoutMs: 20000,
      what: 'the typed key in the keyring',
    });
    const everything = await s.browser.execute(() => JSON.stringify({ ...localStorage }));
    assert.ok(!everything.includes('typed-key-42') && !everything.includes('old-clear-token'), 'no credential in local storage');

    // The page cannot reach any other keyring entry through these commands.
    const other = await invokeInPage(s.browser, 'module_secret_get', { name: 'paired-device' });
    assert.equal(other.ok, false);

    // The engine's tool report: ffmpeg is found, with its path.
    await waitText('Running on ', 'the tools report');
    const tools = await s.browser.execute(() => Array.from(document.querySelectorAll('.audio-tool'), (el) => el.getAttribute('data-tool')));
    assert.ok(tools.includes('ffmpeg') && tools.includes('soundfont'), JSON.stringify(tools));

    // A changed default is stored at once.
    await s.browser.execute(() => {
      const label = [...document.querySelectorAll('.audio-settings-choice')].find((l) => l.textContent.startsWith('Skip this conversion'));
      label.querySelector('input').click();
    });
    await waitFor(
      async () => JSON.parse((await s.browser.execute(() => localStorage.getItem('vorn-audio.convert-settings.v1'))) ?? '{}').defaultConflictPolicy === 'skip',
      { timeoutMs: 5000, what: 'the stored conflict policy' },
    );

    // A named preset saved through the engine's store is listed with its format.
    await s.browser.execute(() => {
      const input = document.querySelector('input[placeholder="e.g. Archive FLAC, Phone MP3"]');
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, 'Archive defaults');
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await waitFor(() => s.browser.execute(() => [...document.querySelectorAll('button')].some((b) => b.textContent === 'Save preset' && !b.disabled)), {
      timeoutMs: 5000,
      what: 'the save button',
    });
    await s.browser.execute(() => [...document.querySelectorAll('button')].find((b) => b.textContent === 'Save preset').click());
    await waitText('Saved “Archive defaults”.', 'the saved preset');
    await waitText('MP3 · updated', 'the listed preset');

    await shots('dark');
    await s.browser.execute(() => document.querySelector('button[aria-label$="(click to change)"]')?.click());
    await waitFor(() => s.browser.execute(() => !document.documentElement.classList.contains('dark')), { timeoutMs: 5000, what: 'the light mode' });
    await shots('light');
  });
});
