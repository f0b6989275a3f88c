'use strict';
// One addon call in a worker thread: its result, the message of the TypeError it threw, or why
// the addon could not be loaded.
const { parentPort, workerData } = require('node:worker_threads');

const { file, method, args, pin } = workerData;
let addon;
try {
  addon = require(file);
} catch (error) {
  parentPort.postMessage({ loadFailed: error.message });
}
if (addon && pin) {
  // PIN questions go to the asker in the parent thread; the answer comes back as bytes.
  let answer = null;
  parentPort.on('message', (message) => {
    if (message.pin !== undefined && answer) answer(message.pin);
  });
  parentPort.unref();
  addon.setPinAsker((query) => new Promise((resolve) => {
    answer = resolve;
    parentPort.postMessage({ pinQuery: { rpId: query.rpId, retriesLeft: query.retriesLeft } });
  }));
}
if (addon) {
  try {
    addon[method](...args, (result) => parentPort.postMessage({ result }));
  } catch (error) {
    if (!(error instanceof TypeError)) throw error;
    parentPort.postMessage({ usage: error.message });
  }
}
