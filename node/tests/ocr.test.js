'use strict';
// Text recognition against the real OCR helper, and what an abort does to the helper's process.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');
const { native, repositoryRoot, buildDirectory } = require('../testing/package_under_test');

const { ocr, VondrelNativeError } = native;
const fixtures = path.join(repositoryRoot, 'ocr_helper', 'tests', 'fixtures');

test('an image is recognized into lines; failures reject with the helper\'s code', async () => {
  const result = await ocr.recognize(path.join(fixtures, 'umlauts.png'));
  assert.equal(result.text, fs.readFileSync(path.join(fixtures, 'umlauts.txt'), 'utf8').trimEnd());
  assert.deepEqual(result.boxes.map((b) => b.id), result.boxes.map((_, i) => i + 1));

  // A file named like one of the helper's own words is still read as an image.
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'vondrel-native-ocr-'));
  fs.writeFileSync(path.join(folder, '--help'), 'not an image');
  const cwd = process.cwd();
  process.chdir(folder);
  try {
    for (const file of ['--help', path.join(folder, 'missing.png')]) {
      await assert.rejects(ocr.recognize(file), (error) => {
        assert.ok(error instanceof VondrelNativeError);
        assert.deepEqual([error.code, error.message, error.exitStatus, error.program],
          ['NATIVE_OCR_IMAGE_INVALID', 'NATIVE_OCR_IMAGE_INVALID', 2, 'vondrel-native-ocr']);
        return true;
      });
    }
  } finally {
    process.chdir(cwd);
    fs.rmSync(folder, { recursive: true, force: true });
  }
  await assert.rejects(ocr.recognize(''), { code: 'USAGE' });
});

test('aborting a recognition ends the helper\'s process before the promise rejects', async () => {
  // A stand-in helper that records its process id and waits, in a prefix of its own.
  const prefix = fs.mkdtempSync(path.join(os.tmpdir(), 'vondrel-native-prefix-'));
  const programs = path.join(prefix, 'libexec', 'vondrel-notes');
  fs.mkdirSync(programs, { recursive: true });
  const pidFile = path.join(prefix, 'pid');
  fs.writeFileSync(path.join(programs, 'vondrel-native-ocr'), `#!/bin/sh\necho $$ > '${pidFile}.new' && mv '${pidFile}.new' '${pidFile}'\nexec sleep 30\n`, { mode: 0o755 });
  process.env.VONDREL_NATIVE_PREFIX = prefix;
  try {
    const controller = new AbortController();
    const pending = ocr.recognize('image.png', { signal: controller.signal });
    while (!fs.existsSync(pidFile)) await new Promise((resolve) => setTimeout(resolve, 10));
    const pid = Number(fs.readFileSync(pidFile, 'utf8'));
    controller.abort();
    await assert.rejects(pending, { name: 'AbortError' });
    assert.throws(() => process.kill(pid, 0), { code: 'ESRCH' });
  } finally {
    process.env.VONDREL_NATIVE_PREFIX = buildDirectory;
    fs.rmSync(prefix, { recursive: true, force: true });
  }

  // The real helper, aborted while it reads.
  const controller = new AbortController();
  const pending = ocr.recognize(path.join(fixtures, 'note_2x.png'), { signal: controller.signal });
  setTimeout(() => controller.abort(), 20);
  await assert.rejects(pending, { name: 'AbortError' });
});
