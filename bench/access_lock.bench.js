'use strict';
// Round trips of authenticate from the JavaScript call to the callback, with the test build's
// scripted authenticator (a check that passes, and a policy that cannot be evaluated), one at a
// time for the latency and many in flight for the throughput; and the cost of one touchIDSymbol
// call, which draws and encodes the icon anew each time.
// Run by scripts/bench, or by hand: node bench/access_lock.bench.js [seconds per case]
const { authenticate, backendFile, shippedAddonPath, testAddonPath } = require('../common/testing/js/access_lock_backend');

const seconds = Number(process.argv[2] ?? 1);
const inFlight = 64;

function deadline() {
  return process.hrtime.bigint() + BigInt(Math.round(seconds * 1e9));
}

async function sequential(addon) {
  for (let i = 0; i < 50; i++) await authenticate(addon, 'Entsperren');
  let count = 0;
  const start = process.hrtime.bigint();
  const end = deadline();
  while (process.hrtime.bigint() < end) {
    await authenticate(addon, 'Entsperren');
    count++;
  }
  return Number(process.hrtime.bigint() - start) / 1e3 / count;
}

async function concurrent(addon) {
  let count = 0;
  const start = process.hrtime.bigint();
  const end = deadline();
  async function lane() {
    while (process.hrtime.bigint() < end) {
      await authenticate(addon, 'Entsperren');
      count++;
    }
  }
  await Promise.all(Array.from({ length: inFlight }, lane));
  return count / (Number(process.hrtime.bigint() - start) / 1e9);
}

function symbolCost(addon) {
  for (let i = 0; i < 20; i++) addon.touchIDSymbol();
  let count = 0;
  let bytes = 0;
  const start = process.hrtime.bigint();
  const end = deadline();
  while (process.hrtime.bigint() < end) {
    bytes = addon.touchIDSymbol().length;
    count++;
  }
  return { microseconds: Number(process.hrtime.bigint() - start) / 1e3 / count, bytes };
}

async function main() {
  const backend = backendFile();
  try {
    const addon = require(testAddonPath);
    const cases = [
      ['scripted success', {}, true],
      ['policy unavailable', { unavailable: '' }, false],
    ];
    for (const [name, script, ok] of cases) {
      backend.write(script);
      const probe = await authenticate(addon, 'Entsperren');
      if (probe.ok !== ok) throw new Error(`${name}: unexpected ${JSON.stringify(probe)}`);
      const microseconds = await sequential(addon);
      const perSecond = await concurrent(addon);
      console.log(`${name.padEnd(24)} ${microseconds.toFixed(1).padStart(8)} us/round trip  ` +
        `${Math.round(perSecond).toString().padStart(7)} calls/s (${inFlight} in flight)`);
    }
    const { microseconds, bytes } = symbolCost(require(shippedAddonPath));
    console.log(`${'touchIDSymbol'.padEnd(24)} ${microseconds.toFixed(1).padStart(8)} us/call        ${bytes} bytes of PNG`);
  } finally {
    backend.remove();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
