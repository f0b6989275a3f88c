'use strict';
// Loading the addons, and running an addon's callback call either in this thread or, when it
// can be aborted, in a worker thread that an abort terminates: the addons cancel what a shutting
// environment still has open.
const fs = require('node:fs');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const { AbortError, usageError, loadError } = require('./errors');
const { addonPath, unpackedPath } = require('./locate');

// The addons' file names; tests point an entry at another build of the same addon.
const addonNames = {
  reload: 'VondrelNotesWidgetReload',
  passkey: 'vondrel_native_passkey',
  accessLock: 'vondrel_access_lock',
};

const loaded = new Map();

// PIN askers of running passkey requests, by the request's callback: the addon's one asker per
// environment hands each question the callback of the request it belongs to.
const pinAskers = new WeakMap();
const askerSet = new WeakSet();

function pinAskerFor(addon) {
  if (!askerSet.has(addon)) {
    addon.setPinAsker((query, callback) => {
      const asker = pinAskers.get(callback);
      return asker ? asker({ rpId: query.rpId, retriesLeft: query.retriesLeft }) : undefined;
    });
    askerSet.add(addon);
  }
}

// A worker starts from a file on disk: inside an Electron app, the unpacked copy beside app.asar.
function workerFile() {
  const file = path.join(__dirname, 'addon_worker.js');
  const unpacked = unpackedPath(file);
  return unpacked !== file && fs.existsSync(unpacked) ? unpacked : file;
}

function addonFile(key) {
  return addonPath(addonNames[key]);
}

function loadAddon(key) {
  const file = addonFile(key);
  if (!loaded.has(file)) {
    try {
      loaded.set(file, require(file));
    } catch (error) {
      throw loadError(file, error);
    }
  }
  return loaded.get(file);
}

// Calls `method(...args, callback)` of the addon and resolves with the callback's one argument.
// A TypeError the addon throws for its arguments rejects as a usage error. `pin`, for the
// passkey addon, answers the request's PIN questions: async ({ rpId, retriesLeft }) => string.
function callAddon(key, method, args, { signal, pin } = {}) {
  if (signal && signal.aborted) return Promise.reject(new AbortError(signal));
  if (!signal) {
    return new Promise((resolve, reject) => {
      try {
        const addon = loadAddon(key);
        let callback = resolve;
        if (pin) {
          pinAskerFor(addon);
          callback = (result) => {
            pinAskers.delete(callback);
            resolve(result);
          };
          pinAskers.set(callback, pin);
        }
        addon[method](...args, callback);
      } catch (error) {
        reject(error instanceof TypeError ? usageError(error.message, error) : error);
      }
    });
  }
  let file;
  try {
    file = addonFile(key);
  } catch (error) {
    return Promise.reject(error);
  }
  return new Promise((resolve, reject) => {
    const worker = new Worker(workerFile(), { workerData: { file, method, args, pin: Boolean(pin) } });
    let settled = false;
    let aborting = false;
    const settle = (action) => {
      if (settled) return;
      settled = true;
      signal.removeEventListener('abort', onAbort);
      action();
    };
    // The worker's exit comes after its environment's clean-up, in which the addon cancels
    // the request it holds; only then does the call reject.
    const onAbort = () => {
      aborting = true;
      worker.terminate();
    };
    signal.addEventListener('abort', onAbort, { once: true });
    worker.on('message', (message) => {
      if (aborting) return;
      if (message.pinQuery !== undefined) {
        // The PIN crosses to the worker as one transferred buffer, which the addon zeroes.
        Promise.resolve().then(() => pin(message.pinQuery)).then((answer) => {
          if (typeof answer !== 'string' || answer === '') return worker.postMessage({ pin: false });
          const bytes = new TextEncoder().encode(answer);
          worker.postMessage({ pin: bytes }, [bytes.buffer]);
        }, () => worker.postMessage({ pin: false }));
        return;
      }
      settle(() => {
        if (message.usage !== undefined) reject(usageError(message.usage));
        else if (message.loadFailed !== undefined) reject(loadError(file, new Error(message.loadFailed)));
        else resolve(message.result);
      });
    });
    worker.on('error', (error) => settle(() => reject(error)));
    worker.on('exit', () => settle(() => reject(aborting ? new AbortError(signal)
      : new Error(`the ${method} worker ended without an answer`))));
  });
}

module.exports = { addonNames, loadAddon, callAddon };
