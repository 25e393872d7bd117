// Accessibility pass with axe-core in the real web view, where layout and colours are real (so colour
// contrast is checked too): the app's own screens in both colour modes (the kit gallery has its own
// file). Serious and critical findings fail; every finding is printed.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { axeFindings, grave, launcherCardNameFinding } from '../lib/axe.js';
import { clickButtonNamed, goToRoute, waitForSettled } from '../lib/page.js';
import { startShellSession, waitFor } from '../lib/session.js';

describe('accessibility pass in the real web view', { timeout: 480000 }, () => {
  describe("the app's screens", () => {
    let s;
    before(async () => {
      // The catalog starts switched off: switched on, its screens are checked too.
      s = await startShellSession({ settings: { enable: ['cleanup'] } });
      await s.browser.setTimeout({ script: 30000 });
    });
    after(async () => {
      await s?.stop();
    });

    test('every screen in dark and light mode has no serious or critical findings', { timeout: 280000 }, async () => {
      await waitFor(() => s.browser.execute(() => document.querySelector('.app-sidebar__brand, main') !== null), {
        timeoutMs: 15000,
        what: 'the app to render',
      });
      // The launcher, the shell's own pages, the modules' other routes, and each module's first route.
      const paths = await s.browser.execute(() =>
        ['/', '/settings', '/jobs', '/watchdog', '/player', '/audio/compress', '/audio/metadata', '/audio/rip-cd', '/pictures/compress', '/pictures/optimize-web', '/pictures/icons', '/video/compress', '/video/tools', '/cleanup/sources', '/cleanup/discover', '/cleanup/cleanup', '/cleanup/review'].concat(
          Array.from(document.querySelectorAll('[data-module-id]'), (el) => el.getAttribute('data-module-id')),
        ),
      );
      const failures = [];
      for (const mode of ['dark', 'light']) {
        if (mode === 'light') {
          // The sidebar's colour-mode button switches to the other mode.
          await s.browser.execute(() => document.querySelector('button[aria-label$="(click to change)"]')?.click());
          await waitFor(() => s.browser.execute(() => !document.documentElement.classList.contains('dark')), {
            timeoutMs: 5000,
            what: 'the light mode',
          });
        }
        for (const target of paths) {
          const shownRoute = () => s.browser.execute(() => document.querySelector('main[data-route]')?.getAttribute('data-route') ?? null);
          const before = await shownRoute();
          const path = target.startsWith('/') ? target : await s.browser.execute((id) => {
            document.querySelector(`[data-module-id="${id}"]`)?.click();
            return location.pathname;
          }, target);
          if (target.startsWith('/')) {
            await s.browser.execute((p) => {
              history.pushState(null, '', p);
              dispatchEvent(new PopStateEvent('popstate'));
            }, path);
          }
          // The app has taken the step (a route it may not show lands elsewhere) and its screen is loaded.
          await waitFor(
            async () =>
              ((await shownRoute()) !== before || path === before) &&
              (await s.browser.execute(() => document.querySelector('.route-loading') === null)),
            { timeoutMs: 60000, what: `the app to leave ${before} for ${path}` },
          );
          await waitForSettled(s.browser);
          const where = await s.browser.execute(() => location.pathname);
          const findings = await axeFindings(s.browser);
          if (findings.length) console.log(`axe ${mode} ${where}: ${JSON.stringify(findings)}`);
          for (const f of grave(findings)) if (!launcherCardNameFinding(f)) failures.push({ mode, where, ...f });
          // Back to the launcher for the next module card.
          await goToRoute(s.browser, '/');
        }
      }
      assert.deepEqual(failures, []);
    });

    test("the Watchdog's editor and activity of a new watch in dark and light mode", { timeout: 120000 }, async () => {
      await goToRoute(s.browser, '/watchdog');
      const click = (name) => waitFor(() => clickButtonNamed(s.browser, name), { timeoutMs: 30000, what: `the button "${name}"` });
      await click('New watch');
      // The plan's options open, and a save attempt shows what the watch still lacks.
      await s.browser.execute(() => document.querySelector('.watchdog-plan__trigger')?.click());
      await click('Save');
      const failures = [];
      for (const view of ['editor', 'activity']) {
        if (view === 'activity') await click('Activity');
        await waitFor(() => s.browser.execute((v) => !!document.querySelector(v === 'editor' ? '.watchdog-editor__errors' : '.watchdog-activity__empty'), view), { timeoutMs: 15000, what: `the ${view} view` });
        for (const mode of ['dark', 'light']) {
          const dark = await s.browser.execute(() => document.documentElement.classList.contains('dark'));
          if (dark !== (mode === 'dark')) await s.browser.execute(() => document.querySelector('button[aria-label$="(click to change)"]').click());
          await waitFor(() => s.browser.execute((d) => document.documentElement.classList.contains('dark') === d, mode === 'dark'), { timeoutMs: 5000, what: `the ${mode} mode` });
          await waitForSettled(s.browser);
          const findings = await axeFindings(s.browser);
          if (findings.length) console.log(`axe ${mode} watchdog ${view}: ${JSON.stringify(findings)}`);
          for (const f of grave(findings)) if (!launcherCardNameFinding(f)) failures.push({ mode, view, ...f });
        }
      }
      assert.deepEqual(failures, []);
    });
  });
});
