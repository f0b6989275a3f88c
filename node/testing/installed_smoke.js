'use strict';
// Uses every program and addon of an installed @vondrel/native the way an application does, with
// nothing but Node.js's own modules:
//   node installed_smoke.js PACKAGE_FOLDER OCR_FIXTURE.png
// PACKAGE_FOLDER is the package (node/ of a checkout, or node_modules/@vondrel/native); it finds
// its files as it always does (VONDREL_NATIVE_PREFIX, its prebuilds/, /usr). The store and the
// calendars are in a scratch folder. Prints one line and exits 0, or the first failure and 1.
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const [packageFolder, fixture] = process.argv.slice(2).map((p) => path.resolve(p));
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'vondrel-native-smoke-'));
process.env.VONDREL_NOTES_WIDGET_DIR = path.join(scratch, 'store');
process.env.VONDREL_CALENDAR_ROOTS = path.join(scratch, 'calendars');
const native = require(packageFolder);
const { programPath } = require(path.join(packageFolder, 'lib', 'locate'));

async function main() {
  const { widgets, calendar, ocr, passkey, accessLock } = native;
  await widgets.writeSnapshot({ schema: 1, generatedAt: '2025-03-14T08:00:00Z', language: 'de',
    tasks: [{ id: 't1', title: 'Zahnarzt', overdue: false, priority: 1, dueAt: '2025-03-15T09:30:00Z' },
      { id: 't2', title: 'Steuer', overdue: true, priority: 2, dueAt: '2025-04-20T14:00:00Z' }],
    notes: [{ id: 'n1', title: 'Einkauf', modifiedAt: '2025-03-10T10:00:00Z', excerpt: 'Milch' }] });
  assert.equal((await widgets.readSnapshot()).tasks.length, 2);

  // The widget host draws the snapshot with German dates.
  const host = programPath('VondrelNotesWidget');
  const env = { ...process.env, TZ: 'UTC' };
  const args = ['--kind', 'VondrelNotesCombinedWidget', '--now', '2025-03-14T08:30:00Z'];
  execFileSync(host, ['render', ...args, '--out', path.join(scratch, 'widget.png')], { env });
  assert.equal(fs.readFileSync(path.join(scratch, 'widget.png')).subarray(0, 8).toString('hex'), '89504e470d0a1a0a');
  const texts = execFileSync(host, ['inspect', ...args], { env, encoding: 'utf8' });
  for (const date of ['Morgen, 09:30', 'So., 20. Apr., 14:00', '10. März']) assert.ok(texts.includes(`"${date}"`), date);

  await widgets.completeTask('t1');
  assert.equal((await widgets.readCommands()).length, 1);
  widgets.reload();

  assert.equal(await calendar.requestAccess(), 'authorized');
  const [writable] = await calendar.calendars();
  const eventId = await calendar.upsertTodo({ calendarId: writable.id, todoId: 't1', title: 'Zahnarzt',
    start: '2025-03-15T09:30:00Z', end: '2025-03-15T10:30:00Z' });
  assert.ok(eventId);

  const text = (await ocr.recognize(fixture)).text;
  assert.equal(text.split('\n')[0], 'Über die Brücke gehen');

  const png = accessLock.touchIDSymbol();
  assert.ok(png === null || Buffer.isBuffer(png));
  const outcome = await accessLock.authenticate('Notizen entsperren');
  assert.equal(typeof outcome.ok, 'boolean');
  const assertion = await passkey.requestAssertion({ rpId: 'login.example.com', challenge: 'AAAA' });
  assert.equal(assertion.ok, false);
  assert.equal(typeof assertion.message, 'string');
  console.log(`smoke: bridge, widget host (German dates), calendar, OCR and the three addons run from ${path.dirname(host)};`,
    `touchIDSymbol: ${png ? 'PNG' : 'none'}, authenticate: ${outcome.code || 'ok'}, passkey: ${assertion.code}`);
}

main().then(() => fs.rmSync(scratch, { recursive: true, force: true }),
  (error) => { console.error(error); fs.rmSync(scratch, { recursive: true, force: true }); process.exit(1); });
