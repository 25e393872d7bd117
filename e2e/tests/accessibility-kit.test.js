// Accessibility pass with axe-core in the real web view over every section of the kit gallery on the
// fixture shell, in both colour modes (layout and colours are real, so colour contrast is checked too).
// Serious and critical findings fail; every finding is printed. The app's own screens have their own
// file, so the two passes run side by side.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { axeFindings, grave } from '../lib/axe.js';
import { fixtureShell } from '../lib/fixtures.js';
import { waitForSettled } from '../lib/page.js';
import { startShellSession, waitFor } from '../lib/session.js';

describe('accessibility pass in the real web view', { timeout: 300000 }, () => {
  describe('kit gallery on the fixture shell', () => {
    let s;
    let base;
    before(async () => {
      s = await startShellSession({ shell: fixtureShell(), screen: '1280x900x24' });
      await s.browser.setTimeout({ script: 30000 });
      base = await s.browser.getUrl();
    });
    after(async () => {
      await s?.stop();
    });

    test('every kit member, closed and open, in dark and light mode', { timeout: 280000 }, async () => {
      await s.browser.url(new URL('index.html?kit', base).href);
      const sections = await waitFor(
        async () => {
          const names = await s.browser.execute(() => Array.from(document.querySelectorAll('#kit-sections li'), (li) => li.textContent));
          return names.length > 0 ? names : null;
        },
        { timeoutMs: 15000, what: 'the list of gallery sections' },
      );
      assert.ok(sections.length >= 10, `the gallery lists its sections (${sections.length})`);
      const failures = [];
      for (const mode of ['dark', 'light']) {
        for (let i = 0; i < sections.length; i += 1) {
          await s.browser.url(new URL(`index.html?kit=${i}${mode === 'light' ? '&light' : ''}`, base).href);
          await waitFor(() => s.browser.execute(() => document.querySelector('[data-kit-section]') !== null), {
            timeoutMs: 15000,
            what: `gallery section ${i}`,
          });
          // Overlays open with a short animation; measure them once they have settled.
          await waitForSettled(s.browser);
          const findings = await axeFindings(s.browser, { pageRules: false });
          if (findings.length) console.log(`axe ${mode} "${sections[i]}": ${JSON.stringify(findings)}`);
          for (const f of grave(findings)) failures.push({ mode, section: sections[i], ...f });
        }
      }
      assert.deepEqual(failures, []);
    });
  });
});
