'use strict';
// Round trips of requestAssertion from the JavaScript call to the callback, with the test build's
// software authenticator: a request that fails the association check, and a signed assertion.
// Sequential round trips give the latency; many requests in flight at once give the throughput.
// Run by scripts/bench, or by hand: node bench/passkey.bench.js [seconds per case]
const { associatedIdentity, backendFile, createCredential, domain, request, testAddonPath } =
  require('../common/testing/js/passkey_backend');

const seconds = Number(process.argv[2] ?? 1);
const inFlight = 64;
const challenge = Buffer.from('benchmark challenge').toString('base64url');

async function sequential(addon, ids) {
  for (let i = 0; i < 50; i++) await request(addon, domain, challenge, ids);
  let count = 0;
  const start = process.hrtime.bigint();
  const end = start + BigInt(Math.round(seconds * 1e9));
  while (process.hrtime.bigint() < end) {
    await request(addon, domain, challenge, ids);
    count++;
  }
  return Number(process.hrtime.bigint() - start) / 1e3 / count;
}

async function concurrent(addon, ids) {
  let count = 0;
  const start = process.hrtime.bigint();
  const end = start + BigInt(Math.round(seconds * 1e9));
  async function lane() {
    while (process.hrtime.bigint() < end) {
      await request(addon, domain, challenge, ids);
      count++;
    }
  }
  await Promise.all(Array.from({ length: inFlight }, lane));
  return count / (Number(process.hrtime.bigint() - start) / 1e9);
}

async function main() {
  const backend = backendFile();
  try {
    const addon = require(testAddonPath);
    const credential = createCredential();
    const cases = [
      ['association failure', {}, []],
      ['software authenticator success', { ...associatedIdentity(), credentials: [credential.entry] }, [credential.id]],
    ];
    for (const [name, content, ids] of cases) {
      backend.write(content);
      const probe = await request(addon, domain, challenge, ids);
      if (probe.ok !== (name !== 'association failure')) throw new Error(`${name}: unexpected ${JSON.stringify(probe)}`);
      const microseconds = await sequential(addon, ids);
      const perSecond = await concurrent(addon, ids);
      console.log(`${name.padEnd(32)} ${microseconds.toFixed(1).padStart(8)} us/round trip  ` +
        `${Math.round(perSecond).toString().padStart(7)} requests/s (${inFlight} in flight)`);
    }
  } finally {
    backend.remove();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
