'use strict';
// Passkey sign-in through the passkey addon. The outcome, failures included, resolves as the
// addon's result object; only wrong arguments and aborts reject.
const { callAddon } = require('./addons');
const { usageError } = require('./errors');

// Challenge and credential ids as base64url text; bytes are encoded.
function base64url(value, name) {
  if (typeof value === 'string') return value;
  if (value instanceof ArrayBuffer) return Buffer.from(value).toString('base64url');
  if (ArrayBuffer.isView(value)) return Buffer.from(value.buffer, value.byteOffset, value.byteLength).toString('base64url');
  throw usageError(`${name} must be base64url text or bytes`);
}

// Credential ids, or descriptors as servers send them ({ id, type }).
function credentialIds(list) {
  if (list === undefined || list === null) return [];
  if (!Array.isArray(list)) throw usageError('allowCredentials must be an array');
  return list.map((entry, index) => base64url(entry !== null && typeof entry === 'object' && 'id' in entry ? entry.id : entry,
    `allowCredentials[${index}]`));
}

// `pin`, when given, answers a security key's PIN questions instead of pinentry:
// async ({ rpId, retriesLeft }) => the PIN; an empty answer or a rejection cancels the request.
async function requestAssertion({ rpId, challenge, allowCredentials } = {}, { signal, pin } = {}) {
  if (typeof rpId !== 'string') throw usageError('rpId must be a string');
  if (pin !== undefined && typeof pin !== 'function') throw usageError('pin must be a function');
  const args = [rpId, base64url(challenge, 'challenge'), credentialIds(allowCredentials)];
  return callAddon('passkey', 'requestAssertion', args, { signal, pin });
}

module.exports = { requestAssertion };
