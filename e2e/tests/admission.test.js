// Command admission in the running shell: what the permission tables refuse never reaches a command.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { invokeInPage } from '../lib/page.js';
import { startShellSession } from '../lib/session.js';

describe('command admission', { timeout: 60000 }, () => {
  let s;
  before(async () => {
    // A screen the configured window fits, so its size is the configured one.
    s = await startShellSession({ screen: '1280x1024x24' });
    await s.browser.setTimeout({ script: 5000 });
  });
  after(async () => {
    await s?.stop();
  });

  // Each key is refused by the tables with the key exactly as the page sent it; the arguments are
  // ones the command would accept, so only admission can refuse them.
  const refused = [
    ['plugin:shell|execute', { program: 'sh', args: ['-c', 'true'], options: {} }],
    ['plugin:window|set_size', { label: 'main', value: { Physical: { width: 300, height: 300 } } }],
    ['plugin:window|maximize', { label: 'main' }],
    ['plugin:window|unminimize', { label: 'main' }],
    ['plugin:window|set_title', { label: 'main', value: 'renamed' }],
    ['plugin:window|create', { options: { label: 'second' } }],
    ['plugin:fs|seek', { rid: 1, offset: 0, whence: 0 }],
    ['plugin:dialog|message', { message: 'hello' }],
    ['plugin:log|log', { level: 3, message: 'hello' }],
    ['plugin:nosuch|thing', {}],
    ['plugin:window|Maximize', { label: 'main' }],
    // Bare names are the shell's own commands; only the granted ones pass.
    ['preset_library_list', {}],
    ['quillan_credential_list', {}],
    ['get_settings', {}],
    ['watchdog_bridge_start ', {}],
  ];
  test('refused keys reject with "Command <key> not allowed by ACL" as one string', { timeout: 20000 }, async () => {
    for (const [cmd, args] of refused) {
      assert.deepEqual(
        await invokeInPage(s.browser, cmd, args),
        { ok: false, reason: `Command ${cmd} not allowed by ACL`, type: 'string', isError: false },
        cmd,
      );
    }
  });

  test('a refused call changes nothing: the window keeps its size and title', { timeout: 10000 }, async () => {
    assert.deepEqual(await invokeInPage(s.browser, 'plugin:window|inner_size', { label: 'main' }), {
      ok: true,
      value: { width: 1180, height: 1000 },
    });
    assert.deepEqual(await invokeInPage(s.browser, 'plugin:window|is_maximized', { label: 'main' }), { ok: true, value: false });
    assert.deepEqual(await invokeInPage(s.browser, 'plugin:window|title', { label: 'main' }), { ok: true, value: 'Vorn Suite' });
  });

  test('a granted shell command reaches its body: the bridge start without an API token answers null', { timeout: 10000 }, async () => {
    assert.deepEqual(await invokeInPage(s.browser, 'watchdog_bridge_start', {}), { ok: true, value: null });
  });
});
