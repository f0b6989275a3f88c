'use strict';
// Runs build/testing/datagram-receiver, a stand-in widget host, on a Unix datagram socket.
const { spawn } = require('node:child_process');
const { testProgramPath } = require('./build_outputs');

const readyLine = 'ready\n';

// Starts the receiver on `socketPath` and resolves once the socket is bound. The result's
// `stop()` ends the receiver and resolves with every datagram it received, in order of arrival;
// `child` is the process (for signals), killed by `kill()`.
function startDatagramReceiver(socketPath) {
  const child = spawn(testProgramPath('datagram-receiver'), [socketPath], { stdio: ['pipe', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const exited = new Promise((resolve) => child.on('close', (code, signal) => resolve({ code, signal })));

  const receiver = {
    child,
    async stop() {
      child.stdin.end();
      const { code, signal } = await exited;
      if (code !== 0) throw new Error(`datagram-receiver ended with status ${code}, signal ${signal}: ${stderr}`);
      return stdout.slice(readyLine.length).split('\n').slice(0, -1);
    },
    kill() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    },
  };

  return new Promise((resolve, reject) => {
    child.on('error', reject);
    child.stdout.on('data', (chunk) => {
      stdout += chunk;
      if (stdout.startsWith(readyLine)) resolve(receiver);
    });
    exited.then(({ code, signal }) => {
      reject(new Error(`datagram-receiver ended before it was ready (status ${code}, signal ${signal}): ${stderr}`));
    });
  });
}

module.exports = { startDatagramReceiver };
