// The page, its modules and style sheets come from the embedded front end under a content security
// policy that admits exactly the hashed scripts.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startShellSession } from '../lib/session.js';

describe('the embedded front end and its content security policy', { timeout: 60000 }, () => {
  let s;
  before(async () => {
    s = await startShellSession();
    await s.browser.setTimeout({ script: 10000 });
  });
  after(async () => {
    await s?.stop();
  });

  test('every module, preload and style sheet of the page answers from the app origin; each module\'s hash is in script-src', { timeout: 15000 }, async () => {
    const out = await s.browser.executeAsync((done) => {
      const sha256 = async (buf) => {
        const d = new Uint8Array(await crypto.subtle.digest('SHA-256', buf));
        return `'sha256-${btoa(String.fromCharCode(...d))}'`;
      };
      (async () => {
        const urls = new Set();
        for (const el of document.querySelectorAll('script[src], link[rel="modulepreload"], link[rel="stylesheet"]'))
          urls.add(el.src || el.href);
        const page = await fetch('/index.html');
        const policy = page.headers.get('content-security-policy') || '';
        const scriptSrc = (policy.split(';').map((d) => d.trim()).find((d) => d.startsWith('script-src ')) || '').split(/\s+/);
        const assets = [];
        for (const url of urls) {
          const r = await fetch(url);
          const body = await r.arrayBuffer();
          assets.push({
            url,
            status: r.status,
            type: r.headers.get('content-type'),
            bytes: body.byteLength,
            hashed: scriptSrc.includes(await sha256(body)),
            policy: r.headers.get('content-security-policy'),
          });
        }
        // The inline script of the entry page, exactly the text between its tags.
        const html = await page.text();
        const inline = /<script>([\s\S]*?)<\/script>/.exec(html)[1];
        const inlineHash = await sha256(new TextEncoder().encode(inline));
        return { assets, scriptSrc, inlineHash, pageType: page.headers.get('content-type') };
      })().then(done, (e) => done({ failed: String(e) }));
    });
    assert.equal(out.failed, undefined);
    assert.equal(out.pageType, 'text/html');
    assert.ok(out.assets.some((a) => a.url.endsWith('.js')), 'the page has a module');
    assert.ok(out.assets.some((a) => a.url.endsWith('.css')), 'the page has a style sheet');
    for (const a of out.assets) {
      assert.match(a.url, /^vorn:\/\/localhost\/assets\//, a.url);
      assert.equal(a.status, 200, a.url);
      assert.ok(a.bytes > 0, a.url);
      assert.equal(a.policy, null, `${a.url} carries no policy of its own`);
      if (a.url.endsWith('.js')) {
        assert.equal(a.type, 'text/javascript', a.url);
        assert.ok(a.hashed, `${a.url} has its hash in script-src`);
      } else {
        assert.equal(a.type, 'text/css', a.url);
        assert.equal(a.hashed, false, `${a.url} is a style sheet and has no script hash`);
      }
    }
    // 'self' once, first; the entry page's inline script last.
    assert.equal(out.scriptSrc[0], 'script-src');
    assert.equal(out.scriptSrc[1], "'self'");
    assert.equal(out.scriptSrc.filter((t) => t === "'self'").length, 1);
    assert.equal(out.scriptSrc.at(-1), out.inlineHash);
  });

  test('paths that name no file are answered with the entry page and its policy', { timeout: 10000 }, async () => {
    const out = await s.browser.executeAsync((done) => {
      Promise.all(
        ['/', '/index.html/', '/index%2Ehtml', '/INDEX.HTML', '/assets/', '/no/such/page', '/assets/../index.html'].map(async (p) => {
          const r = await fetch(p);
          const text = await r.text();
          return { p, status: r.status, type: r.headers.get('content-type'), entry: text.includes('<div id="root">'), csp: !!r.headers.get('content-security-policy') };
        }),
      ).then(done, (e) => done([{ failed: String(e) }]));
    });
    for (const r of out) assert.deepEqual(r, { p: r.p, status: 200, type: 'text/html', entry: true, csp: true });
  });

  test('the hashed colour-mode boot script ran: its marks are on the root element', { timeout: 10000 }, async () => {
    // With no stored settings it picks the default palette in dark mode.
    const marks = await s.browser.execute(() => ({
      theme: document.documentElement.getAttribute('data-theme'),
      dark: document.documentElement.classList.contains('dark'),
    }));
    assert.deepEqual(marks, { theme: 'vorn-suite', dark: true });
  });

  test('an inline script without a hash does not run, and eval and Function are refused', { timeout: 10000 }, async () => {
    const out = await s.browser.executeAsync((done) => {
      window.__e2eInline = 'not run';
      const violations = [];
      document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
      const el = document.createElement('script');
      el.textContent = "window.__e2eInline = 'ran'";
      document.head.appendChild(el);
      const attempt = (fn) => {
        try {
          fn();
          return 'ran';
        } catch (e) {
          return e instanceof EvalError ? 'EvalError' : String(e);
        }
      };
      const evalOutcome = attempt(() => eval('1 + 1'));
      const fnOutcome = attempt(() => new Function('return 1')());
      const timer = attempt(() => setTimeout("window.__e2eInline = 'ran from a timer'", 0));
      setTimeout(() => done({ inline: window.__e2eInline, evalOutcome, fnOutcome, violations }), 300);
      void timer;
    });
    assert.equal(out.inline, 'not run');
    assert.equal(out.evalOutcome, 'EvalError');
    assert.equal(out.fnOutcome, 'EvalError');
    assert.ok(out.violations.some((d) => d.startsWith('script-src')), `violations: ${out.violations}`);
  });
});
