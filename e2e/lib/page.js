// Page-side helpers: run the bridge from inside the shell's page and bring the outcome back.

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
