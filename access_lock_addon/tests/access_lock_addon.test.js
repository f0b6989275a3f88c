'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');
const { spawnSync } = require('node:child_process');
const { shippedAddonPath, testAddonPath, backendFile, authenticate } =
  require('../../common/testing/js/access_lock_backend');

const backend = backendFile();
test.after(() => backend.remove());
const addon = require(testAddonPath);

const keys = ['ok', 'cancelled', 'code', 'message'];
const failedText = 'Systemauthentifizierung ist fehlgeschlagen.';
const unavailableText = 'Systemauthentifizierung ist nicht verfügbar.';

test('both builds export authenticate, then touchIDSymbol, and nothing else', () => {
  for (const file of [shippedAddonPath, testAddonPath]) {
    assert.deepEqual(Object.keys(require(file)), ['authenticate', 'touchIDSymbol']);
  }
});

test('wrong arguments throw a TypeError at once and never call back', async () => {
  backend.write({}, { recordReasons: true });
  let calls = 0;
  const callback = () => { calls++; };
  const needed = 'reason und callback werden benötigt.';
  const invalid = 'Ungültiger Grund.';
  const cases = [
    ['two arguments', ['Entsperren', callback], needed],
    ['four arguments', [null, 'Entsperren', callback, 1], needed],
    ['no arguments', [], needed],
    ['a reason that is not a string', [null, 42, callback], needed],
    ['a String object as reason', [null, new String('Entsperren'), callback], needed],
    ['a callback that is not a function', [null, 'Entsperren', 'callback'], needed],
    ['a reason that is not a string and no callback', [null, 42, 42], needed],
    ['an empty reason', [null, '', callback], invalid],
    ['301 ASCII characters', [null, 'a'.repeat(301), callback], invalid],
    ['151 characters of two bytes', [null, 'ä'.repeat(151), callback], invalid],
    ['101 characters of three bytes', [null, '€'.repeat(101), callback], invalid],
    ['an empty reason and no callback', [null, '', undefined], needed],
  ];
  for (const [name, args, message] of cases) {
    assert.throws(() => addon.authenticate(...args), (error) => {
      assert.equal(error.constructor, TypeError, name);
      assert.equal(error.message, message, name);
      return true;
    }, name);
  }
  await new Promise((resolve) => setTimeout(resolve, 200));
  assert.equal(calls, 0);
  assert.deepEqual(backend.reasons(), []);
});

test('reasons up to 300 bytes reach the authenticator unchanged, whatever the first argument', async () => {
  backend.write({}, { recordReasons: true });
  const reasons = ['a'.repeat(300), 'ä'.repeat(150), '€'.repeat(100), 'x', 'Notizen entsperren 🔒'];
  const firsts = [undefined, null, {}, 'window', 7];
  for (let i = 0; i < reasons.length; i++) {
    const result = await authenticate(addon, reasons[i], firsts[i]);
    assert.deepEqual(result, { ok: true, cancelled: false, code: '', message: '' });
  }
  assert.deepEqual(backend.reasons(), reasons);
});

test('the callback runs once with this undefined and a result holding all four keys in order', async () => {
  backend.write({});
  const { self, args } = await new Promise((resolve) => {
    addon.authenticate(null, 'Entsperren', function (...args) { resolve({ self: this, args }); });
  });
  assert.equal(self, undefined);
  assert.equal(args.length, 1);
  assert.deepEqual(Object.keys(args[0]), keys);
  assert.deepEqual(args[0], { ok: true, cancelled: false, code: '', message: '' });
});

test('outcomes of a check map onto codes and messages', async () => {
  const cases = [
    ['the user dismissed the prompt', { kind: 'failed', code: -2 }, true, 'LOCAL_AUTH_CANCELLED', failedText],
    ['the application cancelled', { kind: 'failed', code: -9, description: 'Abgebrochen.' }, true, 'LOCAL_AUTH_CANCELLED', 'Abgebrochen.'],
    ['the system cancelled', { kind: 'failed', code: -4 }, true, 'LOCAL_AUTH_CANCELLED', failedText],
    ['a wrong password', { kind: 'failed', code: -1, description: 'Falsches Passwort.' }, false, 'LOCAL_AUTH_FAILED', 'Falsches Passwort.'],
    ['another code', { kind: 'failed', code: -3 }, false, 'LOCAL_AUTH_FAILED', failedText],
    ['no error at all', { kind: 'failed' }, false, 'LOCAL_AUTH_FAILED', failedText],
    ['nobody to ask, found only during the check', { kind: 'unavailable' }, false, 'LOCAL_AUTH_UNAVAILABLE', unavailableText],
  ];
  for (const [name, outcome, cancelled, code, message] of cases) {
    backend.write({ outcome });
    const result = await authenticate(addon, 'Entsperren');
    assert.deepEqual(Object.keys(result), keys, name);
    assert.deepEqual(result, { ok: false, cancelled, code, message }, name);
  }
});

