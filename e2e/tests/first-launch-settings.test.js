// First launch and the settings page in the real window: a fresh profile shows the first-launch dialog
// and no screen behind it, the answer sticks across a restart, the language switches at once, and the
// update checks meet a local HTTPS release server signed by a test authority.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { goToRoute } from '../lib/page.js';
import { closeThroughWindow, freshXdg, startShellSession, waitFor } from '../lib/session.js';
import { pgrep, shellFolderWith } from '../lib/sidecars.js';

const INSTALL_REFUSED = /^Installing updates is not supported on Linux: the update was downloaded and its signature verified/;

/** What the page shows: the dialog's step, whether a launcher or route screen is rendered, visible texts. */
function view(browser) {
  return browser.execute(() => {
    const dialog = document.querySelector('[role="dialog"]');
    return {
      mounted: (document.getElementById('root')?.childElementCount ?? 0) > 0,
      dialog: dialog ? dialog.getAttribute('data-step') : null,
      dialogName: dialog ? document.getElementById(dialog.getAttribute('aria-labelledby') ?? '')?.textContent ?? null : null,
      screen: Boolean(document.querySelector('.suite-launcher, .route-page, .settings-page')),
      launcher: Boolean(document.querySelector('.suite-launcher')),
      text: document.body.innerText,
    };
  });
}

// Waits on what the page shows, bounded by the test's own time limit rather than a short clock: a
// loaded machine renders late, and the error names the last state seen.
const PAGE_STATE_MS = 60000;

async function waitView(browser, check, what) {
  let last;
  await waitFor(async () => check((last = await view(browser))), {
    timeoutMs: PAGE_STATE_MS,
    what: () => `${what} (last: ${JSON.stringify(last && { ...last, text: last.text.slice(0, 300) })})`,
  });
  return last;
}

/** Clicks the first element matching `selector` whose text (trimmed) is `text`. */
function clickByText(browser, selector, text) {
  return browser.execute(
    (selector, text) => {
      const el = [...document.querySelectorAll(selector)].find((e) => e.textContent.trim() === text && !e.disabled);
      if (!el) return false;
      el.click();
      return true;
    },
    selector,
    text,
  );
}

async function click(browser, selector, text) {
  await waitFor(() => clickByText(browser, selector, text), {
    timeoutMs: PAGE_STATE_MS,
    what: () => `${selector} "${text}" to be clickable`,
  });
}

/** Ends the shell through its window, so local storage is written out, and waits for it to exit. */
const closeShell = (s, bin) => closeThroughWindow(s, () => pgrep(bin.shell).length === 0);

describe('first launch', { timeout: 120000 }, () => {
  let profile;
  let xdg;
  let bin;
  let s;
  before(async () => {
    profile = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-e2e-first-'));
    xdg = freshXdg(profile);
    bin = shellFolderWith({});
    s = await startShellSession({ shell: bin.shell, env: xdg, acceptTerms: false });
  });
  after(async () => {
    await s?.stop();
    bin?.remove();
    if (profile) fs.rmSync(profile, { recursive: true, force: true });
  });

  test('a fresh profile shows the dialog before any screen, also on a typed route', async () => {
    let v = await waitView(s.browser, (v) => v.mounted && v.dialog, 'the first-launch dialog');
    assert.equal(v.dialog, 'terms');
    assert.equal(v.dialogName, 'First launch setup');
    assert.equal(v.screen, false, 'a screen is rendered behind the dialog');
    await goToRoute(s.browser, '/settings');
    v = await view(s.browser);
    assert.equal(v.dialog, 'terms');
    assert.equal(v.screen, false, 'navigating passed the dialog');
  });

  test('accepting shows the screen, and the dialog never returns after a restart', async () => {
    await goToRoute(s.browser, '/');
    await click(s.browser, 'button', 'Get started');
    let v = await waitView(s.browser, (v) => !v.dialog && v.launcher, 'the launcher after accepting');
    const stored = JSON.parse(await s.browser.execute(() => localStorage.getItem('vorn-suite::settings')));
    assert.equal(stored['__shell:terms-accepted.v1'], true);
    // Nothing said yes to analytics (this build has no analytics channel, so the boxes are not offered).
    assert.notEqual(stored['__shell:analytics-enabled'], true);
    await closeShell(s, bin);
    s = null;
    s = await startShellSession({ shell: bin.shell, env: xdg, acceptTerms: false });
    v = await waitView(s.browser, (v) => v.mounted && v.launcher, 'the launcher after a restart');
    assert.equal(v.dialog, null);
  });

  test('choosing German on the settings page changes the visible texts at once', async () => {
    await goToRoute(s.browser, '/settings');
    await waitView(s.browser, (v) => v.text.includes('Preferences and module settings'), 'the settings page');
    await click(s.browser, '[role="tab"]', 'Appearance');
    // The select opens on a real pointer press, so these two go through WebDriver's own clicks.
    await (await s.browser.$('[aria-label="Language"]')).click();
    const german = await s.browser.$('//*[@role="option" and normalize-space()="Deutsch"]');
    await german.waitForDisplayed({ timeout: PAGE_STATE_MS });
    await german.click();
    const v = await waitView(s.browser, (v) => v.text.includes('Einstellungen') && v.text.includes('Darstellung'), 'German texts');
    assert.ok(!v.text.includes('Appearance'), 'an English tab label is left');
  });
});

