// The page's web process dying under the real shell: the page is loaded again (with a line on the
// shell's stderr); when it dies again right after, the window shows a plain error page whose button
// closes it, and the shell ends normally.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { screenshot } from '../lib/fixtures.js';
import { shellBinary, startShellSession, waitFor } from '../lib/session.js';
import { descendants, exitRecordingShell } from '../lib/sidecars.js';
import { mainWindowId, xtool } from '../lib/x11.js';

describe('a dying web process', { timeout: 90000 }, () => {
  let s;
  let rec;
  before(async () => {
    rec = exitRecordingShell(shellBinary());
    s = await startShellSession({ shell: rec.shell, env: rec.env, windowManager: true });
  });
  after(async () => {
    await s?.stop();
    rec?.remove();
  });

  test('reloads the page once, then shows an error page that closes the window', async () => {
    const shells = descendants(s.driver.pid, 'vorn-suite-shel');
    assert.equal(shells.length, 1, 'one shell process');
    const killPage = () => {
      const pages = descendants(shells[0], 'WebKitWebProces');
      assert.ok(pages.length > 0, 'the web process is found');
      for (const pid of pages) process.kill(pid, 'SIGKILL');
      return pages;
    };
    const said = (text) =>
      waitFor(() => s.stderr().includes(text), { timeoutMs: 15000, what: `"${text}" on stderr` }).catch((e) => {
        throw new Error(`${e.message}; the shell said:\n${s.stderr().split('\n').slice(-15).join('\n')}`);
      });

    const first = killPage();
    await said('the page in web view main stopped (its web process crashed); loading it again');
    // The page comes back in a new web process (the automation session does not survive the crash,
    // so the process is what is looked at).
    await waitFor(() => descendants(shells[0], 'WebKitWebProces').some((pid) => !first.includes(pid)), {
      timeoutMs: 20000,
      what: 'a new web process for the page',
    });
    // Killed while WebKit still sets it up, a web process takes the whole shell down with it (WebKit's
    // own abort); a page that dies right after loading is what this is about.
    await new Promise((r) => setTimeout(r, 2000));
    killPage();
    await said('showing an error page');
    screenshot(s, 'page-crash-error-page');
    // The error page's button has the focus: Return presses it, the window closes, the shell ends.
    const id = await mainWindowId(s.display).catch((e) => {
      throw new Error(`${e.message}; the shell said:\n${s.stderr().split('\n').slice(-12).join('\n')}`);
    });
    await xtool(s.display, 'xdotool', ['windowactivate', '--sync', id]).catch(() => {});
    await xtool(s.display, 'xdotool', ['key', 'Return']);
    assert.equal(await rec.exitCode(), '0');
  });
});
