// The application frame in the real window: the launcher lists the modules, a card opens a module
// route and the brand goes back home, the sidebar's collapse survives a restart, and the title bar's
// buttons minimise, maximise and restore the real window as the X server sees it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { closeThroughWindow, freshXdg, startShellSession, waitFor } from '../lib/session.js';
import { pgrep, shellFolderWith } from '../lib/sidecars.js';
import { mainWindowId, windowGeometry, windowProperty, xtool } from '../lib/x11.js';

const appReady = () =>
  document.readyState === 'complete' && typeof window.__VORN_INTERNALS__ === 'object' && document.querySelector('.app-shell') !== null;

/** Where the shell's screenshots go: VORN_E2E_SHOTS, else a temporary folder (printed). */
function shotFolder() {
  const dir = process.env.VORN_E2E_SHOTS || fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-e2e-shots-'));
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

/** The centre of an element in screen coordinates (window origin plus the element's client box). */
async function screenPoint(s, id, selector) {
  const box = await s.browser.execute((sel) => {
    const r = document.querySelector(sel)?.getBoundingClientRect();
    return r ? { x: r.left + r.width / 2, y: r.top + r.height / 2 } : null;
  }, selector);
  assert.ok(box, `${selector} is on the page`);
  const g = await windowGeometry(s.display, id);
  return { x: Math.round(g.x + box.x), y: Math.round(g.y + box.y) };
}

async function pointerClick(s, id, selector, repeat = 1) {
  const p = await screenPoint(s, id, selector);
  await xtool(s.display, 'xdotool', ['mousemove', '--sync', String(p.x), String(p.y)]);
  await xtool(s.display, 'xdotool', ['click', '--repeat', String(repeat), '--delay', '80', '1']);
}

async function netState(s, id) {
  const out = await windowProperty(s.display, id, '_NET_WM_STATE');
  return {
    maximized: out.includes('_NET_WM_STATE_MAXIMIZED_VERT') && out.includes('_NET_WM_STATE_MAXIMIZED_HORZ'),
    hidden: out.includes('_NET_WM_STATE_HIDDEN'),
  };
}

/** What the launcher shows, and whether anything on the page is cut off or drawn over another text. */
function launcherLayout(browser) {
  return browser.execute(() => {
    const main = document.querySelector('.app-main');
    const cards = [...document.querySelectorAll('.suite-launcher-card')];
    const texts = [...document.querySelectorAll('.suite-launcher-card__title, .suite-launcher-card__summary, .suite-launcher-card__benefit, .suite-launcher-card__proof, .suite-launcher-card__action, #suite-title, .suite-launcher__capabilities span')];
    const overlap = (a, b) => a.left < b.right - 1 && b.left < a.right - 1 && a.top < b.bottom - 1 && b.top < a.bottom - 1;
    const rects = texts.map((t) => ({ t: t.textContent, r: t.getBoundingClientRect() })).filter((x) => x.r.width > 0);
    const clashes = [];
    for (let i = 0; i < rects.length; i++)
      for (let j = i + 1; j < rects.length; j++) {
        const a = rects[i];
        const b = rects[j];
        // An element inside another (the title's words) is not a clash.
        if (texts[i].contains(texts[j]) || texts[j].contains(texts[i])) continue;
        if (overlap(a.r, b.r)) clashes.push(`${a.t} / ${b.t}`);
      }
    const bar = document.querySelector('.app-titlebar');
    const barParts = ['.app-titlebar__product', '.app-titlebar__page', '.app-titlebar__build', '.app-titlebar__status', '.app-titlebar__controls'].map((sel) => bar.querySelector(sel).getBoundingClientRect());
    const barClash = barParts.some((a, i) => barParts.some((b, j) => j > i && overlap(a, b)));
    return {
      labels: cards.map((c) => c.getAttribute('aria-label')),
      columns: new Set(cards.map((c) => Math.round(c.getBoundingClientRect().left))).size,
      horizontalOverflow: main.scrollWidth > main.clientWidth + 1 || document.documentElement.scrollWidth > window.innerWidth + 1,
      clippedTexts: texts.filter((t) => t.scrollWidth > t.clientWidth + 1 && getComputedStyle(t).overflow === 'hidden').map((t) => t.textContent),
      clashes,
      barClash,
      viewport: [window.innerWidth, window.innerHeight],
    };
  });
}

describe('the application frame under a window manager', { timeout: 300000 }, () => {
  let profile;
  let xdg;
  let bin;
  let s;
  let id;
  const start = async () => {
    s = await startShellSession({ shell: bin.shell, env: xdg, screen: '1600x1200x24', windowManager: true, ready: appReady });
    await s.browser.setTimeout({ script: 10000 });
    id = await mainWindowId(s.display);
  };
  before(async () => {
    // A profile of its own outside the session folder, so a second start meets the first one's settings.
    profile = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-e2e-profile-'));
    xdg = freshXdg(profile);
    bin = shellFolderWith({});
    await start();
  });
  after(async () => {
    await s?.stop();
    bin?.remove();
    if (profile) fs.rmSync(profile, { recursive: true, force: true });
  });

  test('the launcher shows every module, switched-off ones with Read more, laid out whole at 1180 x 1000 and at 800 x 560', { timeout: 30000 }, async () => {
    const dir = shotFolder();
    let layout = await launcherLayout(s.browser);
    assert.deepEqual(layout.labels, ['Open Vorn Audio', 'Open Vorn Picture', 'Open Vorn Video', 'Read more Vorn Catalog']);
    assert.deepEqual(layout.viewport, [1180, 1000]);
    assert.equal(layout.columns, 2);
    assert.deepEqual([layout.horizontalOverflow, layout.clippedTexts, layout.clashes, layout.barClash], [false, [], [], false]);
    await xtool(s.display, 'import', ['-window', id, path.join(dir, 'launcher-1180x1000.png')]);

    await xtool(s.display, 'xdotool', ['windowsize', '--sync', id, '800', '560']);
    await waitFor(() => s.browser.execute(() => window.innerWidth === 800 && window.innerHeight === 560), { what: 'the page to take 800 x 560' });
    await new Promise((r) => setTimeout(r, 400));
    layout = await launcherLayout(s.browser);
    assert.equal(layout.columns, 1);
    assert.deepEqual([layout.horizontalOverflow, layout.clippedTexts, layout.clashes, layout.barClash], [false, [], [], false]);
    await xtool(s.display, 'import', ['-window', id, path.join(dir, 'launcher-800x560.png')]);
    console.log(`# launcher screenshots in ${dir}`);
    await xtool(s.display, 'xdotool', ['windowsize', '--sync', id, '1180', '1000']);
  });

  test('a card opens its module route, the brand goes back home, and Back returns to the module', { timeout: 20000 }, async () => {
    await (await s.browser.$('button[aria-label="Open Vorn Video"]')).click();
    const opened = await waitFor(
      () =>
        s.browser.execute(() => ({
          path: location.pathname,
          page: document.querySelector('.app-titlebar__page')?.textContent,
          screen: document.querySelector('[data-module="video"]')?.getAttribute('data-route') ?? '',
          active: document.querySelector('.app-sidebar [aria-current="page"]')?.getAttribute('aria-label'),
        })).then((v) => (v.path === '/video/convert' && v.screen ? v : null)),
      { what: 'the video module route' },
    );
    assert.equal(opened.page, 'Video · Convert');
    assert.equal(opened.screen, '/video/convert');
    assert.equal(opened.active, 'Convert');

    await (await s.browser.$('button[aria-label$="Go to home"]')).click();
    await waitFor(() => s.browser.execute(() => location.pathname === '/' && document.querySelector('#suite-title') !== null), { what: 'the launcher again' });
    await s.browser.back();
    await waitFor(() => s.browser.execute(() => location.pathname === '/video/convert' && document.querySelector('[data-module="video"]') !== null), {
      what: 'Back to show the module route',
    });
    await (await s.browser.$('button[aria-label$="Go to home"]')).click();
  });

  test('the title bar buttons maximise, restore and minimise the real window; a double-click on the title maximises and a drag moves it', { timeout: 90000 }, async () => {
    const before = await windowGeometry(s.display, id);
    await pointerClick(s, id, 'button[aria-label="Maximize or restore window"]');
    await waitFor(async () => (await netState(s, id)).maximized, { what: 'the window to be maximised' });
    const big = await windowGeometry(s.display, id);
    assert.ok(big.width > before.width && big.height > before.height, JSON.stringify({ before, big }));

    await pointerClick(s, id, 'button[aria-label="Maximize or restore window"]');
    await waitFor(async () => !(await netState(s, id)).maximized, { what: 'the window to be restored' });
    await waitFor(async () => (await windowGeometry(s.display, id)).width === before.width, { what: 'the earlier size' });

    // A double-click on the title text maximises, a second one restores (the first press must not start a move).
    // Each double-click comes after the double-click time and once the page has its new size, so
    // its presses are counted afresh and land where the title is now.
    const settle = async (width) => {
      await waitFor(() => s.browser.execute((w) => window.innerWidth === w, width), { what: `the page to be ${width} px wide` });
      await new Promise((r) => setTimeout(r, 800));
    };
    await settle(before.width);
    await pointerClick(s, id, '.app-titlebar__page', 2);
    await waitFor(async () => (await netState(s, id)).maximized, { what: 'a double-click to maximise' });
    await settle((await windowGeometry(s.display, id)).width);
    await pointerClick(s, id, '.app-titlebar__page', 2);
    await waitFor(async () => !(await netState(s, id)).maximized, { what: 'a second double-click to restore' });
    await settle(before.width);

    // A held press on the title that moves drags the window with the pointer.
    const from = await windowGeometry(s.display, id);
    const p = await screenPoint(s, id, '.app-titlebar__page');
    await xtool(s.display, 'xdotool', ['mousemove', '--sync', String(p.x), String(p.y)]);
    await xtool(s.display, 'xdotool', ['mousedown', '1']);
    try {
      for (let i = 1; i <= 15; i++) {
        await xtool(s.display, 'xdotool', ['mousemove', String(p.x + 8 * i), String(p.y + 6 * i)]);
        await new Promise((r) => setTimeout(r, 25));
      }
    } finally {
      await xtool(s.display, 'xdotool', ['mouseup', '1']);
    }
    const moved = await waitFor(async () => {
      const g = await windowGeometry(s.display, id);
      return g.x > from.x && g.y > from.y ? g : null;
    }, { what: 'the window to follow the pointer' });
    assert.deepEqual([moved.width, moved.height], [from.width, from.height]);

    await pointerClick(s, id, 'button[aria-label="Minimize window"]');
    await waitFor(async () => (await netState(s, id)).hidden, { what: 'the window to be minimised' });
    assert.match(await windowProperty(s.display, id, 'WM_STATE'), /Iconic/);
    await xtool(s.display, 'xdotool', ['windowactivate', '--sync', id]).catch(() => {});
    await waitFor(async () => !(await netState(s, id)).hidden, { what: 'the window to come back' });
  });

  test('the sidebar collapses to its rail and the choice survives a restart', { timeout: 90000 }, async () => {
    await (await s.browser.$('button=Keep sidebar collapsed')).click();
    await waitFor(() => s.browser.execute(() => document.querySelector('.app-shell--sidebar-collapsed .app-sidebar--rail') !== null), {
      what: 'the rail',
    });
    // End the shell the way the window's close does, so the web view writes its storage out.
    await closeThroughWindow(s, () => pgrep(bin.shell).length === 0);
    s = null;
    await start();
    const state = await s.browser.execute(() => ({
      collapsed: document.querySelector('.app-shell')?.classList.contains('app-shell--sidebar-collapsed'),
      stored: JSON.parse(localStorage.getItem('vorn-suite::settings') || '{}')['__shell:sidebarCollapsed'],
      column: getComputedStyle(document.querySelector('.app-workspace')).gridTemplateColumns.split(' ')[0],
    }));
    assert.deepEqual(state, { collapsed: true, stored: true, column: '48px' });
  });
});
