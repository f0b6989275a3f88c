'use strict';
// One addon call in a worker thread: its result, or the message of the TypeError it threw.
const { parentPort, workerData } = require('node:worker_threads');

const { file, method, args } = workerData;
try {
  require(file)[method](...args, (result) => parentPort.postMessage({ result }));
} catch (error) {
  if (!(error instanceof TypeError)) throw error;
  parentPort.postMessage({ usage: error.message });
}
