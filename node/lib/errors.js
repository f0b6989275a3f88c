'use strict';
// The one error class of the package, the codes the programs' fixed texts stand for, and the
// AbortError that aborted calls reject with.

const BRIDGE = 'VondrelNotesWidgetBridge';
const CALENDAR = 'VondrelCalendarHelper';
const OCR = 'vondrel-native-ocr';

// How a program's failure maps to a code: the first row whose program matches and whose `text`
// (the whole message) or `prefix` (its beginning) matches, or that has neither, wins.
const failureCodes = [
  { program: BRIDGE, text: 'Unbekannter Befehl.', code: 'USAGE' },
  { program: BRIDGE, status: 64, code: 'USAGE' },
  { program: BRIDGE, prefix: `${BRIDGE}: write-snapshot: invalid JSON document: `, code: 'SNAPSHOT_INVALID' },
  { program: BRIDGE, prefix: `${BRIDGE}: write-snapshot: the input is larger than `, code: 'SNAPSHOT_INVALID' },
  { program: BRIDGE, code: 'STORE_FAILED' },
  { program: CALENDAR, text: 'Ungültige Kalenderanfrage.', code: 'CALENDAR_INVALID_REQUEST' },
  { program: CALENDAR, text: 'Kein Zugriff auf den Kalender.', code: 'CALENDAR_ACCESS_DENIED' },
  { program: CALENDAR, text: 'Der ausgewählte Kalender ist nicht verfügbar.', code: 'CALENDAR_NOT_AVAILABLE' },
  { program: CALENDAR, text: 'Wiederkehrende Termine können hier nicht geändert werden.', code: 'CALENDAR_RECURRING_EVENT' },
  { program: CALENDAR, text: 'Wiederkehrende Termine können hier nicht entfernt werden.', code: 'CALENDAR_RECURRING_EVENT' },
  { program: CALENDAR, code: 'CALENDAR_FAILED' },
  { program: OCR, text: 'NATIVE_OCR_INPUT_INVALID', code: 'NATIVE_OCR_INPUT_INVALID' },
  { program: OCR, text: 'NATIVE_OCR_IMAGE_INVALID', code: 'NATIVE_OCR_IMAGE_INVALID' },
  { program: OCR, text: 'NATIVE_OCR_FAILED', code: 'NATIVE_OCR_FAILED' },
  { program: OCR, text: 'NATIVE_OCR_OUTPUT_FAILED', code: 'NATIVE_OCR_OUTPUT_FAILED' },
  { program: OCR, text: 'NATIVE_OCR_LANGUAGE_UNAVAILABLE', code: 'NATIVE_OCR_LANGUAGE_UNAVAILABLE' },
  { program: OCR, code: 'NATIVE_OCR_FAILED' },
];

// Codes of failures that no program reports: the package's own.
const packageCodes = {
  usage: 'USAGE',                       // a call with arguments the package or an addon rejects
  notFound: 'NATIVE_NOT_FOUND',         // a program or addon is in none of the places searched
  loadFailed: 'NATIVE_LOAD_FAILED',     // an addon could not be loaded, or a program could not start
  processFailed: 'NATIVE_PROCESS_FAILED', // a program could not start, ended by a signal or answered unreadably
};

class VondrelNativeError extends Error {
  constructor(code, message, { program, exitStatus, cause } = {}) {
    super(message, cause === undefined ? undefined : { cause });
    this.name = 'VondrelNativeError';
    this.code = code;
    this.program = program;
    this.exitStatus = exitStatus;
  }
}

// The error for a program's failure: its status and its one-line message.
function programError(program, exitStatus, message) {
  const row = failureCodes.find((r) => r.program === program &&
    (r.status === undefined || r.status === exitStatus) &&
    (r.text === undefined || r.text === message) &&
    (r.prefix === undefined || message.startsWith(r.prefix)));
  const text = message || `${program} ended with status ${exitStatus}`;
  return new VondrelNativeError(row ? row.code : packageCodes.processFailed, text, { program, exitStatus });
}

// A program that could not start: the system refused to run the file (ENOENT, EACCES: `spawnError`),
// or the dynamic loader ended it with status 127 (a missing library or symbol version), whose
// first line on standard error says why. Our programs never end with 127 themselves. Anything
// else gives null.
function startError(program, { spawnError, status, stderr = '' }) {
  if (spawnError) {
    return new VondrelNativeError(packageCodes.loadFailed, `${program} could not be started: ${spawnError.message}`,
      { program, cause: spawnError });
  }
  if (status !== 127) return null;
  const line = stderr.split('\n').find((l) => l.trim() !== '');
  return new VondrelNativeError(packageCodes.loadFailed, line ? line.trim() : `${program} could not be started (status 127)`,
    { program, exitStatus: status });
}

function usageError(message, cause) {
  return new VondrelNativeError(packageCodes.usage, message, { cause });
}

// Node.js's own APIs reject an aborted call with an Error named "AbortError", code "ABORT_ERR",
// carrying the signal's reason as its cause.
class AbortError extends Error {
  constructor(signal) {
    super('The operation was aborted', { cause: signal && signal.reason });
    this.name = 'AbortError';
    this.code = 'ABORT_ERR';
  }
}

function loadError(file, cause) {
  return new VondrelNativeError(packageCodes.loadFailed, `${file} could not be loaded: ${cause.message}`, { cause });
}

module.exports = { VondrelNativeError, AbortError, failureCodes, packageCodes, programError, startError, usageError, loadError };
