'use strict';
// One shared `vondrel-native-ocr --serve` process for every recognition: started on first use,
// sent one request at a time in call order, and told to end (its input closed) once it has been
// idle for `settings.idleMilliseconds`. While idle it holds no reference on the event loop, so an
// application can exit; the helper then sees its input end and exits too.
const { spawn } = require('node:child_process');
const { VondrelNativeError, AbortError, packageCodes, programError, startError } = require('./errors');
const { programPath } = require('./locate');

const OCR = 'vondrel-native-ocr';
const maxErrorText = 4096;

// A minute: a user reading several images in a row meets a warm engine, at the price of the
// idle process's memory (about 60 MB) for that long.
const settings = { idleMilliseconds: 60000 };

// Requests not yet sent: { line, signal, resolve, reject, onAbort, aborted }.
const queue = [];
// The current process: { child, pending (unparsed output), stderr, inFlight, ending, idleTimer }.
let worker = null;
let started = 0;

// Queues one request (`message`: { path, languages } or { warmUp, languages }); resolves with
// the helper's answer object. `shown` names the image in error messages: its path, or a few words
// for an image that has none of the caller's (`isPath` false).
function request(message, signal, shown, isPath = true) {
  return new Promise((resolve, reject) => {
    if (signal && signal.aborted) {
      reject(new AbortError(signal));
      return;
    }
    const entry = { line: `${JSON.stringify(message)}\n`, shown, isPath, signal, resolve, reject, aborted: false };
    if (signal) {
      entry.onAbort = () => abort(entry);
      signal.addEventListener('abort', entry.onAbort, { once: true });
    }
    queue.push(entry);
    pump();
  });
}

function settle(entry, error, value) {
  if (entry.signal) entry.signal.removeEventListener('abort', entry.onAbort);
  if (error) entry.reject(error);
  else entry.resolve(value);
}

// A queued request is dropped unsent; the one in flight ends the process, and the promise rejects
// once it has gone (the requests behind it then go to a fresh process).
function abort(entry) {
  const index = queue.indexOf(entry);
  if (index >= 0) {
    queue.splice(index, 1);
    settle(entry, new AbortError(entry.signal));
  } else if (worker && worker.inFlight === entry && !entry.aborted) {
    entry.aborted = true;
    end(worker, 'SIGKILL');
  }
}

// Sends the next request when the process is free, starting one if there is none; otherwise
// arranges for the idle exit.
function pump() {
  if (worker && (worker.inFlight || worker.ending)) {
    setReferenced(worker, true);
    return;
  }
  if (queue.length === 0) {
    if (worker) goIdle(worker);
    return;
  }
  if (!worker) {
    try {
      worker = start();
    } catch (error) {
      settle(queue.shift(), error);
      pump();
      return;
    }
  }
  clearTimeout(worker.idleTimer);
  worker.inFlight = queue.shift();
  setReferenced(worker, true);
  worker.child.stdin.write(worker.inFlight.line);
}

function start() {
  const file = programPath(OCR);
  const child = spawn(file, ['--serve'], { stdio: ['pipe', 'pipe', 'pipe'] });
  started++;
  const w = { child, pending: Buffer.alloc(0), stderr: '', inFlight: null, ending: false, idleTimer: undefined, startError: undefined };
  // A process that has ended closes the pipe; its end is reported by 'close'.
  child.stdin.on('error', () => {});
  child.stdout.on('data', (chunk) => receive(w, chunk));
  child.stderr.on('data', (chunk) => {
    if (w.stderr.length < maxErrorText) w.stderr += chunk.toString('utf8');
  });
  child.on('error', (error) => { w.startError = error; });
  child.on('close', (status, killedBy) => closed(w, status, killedBy));
  return w;
}

// Answers are lines in request order; each settles the request in flight.
function receive(w, chunk) {
  if (w.ending) return;
  w.pending = Buffer.concat([w.pending, chunk]);
  for (let end; !w.ending && (end = w.pending.indexOf(0x0a)) >= 0;) {
    const line = w.pending.subarray(0, end).toString('utf8');
    w.pending = w.pending.subarray(end + 1);
    const entry = w.inFlight;
    w.inFlight = null;
    if (!entry) {
      // An answer nobody asked for: the process and this package disagree, so it is replaced.
      end(w, 'SIGKILL');
      break;
    }
    const { error, value } = readAnswer(line, entry);
    settle(entry, error, value);
    if (error && error.code === packageCodes.processFailed) end(w, 'SIGKILL');
  }
  if (w === worker) pump();
}

function readAnswer(line, entry) {
  let value;
  try {
    value = JSON.parse(line);
  } catch (error) {
    return { error: new VondrelNativeError(packageCodes.processFailed, `${OCR} answered with no JSON: ${error.message}`,
      { program: OCR, cause: error }) };
  }
  if (value !== null && typeof value === 'object' && typeof value.error === 'string') {
    return { error: answerError(value, entry) };
  }
  return { value };
}

// The error of a failed request: the helper's code, and a message that names the image and the
// reason ("NATIVE_OCR_IMAGE_INVALID: /home/ada/scan.png: not an image").
function answerError(answer, { shown, isPath }) {
  const coded = programError(OCR, undefined, answer.error);
  const reason = typeof answer.reason === 'string' && answer.reason !== '' ? answer.reason : undefined;
  const message = [answer.error, shown, reason].filter((part) => part !== undefined).join(': ');
  const error = new VondrelNativeError(coded.code, message, { program: OCR });
  if (shown !== undefined && isPath) error.path = shown;
  if (reason !== undefined) error.reason = reason;
  if (Array.isArray(answer.installed)) error.installed = answer.installed.filter((code) => typeof code === 'string');
  return error;
}

function closed(w, status, killedBy) {
  clearTimeout(w.idleTimer);
  if (worker === w) worker = null;
  const entry = w.inFlight;
  if (entry) {
    w.inFlight = null;
    settle(entry, entry.aborted ? new AbortError(entry.signal) : deathError(w, status, killedBy));
  }
  pump();
}

function deathError(w, status, killedBy) {
  const notStarted = startError(OCR, { spawnError: w.startError, status, stderr: w.stderr });
  if (notStarted) return notStarted;
  if (killedBy) return new VondrelNativeError(packageCodes.processFailed, `${OCR} was ended by ${killedBy}`, { program: OCR });
  const text = w.stderr.trim();
  return new VondrelNativeError(packageCodes.processFailed, `${OCR} ended with status ${status}${text ? `: ${text}` : ''}`,
    { program: OCR, exitStatus: status });
}

// Closing its input ends the helper after its last answer; a signal ends it at once.
function end(w, signal) {
  w.ending = true;
  clearTimeout(w.idleTimer);
  if (signal) w.child.kill(signal);
  else w.child.stdin.end();
  setReferenced(w, queue.length > 0 || w.inFlight !== null);
}

function goIdle(w) {
  setReferenced(w, false);
  clearTimeout(w.idleTimer);
  w.idleTimer = setTimeout(() => end(w), settings.idleMilliseconds);
  w.idleTimer.unref();
}

// Whether the process and its pipes keep the event loop alive.
function setReferenced(w, referenced) {
  for (const handle of [w.child, w.child.stdin, w.child.stdout, w.child.stderr]) {
    if (referenced) handle.ref();
    else handle.unref();
  }
}

// The current process's id (or null) and how many processes have been started so far.
function status() {
  return { pid: worker ? worker.child.pid : null, started };
}

module.exports = { request, settings, status };
