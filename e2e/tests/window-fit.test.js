// On a screen smaller than the configured window, the shell shrinks the window to the work area and
// centres it there.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { invokeInPage } from '../lib/page.js';
import { startShellSession, waitFor } from '../lib/session.js';
import { mainWindowId, windowGeometry } from '../lib/x11.js';

describe('the window on a 1366 x 768 screen', { timeout: 60000 }, () => {
  let s;
  before(async () => {
    s = await startShellSession({ screen: '1366x768x24' });
    await s.browser.setTimeout({ script: 5000 });
  });
  after(async () => {
    await s?.stop();
  });

  test('is shrunk to the work area\'s height and centred: 1180 x 768 at (93, 0)', { timeout: 15000 }, async () => {
    const monitor = await invokeInPage(s.browser, 'plugin:window|current_monitor', { label: 'main' });
    assert.deepEqual(monitor.value.workArea, { position: { x: 0, y: 0 }, size: { width: 1366, height: 768 } });
    const id = await mainWindowId(s.display);
    const g = await waitFor(async () => {
      const now = await windowGeometry(s.display, id);
      return now.height === 768 ? now : null;
    }, { timeoutMs: 5000, what: 'the window to be fitted' });
    assert.deepEqual([g.x, g.y, g.width, g.height], [93, 0, 1180, 768]);
    assert.deepEqual(await invokeInPage(s.browser, 'plugin:window|inner_size', { label: 'main' }), {
      ok: true,
      value: { width: 1180, height: 768 },
    });
    assert.deepEqual(await invokeInPage(s.browser, 'plugin:window|outer_position', { label: 'main' }), {
      ok: true,
      value: { x: 93, y: 0 },
    });
    // The page lays itself out in the fitted view.
    assert.deepEqual(await s.browser.execute(() => [window.innerWidth, window.innerHeight]), [1180, 768]);
  });
});
