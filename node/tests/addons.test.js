'use strict';
// Passkey and access-lock calls against the addons: the shipped builds where they answer without
// hardware, the test builds where a scripted backend decides or holds a request open.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');
const { native, useTestBuild, buildDirectory } = require('../testing/package_under_test');
const passkeyBackend = require('../../common/testing/js/passkey_backend');
const accessLockBackend = require('../../common/testing/js/access_lock_backend');

const { passkey, accessLock, VondrelNativeError } = native;
const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

test('the shipped addons answer outcomes as results, not rejections', async () => {
  const assertion = await passkey.requestAssertion({ rpId: 'login.example.com', challenge: 'AAAA' });
  assert.equal(assertion.ok, false);
  assert.equal(assertion.code, 'PASSKEY_APP_ASSOCIATION_REQUIRED');
  const png = accessLock.touchIDSymbol();
  assert.ok(png === null || png.subarray(0, 4).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47])));
});

test('an addon that cannot be loaded rejects with NATIVE_LOAD_FAILED, in this thread and in a worker', async () => {
  const prefix = fs.mkdtempSync(path.join(os.tmpdir(), 'vondrel-native-prefix-'));
  fs.mkdirSync(path.join(prefix, 'lib', 'vondrel-native'), { recursive: true });
  fs.writeFileSync(path.join(prefix, 'lib', 'vondrel-native', 'vondrel_access_lock.node'), 'not a shared library');
  process.env.VONDREL_NATIVE_PREFIX = prefix;
  try {
    for (const options of [{}, { signal: new AbortController().signal }]) {
      await assert.rejects(accessLock.authenticate('Notizen entsperren', options),
        (error) => error instanceof VondrelNativeError && error.code === 'NATIVE_LOAD_FAILED' && error.message.startsWith(prefix));
    }
    assert.throws(() => accessLock.touchIDSymbol(), { code: 'NATIVE_LOAD_FAILED' });
  } finally {
    process.env.VONDREL_NATIVE_PREFIX = buildDirectory;
    fs.rmSync(prefix, { recursive: true, force: true });
  }
});

test('a passkey assertion with bytes and descriptors, in this thread and in an abortable worker', async () => {
  useTestBuild('passkey');
  const backend = passkeyBackend.backendFile();
  const credential = passkeyBackend.createCredential();
  backend.write({ ...passkeyBackend.associatedIdentity(), credentials: [credential.entry] });
  try {
    for (const options of [{}, { signal: new AbortController().signal }]) {
      const result = await passkey.requestAssertion({
        rpId: passkeyBackend.domain, challenge: new Uint8Array([1, 2, 3, 4]),
        allowCredentials: [{ id: credential.id, type: 'public-key' }],
      }, options);
      assert.deepEqual(Object.keys(result), ['ok', 'cancelled', 'id', 'rawId', 'type', 'response']);
      assert.equal(result.id, credential.id);
      const clientData = JSON.parse(Buffer.from(result.response.clientDataJSON, 'base64url'));
      assert.equal(clientData.challenge, 'AQIDBA');
    }
    for (const options of [{}, { signal: new AbortController().signal }]) {
      await assert.rejects(passkey.requestAssertion({ rpId: passkeyBackend.domain, challenge: 'AAAA',
        allowCredentials: new Array(257).fill('AAAA') }, options),
      (error) => error instanceof VondrelNativeError && error.code === 'USAGE' && error.message === 'Zu viele erlaubte Passkeys.');
    }
    await assert.rejects(passkey.requestAssertion({ rpId: 'x', challenge: 5 }), { code: 'USAGE' });
  } finally {
    backend.remove();
  }
});

