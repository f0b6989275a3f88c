'use strict';
// The user's calendars through the calendar helper: one request per process.
const { runProgram, parseOutput } = require('./run');
const { toWireDate, fromWireDate } = require('./dates');
const { VondrelNativeError, AbortError, packageCodes, usageError } = require('./errors');

const HELPER = 'VondrelCalendarHelper';
// A calendar call that has not settled by then ends its helper: a file or a store that makes the
// helper hang must not leave the application waiting for ever.
const DEFAULT_TIMEOUT_MS = 30000;
const MAX_TIMEOUT_MS = 2 ** 31 - 1;

// The helper answers a failure with {"error":MESSAGE} on standard output; a helper that ended
// without one is reported with what it wrote, standard error included.
function helperText(stdout, stderr) {
  try {
    const reply = JSON.parse(stdout);
    if (reply && typeof reply.error === 'string') return reply.error;
  } catch {
    // an unreadable reply is reported as it came
  }
  return [stdout.trim(), stderr.trim()].filter((text) => text !== '').join('\n');
}

function timeoutOf(options) {
  const timeout = options.timeout === undefined ? DEFAULT_TIMEOUT_MS : options.timeout;
  // Node's timers fire at once for a delay beyond 2^31 - 1 ms, which would end every call.
  if (!Number.isSafeInteger(timeout) || timeout <= 0 || timeout > MAX_TIMEOUT_MS) {
    throw usageError(`timeout must be a positive integer of milliseconds, at most ${MAX_TIMEOUT_MS}`);
  }
  return timeout;
}

// Runs the helper for one request; its time limit ends it the way an abort does, and the call
// then rejects with a process failure that names the limit.
async function request(body, options = {}) {
  const { signal } = options;
  const timeout = timeoutOf(options);
  if (signal && signal.aborted) throw new AbortError(signal);
  const limit = new AbortController();
  const onAbort = () => limit.abort(signal.reason);
  if (signal) signal.addEventListener('abort', onAbort, { once: true });
  let expired = false;
  const timer = setTimeout(() => {
    expired = true;
    limit.abort();
  }, timeout);
  try {
    const stdout = await runProgram(HELPER, [], { input: JSON.stringify(body), signal: limit.signal, failureText: helperText });
    return parseOutput(HELPER, stdout);
  } catch (error) {
    if (error && error.name === 'AbortError') {
      if (expired && !(signal && signal.aborted)) {
        throw new VondrelNativeError(packageCodes.processFailed,
          `${HELPER} did not answer within ${timeout} ms and was ended`, { program: HELPER });
      }
      throw new AbortError(signal);
    }
    throw error;
  } finally {
    clearTimeout(timer);
    if (signal) signal.removeEventListener('abort', onAbort);
  }
}

function optionalString(value, name) {
  if (value === undefined || value === null) return undefined;
  if (typeof value !== 'string') throw usageError(`${name} must be a string`);
  return value;
}

function optionalDate(value, name) {
  return value === undefined || value === null ? undefined : toWireDate(value, name);
}

async function status(options) {
  return (await request({ command: 'status' }, options)).status;
}

async function requestAccess(options) {
  return (await request({ command: 'requestAccess' }, options)).status;
}

async function calendars(options) {
  return request({ command: 'calendars' }, options);
}

async function events({ start, end, calendarIds } = {}, options) {
  if (calendarIds !== undefined && calendarIds !== null &&
      !(Array.isArray(calendarIds) && calendarIds.every((id) => typeof id === 'string'))) {
    throw usageError('calendarIds must be an array of strings');
  }
  const body = { command: 'events', start: toWireDate(start, 'start'), end: toWireDate(end, 'end') };
  if (calendarIds) body.calendarIds = calendarIds;
  const list = await request(body, options);
  return list.map((event) => ({ ...event, start: fromWireDate(event.start), end: fromWireDate(event.end) }));
}

async function upsertTodo({ calendarId, todoId, title, start, end, alarmMinutes, eventId } = {}, options) {
  if (alarmMinutes !== undefined && alarmMinutes !== null && !Number.isSafeInteger(alarmMinutes)) {
    throw usageError('alarmMinutes must be an integer');
  }
  const body = {
    command: 'upsertTodo',
    calendarId: optionalString(calendarId, 'calendarId'),
    todoId: optionalString(todoId, 'todoId'),
    title: optionalString(title, 'title'),
    start: optionalDate(start, 'start'),
    end: optionalDate(end, 'end'),
    alarmMinutes: alarmMinutes === null ? undefined : alarmMinutes,
    eventId: optionalString(eventId, 'eventId'),
  };
  return (await request(body, options)).eventId;
}

async function removeEvent(eventId, options) {
  if (typeof eventId !== 'string') throw usageError('eventId must be a string');
  await request({ command: 'removeEvent', eventId }, options);
}

module.exports = { status, requestAccess, calendars, events, upsertTodo, removeEvent };
