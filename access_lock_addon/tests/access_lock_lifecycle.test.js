'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { runNode } = require('../../common/testing/js/run_node');
const { shippedAddonPath, testAddonPath, backendFile } = require('../../common/testing/js/access_lock_backend');

const backend = backendFile();
test.after(() => backend.remove());

test('100 overlapping calls each call back exactly once with their own outcome', async () => {
  const addon = require(testAddonPath);
  backend.write({ outcome: { kind: 'failed', code: -2 } });
  const calls = new Array(100).fill(0);
  const results = [];
  await new Promise((resolve) => {
    let pending = 100;
    for (let i = 0; i < 100; i++) {
      addon.authenticate(null, `Entsperren ${i}`, (result) => {
        calls[i]++;
        results[i] = result;
        if (--pending === 0) resolve();
      });
      // Halfway, the script changes: the later calls read the new one.
      if (i === 49) backend.write({});
    }
  });
  await new Promise((resolve) => setTimeout(resolve, 200));
  assert.deepEqual(calls, new Array(100).fill(1));
  // The queue runs requests in order, so the first ones may still meet the old script; once
  // one meets the new one, all later ones do.
  const firstSuccess = results.findIndex((result) => result.ok);
  assert.ok(firstSuccess >= 0 && firstSuccess <= 50);
  results.forEach((result, i) => assert.equal(result.code, i < firstSuccess ? 'LOCAL_AUTH_CANCELLED' : '', `call ${i}`));
});

test('a process that exits with a prompt open exits at once without calling back', async () => {
  backend.write({ hold: true });
  const started = Date.now();
  const { status, signal, stdout, stderr } = await runNode(`
    const addon = require(${JSON.stringify(testAddonPath)});
    for (let i = 0; i < 3; i++) addon.authenticate(null, 'Entsperren', () => console.log('called back'));
    setTimeout(() => process.exit(0), 200);
  `);
  assert.deepEqual({ status, signal, stdout, stderr }, { status: 0, signal: null, stdout: '', stderr: '' });
  assert.ok(Date.now() - started < 10000);
});

test('an open prompt keeps the process alive until it is answered', async () => {
  backend.write({ hold: true });
  const { status, signal, stdout, stderr } = await runNode(`
    const fs = require('node:fs');
    const addon = require(${JSON.stringify(testAddonPath)});
    addon.authenticate(null, 'Entsperren', (result) => console.log(JSON.stringify(result)));
    // Once the prompt is open, the next request reads a script that answers: the held check
    // is answered with it.
    setTimeout(() => {
      fs.writeFileSync(process.env.VONDREL_TEST_BACKEND, '{}');
      addon.authenticate(null, 'Entsperren', () => console.log('second'));
    }, 300);
  `);
  assert.deepEqual({ status, signal, stderr }, { status: 0, signal: null, stderr: '' });
  assert.deepEqual(stdout.trim().split('\n').sort(), ['second', '{"ok":true,"cancelled":false,"code":"","message":""}'].sort());
});

test('terminating a worker with a prompt open cancels it and leaves the process running', async () => {
  backend.write({ hold: true });
  const { status, signal, stdout, stderr } = await runNode(`
    const { Worker } = require('node:worker_threads');
    const addonPath = ${JSON.stringify(testAddonPath)};
    const worker = new Worker(\`
      const { parentPort } = require('node:worker_threads');
      const addon = require(\${JSON.stringify(addonPath)});
      addon.authenticate(null, 'Entsperren', () => parentPort.postMessage('called back'));
      addon.authenticate(null, 'Entsperren', () => parentPort.postMessage('called back'));
      setTimeout(() => parentPort.postMessage('pending'), 300);
    \`, { eval: true });
    worker.on('message', async (message) => {
      console.log('worker: ' + message);
      if (message !== 'pending') return;
      await worker.terminate();
      // The main thread's own addon still answers after the worker's environment is gone.
      require('node:fs').writeFileSync(process.env.VONDREL_TEST_BACKEND, '{}');
      require(addonPath).authenticate(null, 'Entsperren', (result) => console.log('main: ' + result.ok));
    });
  `);
  assert.deepEqual({ status, signal, stdout, stderr }, { status: 0, signal: null, stdout: 'worker: pending\nmain: true\n', stderr: '' });
});

test('workers started one after another each draw the symbol after the last one exited', async () => {
  for (const addonPath of [shippedAddonPath, testAddonPath]) {
    const { status, signal, stdout, stderr } = await runNode(`
      const { Worker } = require('node:worker_threads');
      (async () => {
        for (let i = 0; i < 4; i++) {
          const worker = new Worker(\`
            const { parentPort } = require('node:worker_threads');
            const png = require(\${JSON.stringify(${JSON.stringify(addonPath)})}).touchIDSymbol();
            parentPort.postMessage(Buffer.isBuffer(png) && png.length > 0);
          \`, { eval: true });
          const [drawn] = await Promise.all([
            new Promise((resolve) => worker.once('message', resolve)),
            new Promise((resolve) => worker.once('exit', resolve)),
          ]);
          console.log('worker ' + i + ': ' + drawn);
        }
        console.log('main: ' + Buffer.isBuffer(require(${JSON.stringify(addonPath)}).touchIDSymbol()));
      })();
    `);
    assert.deepEqual({ status, signal, stderr }, { status: 0, signal: null, stderr: '' }, addonPath);
    assert.equal(stdout, 'worker 0: true\nworker 1: true\nworker 2: true\nworker 3: true\nmain: true\n', addonPath);
  }
});
