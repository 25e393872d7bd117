// Accessibility pass with axe-core in the real web view, where layout and colours are real (so colour
// contrast is checked too): every section of the kit gallery on the fixture shell in both colour modes,
// and the app's own page. Serious and critical findings fail; every finding is printed.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { shellBinary, startShellSession, waitFor } from '../lib/session.js';

const AXE_SOURCE = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

function fixtureShell() {
  const bin = process.env.VORN_FIXTURE_SHELL || path.join(path.dirname(shellBinary()), 'vorn-suite-shell-fixtures');
  if (!fs.existsSync(bin)) throw new Error(`the fixture shell is not built: ${bin} (make build builds it)`);
  return bin;
}

/**
 * Runs axe over the whole document; resolves with the findings. `pageRules` false leaves out the rules
 * about a whole page (a gallery section is not one).
 */
async function axeFindings(browser, { pageRules = true } = {}) {
  // The page's content security policy does not govern the driver's own scripts.
  await browser.execute(`if (!window.axe) { ${AXE_SOURCE} }`);
  const disabled = pageRules ? [] : ['document-title', 'landmark-one-main', 'page-has-heading-one', 'region', 'bypass'];
  const result = await browser.executeAsync((off, done) => {
    window.axe
      .run(document, { resultTypes: ['violations'], rules: Object.fromEntries(off.map((id) => [id, { enabled: false }])) })
      .then(
        (r) => done({ ok: true, violations: r.violations.map((v) => ({ id: v.id, impact: v.impact, help: v.help, targets: v.nodes.slice(0, 5).map((n) => n.target.join(' ')), data: v.nodes.slice(0, 5).map((n) => n.any[0]?.data ?? null) })) }),
        (e) => done({ ok: false, reason: String(e) }),
      );
  }, disabled);
  assert.ok(result.ok, `axe ran: ${result.reason}`);
  return result.violations;
}

const grave = (findings) => findings.filter((f) => f.impact === 'serious' || f.impact === 'critical');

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
          await new Promise((r) => setTimeout(r, 400));
          const findings = await axeFindings(s.browser, { pageRules: false });
          if (findings.length) console.log(`axe ${mode} "${sections[i]}": ${JSON.stringify(findings)}`);
          for (const f of grave(findings)) failures.push({ mode, section: sections[i], ...f });
        }
      }
      assert.deepEqual(failures, []);
    });
  });

  describe("the app's page", () => {
    let s;
    before(async () => {
      s = await startShellSession();
      await s.browser.setTimeout({ script: 30000 });
    });
    after(async () => {
      await s?.stop();
    });

    test('has no serious or critical findings', { timeout: 60000 }, async () => {
      await waitFor(() => s.browser.execute(() => document.getElementById('root')?.childElementCount > 0), {
        timeoutMs: 15000,
        what: 'the app to render',
      });
      await new Promise((r) => setTimeout(r, 400));
      const findings = await axeFindings(s.browser);
      if (findings.length) console.log(`axe app page: ${JSON.stringify(findings)}`);
      assert.deepEqual(grave(findings), []);
    });
  });
});
