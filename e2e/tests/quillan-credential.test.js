// The cloud archive's credential from the real page, kept by a real keyring daemon on a private
// session bus: set, get, replace and delete, and the "unavailable" answer when no secret service can
// be reached.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startKeyring, startSessionBus } from '../lib/keyring.js';
import { invokeInPage } from '../lib/page.js';
import { startShellSession } from '../lib/session.js';

const credential = { serverUrl: 'https://archive.example/api', token: 'tök-1', deviceId: 'device-7' };

describe('the credential store on a real secret service', { timeout: 90000 }, () => {
  let keyring;
  let s;
  before(async () => {
    keyring = await startKeyring();
    s = await startShellSession({ env: keyring.env });
    await s.browser.setTimeout({ script: 20000 });
  });
  after(async () => {
    await s?.stop();
    await keyring?.stop();
  });
  const call = (cmd, args) => invokeInPage(s.browser, cmd, args);

  test('set, get, replace and delete round trip', { timeout: 40000 }, async () => {
    assert.deepEqual(await call('quillan_credential_get'), { ok: true, value: null });
    assert.deepEqual(await call('quillan_credential_set', { credential }), { ok: true, value: null });
    assert.deepEqual(await call('quillan_credential_get'), { ok: true, value: credential });

    const { deviceId, ...withoutDevice } = credential;
    assert.deepEqual(await call('quillan_credential_set', { credential: { ...withoutDevice, token: 'second', extra: 1 } }), { ok: true, value: null });
    assert.deepEqual(await call('quillan_credential_get'), { ok: true, value: { ...withoutDevice, token: 'second', deviceId: null } });

    // Refused before the store is touched; the stored credential stays.
    for (const bad of [{ ...credential, serverUrl: 'HTTPS://archive.example' }, { ...credential, serverUrl: 'http://archive.example' }, { ...credential, token: 'x'.repeat(3000) }]) {
      const r = await call('quillan_credential_set', { credential: bad });
      assert.equal(r.ok, false);
      assert.equal(r.reason, 'CREDENTIAL_INVALID');
    }
    assert.equal((await call('quillan_credential_get')).value.token, 'second');

    assert.deepEqual(await call('quillan_credential_delete'), { ok: true, value: null });
    assert.deepEqual(await call('quillan_credential_delete'), { ok: true, value: null });
    assert.deepEqual(await call('quillan_credential_get'), { ok: true, value: null });
  });
});

describe('the credential store without a secret service', { timeout: 60000 }, () => {
  let bus;
  let s;
  before(async () => {
    bus = await startSessionBus();
    s = await startShellSession({ env: { DBUS_SESSION_BUS_ADDRESS: bus.address } });
    await s.browser.setTimeout({ script: 30000 });
  });
  after(async () => {
    await s?.stop();
    await bus?.stop();
  });

  test('every command answers that the store is unavailable', { timeout: 40000 }, async () => {
    for (const [cmd, args] of [
      ['quillan_credential_get'],
      ['quillan_credential_set', { credential }],
      ['quillan_credential_delete'],
    ]) {
      const r = await invokeInPage(s.browser, cmd, args);
      assert.deepEqual([r.ok, r.reason], [false, 'CREDENTIAL_STORE_UNAVAILABLE'], cmd);
    }
  });
});
