'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { execFileSync } = require('node:child_process');
// The verifier looks for the Web Crypto API as a global, which Node.js 18 keeps in node:crypto only.
globalThis.crypto ??= require('node:crypto').webcrypto;
const { verifyAuthenticationResponse } = require('@simplewebauthn/server');
const { addonPath, sanitized } = require('../../common/testing/js/build_outputs');
const {
  domain, testAddonPath, associatedIdentity, createCredential, backendFile, request,
} = require('../../common/testing/js/passkey_backend');

const addon = require(testAddonPath);
const shippedPath = addonPath('vondrel_native_passkey');
const backend = backendFile();
test.after(() => backend.remove());

const challenge = Buffer.from('a challenge of the relying party').toString('base64url');
const failureMessage = 'Die Passkey-Anmeldung ist fehlgeschlagen.';
const serverMessage = 'Die Passkey-Anfrage des Servers ist ungültig.';
const credentialIdMessage = 'Die Passkey-Anfrage enthält eine ungültige Credential-ID.';

function failure(code, message, cancelled = false) {
  return { ok: false, cancelled, code, message };
}

test('both builds export exactly requestAssertion and setPinAsker; the shipped one holds no test backend', () => {
  const shipped = require(shippedPath);
  for (const exports of [shipped, addon]) {
    assert.deepEqual(Reflect.ownKeys(exports), ['requestAssertion', 'setPinAsker']);
    assert.equal(exports.requestAssertion.name, 'requestAssertion');
    assert.equal(exports.setPinAsker.name, 'setPinAsker');
  }
  // A sanitizer build also exports the sanitizer runtimes' symbols.
  if (!sanitized) {
    const defined = execFileSync('nm', ['-D', '--defined-only', shippedPath], { encoding: 'utf8' })
      .trim().split('\n').map((line) => line.split(/\s+/).at(-1)).sort();
    assert.deepEqual(defined, ['napi_register_module_v1', 'node_api_module_get_api_version_v1']);
  }
  const image = fs.readFileSync(shippedPath);
  assert.equal(image.indexOf('VONDREL_TEST_BACKEND'), -1);
  assert.notEqual(fs.readFileSync(testAddonPath).indexOf('VONDREL_TEST_BACKEND'), -1);
});

test('a build without a domain says in its association failure where the domain is set', async () => {
  const result = await request(require(shippedPath), 'login.example.com', challenge);
  assert.equal(result.code, 'PASSKEY_APP_ASSOCIATION_REQUIRED');
  const [, configured, rest] = /^Diese App ist nicht gültig mit webcredentials:(\S*) verbunden\.(.*)$/.exec(result.message);
  assert.equal(rest, configured === '' ? ' Die Passkey-Domain wird beim Bauen mit VONDREL_PASSKEY_DOMAIN festgelegt.' : '');
});

test('argument errors throw a TypeError at once and never call back', async () => {
  const needed = 'rpId, challenge, allowCredentials und callback werden benötigt.';
  const tooMany = 'Zu viele erlaubte Passkeys.';
  const invalidId = 'Ungültige erlaubte Passkey-ID.';
  let calls = 0;
  const callback = () => { calls++; };
  const ids = (n) => Array.from({ length: n }, () => 'AAAA');
  const cases = [
    [[], needed],
    [[domain, challenge, []], needed],
    [[domain, challenge, [], callback, undefined], needed],
    [[1, challenge, [], callback], needed],
    [[domain, null, [], callback], needed],
    [[domain, challenge, 'AAAA', callback], needed],
    [[domain, challenge, { length: 0 }, callback], needed],
    [[domain, challenge, [], 'callback'], needed],
    [[domain, challenge, [1, ...ids(300)], 'callback'], needed],
    [[domain, challenge, ids(257), callback], tooMany],
    [[domain, challenge, [1, ...ids(256)], callback], tooMany],
    [[domain, challenge, ['AAAA', 7], callback], invalidId],
    [[domain, challenge, ['AAAA', new String('AAAA')], callback], invalidId],
    [[domain, challenge, ['AAAA', , 'AAAA'], callback], invalidId], // eslint-disable-line no-sparse-arrays
    [[domain, challenge, new Array(2), callback], invalidId],
    [[domain, challenge, [undefined], callback], invalidId],
  ];
  for (const [args, message] of cases) {
    let returned = 'not returned';
    assert.throws(() => { returned = addon.requestAssertion(...args); }, (error) => {
      assert.equal(error.constructor, TypeError);
      assert.equal(error.message, message);
      return true;
    }, `${args.length} arguments, expecting ${message}`);
    assert.equal(returned, 'not returned');
  }
  await new Promise((resolve) => setTimeout(resolve, 100));
  assert.equal(calls, 0);
});

