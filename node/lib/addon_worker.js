'use strict';
// One addon call in a worker thread: its result, the message of the TypeError it threw, or why
// the addon could not be loaded.
const { parentPort, workerData } = require('node:worker_threads');

const { file, method, args } = workerData;
let addon;
try {
  addon = require(file);
} catch (error) {
  parentPort.postMessage({ loadFailed: error.message });
}
if (addon) {
  try {
    addon[method](...args, (result) => parentPort.postMessage({ result }));
  } catch (error) {
    if (!(error instanceof TypeError)) throw error;
    parentPort.postMessage({ usage: error.message });
  }
}
