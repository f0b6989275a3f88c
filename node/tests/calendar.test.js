'use strict';
// The calendar calls against the real calendar helper over a vdir root of the test's own.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { test } = require('node:test');
const { native } = require('../testing/package_under_test');

const { calendar, VondrelNativeError } = native;

function calendarRoot() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'vondrel-native-calendar-'));
  process.env.VONDREL_CALENDAR_ROOTS = path.join(root, 'calendars');
  return root;
}

test('a to-do goes into a calendar with whole-second dates and comes back with Date objects', async () => {
  const root = calendarRoot();
  assert.equal(await calendar.status(), 'notDetermined');
  assert.equal(await calendar.requestAccess(), 'authorized');
  const [writable] = await calendar.calendars();
  assert.equal(writable.writable, true);

  const eventId = await calendar.upsertTodo({
    calendarId: writable.id, todoId: 't1', title: 'Zahnarzt',
    start: new Date('2025-03-14T08:30:00.456Z'), end: '2025-03-14T10:00:00+01:00', alarmMinutes: 15,
  });
  assert.ok(eventId.length > 0);
  // Events linked to a to-do are left out of listings; an event of the user's own is listed.
  fs.writeFileSync(path.join(process.env.VONDREL_CALENDAR_ROOTS, writable.id, 'own.ics'),
    'BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:own\r\nDTSTAMP:20250301T000000Z\r\n' +
    'DTSTART:20250314T120000Z\r\nDTEND:20250314T130000Z\r\nSUMMARY:Mittag\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n');
  const events = await calendar.events({ start: '2025-03-14T00:00:00Z', end: new Date('2025-03-15T00:00:00Z') });
  assert.deepEqual(events.map((e) => e.id), ['own']);
  assert.ok(events[0].start instanceof Date);
  assert.equal(events[0].start.toISOString(), '2025-03-14T12:00:00.000Z');

  const file = fs.readdirSync(path.join(process.env.VONDREL_CALENDAR_ROOTS, writable.id)).find((f) => f !== 'own.ics' && f.endsWith('.ics'));
  const text = fs.readFileSync(path.join(process.env.VONDREL_CALENDAR_ROOTS, writable.id, file), 'utf8');
  assert.match(text, /DTSTART:20250314T083000Z/);
  assert.match(text, /DTEND:20250314T090000Z/);

  await calendar.removeEvent(eventId);
  await calendar.removeEvent(eventId);
  fs.rmSync(root, { recursive: true, force: true });
});

test('the helper\'s fixed texts reject with their codes; bad dates are refused before it starts', async () => {
  const root = calendarRoot();
  const cases = [
    { call: () => calendar.calendars(), code: 'CALENDAR_ACCESS_DENIED', message: 'Kein Zugriff auf den Kalender.', status: 1 },
    { call: () => calendar.events({ start: '2025-03-01T00:00:00Z', end: '2025-03-02T00:00:00Z' }),
      code: 'CALENDAR_INVALID_REQUEST', message: 'Ungültige Kalenderanfrage.', status: 1 },
    { call: () => calendar.upsertTodo({ calendarId: 'none', title: 'x', start: new Date() }),
      code: 'CALENDAR_NOT_AVAILABLE', message: 'Der ausgewählte Kalender ist nicht verfügbar.', status: 1 },
    { call: () => calendar.events({ start: '2025-03-01', end: '2025-03-02T00:00:00Z' }), code: 'USAGE', status: undefined },
    { call: () => calendar.events({ start: new Date(NaN), end: new Date() }), code: 'USAGE', status: undefined },
    // Days that do not exist, and a year the helper cannot read, are refused rather than moved.
    { call: () => calendar.events({ start: '2025-02-30T00:00:00Z', end: '2025-04-31T10:00:00+02:00' }), code: 'USAGE', status: undefined },
    { call: () => calendar.events({ start: '2025-04-01T00:00:00Z', end: '2025-04-31T10:00:00+02:00' }), code: 'USAGE', status: undefined },
    { call: () => calendar.events({ start: new Date('2025-01-01'), end: new Date(Date.UTC(10000, 0, 1)) }), code: 'USAGE', status: undefined },
    { call: () => calendar.upsertTodo({ calendarId: 'c', title: 'x', start: new Date(), alarmMinutes: '5' }), code: 'USAGE', status: undefined },
  ];
  for (const c of cases) {
    await assert.rejects(c.call(), (error) => {
      assert.ok(error instanceof VondrelNativeError, String(error));
      assert.equal(error.code, c.code);
      assert.equal(error.exitStatus, c.status);
      if (c.message) assert.equal(error.message, c.message);
      if (c.status) assert.equal(error.program, 'VondrelCalendarHelper');
      return true;
    });
  }
  fs.rmSync(root, { recursive: true, force: true });
});

test('an aborted calendar call rejects with an AbortError', async () => {
  const root = calendarRoot();
  await assert.rejects(calendar.status({ signal: AbortSignal.abort() }), { name: 'AbortError', code: 'ABORT_ERR' });
  const controller = new AbortController();
  const pending = calendar.status({ signal: controller.signal });
  controller.abort();
  await assert.rejects(pending, { name: 'AbortError' });
  fs.rmSync(root, { recursive: true, force: true });
});

test('a calendar call that outlasts its time limit ends the helper and names the limit', async () => {
  const root = calendarRoot();
  const created = await calendar.requestAccess();
  assert.equal(created, 'authorized');
  const [target] = await calendar.calendars();
  const eventId = await calendar.upsertTodo({ calendarId: target.id, title: 'A', start: '2025-03-14T08:00:00Z' });
  // Another process holds the lock that every change of an existing event waits for.
  process.env.XDG_DATA_HOME = path.join(root, 'data');
  const lockFolder = path.join(root, 'data', 'vondrel-notes');
  fs.mkdirSync(lockFolder, { recursive: true });
  const holder = spawn('flock', [path.join(lockFolder, 'calendar.lock'), 'sleep', '30'], { stdio: 'ignore' });
  await new Promise((resolve) => setTimeout(resolve, 200));
  try {
    const started = Date.now();
    await assert.rejects(
      calendar.upsertTodo({ calendarId: target.id, eventId, title: 'B', start: '2025-03-14T08:00:00Z' }, { timeout: 400 }),
      (error) => error instanceof VondrelNativeError && error.code === 'NATIVE_PROCESS_FAILED' && /400 ms/.test(error.message));
    assert.ok(Date.now() - started < 3000);
    await assert.rejects(calendar.status({ timeout: 0 }), { code: 'USAGE' });
    // A user's abort still wins as an AbortError.
    const controller = new AbortController();
    const pending = calendar.status({ signal: controller.signal, timeout: 10000 });
    controller.abort();
    await assert.rejects(pending, { name: 'AbortError' });
  } finally {
    holder.kill();
    delete process.env.XDG_DATA_HOME;
    fs.rmSync(root, { recursive: true, force: true });
  }
});
