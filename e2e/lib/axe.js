// axe-core in the real web view, where layout and colours are real (so colour contrast is checked too).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';

const AXE_SOURCE = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

/**
 * Runs axe over the whole document; resolves with the findings. `pageRules` false leaves out the rules
 * about a whole page (a gallery section is not one).
 */
export async function axeFindings(browser, { pageRules = true, coloursOnly = false } = {}) {
  const first = await runAxe(browser, pageRules, coloursOnly);
  if (!first.some((f) => f.id === 'color-contrast')) return first;
  // Colours caught mid-change (a fade, a hover that just ended) read as poor contrast once and are gone a
  // moment later: a contrast finding counts when a second pass still finds it.
  await new Promise((resolve) => setTimeout(resolve, 600));
  return runAxe(browser, pageRules, coloursOnly);
}

// The rules whose outcome depends on the colours drawn; the others read the page's structure, names and
// roles, which a change of colour mode leaves as they are.
const COLOUR_RULES = ['color-contrast', 'link-in-text-block'];

async function runAxe(browser, pageRules, coloursOnly) {
  // The page's content security policy does not govern the driver's own scripts. The library (half a
  // megabyte) is sent only to a page that does not hold it yet: sent and parsed again at every check it
  // took longer than the check itself.
  if (!(await browser.execute(() => typeof window.axe?.run === 'function'))) await browser.execute(`if (!window.axe) { ${AXE_SOURCE} }`);
  const disabled = pageRules ? [] : ['document-title', 'landmark-one-main', 'page-has-heading-one', 'region', 'bypass'];
  const result = await browser.executeAsync((off, only, done) => {
    const options = { resultTypes: ['violations'], rules: Object.fromEntries(off.map((id) => [id, { enabled: false }])) };
    if (only) options.runOnly = { type: 'rule', values: only };
    window.axe
      .run(document, options)
      .then(
        (r) => done({ ok: true, violations: r.violations.map((v) => ({ id: v.id, impact: v.impact, help: v.help, targets: v.nodes.slice(0, 5).map((n) => n.target.join(' ')), data: v.nodes.slice(0, 5).map((n) => n.any[0]?.data ?? null) })) }),
        (e) => done({ ok: false, reason: String(e) }),
      );
  }, disabled, coloursOnly ? COLOUR_RULES : null);
  assert.ok(result.ok, `axe ran: ${result.reason}`);
  return result.violations;
}

/** The serious and critical findings. */
export const grave = (findings) => findings.filter((f) => f.impact === 'serious' || f.impact === 'critical');

// The launcher's cards are one button each, named "<action> <module>" as the product fixes it, around the
// module's summary, benefit and proof points: their name holds the card's title (what a voice command
// calls it), not all of its text. Every other finding counts, the brand button's among them.
const LAUNCHER_CARD = /^button\[aria-label="(Open|Read more) Vorn [A-Za-z]+"\]$|^\.suite-launcher-card--inactive$/;

/** A finding that concerns only the launcher's cards and their fixed names. */
export const launcherCardNameFinding = (f) =>
  f.id === 'label-content-name-mismatch' && f.targets.every((t) => LAUNCHER_CARD.test(t.replace(/\\"/g, '"')));
