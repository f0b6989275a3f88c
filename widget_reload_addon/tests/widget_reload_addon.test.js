'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { addonPath, sanitized } = require('../../common/testing/js/build_outputs');
const { startDatagramReceiver } = require('../../common/testing/js/datagram_receiver');

const libraryPath = addonPath('VondrelNotesWidgetReload');
const addon = require(libraryPath);
const kinds = ['VondrelNotesTasksWidget', 'VondrelNotesNotesWidget', 'VondrelNotesCombinedWidget'];

function temporaryFolder(t) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'vondrel-reload-'));
  t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
  return folder;
}

function hostSocket(runtimeDir) {
  return path.join(runtimeDir, 'vondrel-notes', 'widget-host.sock');
}

// Runs `body` with XDG_RUNTIME_DIR set to `value`, or unset when it is undefined; the addon reads
// the process environment on every call.
function withRuntimeDir(value, body) {
  const saved = process.env.XDG_RUNTIME_DIR;
  if (value === undefined) delete process.env.XDG_RUNTIME_DIR;
  else process.env.XDG_RUNTIME_DIR = value;
  try {
    return body();
  } finally {
    if (saved === undefined) delete process.env.XDG_RUNTIME_DIR;
    else process.env.XDG_RUNTIME_DIR = saved;
  }
}

async function startHost(t, runtimeDir) {
  const receiver = await startDatagramReceiver(hostSocket(runtimeDir));
  t.after(() => receiver.kill());
  return receiver;
}

test('the exports object holds exactly the function reload', () => {
  assert.deepEqual(Reflect.ownKeys(addon), ['reload']);
  assert.equal(typeof addon.reload, 'function');
  assert.equal(addon.reload.name, 'reload');
});

test('reload ignores its arguments and returns undefined when no host listens', (t) => {
  const nobodyListens = temporaryFolder(t);
  const staleFile = temporaryFolder(t);
  fs.mkdirSync(path.dirname(hostSocket(staleFile)));
  fs.writeFileSync(hostSocket(staleFile), 'not a socket');
  const environments = [
    ['a runtime folder without a socket', nobodyListens],
    ['a plain file where the socket belongs', staleFile],
    ['XDG_RUNTIME_DIR unset', undefined],
    ['a relative XDG_RUNTIME_DIR', 'relative/run'],
  ];
  const argumentLists = [[], [1, {}], [null, undefined, 'text', () => {}, Symbol('s'), 10n]];
  for (const [name, runtimeDir] of environments) {
    for (const args of argumentLists) {
      withRuntimeDir(runtimeDir, () => {
        assert.equal(addon.reload(...args), undefined, `${name}, ${args.length} arguments`);
      });
    }
  }
});

test('one reload() sends exactly the three widget kinds, in order', async (t) => {
  const runtimeDir = temporaryFolder(t);
  const host = await startHost(t, runtimeDir);
  assert.equal(withRuntimeDir(runtimeDir, () => addon.reload()), undefined);
  assert.deepEqual(await host.stop(), kinds);
});

test('reload returns at once while the host does not read its socket', async (t) => {
  const runtimeDir = temporaryFolder(t);
  const host = await startHost(t, runtimeDir);
  host.child.kill('SIGSTOP');
  // Far more requests than a socket queues: a blocking send would hang here.
  withRuntimeDir(runtimeDir, () => {
    for (let i = 0; i < 200; i++) addon.reload();
  });
  host.child.kill('SIGCONT');
  const received = await host.stop();
  assert.ok(received.length >= kinds.length);
  assert.deepEqual(received, received.map((_, i) => kinds[i % kinds.length]));
});

// A sanitizer build links and exports the sanitizer runtimes, so its shape is not the shipped one.
test('the library exports exactly its four symbols and needs no library of Node.js', { skip: sanitized && 'a sanitizer build' }, () => {
  const symbols = (...options) =>
    execFileSync('nm', ['-D', ...options, libraryPath], { encoding: 'utf8' })
      .trim().split('\n').map((line) => line.trim().split(/\s+/).slice(-2));
  // The C++ function's name is mangled; the C function's is not.
  assert.deepEqual(symbols('--defined-only').sort(([, a], [, b]) => a.localeCompare(b)), [
    ['T', '_Z24vondrelNotesReloadWidgetv'],
    ['T', 'napi_register_module_v1'],
    ['T', 'node_api_module_get_api_version_v1'],
    ['T', 'vondrel_notes_reload_widget'],
  ]);
  // The napi_* functions stay undefined, for the hosting process to supply.
  const napi = symbols('--undefined-only').map(([, name]) => name).filter((name) => name.startsWith('napi_'));
  assert.deepEqual(napi.sort(), ['napi_create_function', 'napi_get_undefined', 'napi_set_named_property']);
  const needed = [...execFileSync('readelf', ['-d', libraryPath], { encoding: 'utf8' }).matchAll(/\(NEEDED\).*\[(.+)\]/g)]
    .map((match) => match[1]);
  for (const library of needed) assert.match(library, /^lib(c|m|gcc_s|stdc\+\+)\.so\./);
});
