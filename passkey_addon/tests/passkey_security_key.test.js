'use strict';
// The test build with software CTAP2 keys attached in place of hardware: libfido2 itself runs the
// touch probe, the PIN protocol and the assertion, and the PIN comes from a scripted pinentry or
// from the environment's asker.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
globalThis.crypto ??= require('node:crypto').webcrypto;
const { verifyAuthenticationResponse } = require('@simplewebauthn/server');
const { runNode } = require('../../common/testing/js/run_node');
const {
  domain, testAddonPath, associatedIdentity, createCredential, backendFile, request,
} = require('../../common/testing/js/passkey_backend');

const addon = require(testAddonPath);
const backend = backendFile();
const pinentryScript = path.join(path.dirname(backend.file), 'pinentry.json');
const pinentryLog = path.join(path.dirname(backend.file), 'pinentry.log');
process.env.VONDREL_TEST_PINENTRY = pinentryScript;
test.after(() => backend.remove());

// The scripted pinentry is found the way a real one is: as "pinentry" on PATH.
const pinentryFolder = path.join(path.dirname(backend.file), 'bin');
fs.mkdirSync(pinentryFolder);
fs.symlinkSync(path.join(__dirname, 'fixtures', 'pinentry'), path.join(pinentryFolder, 'pinentry'));
process.env.PATH = `${pinentryFolder}${path.delimiter}${process.env.PATH}`;
const pinentry = 'pinentry';
const challenge = Buffer.from('a challenge for a security key').toString('base64url');
const timeouts = { touchTimeoutMs: 3000, pinTimeoutMs: 1500 };
let keyCount = 0;

// The environment's asker routes each question to the asker of its request, found by the
// request's callback; requests without one leave it to pinentry.
const askers = new Map();
addon.setPinAsker((query, callback) => askers.get(callback)?.(query));

// A key with a fresh name (a key keeps its PIN retries for the life of the process).
function key(options = {}) {
  const credential = options.credential ?? createCredential({ userHandle: 'user-1' });
  return {
    credential,
    entry: { name: `key-${++keyCount}`, credentials: [{ ...credential.entry, credProtect: options.credProtect ?? 2 }], ...options.key },
  };
}

function attach(keys, extra = {}) {
  backend.write({ ...associatedIdentity(), ...timeouts, pinentry, ...extra, keys: keys.map((k) => k.entry) });
}

function scriptPinentry(answers) {
  fs.writeFileSync(pinentryScript, JSON.stringify({ answers, log: pinentryLog }));
  fs.writeFileSync(pinentryLog, '');
}
const pinentryRuns = () => fs.readFileSync(pinentryLog, 'utf8').trim().split('\n').filter(Boolean).map((line) => JSON.parse(line));

function requestWithAsker(asker, ids = []) {
  return new Promise((resolve) => {
    const callback = (result) => {
      askers.delete(callback);
      resolve(result);
    };
    askers.set(callback, asker);
    addon.requestAssertion(domain, challenge, ids, callback);
  });
}

const verify = (result, credential) => verifyAuthenticationResponse({
  response: { ...result, clientExtensionResults: {} },
  expectedChallenge: challenge,
  expectedOrigin: `https://${domain}`,
  expectedRPID: domain,
  credential: { id: credential.id, publicKey: credential.publicKey, counter: 0 },
  requireUserVerification: true,
});

test('a discoverable credential protected by the key is found with the right PIN and verifies the user', async () => {
  const k = key({ key: { pin: '1234' } });
  attach([k]);
  scriptPinentry(['1234']);
  const result = await request(addon, domain, challenge);
  assert.equal(result.ok, true, JSON.stringify(result));
  assert.deepEqual(Object.keys(result), ['ok', 'cancelled', 'id', 'rawId', 'type', 'response']);
  assert.equal(result.id, k.credential.id);
  const verdict = await verify(result, k.credential);
  assert.equal(verdict.verified, true);
  assert.equal(verdict.authenticationInfo.userVerified, true);
  const [run] = pinentryRuns();
  assert.match(run.SETDESC, new RegExp(`für die Anmeldung bei ${domain.replace(/\./g, '\\.')} ein\\.\nNoch 8 Versuche\\.$`));
  assert.equal(run.SETERROR, undefined);

  // Without a PIN the key finds the protected credential only when it is named.
  const open = key({ credProtect: 2 });
  attach([open]);
  assert.equal((await request(addon, domain, challenge)).code, 'PASSKEY_NOT_SUPPORTED');
  const named = await request(addon, domain, challenge, [open.credential.id]);
  assert.equal(named.ok, true);
  await assert.rejects(verify(named, open.credential), /User verification/);
});

