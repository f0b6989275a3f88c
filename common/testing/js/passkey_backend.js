'use strict';
// The test build of the passkey addon and the backend file it reads (VONDREL_TEST_BACKEND):
// the running application's identity, software credentials and scripted outcomes.
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { addonPath } = require('./build_outputs');

// The values compiled into the test build.
const domain = 'login.vondrel.test';
const teamIdentifier = 'Z9KD4HT1WM';
const bundleIdentifier = 'com.vondrel.notes';
const testAddonPath = addonPath('vondrel_native_passkey_testing');

// An identity that passes the association check of the test build.
function associatedIdentity() {
  return {
    bundleIdentifier,
    entitlements: {
      'com.apple.developer.associated-domains': ['applinks:' + domain, 'webcredentials:' + domain],
      'com.apple.application-identifier': `${teamIdentifier}.${bundleIdentifier}`,
      'com.apple.developer.team-identifier': teamIdentifier,
    },
  };
}

// A new ES256 credential: `entry` for the backend file, `publicKey` in COSE form for a verifier.
function createCredential({ rpId = domain, idLength = 16, userHandle } = {}) {
  const { privateKey, publicKey } = crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' });
  const id = crypto.randomBytes(idLength).toString('base64url');
  const { x, y } = publicKey.export({ format: 'jwk' });
  // COSE_Key map {1: 2 (EC2), 3: -7 (ES256), -1: 1 (P-256), -2: x, -3: y}.
  const cose = Buffer.concat([
    Buffer.from([0xa5, 0x01, 0x02, 0x03, 0x26, 0x20, 0x01, 0x21, 0x58, 0x20]), Buffer.from(x, 'base64url'),
    Buffer.from([0x22, 0x58, 0x20]), Buffer.from(y, 'base64url'),
  ]);
  const entry = { id, rpId, privateKey: privateKey.export({ format: 'pem', type: 'pkcs8' }) };
  if (userHandle !== undefined) entry.userHandle = Buffer.from(userHandle).toString('base64url');
  return { id, entry, publicKey: new Uint8Array(cose), nodePublicKey: publicKey };
}

// A backend file in a fresh folder; `write(content)` replaces it whole, so a request never reads
// half a file. Sets VONDREL_TEST_BACKEND for this process and its children.
function backendFile() {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'vondrel-passkey-'));
  const file = path.join(folder, 'backend.json');
  process.env.VONDREL_TEST_BACKEND = file;
  return {
    file,
    write(content) {
      fs.writeFileSync(file + '.new', JSON.stringify(content));
      fs.renameSync(file + '.new', file);
    },
    remove() {
      fs.rmSync(folder, { recursive: true, force: true });
    },
  };
}

// requestAssertion as a promise of the result object.
function request(addon, rpId, challenge, allowCredentials = []) {
  return new Promise((resolve) => addon.requestAssertion(rpId, challenge, allowCredentials, resolve));
}

module.exports = { domain, teamIdentifier, bundleIdentifier, testAddonPath, associatedIdentity, createCredential, backendFile, request };
