// Page-side helpers: run the bridge from inside the shell's page and bring the outcome back.
import { waitFor } from './session.js';

/**
 * Calls `__VORN_INTERNALS__.invoke(cmd, args)` in the page and resolves with
 * { ok: true, value } or { ok: false, reason, type, isError } (how the promise rejected). The field is not
 * named `error`: a WebDriver client reads an `error` member in a result as a failed command.
 */
export function invokeInPage(browser, cmd, args) {
  return browser.executeAsync(
    (cmd, args, done) => {
      const I = window.__VORN_INTERNALS__;
      I.invoke(cmd, args === null ? undefined : args).then(
        (value) => done({ ok: true, value }),
        (reason) => done({ ok: false, reason, type: typeof reason, isError: reason instanceof Error }),
      );
    },
    cmd,
    args === undefined ? null : args,
  );
}

/** Clicks the first enabled button whose text is exactly `name`; resolves with whether one was found. */
export function clickButtonNamed(browser, name) {
  return browser.execute((n) => {
    const b = [...document.querySelectorAll('button')].find((x) => x.textContent.trim() === n && !x.disabled);
    if (b) b.click();
    return !!b;
  }, name);
}

/**
 * Moves the app to `route` the way back/forward does (pushState and popstate), and resolves once the
 * app shows it: its main area names the route and no screen is still loading. The event is sent again
 * while the app has not taken the route (a page that has just rendered may not listen yet).
 */
export async function goToRoute(browser, route, { timeoutMs = 60000 } = {}) {
  let last;
  await waitFor(
    async () => {
      last = await browser.execute((route) => {
        const main = document.querySelector('main[data-route]');
        const shown = main?.getAttribute('data-route') ?? null;
        if (shown !== route) {
          if (location.pathname !== route) history.pushState(null, '', route);
          window.dispatchEvent(new PopStateEvent('popstate'));
          return { shown, loading: false };
        }
        return { shown, loading: document.querySelector('.route-loading') !== null };
      }, route);
      return last.shown === route && !last.loading;
    },
    { timeoutMs, intervalMs: 100, what: () => `the app to show ${route} (last: ${JSON.stringify(last)})` },
  );
}

/** Resolves once the page runs no finite animation or transition (an opening overlay has settled). */
export function waitForSettled(browser, { timeoutMs = 30000 } = {}) {
  return waitFor(
    () =>
      browser.execute(() =>
        document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getTiming?.().iterations === Infinity),
      ),
    { timeoutMs, intervalMs: 50, what: 'the page to finish its animations' },
  );
}

/**
 * What a journey reads and presses on the main screen: `text()` its text, `click(name)` a button by its
 * text once it is there and enabled, `shows(needle, what?, timeoutMs?)` waits for the text to appear
 * (a failure quotes what the screen read), `shown(selector, what, timeoutMs?)` for an element,
 * `enabled(name, timeoutMs?)` for a button that can be pressed. `browser` may be a function, for a
 * session made later.
 */
export function screenHelpers(browser, { timeoutMs = 30000 } = {}) {
  const b = typeof browser === 'function' ? browser : () => browser;
  let lastText = '';
  const text = () => b().execute(() => document.querySelector('main')?.textContent ?? '');
  const click = (name, ms = timeoutMs) => waitFor(() => clickButtonNamed(b(), name), { timeoutMs: ms, what: `the button "${name}"` });
  const shows = (needle, what, ms = timeoutMs) =>
    waitFor(async () => (lastText = await text()).includes(needle), {
      timeoutMs: ms,
      what: () => `${what ?? `"${needle}"`} (the screen reads: ${lastText.slice(0, 800)})`,
    });
  const shown = (selector, what, ms = 30000) => waitFor(() => b().execute((q) => !!document.querySelector(q), selector), { timeoutMs: ms, what });
  const enabled = (name, ms = 60000) =>
    waitFor(() => b().execute((n) => [...document.querySelectorAll('button')].some((x) => x.textContent.trim() === n && !x.disabled), name), {
      timeoutMs: ms,
      what: `"${name}" enabled`,
    });
  return { text, click, shows, shown, enabled };
}
