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
    { call: () => widgets.writeSnapshot({ schema: 1, generatedAt: new Date(Date.UTC(10000, 0, 1)) }),
      code: 'USAGE', status: undefined, message: /generatedAt is outside the years 0000 to 9999/ },
    { call: () => widgets.writeSnapshot({ schema: 1, padding: 'x'.repeat(16 * 1024 * 1024) }),
      code: 'SNAPSHOT_INVALID', status: 1, message: /the input is larger than 16777216 bytes/ },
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

test('calls on one store run in call order: the last write stays, and later calls see it', async () => {
  const store = testStore();
  const snapshot = (n) => ({ schema: 1, generatedAt: '2025-03-14T08:30:00Z', language: 'en',
    tasks: [{ id: `t${n}`, title: 'x'.repeat(n * 2000), overdue: false, priority: 0 }], notes: [] });
  for (let round = 0; round < 4; round += 1) {
    // Growing snapshots take longer to write, so unordered calls would let an earlier one win.
    const writes = Array.from({ length: 50 }, (_, n) => widgets.writeSnapshot(snapshot(n)));
    const completed = widgets.completeTask('t49');
    const read = widgets.readSnapshot();
    await Promise.all([...writes, completed]);
    const stored = await read;
    assert.deepEqual([stored.tasks[0].id, stored.tasks[0].completed], ['t49', true], `round ${round}`);
  }
  fs.rmSync(store, { recursive: true, force: true });
});

test('a call aborted while it waits for its turn never runs; the calls around it do', async () => {
  const store = testStore();
  const snapshot = (id) => ({ schema: 1, generatedAt: '2025-03-14T08:30:00Z', language: 'de',
    tasks: [{ id, title: 'T', overdue: false, priority: 0 }], notes: [] });
  const first = widgets.writeSnapshot(snapshot('first'));
  const controller = new AbortController();
  const skipped = widgets.writeSnapshot(snapshot('skipped'), { signal: controller.signal });
  const last = widgets.readSnapshot();
  controller.abort();
  await assert.rejects(skipped, { name: 'AbortError' });
  await first;
  assert.equal((await last).tasks[0].id, 'first');
  fs.rmSync(store, { recursive: true, force: true });
});

test('a program that answered keeps its answer when the abort comes too late to stop it', async () => {
  const prefix = fs.mkdtempSync(path.join(os.tmpdir(), 'vondrel-native-late-'));
  const programs = path.join(prefix, 'libexec', 'vondrel-notes');
  fs.mkdirSync(programs, { recursive: true });
  const bridge = path.join(programs, 'VondrelNotesWidgetBridge');
  // The first answers and ends while a child of its own keeps its output open; the second
  // finishes its work although asked to stop.
  const cases = [
    { script: 'echo \'{"schema":1}\'; (sleep 1) & exit 0', abortAfter: 'exit' },
    { script: 'trap "" TERM; sleep 0.3; echo \'{"schema":1}\'', abortAfter: 50 },
  ];
  const saved = process.env.VONDREL_NATIVE_PREFIX;
  process.env.VONDREL_NATIVE_PREFIX = prefix;
  try {
    for (const c of cases) {
      fs.writeFileSync(bridge, `#!/bin/sh\n${c.script}\n`, { mode: 0o755 });
      const controller = new AbortController();
      const read = widgets.readSnapshot({ signal: controller.signal });
      await new Promise((resolve) => setTimeout(resolve, c.abortAfter === 'exit' ? 300 : c.abortAfter));
      controller.abort();
      assert.deepEqual(await read, { schema: 1 }, c.script);
    }
  } finally {
    process.env.VONDREL_NATIVE_PREFIX = saved;
    fs.rmSync(prefix, { recursive: true, force: true });
  }
});