describe('first launch on a German desktop', { timeout: 60000 }, () => {
  let s;
  let bin;
  after(async () => {
    await s?.stop();
    bin?.remove();
  });

  test('the page follows the desktop locale: German texts from the first start', async () => {
    bin = shellFolderWith({});
    s = await startShellSession({
      shell: bin.shell,
      env: { LANG: 'de_DE.UTF-8', LC_ALL: '', LC_MESSAGES: '', LANGUAGE: '' },
      acceptTerms: false,
    });
    const v = await waitView(s.browser, (v) => v.mounted && v.dialog, 'the first-launch dialog');
    assert.equal(v.dialogName, 'Einrichtung beim ersten Start');
    assert.match(await s.browser.execute(() => navigator.language), /^de-de$/i);
    assert.equal(await s.browser.execute(() => document.documentElement.lang), 'de');
  });
});

// A test authority, a server certificate for 127.0.0.1, a minisign key pair and a signed package.
function makeReleaseFixtures(dir) {
  const run = (cmd, args) => execFileSync(cmd, args, { cwd: dir, stdio: 'ignore' });
  fs.writeFileSync(path.join(dir, 'san.cnf'), 'subjectAltName=DNS:localhost,IP:127.0.0.1\n');
  run('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '2', '-subj', '/CN=Vorn e2e CA', '-keyout', 'ca.key', '-out', 'ca.pem']);
  run('openssl', ['req', '-new', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-subj', '/CN=127.0.0.1', '-keyout', 'server.key', '-out', 'server.csr']);
  run('openssl', ['x509', '-req', '-days', '2', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-extfile', 'san.cnf', '-out', 'server.pem']);
  fs.writeFileSync(path.join(dir, 'package.bin'), 'VORN e2e package\n');
  run('minisign', ['-G', '-W', '-f', '-p', 'key.pub', '-s', 'key.sec']);
  run('minisign', ['-S', '-s', 'key.sec', '-m', 'package.bin', '-x', 'package.sig', '-t', 'file:package.bin']);
  const b64 = (name) => fs.readFileSync(path.join(dir, name)).toString('base64');
  return { pubkey: b64('key.pub'), signature: b64('package.sig'), package: fs.readFileSync(path.join(dir, 'package.bin')) };
}

describe('update checks against a local release server', { timeout: 150000 }, () => {
  let dir;
  let server;
  let base;
  let fixtures;
  let manifest;
  before(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-e2e-updates-'));
    fixtures = makeReleaseFixtures(dir);
    server = https.createServer({ key: fs.readFileSync(path.join(dir, 'server.key')), cert: fs.readFileSync(path.join(dir, 'server.pem')) }, (req, res) => {
      if (req.url === '/updates/latest.json') {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify(manifest));
      } else if (req.url === '/pkg/vorn.bin') {
        res.writeHead(200, { 'content-type': 'application/octet-stream' });
        res.end(fixtures.package);
      } else {
        res.writeHead(404);
        res.end();
      }
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    base = `https://127.0.0.1:${server.address().port}`;
  });
  after(async () => {
    await new Promise((resolve) => (server ? server.close(resolve) : resolve()));
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  const release = (signature) => ({
    version: '9.9.9',
    notes: 'Faster previews',
    pub_date: '2026-11-02T10:00:00Z',
    platforms: { 'linux-x86_64': { url: `${base}/pkg/vorn.bin`, signature }, 'linux-aarch64': { url: `${base}/pkg/vorn.bin`, signature } },
  });

  /** A shell whose terms are accepted, with the updater pointed at the local server. */
  async function answeredShell() {
    const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-e2e-upd-profile-'));
    const env = {
      ...freshXdg(profile),
      VORN_TEST_UPDATER_ENDPOINT: `${base}/updates/latest.json`,
      VORN_TEST_UPDATER_CA_FILE: path.join(dir, 'ca.pem'),
      VORN_TEST_UPDATER_PUBKEY: fixtures.pubkey,
    };
    // The session stores the accepted terms and starts the page again; the start-up check runs then.
    const s = await startShellSession({ env });
    await waitView(s.browser, (v) => v.mounted && v.launcher && !v.dialog, 'the launcher of an answered profile');
    const stop = s.stop;
    s.stop = async () => {
      await stop();
      fs.rmSync(profile, { recursive: true, force: true });
    };
    return s;
  }

  /** The updates card as shown: its status line and its buttons with whether each can be pressed. */
  function card(browser) {
    return browser.execute(() => {
      const el = document.querySelector('.updates-card');
      if (!el) return null;
      return {
        status: el.querySelector('[role="status"]')?.textContent ?? '',
        buttons: [...el.querySelectorAll('button')].map((b) => ({ text: b.textContent.trim(), enabled: !b.disabled })),
      };
    });
  }

  async function waitCard(browser, check, what) {
    let last;
    await waitFor(async () => (last = await card(browser)) && check(last), {
      timeoutMs: PAGE_STATE_MS,
      what: () => `${what} (last: ${JSON.stringify(last)})`,
    });
    return last;
  }

  const pressable = (c, text) => c.buttons.some((b) => b.text === text && b.enabled);

  async function installFromSettings(s) {
    await goToRoute(s.browser, '/settings');
    await waitCard(s.browser, (c) => pressable(c, 'Check for updates'), 'the updates card, ready to check');
    await click(s.browser, '.updates-card button', 'Check for updates');
    await waitCard(s.browser, (c) => c.status === 'Version 9.9.9 is available.' && pressable(c, 'Install 9.9.9'), 'the offered release on the card');
    await click(s.browser, '.updates-card button', 'Install 9.9.9');
    // The outcome is the status once the card is idle again (its check button pressable).
    const done = await waitCard(
      s.browser,
      (c) => pressable(c, 'Check for updates') && !c.status.startsWith('Version') && c.status !== '',
      'the installation outcome on the updates card',
    );
    return done.status;
  }

  test('a newer release is announced after start-up; installing it ends in the shell refusal sentence', async () => {
    manifest = release(fixtures.signature);
    const s = await answeredShell();
    try {
      await waitView(s.browser, (v) => v.text.includes('Version 9.9.9 is available. Open Settings to install.'), 'the start-up update notice');
      const outcome = await installFromSettings(s);
      assert.match(outcome, INSTALL_REFUSED);
    } finally {
      await s.stop();
    }
  });

  test('a release with a bad signature shows the failure sentence', async () => {
    // The signature line's bytes: "Ed", the key id, then the signature itself; one signature bit flipped.
    const lines = Buffer.from(fixtures.signature, 'base64').toString('utf8').split('\n');
    const sig = Buffer.from(lines[1], 'base64');
    sig[20] ^= 0x01;
    lines[1] = sig.toString('base64');
    const forged = Buffer.from(lines.join('\n')).toString('base64');
    manifest = release(forged);
    const s = await answeredShell();
    try {
      const outcome = await installFromSettings(s);
      assert.match(outcome, /^The update's signature could not be verified/);
    } finally {
      await s.stop();
    }
  });
});
