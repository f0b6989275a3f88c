'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { runNode } = require('../../common/testing/js/run_node');
const {
  domain, testAddonPath, associatedIdentity, createCredential, backendFile,
} = require('../../common/testing/js/passkey_backend');

const backend = backendFile();
test.after(() => backend.remove());
const challenge = Buffer.from('lifecycle').toString('base64url');

test('100 concurrent requests each call back exactly once', async () => {
  const addon = require(testAddonPath);
  const credential = createCredential();
  backend.write({ ...associatedIdentity(), credentials: [credential.entry] });
  const calls = new Array(100).fill(0);
  const results = [];
  await new Promise((resolve) => {
    let pending = 100;
    for (let i = 0; i < 100; i++) {
      // Every fourth request fails its checks, the others are signed.
      const ids = i % 4 === 0 ? [''] : [credential.id];
      addon.requestAssertion(domain, challenge, ids, (result) => {
        calls[i]++;
        results[i] = result;
        if (--pending === 0) resolve();
      });
    }
  });
  await new Promise((resolve) => setTimeout(resolve, 200));
  assert.deepEqual(calls, new Array(100).fill(1));
  results.forEach((result, i) => assert.equal(result.ok, i % 4 !== 0, `request ${i}`));
});

test('a process with a request pending exits cleanly and at once', async () => {
  backend.write({ ...associatedIdentity(), credentials: [createCredential().entry], waitForCancel: true });
  const started = Date.now();
  const { status, signal, stdout, stderr } = await runNode(`
    const addon = require(${JSON.stringify(testAddonPath)});
    addon.requestAssertion(${JSON.stringify(domain)}, ${JSON.stringify(challenge)}, [], () => console.log('called back'));
    addon.requestAssertion(${JSON.stringify(domain)}, ${JSON.stringify(challenge)}, [], () => console.log('called back'));
    setTimeout(() => process.exit(0), 200);
  `);
  assert.deepEqual({ status, signal, stdout, stderr }, { status: 0, signal: null, stdout: '', stderr: '' });
  assert.ok(Date.now() - started < 10000);
});

test('terminating a worker with a request in flight cancels it and leaves the process running', async () => {
  backend.write({ ...associatedIdentity(), credentials: [createCredential().entry], waitForCancel: true });
  const { status, signal, stdout, stderr } = await runNode(`
    const { Worker } = require('node:worker_threads');
    const fs = require('node:fs');
    const addonPath = ${JSON.stringify(testAddonPath)};
    const worker = new Worker(\`
      const { parentPort } = require('node:worker_threads');
      const addon = require(\${JSON.stringify(addonPath)});
      // One request waits on the authenticator, the next one waits behind it on the queue.
      addon.requestAssertion(${JSON.stringify(domain)}, ${JSON.stringify(challenge)}, [], () => parentPort.postMessage('called back'));
      addon.requestAssertion(${JSON.stringify(domain)}, ${JSON.stringify(challenge)}, [], () => parentPort.postMessage('called back'));
      setTimeout(() => parentPort.postMessage('pending'), 300);
    \`, { eval: true });
    worker.on('message', async (message) => {
      console.log('worker: ' + message);
      if (message !== 'pending') return;
      await worker.terminate();
      console.log('terminated');
      // The process's own environment still gets answers.
      const backend = JSON.parse(fs.readFileSync(process.env.VONDREL_TEST_BACKEND, 'utf8'));
      delete backend.waitForCancel;
      fs.writeFileSync(process.env.VONDREL_TEST_BACKEND, JSON.stringify(backend));
      require(addonPath).requestAssertion(${JSON.stringify(domain)}, ${JSON.stringify(challenge)}, [], (result) => {
        console.log('main: ' + result.ok);
      });
    });
  `);
  assert.deepEqual({ status, signal, stderr }, { status: 0, signal: null, stderr: '' });
  assert.equal(stdout, 'worker: pending\nterminated\nmain: true\n');
});

test('an exception thrown by a callback reaches JavaScript and later results still arrive', async () => {
  backend.write({ ...associatedIdentity(), credentials: [createCredential().entry] });
  const { status, stdout, stderr } = await runNode(`
    const addon = require(${JSON.stringify(testAddonPath)});
    process.on('uncaughtException', (error) => console.log('uncaught: ' + error.message));
    addon.requestAssertion(${JSON.stringify(domain)}, ${JSON.stringify(challenge)}, [], () => { throw new Error('from the callback'); });
    addon.requestAssertion(${JSON.stringify(domain)}, ${JSON.stringify(challenge)}, [], (result) => console.log('second: ' + result.ok));
  `, ['--force-node-api-uncaught-exceptions-policy=true']);
  // Requests run side by side, so either may answer first.
  assert.deepEqual({ status, stderr }, { status: 0, stderr: '' });
  assert.deepEqual(stdout.trim().split('\n').sort(), ['second: true', 'uncaught: from the callback']);
});
