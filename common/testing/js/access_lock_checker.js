'use strict';
// Runs one authenticate call of the addon at ADDON, driven over its standard streams the way the
// polkit test agent drives a checker: it prints "ready", waits for "go", then authenticates and
// prints the result object as JSON on its last line. A line "cancel" while the prompt is open
// ends the process at once after printing "exiting", with the prompt still open.
// Usage: node access_lock_checker.js ADDON
const readline = require('node:readline');

const addon = require(process.argv[2]);
let started = false;
console.log('ready');
readline.createInterface({ input: process.stdin }).on('line', (line) => {
  if (line === 'go' && !started) {
    started = true;
    addon.authenticate(null, 'Notizen entsperren', (result) => {
      console.log(JSON.stringify(result));
      process.exit(0);
    });
  }
  if (line === 'cancel') {
    console.log('exiting');
    process.exit(0);
  }
});