test('256 allowed ids are accepted and the call returns undefined before its callback', async () => {
  backend.write({});
  let returned;
  const result = await new Promise((resolve) => {
    returned = addon.requestAssertion(domain, challenge, Array(256).fill('AAAA'), resolve);
    assert.equal(returned, undefined);
  });
  assert.equal(result.code, 'PASSKEY_APP_ASSOCIATION_REQUIRED');
});

test('the association check comes first and needs every part of the identity', async () => {
  const good = associatedIdentity();
  const entitled = (changes) => ({ ...good, entitlements: { ...good.entitlements, ...changes } });
  const domains = 'com.apple.developer.associated-domains';
  const application = 'com.apple.application-identifier';
  const team = 'com.apple.developer.team-identifier';
  const identities = {
    'no identity at all': {},
    'no bundle identifier': { entitlements: good.entitlements },
    'a bundle that is not permitted': { ...good, bundleIdentifier: 'com.vondrel.other', entitlements: entitled({ [application]: 'Z9KD4HT1WM.com.vondrel.other' }).entitlements },
    'a permitted bundle in other letter case': { ...good, bundleIdentifier: 'com.Vondrel.notes', entitlements: entitled({ [application]: 'Z9KD4HT1WM.com.Vondrel.notes' }).entitlements },
    'no entitlements': { bundleIdentifier: good.bundleIdentifier },
    'associated domains missing': entitled({ [domains]: undefined }),
    'associated domains as a string': entitled({ [domains]: 'webcredentials:' + domain }),
    'only another service of the domain': entitled({ [domains]: ['applinks:' + domain] }),
    'the domain of another entry': entitled({ [domains]: ['webcredentials:' + domain.toUpperCase()] }),
    'another team': entitled({ [team]: 'A1B2C3D4E5' }),
    'team as an array': entitled({ [team]: ['Z9KD4HT1WM'] }),
    'application identifier of another bundle': entitled({ [application]: 'Z9KD4HT1WM.com.vondrel.tasks' }),
    'application identifier without the team': entitled({ [application]: good.bundleIdentifier }),
    'application identifier missing': entitled({ [application]: undefined }),
  };
  const message = `Diese App ist nicht gültig mit webcredentials:${domain} verbunden.`;
  for (const [name, identity] of Object.entries(identities)) {
    backend.write(identity);
    // Malformed ids and an empty challenge do not matter before the association holds.
    const result = await request(addon, 'WRONG.example', '', ['', 'a b', 'A']);
    assert.deepEqual(result, failure('PASSKEY_APP_ASSOCIATION_REQUIRED', message), name);
    assert.deepEqual(Object.keys(result), ['ok', 'cancelled', 'code', 'message']);
  }
  for (const bundleIdentifier of ['com.vondrel.notes', 'com.vondrel.calendar']) {
    backend.write({ ...good, bundleIdentifier, entitlements: entitled({ [application]: `Z9KD4HT1WM.${bundleIdentifier}` }).entitlements });
    assert.equal((await request(addon, domain, challenge)).code, 'PASSKEY_NOT_SUPPORTED', bundleIdentifier);
  }
});

test('then credential ids are checked, then the challenge and the relying party', async () => {
  backend.write(associatedIdentity());
  // No credential is stored, so a request that passes every check is not handled.
  const reached = failure('PASSKEY_NOT_SUPPORTED', failureMessage);
  const badId = failure('PASSKEY_OPTIONS_INVALID', credentialIdMessage);
  const badServer = failure('PASSKEY_OPTIONS_INVALID', serverMessage);
  const cases = [
    ['no ids', domain, challenge, [], reached],
    ['an empty id', domain, challenge, ['AAAA', ''], badId],
    ['an empty id before an empty challenge and another rpId', 'other.example', '', [''], badId],
    ['an empty challenge', domain, '', ['AAAA'], badServer],
    ['an invalid challenge', domain, 'A', [], badServer],
    ['an empty rpId', '', challenge, [], badServer],
    ['an rpId in other letter case', domain.toUpperCase(), challenge, [], badServer],
    ['an rpId with a trailing dot', domain + '.', challenge, [], badServer],
  ];
  // Base64url rules, for ids and for the challenge alike.
  const texts = [
    ['padded', 'Zm8=', true], ['padded twice', 'Zg==', true], ['standard alphabet', '+/+/', true],
    ['url alphabet', '-_-_', true], ['unpadded', 'Zm8', true], ['4n+1 characters', 'Zm9vY', false],
    ['a space', 'Zm 8', false], ['a line feed', 'Zm8\n', false], ['a tab', '\tZm8', false],
    ['padding inside', 'Zg==Zg', false], ['three padding characters', 'Z===', false], ['non-ASCII', 'Zmé', false],
  ];
  for (const [name, text, valid] of texts) {
    cases.push([`id ${name}`, domain, challenge, ['AAAA', text], valid ? reached : badId]);
    cases.push([`challenge ${name}`, domain, text, [], valid ? reached : badServer]);
  }
  for (const [name, rpId, challengeText, ids, expected] of cases) {
    assert.deepEqual(await request(addon, rpId, challengeText, ids), expected, name);
  }
});

