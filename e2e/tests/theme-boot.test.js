// Colour mode and palette at start-up in the real window: the page's inline script marks the root
// element before the body and the style sheet exist, from the settings stored in local storage, and
// the stored choice survives a restart of the shell on the same profile. The window keeps the page's
// background for the first frame of the next start.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { closeThroughWindow, freshXdg, startShellSession, waitFor } from '../lib/session.js';
import { pgrep, shellFolderWith } from '../lib/sidecars.js';

const SETTINGS_KEY = 'vorn-suite::settings';

/** The root element's marks and colours once the app has mounted. */
function mountedState(browser) {
  return browser.execute(() => {
    const d = document.documentElement;
    const css = getComputedStyle(d);
    return {
      theme: d.getAttribute('data-theme'),
      dark: d.classList.contains('dark'),
      background: css.getPropertyValue('--background').trim().toLowerCase(),
      colorScheme: css.getPropertyValue('color-scheme').trim(),
      mounted: document.getElementById('root').childElementCount > 0,
      stored: localStorage.getItem('vorn-suite::settings'),
    };
  });
}

async function waitMounted(browser) {
  await waitFor(
    () =>
      browser.execute(
        () =>
          document.readyState === 'complete' &&
          typeof window.__VORN_INTERNALS__ === 'object' &&
          document.getElementById('root') !== null &&
          document.getElementById('root').childElementCount > 0,
      ),
    { timeoutMs: 15000, what: 'the app to mount' },
  );
}

/**
 * Parses the page as the shell serves it into a blank frame of the same origin, watching every change
 * to the root element and every element the parser inserts. The entry module is left out, so what is
 * seen is the inline script's work alone, before any app code runs. Resolves with the marks that the
 * root element carried when the parser inserted <body> and the style sheet link.
 */
function firstPaintProbe(browser) {
  return browser.executeAsync((done) => {
    fetch('/index.html')
      .then((r) => r.text())
      .then((html) => {
        const page = html.replace(/<script\b[^>]*\btype="module"[^>]*>\s*<\/script>/g, '');
        const frame = document.createElement('iframe');
        frame.style.display = 'none';
        document.body.appendChild(frame);
        const doc = frame.contentDocument;
        doc.open();
        const log = [];
        const obs = new MutationObserver(() => {});
        obs.observe(doc, { subtree: true, childList: true, attributes: true, attributeOldValue: true, attributeFilter: ['class', 'data-theme'] });
        doc.write(page);
        doc.close();
        for (const r of obs.takeRecords()) {
          if (r.type === 'attributes' && r.target === doc.documentElement) log.push({ attr: r.attributeName, old: r.oldValue });
          if (r.type === 'childList')
            for (const n of r.addedNodes) if (n.nodeType === 1) log.push({ added: n.nodeName, rel: n.getAttribute('rel') });
        }
        obs.disconnect();
        const d = doc.documentElement;
        const final = { theme: d.getAttribute('data-theme'), classes: d.className };
        frame.remove();
        // Replay the attribute records backwards from the final state to learn the marks at each insertion.
        const state = { 'data-theme': final.theme, class: final.classes };
        const at = {};
        for (let i = log.length - 1; i >= 0; i--) {
          const e = log[i];
          if (e.attr) state[e.attr] = e.old;
          else if (e.added === 'BODY' || (e.added === 'LINK' && e.rel === 'stylesheet'))
            at[e.added === 'BODY' ? 'body' : 'stylesheet'] = { theme: state['data-theme'], classes: state.class || '' };
        }
        done({ final, at, changes: log.filter((e) => e.attr).length });
      })
      .catch((e) => done({ failed: String(e) }));
  });
}

/** Waits until the window host keeps `color` as the window's background for the next start. */
async function waitKeptBackground(xdg, color) {
  const file = path.join(xdg.XDG_CONFIG_HOME, 'com.vornsuite.suite', 'window-main.background');
  const kept = () => (fs.existsSync(file) ? fs.readFileSync(file, 'utf8').trim() : null);
  await waitFor(() => kept() === color, { timeoutMs: 5000, what: `the window to keep ${color} (kept: ${kept()})` });
}

async function storeAndReload(browser, settings) {
  await browser.execute((key, value) => localStorage.setItem(key, value), SETTINGS_KEY, JSON.stringify(settings));
  await browser.refresh();
  await waitMounted(browser);
}

