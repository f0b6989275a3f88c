'use strict';
// The application lock through the access-lock addon. The outcome resolves as the addon's
// { ok, cancelled, code, message }; only wrong arguments and aborts reject.
const { callAddon, loadAddon } = require('./addons');

async function authenticate(reason, { signal } = {}) {
  return callAddon('accessLock', 'authenticate', [null, reason], { signal });
}

// The fingerprint symbol as a PNG Buffer, or null.
function touchIDSymbol() {
  return loadAddon('accessLock').touchIDSymbol();
}

module.exports = { authenticate, touchIDSymbol };
