'use strict';
// Programs that cannot start: a copy of the build's programs in a prefix of the test's own, each
// with one of its libraries renamed to one that does not exist (the loader ends it with status
// 127), or without the right to execute it. Every program call then rejects with
// NATIVE_LOAD_FAILED and the loader's own line.
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');
const { native, buildDirectory } = require('../testing/package_under_test');

const programs = ['VondrelNotesWidgetBridge', 'VondrelCalendarHelper', 'vondrel-native-ocr'];

// A copy of `file` whose first shared library other than libc is named with one letter changed.
function copyMissingALibrary(file, copy) {
  const needed = [...execFileSync('readelf', ['-d', file], { encoding: 'utf8' })
    .matchAll(/\(NEEDED\)\s+Shared library: \[([^\]]+)\]/g)].map((m) => m[1]).filter((name) => name !== 'libc.so.6');
  assert.ok(needed.length > 0, `${file} needs no library but libc`);
  const bytes = fs.readFileSync(file);
  const name = Buffer.from(`${needed[0]}\0`);
  const at = bytes.indexOf(name);
  const missing = 'libgone'.padEnd(needed[0].length, '-');
  for (let i = at; i >= 0; i = bytes.indexOf(name, i + 1)) bytes.write(missing, i, 'latin1');
  fs.writeFileSync(copy, bytes, { mode: 0o755 });
}

async function everyProgramCall() {
  const { widgets, calendar, ocr } = native;
  const fixture = path.join(__dirname, '..', '..', 'ocr_helper', 'tests', 'fixtures', 'umlauts.png');
  return [
    ['writeSnapshot', () => widgets.writeSnapshot({ schema: 1, generatedAt: new Date(), language: 'de', tasks: [] })],
    ['readSnapshot', () => widgets.readSnapshot()],
    ['readCommands', () => widgets.readCommands()],
    ['completeTask', () => widgets.completeTask('t1')],
    ['calendar.status', () => calendar.status()],
    ['calendar.calendars', () => calendar.calendars()],
    ['ocr.recognize', () => ocr.recognize(fixture)],
  ];
}

test('every program call rejects with NATIVE_LOAD_FAILED when a program cannot start', async (t) => {
  const prefix = fs.mkdtempSync(path.join(os.tmpdir(), 'vondrel-native-start-'));
  const folder = path.join(prefix, 'libexec', 'vondrel-notes');
  fs.mkdirSync(folder, { recursive: true });
  const saved = process.env.VONDREL_NATIVE_PREFIX;
  process.env.VONDREL_NATIVE_PREFIX = prefix;
  process.env.VONDREL_NOTES_WIDGET_DIR = path.join(prefix, 'store');
  process.env.VONDREL_CALENDAR_ROOTS = path.join(prefix, 'calendars');
  t.after(() => {
    process.env.VONDREL_NATIVE_PREFIX = saved;
    fs.rmSync(prefix, { recursive: true, force: true });
  });

  for (const name of programs) {
    copyMissingALibrary(path.join(buildDirectory, 'libexec', 'vondrel-notes', name), path.join(folder, name));
  }
  for (const [what, call] of await everyProgramCall()) {
    await assert.rejects(call(), (error) => {
      assert.equal(error.code, 'NATIVE_LOAD_FAILED', `${what}: ${error.code} ${error.message}`);
      assert.match(error.message, /: error while loading shared libraries: libgone-*: cannot open shared object file/, what);
      assert.ok(!error.message.includes('\n'), what);
      assert.equal(error.exitStatus, 127, what);
      return true;
    });
  }

  // A file the system refuses to execute.
  for (const name of programs) fs.chmodSync(path.join(folder, name), 0o644);
  for (const [what, call] of await everyProgramCall()) {
    await assert.rejects(call(), (error) => {
      assert.equal(error.code, 'NATIVE_LOAD_FAILED', `${what}: ${error.code} ${error.message}`);
      assert.match(error.message, /could not be started: spawn .* EACCES/, what);
      return true;
    });
  }
});
