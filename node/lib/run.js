'use strict';
// Starts one of the programs for one request: arguments, standard input, and what it answered.
const { spawn } = require('node:child_process');
const { VondrelNativeError, AbortError, packageCodes, programError, startError: startFailure } = require('./errors');
const { programPath } = require('./locate');

// Runs `name` with `args` and the environment `env`, writing `input` (when given) to its standard
// input and closing it. Resolves with the standard output when the program ends with status 0;
// otherwise rejects with the program's error, whose message is `failureText(stdout, stderr)`.
// An abort while the program has not answered ends the child (SIGTERM) and rejects with an
// AbortError once it has gone. A program that already answered keeps its answer: an
// abort after it ended, or one whose signal came too late to stop it, changes nothing, so a
// caller never sees a failure for work that was done.
function runProgram(name, args, { input, signal, env = process.env,
  failureText = (out, err) => err.trim() } = {}) {
  return new Promise((resolve, reject) => {
    if (signal && signal.aborted) {
      reject(new AbortError(signal));
      return;
    }
    let file;
    try {
      file = programPath(name, { env });
    } catch (error) {
      reject(error);
      return;
    }
    const child = spawn(file, args, { env, stdio: [input === undefined ? 'ignore' : 'pipe', 'pipe', 'pipe'] });
    const out = [];
    const err = [];
    let aborted = false;
    let startError;
    let exited = false;
    child.on('exit', () => { exited = true; });
    const onAbort = () => {
      if (exited) return;
      aborted = true;
      child.kill('SIGTERM');
    };
    if (signal) signal.addEventListener('abort', onAbort, { once: true });
    child.stdout.on('data', (chunk) => out.push(chunk));
    child.stderr.on('data', (chunk) => err.push(chunk));
    child.on('error', (error) => { startError = error; });
    if (input !== undefined) {
      // A program that ends before reading its input closes the pipe; its status tells the rest.
      child.stdin.on('error', () => {});
      child.stdin.end(input);
    }
    child.on('close', (status, killedBy) => {
      if (signal) signal.removeEventListener('abort', onAbort);
      const stdout = Buffer.concat(out);
      const stderr = Buffer.concat(err).toString('utf8');
      if (aborted && status !== 0) {
        reject(new AbortError(signal));
      } else if (startError || status === 127) {
        reject(startFailure(name, { spawnError: startError, status, stderr }));
      } else if (killedBy) {
        reject(new VondrelNativeError(packageCodes.processFailed, `${name} was ended by ${killedBy}`, { program: name }));
      } else if (status !== 0) {
        reject(programError(name, status, failureText(stdout.toString('utf8'), stderr)));
      } else {
        resolve(stdout);
      }
    });
  });
}

// The JSON value of a program's output, or a process failure naming the program.
function parseOutput(name, stdout) {
  try {
    return JSON.parse(stdout.toString('utf8'));
  } catch (error) {
    throw new VondrelNativeError(packageCodes.processFailed, `${name} answered with no JSON: ${error.message}`,
      { program: name, exitStatus: 0, cause: error });
  }
}

module.exports = { runProgram, parseOutput };
