'use strict';
// The widget store through the bridge program, and redraws through the reload addon.
const { runProgram, parseOutput } = require('./run');
const { toWireDate } = require('./dates');
const { usageError } = require('./errors');
const { loadAddon } = require('./addons');

const BRIDGE = 'VondrelNotesWidgetBridge';

// The bridge's diagnostic is one line on standard error.
function bridge(args, options) {
  return runProgram(BRIDGE, args, options);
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
