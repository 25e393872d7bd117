// The main view only shows the app's own page: web addresses go to the system's opener instead, and
// other schemes are blocked.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startShellSession, waitFor } from '../lib/session.js';

describe('navigation of the main view', { timeout: 60000 }, () => {
  let s;
  let openerLog;
  const opened = () => {
    try {
      return fs.readFileSync(openerLog, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
    } catch {
      return [];
    }
  };
  before(async () => {
    const dir = fs.mkdtempSync(path.join(fs.realpathSync(process.env.TMPDIR || '/tmp'), 'vorn-e2e-nav-'));
    openerLog = path.join(dir, 'opener.log');
    s = await startShellSession({ env: { VORN_TEST_OPENER_LOG: openerLog } });
    await s.browser.setTimeout({ script: 5000 });
  });
  after(async () => {
    await s?.stop();
    if (openerLog) fs.rmSync(path.dirname(openerLog), { recursive: true, force: true });
  });

  const stillOnTheApp = async () => {
    // A marker on the window survives only while the same document stays.
    const state = await s.browser.execute(() => ({ href: location.href, marker: window.__e2eMarker === true }));
    assert.deepEqual(state, { href: 'vorn://localhost/index.html', marker: true });
  };

  test('setting location to a web address leaves the page in place and hands the address to the opener', { timeout: 10000 }, async () => {
    await s.browser.execute(() => {
      window.__e2eMarker = true;
      location.href = 'https://example.org/';
    });
    await waitFor(() => opened().some((e) => e.url === 'https://example.org/'), { timeoutMs: 3000, what: 'the opener log entry' });
    await stillOnTheApp();
  });

  test('a file: address is not loaded', { timeout: 10000 }, async () => {
    // WebKit itself refuses a local file for a page of the app scheme, or the shell's policy blocks it
    // (and says so on stderr); either way the view keeps the app.
    await s.browser.execute(() => {
      location.href = 'file:///etc/hostname';
    });
    await new Promise((r) => setTimeout(r, 500));
    await stillOnTheApp();
    assert.ok(!opened().some((e) => (e.url || '').startsWith('file:')), 'a file address never reaches the opener');
  });

  test('a link with target _blank goes to the opener, not into the view', { timeout: 10000 }, async () => {
    const count = opened().length;
    await s.browser.execute(() => {
      const a = document.createElement('a');
      a.href = 'https://example.org/docs?x=1#part';
      a.target = '_blank';
      a.textContent = 'e2e link';
      a.id = 'e2e-link';
      Object.assign(a.style, { position: 'fixed', left: '10px', top: '200px', zIndex: '2147483647' });
      document.body.appendChild(a);
    });
    await (await s.browser.$('#e2e-link')).click();
    const entries = await waitFor(() => (opened().length > count ? opened().slice(count) : null), {
      timeoutMs: 3000,
      what: 'the link in the opener log',
    });
    assert.deepEqual(entries, [{ action: 'open_url', url: 'https://example.org/docs?x=1#part' }]);
    await stillOnTheApp();
  });

  test('a same-page link is left to the page', { timeout: 10000 }, async () => {
    const count = opened().length;
    await s.browser.execute(() => {
      const a = document.createElement('a');
      a.href = '#e2e-anchor';
      a.id = 'e2e-hash-link';
      a.textContent = 'anchor';
      Object.assign(a.style, { position: 'fixed', left: '10px', top: '240px', zIndex: '2147483647' });
      document.body.appendChild(a);
    });
    await (await s.browser.$('#e2e-hash-link')).click();
    await waitFor(() => s.browser.execute(() => location.hash === '#e2e-anchor'), { timeoutMs: 3000, what: 'the hash to change' });
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(opened().length, count);
    assert.equal(await s.browser.execute(() => window.__e2eMarker === true), true);
  });

  test('the file origin is neither loaded in the view nor handed to the opener', { timeout: 15000 }, async () => {
    const count = opened().length;
    const origin = await s.browser.execute(() => window.__VORN_INTERNALS__.fileOrigin);
    assert.match(origin, /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}$/);
    await s.browser.execute((o) => {
      history.replaceState(null, '', location.pathname);
      window.__e2eMarker = true;
      window.open(o + '/media/%2Fetc%2Fhostname', '_blank');
      const frame = document.createElement('iframe');
      frame.src = o + '/asset/%2Fetc%2Fhostname';
      document.body.appendChild(frame);
      location.href = o + '/asset/%2Fetc%2Fhostname';
    }, origin);
    // A web address after them still reaches the opener: the three were decided before it.
    await new Promise((r) => setTimeout(r, 500));
    await s.browser.execute(() => {
      location.href = 'https://example.org/after-file-origin';
    });
    await waitFor(() => opened().some((e) => e.url === 'https://example.org/after-file-origin'), {
      timeoutMs: 3000,
      what: 'the web address in the opener log',
    });
    const secret = new URL(origin).pathname.slice(1);
    assert.deepEqual(
      opened().slice(count).filter((e) => JSON.stringify(e).includes(secret) || JSON.stringify(e).includes(new URL(origin).host)),
      [],
    );
    await stillOnTheApp();
  });
});