test('PIN outcomes: wrong PINs ask again with the retries left, until cancelled, blocked or three in a row', async () => {
  const cases = [
    ['a wrong PIN, then a cancel', { pin: '1234' }, ['0000', 'cancel'],
      { ok: false, cancelled: false, code: 'PASSKEY_PIN_INVALID', message: 'Die PIN ist falsch. Noch 7 Versuche.' }],
    ['a wrong PIN, then the right one', { pin: '1234' }, ['0000', '1234'], { ok: true }],
    ['a PIN that pinentry must escape', { pin: 'ä%25 x' }, ['ä%25 x'], { ok: true }],
    ['three wrong in a row', { pin: '1234' }, ['1', '2', '3'],
      { ok: false, cancelled: false, code: 'PASSKEY_PIN_AUTH_BLOCKED', message: /ziehen Sie den Sicherheitsschlüssel ab und stecken Sie ihn wieder ein\./ }],
    ['the last retry used up', { pin: '1234', pinRetries: 1 }, ['0000'],
      { ok: false, cancelled: false, code: 'PASSKEY_PIN_BLOCKED', message: 'Die PIN des Sicherheitsschlüssels ist gesperrt.' }],
    ['a blocked key, never asked', { pin: '1234', pinRetries: 0 }, [],
      { ok: false, cancelled: false, code: 'PASSKEY_PIN_BLOCKED' }],
    ['a cancelled pinentry', { pin: '1234' }, ['cancel'],
      { ok: false, cancelled: true, code: 'PASSKEY_CANCELLED', message: 'Die Passkey-Anmeldung ist fehlgeschlagen.' }],
    ['a pinentry that never answers, ended by the PIN timeout', { pin: '1234' }, ['hang'],
      { ok: false, cancelled: true, code: 'PASSKEY_CANCELLED' }],
    ['a wrong PIN, then a pinentry that never answers, ended by the PIN timeout', { pin: '1234' }, ['0000', 'hang'],
      { ok: false, cancelled: true, code: 'PASSKEY_CANCELLED' }],
    ['a key that always wants verification and has no PIN', { alwaysUv: true }, [],
      { ok: false, cancelled: false, code: 'PASSKEY_PIN_NOT_SET', message: /hat aber keine PIN\. Bitte legen Sie eine PIN fest\.$/ }],
    ['a pinentry that cannot show its prompt', { pin: '1234' }, ['no display'],
      { ok: false, cancelled: false, code: 'PASSKEY_NOT_INTERACTIVE', message: 'Die PIN des Sicherheitsschlüssels kann hier nicht abgefragt werden.' }],
  ];
  for (const [name, options, answers, expected] of cases) {
    attach([key({ key: options })]);
    scriptPinentry(answers);
    const started = Date.now();
    const result = await request(addon, domain, challenge);
    for (const [member, value] of Object.entries(expected)) {
      if (value instanceof RegExp) assert.match(result[member], value, name);
      else assert.equal(result[member], value, `${name}: ${JSON.stringify(result)}`);
    }
    const runs = pinentryRuns();
    assert.equal(runs.length, answers.length, name);
    if (runs.length > 1) {
      assert.equal(runs[1].SETERROR, 'Falsche PIN.', name);
      assert.match(runs[1].SETDESC, /Noch 7 Versuche\.$/, name);
    }
    if (name.includes('never answers')) assert.ok(Date.now() - started >= timeouts.pinTimeoutMs, name);
  }

  attach([key({ key: { pin: '1234' } })], { pinentry: path.join(__dirname, 'fixtures', 'no-such-pinentry') });
  const result = await request(addon, domain, challenge);
  assert.equal(result.code, 'PASSKEY_NOT_INTERACTIVE');
  assert.equal(result.cancelled, false);
});