test('an assertion of the software authenticator passes an independent WebAuthn verifier', async () => {
  const plain = createCredential({ idLength: 16 });
  const withHandle = createCredential({ idLength: 32, userHandle: 'user-4711' });
  backend.write({ ...associatedIdentity(), credentials: [plain.entry, withHandle.entry], userVerified: true });
  const verify = (result, credential, { expectedChallenge = challenge, requireUserVerification = true } = {}) =>
    verifyAuthenticationResponse({
      response: { ...result, clientExtensionResults: {} },
      expectedChallenge,
      expectedOrigin: `https://${domain}`,
      expectedRPID: domain,
      credential: { id: credential.id, publicKey: credential.publicKey, counter: 0 },
      requireUserVerification,
    });

  for (const [credential, allowed, userHandle] of [[plain, [], ''], [withHandle, ['AAAA', withHandle.id], 'user-4711']]) {
    const result = await request(addon, domain, challenge, allowed);
    assert.deepEqual(Object.keys(result), ['ok', 'cancelled', 'id', 'rawId', 'type', 'response']);
    assert.deepEqual(Object.keys(result.response), ['clientDataJSON', 'authenticatorData', 'signature', 'userHandle']);
    assert.equal(result.ok, true);
    assert.equal(result.cancelled, false);
    assert.equal(result.id, credential.id);
    assert.equal(result.rawId, credential.id);
    assert.equal(result.type, 'public-key');
    assert.equal(Buffer.from(result.response.userHandle, 'base64url').toString(), userHandle);
    for (const text of [result.id, ...Object.values(result.response)]) assert.match(text, /^[A-Za-z0-9_-]*$/);
    assert.deepEqual(JSON.parse(Buffer.from(result.response.clientDataJSON, 'base64url')), {
      type: 'webauthn.get', challenge, origin: `https://${domain}`, crossOrigin: false,
    });

    const verdict = await verify(result, credential);
    assert.equal(verdict.verified, true);
    assert.equal(verdict.authenticationInfo.userVerified, true);

    const signature = Buffer.from(result.response.signature, 'base64url');
    signature[signature.length - 3] ^= 0x01;
    const tampered = { ...result, response: { ...result.response, signature: signature.toString('base64url') } };
    assert.equal((await verify(tampered, credential)).verified, false);
    await assert.rejects(verify(result, credential, { expectedChallenge: Buffer.from('another').toString('base64url') }));
    const other = credential === plain ? withHandle : plain;
    assert.equal((await verify(result, other)).verified, false);
  }
});

test('platform errors map to codes, with the fixed text when the platform gives none', async () => {
  const credential = createCredential();
  const cases = [
    [1001, 'Vom Benutzer abgebrochen.', failure('PASSKEY_CANCELLED', 'Vom Benutzer abgebrochen.', true)],
    [1001, undefined, failure('PASSKEY_CANCELLED', failureMessage, true)],
    [1003, undefined, failure('PASSKEY_NOT_SUPPORTED', failureMessage)],
    [1005, 'Keine Interaktion möglich.', failure('PASSKEY_NOT_INTERACTIVE', 'Keine Interaktion möglich.')],
    [1004, undefined, failure('PASSKEY_NATIVE_FAILED', failureMessage)],
    [1000, 'x', failure('PASSKEY_NATIVE_FAILED', 'x')],
    [-25300, '', failure('PASSKEY_NATIVE_FAILED', failureMessage)],
  ];
  for (const [code, description, expected] of cases) {
    backend.write({ ...associatedIdentity(), credentials: [credential.entry], error: { code, description } });
    const result = await request(addon, domain, challenge, [credential.id]);
    assert.deepEqual(result, expected, `${code} ${description}`);
    assert.deepEqual(Object.keys(result), ['ok', 'cancelled', 'code', 'message']);
  }
  // A key without a credential for the relying party, or with none of the allowed ones.
  backend.write({ ...associatedIdentity(), credentials: [createCredential({ rpId: 'other.example' }).entry, credential.entry] });
  assert.deepEqual(await request(addon, domain, challenge, ['AAAA']), failure('PASSKEY_NOT_SUPPORTED', failureMessage));
});
