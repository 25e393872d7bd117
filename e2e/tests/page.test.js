// The shell shows its own page, served from the embedded front end on the app scheme.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startShellSession } from '../lib/session.js';

describe('the page from the embedded front end', { timeout: 60000 }, () => {
  let s;
  before(async () => {
    s = await startShellSession();
  });
  after(async () => {
    await s?.stop();
  });

  test('loads index.html from the app origin with the product title', { timeout: 10000 }, async () => {
    assert.equal(await s.browser.getUrl(), 'vorn://localhost/index.html');
    assert.equal(await s.browser.getTitle(), 'Vorn Suite');
  });

  test('runs its bundled script and style sheet from the same origin', { timeout: 10000 }, async () => {
    const page = await s.browser.execute(() => ({
      origin: location.origin,
      scripts: Array.from(document.scripts, (el) => el.src).filter(Boolean),
      styles: Array.from(document.styleSheets, (sheet) => sheet.href).filter(Boolean),
      rootChildren: document.getElementById('root')?.childElementCount ?? 0,
    }));
    assert.ok(page.scripts.length > 0, 'the page has its module script');
    assert.ok(page.styles.length > 0, 'the page has its style sheet');
    for (const src of [...page.scripts, ...page.styles]) assert.match(src, /^vorn:\/\/localhost\//);
    assert.ok(page.rootChildren > 0, 'the app rendered into #root');
  });

  test('shows the product name', { timeout: 10000 }, async () => {
    // The innermost element whose whole text reads as the name (the name may be split into styled parts).
    const name = await s.browser.$(
      '//body//*[normalize-space(.)="Vorn Suite" and not(*[normalize-space(.)="Vorn Suite"])]',
    );
    await name.waitForDisplayed({ timeout: 5000 });
    const box = await name.getSize();
    assert.ok(box.width > 0 && box.height > 0, 'the name takes up room on the page');
  });

  test('has the bridge and the desktop marker installed before the page ran', { timeout: 10000 }, async () => {
    const globals = await s.browser.execute(() => ({
      desktop: window.__VORN_DESKTOP__ === true,
      internals: Object.keys(window).includes('__VORN_INTERNALS__'),
      frozen: Object.isFrozen(window.__VORN_INTERNALS__),
      label: window.__VORN_INTERNALS__.metadata.currentWindow.label,
      api: typeof window.__VORN__?.event?.listen,
    }));
    assert.deepEqual(globals, { desktop: true, internals: false, frozen: true, label: 'main', api: 'function' });
  });
});
