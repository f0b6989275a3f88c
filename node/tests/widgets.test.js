'use strict';
// The widget calls against the real bridge (in test mode) and the real reload addon.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');
const { native } = require('../testing/package_under_test');
const { startDatagramReceiver } = require('../../common/testing/js/datagram_receiver');

const { widgets, VondrelNativeError } = native;

function testStore() {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'vondrel-native-widgets-'));
  process.env.VONDREL_NOTES_WIDGET_DIR = folder;
  return folder;
}

test('a snapshot with Date objects is stored with whole-second dates, completed and collected', async () => {
  const store = testStore();
  await widgets.writeSnapshot({
    schema: 1, generatedAt: new Date('2025-03-14T08:30:00.789Z'), language: 'en',
    tasks: [{ id: 'ä1', title: 'Milch', dueAt: '2025-03-15T09:00:00+01:00', overdue: false, priority: 2 }],
    notes: [{ id: 'n', title: 'Idee', excerpt: 'a/b', modifiedAt: new Date(Date.UTC(2025, 2, 1)) }],
  });
  const stored = await widgets.readSnapshot();
  assert.equal(stored.generatedAt, '2025-03-14T08:30:00Z');
  assert.equal(stored.notes[0].modifiedAt, '2025-03-01T00:00:00Z');
  assert.equal(stored.tasks[0].dueAt, '2025-03-15T09:00:00+01:00');

  await widgets.completeTask('ä1');
  assert.equal((await widgets.readSnapshot()).tasks[0].completed, true);
  const commands = await widgets.readCommands();
  assert.deepEqual(commands.map((c) => [c.action, c.taskId]), [['complete', 'ä1']]);
  assert.deepEqual(await widgets.readCommands(), []);
  fs.rmSync(store, { recursive: true, force: true });
});

test('bridge failures reject with the code of their kind and the bridge\'s own diagnostic', async () => {
  const store = testStore();
  const cases = [
    { call: () => widgets.writeSnapshot({ schema: '1' }), code: 'SNAPSHOT_INVALID', status: 1, message: /^VondrelNotesWidgetBridge: write-snapshot: invalid JSON document: schema/ },
    { call: () => widgets.writeSnapshot('{}'), code: 'USAGE', status: undefined, message: /object/ },
    { call: () => widgets.completeTask(7), code: 'USAGE', status: undefined, message: /string/ },
    { before: () => fs.writeFileSync(path.join(store, 'widget-snapshot.vdenc'), 'not sealed'),
      call: () => widgets.readSnapshot(), code: 'STORE_FAILED', status: 1, message: /^VondrelNotesWidgetBridge: read-snapshot: / },
  ];
  for (const c of cases) {
    if (c.before) c.before();
    await assert.rejects(c.call(), (error) => {
      assert.ok(error instanceof VondrelNativeError);
      assert.equal(error.code, c.code);
      assert.equal(error.exitStatus, c.status);
      assert.match(error.message, c.message);
      return true;
    });
  }
  fs.rmSync(store, { recursive: true, force: true });
});

test('reload asks the widget host for every kind, synchronously, through the addon', async () => {
  const runtime = fs.mkdtempSync(path.join(os.tmpdir(), 'vondrel-native-runtime-'));
  process.env.XDG_RUNTIME_DIR = runtime;
  const receiver = await startDatagramReceiver(path.join(runtime, 'vondrel-notes', 'widget-host.sock'));
  try {
    assert.equal(widgets.reload(), undefined);
    assert.deepEqual(await receiver.stop(),
      ['VondrelNotesTasksWidget', 'VondrelNotesNotesWidget', 'VondrelNotesCombinedWidget']);
  } finally {
    receiver.kill();
    fs.rmSync(runtime, { recursive: true, force: true });
  }
});
