// One screen checked in both colour modes: screenshots (kept when VORN_E2E_SCREENSHOTS names a folder)
// and axe-core, dark first and then light (the sidebar's colour-mode button), ending back in dark. The
// light pass runs only the rules that depend on colours: the structure, names and roles the others read
// are the same in both modes.
// Serious and critical findings (but the launcher cards' fixed names) are added to `a11y`.
import { axeFindings, grave, launcherCardNameFinding } from './axe.js';
import { pauseForScreenshot, screenshot } from './fixtures.js';
import { waitForSettled } from './page.js';
import { waitFor } from './session.js';

/** Switches the page to `mode` ('dark' or 'light') with the sidebar's colour-mode button, if it is not in it. */
export async function setColourMode(s, mode) {
  const dark = await s.browser.execute(() => document.documentElement.classList.contains('dark'));
  if (dark === (mode === 'dark')) return;
  await s.browser.execute(() => document.querySelector('button[aria-label$="(click to change)"]').click());
  await waitFor(() => s.browser.execute((d) => document.documentElement.classList.contains('dark') === d, mode === 'dark'), { what: `the ${mode} mode` });
}

export async function checkScreenInBothModes(s, name, a11y) {
  for (const mode of ['dark', 'light']) {
    await setColourMode(s, mode);
    await waitForSettled(s.browser);
    await pauseForScreenshot(300);
    screenshot(s, `${name}-${mode}`);
    const findings = await axeFindings(s.browser, { coloursOnly: mode === 'light' });
    if (findings.length) console.log(`axe ${mode} ${name}: ${JSON.stringify(findings)}`);
    for (const f of grave(findings)) if (!launcherCardNameFinding(f)) a11y.push({ name, mode, ...f });
  }
  await s.browser.execute(() => document.querySelector('button[aria-label$="(click to change)"]').click());
}
