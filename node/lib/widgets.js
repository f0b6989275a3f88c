'use strict';
// The widget store through the bridge program, and redraws through the reload addon.
const path = require('node:path');
const { runProgram, parseOutput } = require('./run');
const { toWireDate } = require('./dates');
const { usageError, AbortError } = require('./errors');
const { loadAddon } = require('./addons');

const BRIDGE = 'VondrelNotesWidgetBridge';

// The store a bridge started with `env` works on: the test folder, else the user's data folder.
function storeOf(env) {
  if (env.VONDREL_NOTES_WIDGET_DIR) return `test:${path.resolve(env.VONDREL_NOTES_WIDGET_DIR)}`;
  return `data:${env.XDG_DATA_HOME || ''}:${env.HOME || ''}`;
}

// The last call waiting or running for each store.
const lastCall = new Map();

// Runs the bridge calls of one store one at a time, in the order they were made, so that the
// last write made is the one that stays and a read sees every write made before it. The
// environment is taken when the call is made, not when its turn comes. A call aborted while it
// waits never runs and rejects at once.
function bridge(args, { signal, ...options } = {}) {
  if (signal && signal.aborted) return Promise.reject(new AbortError(signal));
  const env = { ...process.env };
  const store = storeOf(env);
  const before = lastCall.get(store) || Promise.resolve();
  let done;
  const turnEnds = new Promise((resolve) => { done = resolve; });
  const mine = before.then(() => turnEnds);
  lastCall.set(store, mine);
  mine.then(() => { if (lastCall.get(store) === mine) lastCall.delete(store); });

  return new Promise((resolve, reject) => {
    let waiting = true;
    const onAbort = () => {
      waiting = false;
      done();
      reject(new AbortError(signal));
    };
    if (signal) signal.addEventListener('abort', onAbort, { once: true });
    before.then(() => {
      if (!waiting) return;
      waiting = false;
      if (signal) signal.removeEventListener('abort', onAbort);
      runProgram(BRIDGE, args, { ...options, signal, env }).then(resolve, reject).finally(done);
    });
  });
}

// Dates in a snapshot may be Date objects; they are written as the whole-second text the
// records hold. Everything else goes to the bridge as it is and is validated there.
function snapshotJson(snapshot) {
  if (snapshot === null || typeof snapshot !== 'object' || Array.isArray(snapshot)) {
    throw usageError('the snapshot must be an object');
  }
  return JSON.stringify(snapshot, function replace(key, value) {
    const raw = this[key];
    return raw instanceof Date ? toWireDate(raw, key) : value;
  });
}

async function writeSnapshot(snapshot, options = {}) {
  await bridge(['write-snapshot'], { ...options, input: snapshotJson(snapshot) });
}

async function readSnapshot(options = {}) {
  return parseOutput(BRIDGE, await bridge(['read-snapshot'], options));
}

async function readCommands(options = {}) {
  return parseOutput(BRIDGE, await bridge(['read-commands'], options));
}

async function completeTask(id, options = {}) {
  if (typeof id !== 'string') throw usageError('the to-do id must be a string');
  await bridge(['complete-task', id], options);
}

// Asks every widget to redraw from the current snapshot, synchronously, in this process.
function reload() {
  loadAddon('reload').reload();
}

module.exports = { writeSnapshot, readSnapshot, readCommands, completeTask, reload };