describe('colour mode and palette at start-up', { timeout: 90000 }, () => {
  let profile;
  let xdg;
  let bin;
  let s;
  before(async () => {
    // The profile lives outside the session's own folder so a second start of the shell can meet it;
    // the shell runs from a copy of its own so its process can be told from other files' shells.
    profile = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-e2e-profile-'));
    xdg = freshXdg(profile);
    bin = shellFolderWith({});
    s = await startShellSession({ shell: bin.shell, env: xdg });
    await s.browser.setTimeout({ script: 10000 });
    await waitMounted(s.browser);
  });
  after(async () => {
    await s?.stop();
    bin?.remove();
    if (profile) fs.rmSync(profile, { recursive: true, force: true });
  });

  test('a fresh profile paints the default palette in dark mode from the first frame', { timeout: 15000 }, async () => {
    const probe = await firstPaintProbe(s.browser);
    assert.equal(probe.failed, undefined, probe.failed);
    assert.ok(probe.changes > 0, 'the inline script did not run in the probe');
    assert.deepEqual(probe.final, { theme: 'vorn-suite', classes: 'dark' });
    assert.deepEqual(probe.at.body, { theme: 'vorn-suite', classes: 'dark' });
    assert.deepEqual(probe.at.stylesheet, { theme: 'vorn-suite', classes: 'dark' });
    const state = await mountedState(s.browser);
    assert.deepEqual(
      { theme: state.theme, dark: state.dark, background: state.background, colorScheme: state.colorScheme },
      { theme: 'vorn-suite', dark: true, background: '#0e1320', colorScheme: 'dark' },
    );
    await waitKeptBackground(xdg, '#0e1320');
  });

  test('a stored light mode paints light, and a stored dark palette paints dark before the body exists', { timeout: 30000 }, async () => {
    await storeAndReload(s.browser, { '__shell:theme': 'light', '__shell:colorTheme': 'nord' });
    let probe = await firstPaintProbe(s.browser);
    assert.deepEqual(probe.at.body, { theme: 'nord', classes: '' });
    let state = await mountedState(s.browser);
    assert.deepEqual([state.theme, state.dark, state.background], ['nord', false, '#eceff4']);
    await waitKeptBackground(xdg, '#eceff4');

    // A fixed dark palette is dark whatever the stored mode, with no light frame in between.
    const settings = { '__shell:theme': 'light', '__shell:colorTheme': 'dracula', '__shell:locale': 'system' };
    await storeAndReload(s.browser, settings);
    probe = await firstPaintProbe(s.browser);
    assert.deepEqual(probe.at.body, { theme: 'dracula', classes: 'dark' });
    assert.deepEqual(probe.at.stylesheet, { theme: 'dracula', classes: 'dark' });
    state = await mountedState(s.browser);
    assert.deepEqual(
      [state.theme, state.dark, state.background, state.colorScheme],
      ['dracula', true, '#282a36', 'dark'],
    );
    // The provider took the stored choice as it is and wrote nothing back.
    assert.deepEqual(JSON.parse(state.stored), settings);
  });

  test('the stored choice survives a restart of the shell on the same profile', { timeout: 40000 }, async () => {
    const settings = { '__shell:theme': 'dark', '__shell:colorTheme': 'git' };
    await storeAndReload(s.browser, settings);
    // The shell ends the way the window's close does (the web view's storage is written out as the
    // shell exits). Ending the WebDriver session instead kills the shell, and local-storage writes of
    // the last second or so are lost with it.
    await closeThroughWindow(s, () => pgrep(bin.shell).length === 0);
    s = null;
    // The stored settings are compared whole below, so the first-launch dialog is left as it is.
    s = await startShellSession({ shell: bin.shell, env: xdg, acceptTerms: false });
    await waitMounted(s.browser);
    const state = await mountedState(s.browser);
    assert.deepEqual(JSON.parse(state.stored), settings);
    assert.deepEqual([state.theme, state.dark, state.background], ['git', true, '#0d1117']);
    await s.browser.setTimeout({ script: 10000 });
    const probe = await firstPaintProbe(s.browser);
    assert.deepEqual(probe.at.body, { theme: 'git', classes: 'dark' });
  });
});
