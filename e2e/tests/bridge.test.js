// Commands and events over the page <-> host bridge of the real shell.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { invokeInPage } from '../lib/page.js';
import { startShellSession, waitFor } from '../lib/session.js';

describe('the command bridge', { timeout: 60000 }, () => {
  let s;
  before(async () => {
    s = await startShellSession();
    await s.browser.setTimeout({ script: 5000 });
  });
  after(async () => {
    await s?.stop();
  });

  for (const [cmd, expected] of [
    ['plugin:app|version', '1.0.0-beta.6'],
    ['plugin:app|name', 'Vorn Suite'],
  ]) {
    test(`${cmd} answers ${JSON.stringify(expected)}`, { timeout: 10000 }, async () => {
      assert.deepEqual(await invokeInPage(s.browser, cmd), { ok: true, value: expected });
    });
  }

  test('an unknown command rejects with one string, not an Error', { timeout: 10000 }, async () => {
    assert.deepEqual(await invokeInPage(s.browser, 'no_such_command'), {
      ok: false,
      reason: 'Command no_such_command not allowed by ACL',
      type: 'string',
      isError: false,
    });
  });

  test('an emitted event reaches a listener with its payload, and not after unlisten', { timeout: 10000 }, async () => {
    const result = await s.browser.executeAsync((done) => {
      const I = window.__VORN_INTERNALS__;
      const event = 'e2e-ping';
      const seenA = [];
      const seenB = [];
      let eventIdA;
      const handlerA = I.transformCallback((e) => {
        seenA.push(e);
        if (seenA.length === 1) second().catch((reason) => done({ failed: String(reason) }));
      });
      // After listener A got the first event it unlistens; a second emit then reaches only listener B.
      const handlerB = I.transformCallback((e) => {
        seenB.push(e);
        setTimeout(() => done({ eventIdA, seenA, seenB }), 200);
      });
      async function second() {
        await I.invoke('plugin:event|unlisten', { event, eventId: eventIdA });
        await I.invoke('plugin:event|listen', { event, target: { kind: 'Any' }, handler: handlerB });
        await I.invoke('plugin:event|emit', { event, payload: 'second' });
      }
      I.invoke('plugin:event|listen', { event, target: { kind: 'Any' }, handler: handlerA })
        .then((id) => {
          eventIdA = id;
          return I.invoke('plugin:event|emit', { event, payload: { n: 42, text: 'grüße "quoted" </script>', list: [1, null] } });
        })
        .catch((reason) => done({ failed: String(reason) }));
    });
    assert.equal(result.failed, undefined);
    assert.equal(typeof result.eventIdA, 'number');
    assert.deepEqual(result.seenA, [
      { event: 'e2e-ping', id: result.eventIdA, payload: { n: 42, text: 'grüße "quoted" </script>', list: [1, null] } },
    ]);
    assert.equal(result.seenB.length, 1);
    assert.equal(result.seenB[0].payload, 'second');
  });

  test('a call without this start\'s invoke key gets no answer and the shell says so', { timeout: 10000 }, async () => {
    const before = s.stderr();
    const outcome = await s.browser.executeAsync((done) => {
      const I = window.__VORN_INTERNALS__;
      const post = window.webkit.messageHandlers.vornIpc;
      let answered = 0;
      const ok = I.transformCallback(() => answered++, true);
      const err = I.transformCallback(() => answered++, true);
      post.postMessage(JSON.stringify({ cmd: 'plugin:app|version', callback: ok, error: err, key: 'not-the-key', payload: {} }));
      post.postMessage(JSON.stringify({ cmd: 'plugin:app|name', callback: ok, error: err, payload: {} }));
      // Nothing may arrive: give the host a full second to (wrongly) answer.
      setTimeout(() => done({ answered }), 1000);
    });
    assert.deepEqual(outcome, { answered: 0 });
    await waitFor(() => s.stderr().slice(before.length).includes('dropped a call of `plugin:app|name`'), {
      timeoutMs: 3000,
      what: 'the second drop on the shell\'s stderr',
    });
    const said = s.stderr().slice(before.length);
    assert.match(said, /dropped a call of `plugin:app\|version` that did not carry this start's invoke key/);
    assert.match(said, /dropped a call of `plugin:app\|name` that did not carry this start's invoke key/);
    // The bridge still serves the page's own calls afterwards.
    assert.deepEqual(await invokeInPage(s.browser, 'plugin:app|version'), { ok: true, value: '1.0.0-beta.6' });
  });

  test('messages that are not calls are dropped and leave the bridge working', { timeout: 10000 }, async () => {
    await s.browser.execute(() => {
      const post = window.webkit.messageHandlers.vornIpc;
      for (const m of ['not json', '[1,2]', '{"cmd":42}', 12345, { cmd: 'plugin:app|version' }, null]) post.postMessage(m);
    });
    assert.deepEqual(await invokeInPage(s.browser, 'plugin:app|name'), { ok: true, value: 'Vorn Suite' });
  });

  test('a call nested 60,000 levels deep is refused with a clear error and the shell stays up', { timeout: 15000 }, async () => {
    // The page's own JSON.stringify gives up long before that depth, but any script of the page can
    // learn the invoke key from a call of its own and post the text itself.
    const r = await s.browser.executeAsync((done) => {
      const I = window.__VORN_INTERNALS__;
      const post = window.webkit.messageHandlers.vornIpc;
      const proto = Object.getPrototypeOf(post);
      const original = proto.postMessage;
      let key;
      proto.postMessage = function (text) {
        key = JSON.parse(text).key;
        return original.call(this, text);
      };
      I.invoke('plugin:app|name').then(() => {
        proto.postMessage = original;
        const ok = I.transformCallback((v) => done({ ok: true, v }), true);
        const err = I.transformCallback((e) => done({ ok: false, e }), true);
        const deep = '['.repeat(60000) + ']'.repeat(60000);
        post.postMessage(
          `{"cmd":"plugin:event|emit","callback":${ok},"error":${err},"key":${JSON.stringify(key)},"payload":{"event":"deep","payload":${deep}}}`,
        );
      });
    });
    assert.deepEqual(r, {
      ok: false,
      e: "Command plugin:event|emit refused: the call's arguments nest deeper than 64 levels",
    });
    assert.deepEqual(await invokeInPage(s.browser, 'plugin:app|name'), { ok: true, value: 'Vorn Suite' });
  });
});
