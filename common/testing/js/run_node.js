'use strict';
// Runs JavaScript in a new Node.js process, the way a test watches an addon's process lifecycle.
const { spawn } = require('node:child_process');

// Runs `code` with Node.js's `options` and resolves with the exit status, the signal and both
// outputs. A child that hangs is killed after 20 seconds, so a test fails instead of waiting forever.
function runNode(code, options = []) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [...options, '-e', code],
      { stdio: ['ignore', 'pipe', 'pipe'], timeout: 20000, killSignal: 'SIGKILL' });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => { stdout += chunk; });
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    child.on('error', reject);
    child.on('close', (status, signal) => resolve({ status, signal, stdout, stderr }));
  });
}

module.exports = { runNode };