test('a policy that cannot be evaluated answers unavailable without starting a check', async () => {
  for (const [text, message] of [['', unavailableText], ['Kein Authentifizierungsdienst.', 'Kein Authentifizierungsdienst.']]) {
    backend.write({ unavailable: text, outcome: { kind: 'failed', code: -2 } }, { recordReasons: true });
    const result = await authenticate(addon, 'Entsperren');
    assert.deepEqual(result, { ok: false, cancelled: false, code: 'LOCAL_AUTH_UNAVAILABLE', message });
    assert.deepEqual(backend.reasons(), []);
  }
});

// Runs `code` in a new Node.js process with `env` added to this one's environment.
function runNode(code, env = {}) {
  return spawnSync(process.execPath, ['-e', code], {
    env: { ...process.env, ...env }, encoding: 'utf8', timeout: 20000, killSignal: 'SIGKILL',
  });
}

test('the shipped addon without a reachable system bus answers unavailable', () => {
  const run = runNode(`
    require(${JSON.stringify(shippedAddonPath)}).authenticate(null, 'Entsperren', (result) => console.log(JSON.stringify(result)));
  `, { DBUS_SYSTEM_BUS_ADDRESS: 'unix:path=' + path.join(os.tmpdir(), 'vondrel-no-such-bus', 'socket') });
  assert.equal(run.stderr, '');
  assert.equal(run.status, 0);
  assert.deepEqual(JSON.parse(run.stdout),
    { ok: false, cancelled: false, code: 'LOCAL_AUTH_UNAVAILABLE', message: unavailableText });
});

// The pixels of a PNG: checks the signature and every chunk's CRC, inflates the image data and
// The PNG chunk checksum (CRC-32, polynomial 0xEDB88320), computed here since zlib's own is
// exposed only from Node.js 20.15 on.
function crc32(bytes) {
  let crc = 0xffffffff;
  for (const byte of bytes) {
    crc ^= byte;
    for (let bit = 0; bit < 8; bit++) crc = (crc >>> 1) ^ (0xedb88320 & -(crc & 1));
  }
  return (crc ^ 0xffffffff) >>> 0;
}

// checks that each of its rows has a filter byte and the width's samples.
function decodePng(buffer) {
  assert.deepEqual([...buffer.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  let offset = 8;
  let header;
  const data = [];
  let ended = false;
  while (offset < buffer.length) {
    const length = buffer.readUInt32BE(offset);
    const type = buffer.toString('latin1', offset + 4, offset + 8);
    const body = buffer.subarray(offset + 8, offset + 8 + length);
    assert.equal(buffer.readUInt32BE(offset + 8 + length), crc32(buffer.subarray(offset + 4, offset + 8 + length)), type);
    if (type === 'IHDR') header = { width: body.readUInt32BE(0), height: body.readUInt32BE(4), depth: body[8], colour: body[9] };
    if (type === 'IDAT') data.push(body);
    if (type === 'IEND') ended = true;
    offset += 12 + length;
  }
  assert.ok(header && ended);
  const channels = { 0: 1, 2: 3, 3: 1, 4: 2, 6: 4 }[header.colour];
  const rowBytes = 1 + Math.ceil((header.width * channels * header.depth) / 8);
  const pixels = zlib.inflateSync(Buffer.concat(data));
  assert.equal(pixels.length, header.height * rowBytes);
  return { ...header, pixels };
}

// The icon theme (adwaita-icon-theme) is installed by scripts/setup.
test('touchIDSymbol gives a fresh 22 x 22 PNG of at most 65,536 bytes', () => {
  const first = addon.touchIDSymbol();
  assert.ok(Buffer.isBuffer(first));
  assert.ok(first.length > 0 && first.length <= 65536);
  const image = decodePng(first);
  assert.deepEqual([image.width, image.height], [22, 22]);
  const second = require(shippedAddonPath).touchIDSymbol('ignored', 1);
  assert.notEqual(second.buffer, first.buffer);
  assert.deepEqual(second, first);
});

test('touchIDSymbol gives null when no icon theme can be found', () => {
  const empty = fs.mkdtempSync(path.join(os.tmpdir(), 'vondrel-no-icons-'));
  try {
    const run = runNode(`console.log(require(${JSON.stringify(shippedAddonPath)}).touchIDSymbol());`,
      { XDG_DATA_DIRS: empty, XDG_DATA_HOME: empty, HOME: empty });
    assert.deepEqual({ status: run.status, stdout: run.stdout, stderr: run.stderr }, { status: 0, stdout: 'null\n', stderr: '' });
  } finally {
    fs.rmSync(empty, { recursive: true, force: true });
  }
});