test("the environment's asker is asked with the retries left and the request's callback; its bytes are zeroed", async () => {
  const k = key({ key: { pin: '4711' } });
  attach([k]);
  scriptPinentry([]);
  const asked = [];
  const handed = [];
  const result = await requestWithAsker(async (query) => {
    asked.push(query);
    const bytes = new TextEncoder().encode(asked.length === 1 ? '0000' : '4711');
    handed.push(bytes);
    return bytes;
  });
  assert.equal(result.ok, true, JSON.stringify(result));
  assert.equal((await verify(result, k.credential)).authenticationInfo.userVerified, true);
  assert.deepEqual(asked, [{ rpId: domain, retriesLeft: 8 }, { rpId: domain, retriesLeft: 7 }]);
  for (const bytes of handed) assert.deepEqual([...bytes], [0, 0, 0, 0]);
  assert.equal(pinentryRuns().length, 0);

  // A string answers too; an asker that throws cancels; one that answers undefined leaves the
  // question to pinentry.
  attach([key({ key: { pin: '4711' } })]);
  assert.equal((await requestWithAsker(() => '4711')).ok, true);
  attach([key({ key: { pin: '4711' } })]);
  assert.equal((await requestWithAsker(() => { throw new Error('no'); })).code, 'PASSKEY_CANCELLED');
  attach([key({ key: { pin: '4711' } })]);
  scriptPinentry(['4711']);
  assert.equal((await requestWithAsker(() => undefined)).ok, true);
  assert.equal(pinentryRuns().length, 1);
  assert.throws(() => addon.setPinAsker(() => {}), { name: 'TypeError', message: 'Die PIN-Abfrage ist schon festgelegt.' });
});

test('of two keys the touched one answers and the other is let go', async () => {
  const touched = key({ credProtect: 1, key: { touchAfterMs: 150 } });
  const untouched = key({ credProtect: 1, key: { neverTouched: true } });
  attach([untouched, touched]);
  const result = await request(addon, domain, challenge);
  assert.equal(result.ok, true);
  assert.equal(result.id, touched.credential.id);
  // Let go at once: touched now, the other key serves the next request.
  attach([{ entry: { ...untouched.entry, neverTouched: false } }]);
  const next = await request(addon, domain, challenge);
  assert.equal(next.id, untouched.credential.id);
});

test('a request that must fail answers at once while another waits for its touch', async () => {
  const held = key({ credProtect: 1, key: { neverTouched: true } });
  attach([held]);
  const pending = request(addon, domain, challenge);
  await new Promise((resolve) => setTimeout(resolve, 200));
  const started = Date.now();
  const bad = await request(addon, 'other.example', challenge);
  assert.equal(bad.code, 'PASSKEY_OPTIONS_INVALID');
  assert.ok(Date.now() - started < 500, `answered after ${Date.now() - started} ms`);
  const timedOut = await pending;
  assert.equal(timedOut.code, 'PASSKEY_CANCELLED');
});

test('a process that exits while pinentry asks takes the pinentry with it', async () => {
  attach([key({ key: { pin: '1234' } })], { pinTimeoutMs: 10000 });
  scriptPinentry(['hang']);
  const { status, stderr } = await runNode(`
    const fs = require('node:fs');
    const addon = require(${JSON.stringify(testAddonPath)});
    addon.requestAssertion(${JSON.stringify(domain)}, ${JSON.stringify(challenge)}, [], () => {});
    setInterval(() => {
      if (fs.readFileSync(${JSON.stringify(pinentryLog)}, 'utf8') !== '') process.exit(0);
    }, 20);
  `);
  assert.equal(status, 0, stderr);
  const [{ pid }] = pinentryRuns();
  // Running, that is: a process that has ended may stay a zombie until someone reaps it.
  const alive = () => {
    try {
      return !/^\d+ \(.*\) Z/.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8'));
    } catch {
      return false;
    }
  };
  for (let i = 0; i < 50 && alive(); i++) await new Promise((resolve) => setTimeout(resolve, 20));
  const stayed = alive();
  if (stayed) process.kill(pid, 'SIGKILL');
  assert.equal(stayed, false, 'the pinentry outlived the process that started it');
});

test('the PIN appears in no output of a process that uses it, right or wrong', async () => {
  const pins = ['8642', '97531'];
  const k = key({ key: { pin: pins[0] } });
  attach([k]);
  scriptPinentry([pins[1], pins[0]]);
  const { status, stdout, stderr } = await runNode(`
    const addon = require(${JSON.stringify(testAddonPath)});
    addon.requestAssertion(${JSON.stringify(domain)}, ${JSON.stringify(challenge)}, [], (result) => {
      console.log(JSON.stringify(result));
      console.error(result.message || '');
    });
  `);
  assert.equal(status, 0, stderr);
  assert.equal(JSON.parse(stdout).ok, true);
  const streams = [stdout, stderr, fs.readFileSync(pinentryLog, 'utf8')];
  for (const pin of pins) {
    for (const text of streams) assert.equal(text.includes(pin), false);
  }
});