test('a security key asks the pin option for its PIN, in this thread and in an abortable worker', async () => {
  useTestBuild('passkey');
  const backend = passkeyBackend.backendFile();
  const credential = passkeyBackend.createCredential();
  try {
    let keys = 0;
    for (const options of [{}, { signal: new AbortController().signal }]) {
      backend.write({ ...passkeyBackend.associatedIdentity(), pinentry: 'no-such-pinentry', keys: [
        { name: `package-key-${++keys}`, pin: '2468', credentials: [{ ...credential.entry, credProtect: 2 }] }] });
      const asked = [];
      const result = await passkey.requestAssertion({ rpId: passkeyBackend.domain, challenge: 'AAAA' }, {
        ...options,
        pin: async (query) => {
          asked.push(query);
          return asked.length === 1 ? '1111' : '2468';
        },
      });
      assert.equal(result.ok, true, JSON.stringify(result));
      assert.equal(Buffer.from(result.response.authenticatorData, 'base64url')[32] & 0x04, 0x04);  // user verified
      assert.deepEqual(asked, [{ rpId: passkeyBackend.domain, retriesLeft: 8 }, { rpId: passkeyBackend.domain, retriesLeft: 7 }]);

      // A rejecting asker cancels the request.
      backend.write({ ...passkeyBackend.associatedIdentity(), pinentry: 'no-such-pinentry', keys: [
        { name: `package-key-${++keys}`, pin: '2468', credentials: [{ ...credential.entry, credProtect: 2 }] }] });
      const cancelled = await passkey.requestAssertion({ rpId: passkeyBackend.domain, challenge: 'AAAA' },
        { ...options, pin: async () => { throw new Error('dismissed'); } });
      assert.equal(cancelled.code, 'PASSKEY_CANCELLED');
    }
    await assert.rejects(passkey.requestAssertion({ rpId: passkeyBackend.domain, challenge: 'AAAA' }, { pin: '2468' }),
      { code: 'USAGE', message: 'pin must be a function' });
  } finally {
    backend.remove();
  }
});

// The worker's environment shuts down only once the addon has cancelled what it holds open and
// joined its thread, and only then does the promise reject: a rejection shows the cancel arrived.
test('aborting a held passkey request cancels it on the key and rejects with an AbortError', async () => {
  useTestBuild('passkey');
  const backend = passkeyBackend.backendFile();
  backend.write({ ...passkeyBackend.associatedIdentity(), credentials: [passkeyBackend.createCredential().entry], waitForCancel: true });
  try {
    const controller = new AbortController();
    const pending = passkey.requestAssertion({ rpId: passkeyBackend.domain, challenge: 'AAAA' }, { signal: controller.signal });
    await delay(300);
    controller.abort();
    await assert.rejects(pending, { name: 'AbortError', code: 'ABORT_ERR' });
    await assert.rejects(passkey.requestAssertion({ rpId: passkeyBackend.domain, challenge: 'AAAA' },
      { signal: AbortSignal.abort() }), { name: 'AbortError' });
  } finally {
    backend.remove();
  }
});

test('authenticate resolves with the outcome, rejects misuse, and an abort ends an open check', async () => {
  useTestBuild('accessLock');
  const backend = accessLockBackend.backendFile();
  try {
    backend.write({ outcome: { kind: 'failed', code: -2, description: 'abgebrochen' } });
    assert.deepEqual(await accessLock.authenticate('Notizen entsperren'),
      { ok: false, cancelled: true, code: 'LOCAL_AUTH_CANCELLED', message: 'abgebrochen' });
    backend.write({});
    assert.deepEqual(await accessLock.authenticate('Notizen entsperren', { signal: new AbortController().signal }),
      { ok: true, cancelled: false, code: '', message: '' });
    for (const options of [{}, { signal: new AbortController().signal }]) {
      await assert.rejects(accessLock.authenticate('', options),
        (error) => error instanceof VondrelNativeError && error.code === 'USAGE' && error.message === 'Ungültiger Grund.');
    }

    backend.write({ hold: true }, { recordReasons: true });
    const controller = new AbortController();
    const pending = accessLock.authenticate('Gehalten', { signal: controller.signal });
    while (backend.reasons().length === 0) await delay(10);
    controller.abort();
    await assert.rejects(pending, { name: 'AbortError' });
    assert.deepEqual(backend.reasons(), ['Gehalten']);
  } finally {
    backend.remove();
  }
});
