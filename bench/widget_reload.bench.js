'use strict';
// reload() calls per second from JavaScript, with nobody listening on the widget host's socket
// and with a stand-in host (build/testing/datagram-receiver) reading it. Run by scripts/bench,
// or by hand: node bench/widget_reload.bench.js [seconds per case]
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { setImmediate: yieldToEventLoop } = require('node:timers/promises');
const { addonPath } = require('../common/testing/js/build_outputs');
const { startDatagramReceiver } = require('../common/testing/js/datagram_receiver');

const { reload } = require(addonPath('VondrelNotesWidgetReload'));
const seconds = Number(process.argv[2] ?? 1);
const batch = 1000;

// Calls reload() in batches for `seconds`, giving the event loop a turn between batches so that
// a listener's output is read as in a running application.
async function measure() {
  for (let i = 0; i < batch; i++) reload();
  let calls = 0;
  let busy = 0n;
  const end = process.hrtime.bigint() + BigInt(Math.round(seconds * 1e9));
  while (process.hrtime.bigint() < end) {
    const start = process.hrtime.bigint();
    for (let i = 0; i < batch; i++) reload();
    busy += process.hrtime.bigint() - start;
    calls += batch;
    await yieldToEventLoop();
  }
  return { calls, perSecond: calls / (Number(busy) / 1e9), microseconds: Number(busy) / 1e3 / calls };
}

function report(name, { perSecond, microseconds }, extra = '') {
  console.log(`${name.padEnd(36)} ${Math.round(perSecond).toString().padStart(9)} calls/s  ${microseconds.toFixed(2).padStart(6)} us/call${extra}`);
}

async function main() {
  const runtimeDir = fs.mkdtempSync(path.join(os.tmpdir(), 'vondrel-reload-bench-'));
  try {
    process.env.XDG_RUNTIME_DIR = runtimeDir;
    report('no listener', await measure());

    const host = await startDatagramReceiver(path.join(runtimeDir, 'vondrel-notes', 'widget-host.sock'));
    let result;
    try {
      result = await measure();
    } finally {
      const received = await host.stop();
      // The warm-up batch is sent too.
      const sent = (result ? result.calls + batch : 0) * 3;
      if (result) report('listener reading the socket', result, `  (${(100 * received.length / sent).toFixed(1)}% of ${sent} datagrams received)`);
    }

    delete process.env.XDG_RUNTIME_DIR;
    report('XDG_RUNTIME_DIR unset', await measure());
  } finally {
    fs.rmSync(runtimeDir, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
