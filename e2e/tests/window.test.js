// The window "main" as the desktop sees it: undecorated, titled, sized within its limits, with an icon
// the page may replace, and moved by a press on a marked drag region.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { invokeInPage } from '../lib/page.js';
import { startShellSession, waitFor } from '../lib/session.js';
import { mainWindowId, windowGeometry, windowIconSize, windowProperty, xtool } from '../lib/x11.js';

describe('the window under a window manager on a large screen', { timeout: 90000 }, () => {
  let s;
  let id;
  before(async () => {
    s = await startShellSession({ screen: '1600x1200x24', windowManager: true });
    await s.browser.setTimeout({ script: 5000 });
    id = await mainWindowId(s.display);
  });
  after(async () => {
    await s?.stop();
  });

  test('is undecorated and titled "Vorn Suite"', { timeout: 10000 }, async () => {
    // Motif hints: flags with the decorations bit (2) set and decorations 0.
    const motif = await windowProperty(s.display, id, '_MOTIF_WM_HINTS');
    const [flags, , decorations] = motif.split('=')[1].split(',').map((v) => Number(v.trim()));
    assert.ok(flags & 2, motif);
    assert.equal(decorations, 0, motif);
    assert.match(await windowProperty(s.display, id, '_NET_WM_NAME'), /= "Vorn Suite"\n/);
    assert.deepEqual(await invokeInPage(s.browser, 'plugin:window|is_decorated', { label: 'main' }), { ok: true, value: false });
    assert.deepEqual(await invokeInPage(s.browser, 'plugin:window|title', { label: 'main' }), { ok: true, value: 'Vorn Suite' });
  });

  test('opens at 1180 x 1000 and is never made smaller than 800 x 560', { timeout: 15000 }, async () => {
    const g = await windowGeometry(s.display, id);
    assert.deepEqual([g.width, g.height], [1180, 1000]);
    assert.deepEqual(await invokeInPage(s.browser, 'plugin:window|inner_size', { label: 'main' }), {
      ok: true,
      value: { width: 1180, height: 1000 },
    });
    assert.match(await windowProperty(s.display, id, 'WM_NORMAL_HINTS'), /minimum size: 800 by 560/);
    for (const [w, h] of [[300, 200], [1000, 300], [500, 900]]) {
      await xtool(s.display, 'xdotool', ['windowsize', '--sync', id, String(w), String(h)]).catch(() => {});
      // The resize request is answered with a size inside the limits (the manager or the toolkit clamps it).
      const got = await waitFor(
        async () => {
          const now = await windowGeometry(s.display, id);
          return now.width === Math.max(w, 800) && now.height === Math.max(h, 560) ? now : null;
        },
        { timeoutMs: 3000, what: `the window to settle after a request of ${w} x ${h}` },
      );
      assert.ok(got.width >= 800 && got.height >= 560, JSON.stringify(got));
    }
    const inner = await invokeInPage(s.browser, 'plugin:window|inner_size', { label: 'main' });
    assert.deepEqual(inner, { ok: true, value: { width: 800, height: 900 } });
  });

  test('set_icon with PNG bytes replaces the window icon; bytes that are no PNG reject with a string', { timeout: 15000 }, async () => {
    const iconOf = async () => {
      const out = await windowProperty(s.display, id, '_NET_WM_ICON');
      return out.includes('not found') ? null : out;
    };
    const pngOf = (colour, size) =>
      s.browser.executeAsync(
        (colour, size, done) => {
          const c = document.createElement('canvas');
          c.width = c.height = size;
          const g = c.getContext('2d');
          g.fillStyle = colour;
          g.fillRect(0, 0, size, size);
          c.toBlob((b) => b.arrayBuffer().then((buf) => done(Array.from(new Uint8Array(buf)))), 'image/png');
        },
        colour,
        size,
      );
    // It starts with the app's own 32 x 32 icon, which the page replaces with its brand mark drawn at
    // 256 x 256 in the theme's colour.
    const size = await waitFor(async () => {
      const now = await windowIconSize(s.display, id);
      return now?.[0] === 256 ? now : null;
    }, { timeoutMs: 5000, what: "the page's own window icon" });
    assert.deepEqual(size, [256, 256]);
    const before = await iconOf();
    const red = await pngOf('#ff0000', 48);
    assert.deepEqual(await invokeInPage(s.browser, 'plugin:window|set_icon', { label: 'main', value: red }), { ok: true, value: null });
    const first = await waitFor(async () => {
      const now = await iconOf();
      return now && now !== before ? now : null;
    }, { timeoutMs: 3000, what: '_NET_WM_ICON to change' });
    assert.match(first, /48 x 48/);
    const blue = await pngOf('#0000ff', 64);
    assert.deepEqual(await invokeInPage(s.browser, 'plugin:window|set_icon', { label: 'main', value: blue }), { ok: true, value: null });
    const second = await waitFor(async () => {
      const now = await iconOf();
      return now && now !== first ? now : null;
    }, { timeoutMs: 3000, what: '_NET_WM_ICON to change again' });
    assert.match(second, /64 x 64/);

    for (const value of [[1, 2, 3, 4], [], red.slice(0, 40)]) {
      const r = await invokeInPage(s.browser, 'plugin:window|set_icon', { label: 'main', value });
      assert.equal(r.ok, false, JSON.stringify(value.length));
      assert.equal(r.type, 'string');
      assert.ok(r.reason.length > 0);
    }
    assert.equal(await iconOf(), second, 'a refused icon leaves the last one');
  });

  test('a primary-button press on a marked drag region moves the window with the pointer', { timeout: 15000 }, async () => {
    await s.browser.execute(() => {
      const bar = document.createElement('div');
      bar.setAttribute('data-vorn-drag-region', '');
      bar.id = 'e2e-drag-region';
      Object.assign(bar.style, { position: 'fixed', left: '0', top: '0', width: '300px', height: '40px', zIndex: '2147483647' });
      document.body.appendChild(bar);
    });
    const start = await windowGeometry(s.display, id);
    await xtool(s.display, 'xdotool', ['mousemove', '--window', id, '100', '20']);
    await xtool(s.display, 'xdotool', ['mousedown', '1']);
    try {
      // The press reaches the page, whose drag-region handler asks the host to start the move; the move
      // then follows the pointer until the release.
      for (let i = 1; i <= 15; i++) {
        await xtool(s.display, 'xdotool', ['mousemove', '--window', id, String(100 + 10 * i), String(20 + 8 * i)]);
        await new Promise((r) => setTimeout(r, 25));
      }
    } finally {
      await xtool(s.display, 'xdotool', ['mouseup', '1']);
    }
    const moved = await waitFor(async () => {
      const g = await windowGeometry(s.display, id);
      return g.x > start.x && g.y > start.y ? g : null;
    }, { timeoutMs: 3000, what: 'the window to move right and down' });
    assert.deepEqual([moved.width, moved.height], [start.width, start.height], 'a move keeps the size');
    const pos = await invokeInPage(s.browser, 'plugin:window|outer_position', { label: 'main' });
    assert.deepEqual(pos, { ok: true, value: { x: moved.x, y: moved.y } });
  });

  test('a press on the page outside a drag region does not move the window', { timeout: 10000 }, async () => {
    const start = await windowGeometry(s.display, id);
    await xtool(s.display, 'xdotool', ['mousemove', '--window', id, '600', '400']);
    await xtool(s.display, 'xdotool', ['mousedown', '1']);
    for (let i = 1; i <= 5; i++) await xtool(s.display, 'xdotool', ['mousemove', '--window', id, String(600 + 20 * i), String(400 + 20 * i)]);
    await xtool(s.display, 'xdotool', ['mouseup', '1']);
    await new Promise((r) => setTimeout(r, 300));
    const end = await windowGeometry(s.display, id);
    assert.deepEqual([end.x, end.y], [start.x, start.y]);
  });
});
