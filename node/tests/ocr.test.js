'use strict';
// Text recognition against the real OCR helper through the package's one shared warm process:
// request order, aborts, the process's death and its exit when idle.
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');
const { setTimeout: delay } = require('node:timers/promises');
const { native, packageFolder, repositoryRoot, buildDirectory } = require('../testing/package_under_test');
const worker = require('../lib/ocr_worker');

const { ocr, VondrelNativeError } = native;
const OCR = 'vondrel-native-ocr';
const fixtures = path.join(repositoryRoot, 'ocr_helper', 'tests', 'fixtures');
const image = (name) => path.join(fixtures, `${name}.png`);
const text = (name) => fs.readFileSync(path.join(fixtures, `${name}.txt`), 'utf8').trimEnd();
const defaultIdle = worker.settings.idleMilliseconds;

async function untilNoWorker() {
  while (worker.status().pid !== null) await delay(10);
}

// Ends the shared process: one more request, so that the idle period that follows is short.
async function retire() {
  worker.settings.idleMilliseconds = 0;
  try {
    await ocr.recognize(image('umlauts'));
    await untilNoWorker();
  } finally {
    worker.settings.idleMilliseconds = defaultIdle;
  }
}

// A running shared process, stopped (SIGSTOP) so that whatever is sent to it stays unanswered.
async function stoppedWorker() {
  await ocr.recognize(image('umlauts'));
  const { pid } = worker.status();
  process.kill(pid, 'SIGSTOP');
  return pid;
}

// Whether a process that is not our child has ended (reaped, or a zombie of whoever adopted it).
function ended(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /s, '').startsWith('Z');
  } catch (error) {
    if (error.code === 'ENOENT') return true;
    throw error;
  }
}

test('requests are answered in call order by one warm process; failures reject with the helper\'s code', async () => {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'vondrel-native-ocr-'));
  // A file named like one of the helper's own words is still read as an image.
  fs.writeFileSync(path.join(folder, '--help'), 'not an image');
  const cwd = process.cwd();
  process.chdir(folder);
  const startedBefore = worker.status().started;
  try {
    fs.mkdirSync(path.join(folder, 'folder.png'));
    const cases = [
      { file: image('umlauts'), text: text('umlauts') },
      { file: '--help', code: 'NATIVE_OCR_IMAGE_INVALID', reason: 'not an image' },
      { file: image('note_1x'), text: text('note_1x') },
      { file: path.join(folder, 'missing.png'), code: 'NATIVE_OCR_IMAGE_INVALID', reason: 'no such file' },
      { file: 'folder.png', code: 'NATIVE_OCR_IMAGE_INVALID', reason: 'not a regular file' },
      { file: path.join(fixtures, 'oversized.png'), code: 'NATIVE_OCR_IMAGE_INVALID', reason: 'larger than 100 megapixels' },
      { file: 'nul\0byte.png', code: 'NATIVE_OCR_INPUT_INVALID', reason: 'a path holds no NUL character' },
      { file: image('umlauts'), text: text('umlauts') },
    ];
    const outcomes = await Promise.all(cases.map((c) => ocr.recognize(c.file).then((result) => ({ result }), (error) => ({ error }))));
    const { pid } = worker.status();
    cases.forEach((c, i) => {
      const { result, error } = outcomes[i];
      if (c.text !== undefined) {
        assert.equal(result.text, c.text, c.file);
        assert.deepEqual(result.boxes.map((b) => b.id), result.boxes.map((_, n) => n + 1));
      } else {
        assert.ok(error instanceof VondrelNativeError, c.file);
        const shown = path.resolve(folder, c.file);
        assert.deepEqual([error.code, error.message, error.path, error.reason, error.exitStatus, error.program],
          [c.code, `${c.code}: ${shown}: ${c.reason}`, shown, c.reason, undefined, OCR], c.file);
      }
    });
    // Calls one after another reuse the same process too.
    assert.equal((await ocr.recognize(image('note_1x'))).text, text('note_1x'));
    assert.deepEqual(worker.status(), { pid, started: startedBefore + 1 });
  } finally {
    process.chdir(cwd);
    fs.rmSync(folder, { recursive: true, force: true });
  }
  await assert.rejects(ocr.recognize(''), { code: 'USAGE' });
});

test('an abort drops a queued request unsent and restarts the process for the one in flight', async () => {
  const pid = await stoppedWorker();
  const inFlight = new AbortController();
  const queued = new AbortController();
  const first = ocr.recognize(image('umlauts'), { signal: inFlight.signal });
  const dropped = ocr.recognize(image('umlauts'), { signal: queued.signal });
  const behind = ocr.recognize(image('note_1x'));
  queued.abort();
  // Rejected while the process is still stopped: the queued request never waits for it.
  await assert.rejects(dropped, { name: 'AbortError', code: 'ABORT_ERR' });
  inFlight.abort(new Error('closing'));
  await assert.rejects(first, (error) => error.name === 'AbortError' && error.cause.message === 'closing');
  assert.throws(() => process.kill(pid, 0), { code: 'ESRCH' });
  assert.equal((await behind).text, text('note_1x'));
  assert.notEqual(worker.status().pid, pid);
  await assert.rejects(ocr.recognize(image('umlauts'), { signal: AbortSignal.abort() }), { name: 'AbortError' });

  // What the helper was sent, seen through a wrapper that copies its input to a log.
  await retire();
  const prefix = fs.mkdtempSync(path.join(os.tmpdir(), 'vondrel-native-prefix-'));
  const programs = path.join(prefix, 'libexec', 'vondrel-notes');
  fs.mkdirSync(programs, { recursive: true });
  const log = path.join(prefix, 'requests');
  const helper = path.join(buildDirectory, 'libexec', 'vondrel-notes', OCR);
  fs.writeFileSync(path.join(programs, OCR), `#!/bin/bash\nexec '${helper}' "$@" < <(tee -a '${log}' 2>/dev/null)\n`, { mode: 0o755 });
  process.env.VONDREL_NATIVE_PREFIX = prefix;
  worker.settings.idleMilliseconds = 0;
  try {
    const controller = new AbortController();
    const results = [ocr.recognize(image('umlauts')), ocr.recognize(image('small_ui'), { signal: controller.signal }), ocr.recognize(image('note_1x'))];
    controller.abort();
    await assert.rejects(results[1], { name: 'AbortError' });
    assert.deepEqual([(await results[0]).text, (await results[2]).text], [text('umlauts'), text('note_1x')]);
    await untilNoWorker();
    assert.deepEqual(fs.readFileSync(log, 'utf8').split('\n'),
      [JSON.stringify({ path: image('umlauts') }), JSON.stringify({ path: image('note_1x') }), '']);
  } finally {
    await untilNoWorker();
    worker.settings.idleMilliseconds = defaultIdle;
    process.env.VONDREL_NATIVE_PREFIX = buildDirectory;
    fs.rmSync(prefix, { recursive: true, force: true });
  }
});

test('a process that dies fails the request in flight, and the next request gets a fresh one', async () => {
  const pid = await stoppedWorker();
  const first = ocr.recognize(image('umlauts'));
  const behind = ocr.recognize(image('note_1x'));
  process.kill(pid, 'SIGKILL');
  await assert.rejects(first, (error) => {
    assert.ok(error instanceof VondrelNativeError);
    assert.deepEqual([error.code, error.message, error.program], ['NATIVE_PROCESS_FAILED', `${OCR} was ended by SIGKILL`, OCR]);
    return true;
  });
  assert.equal((await behind).text, text('note_1x'));

  // One that dies while idle is replaced on the next request.
  const idle = worker.status().pid;
  assert.notEqual(idle, pid);
  process.kill(idle, 'SIGKILL');
  await untilNoWorker();
  assert.equal((await ocr.recognize(image('umlauts'))).text, text('umlauts'));
  assert.notEqual(worker.status().pid, idle);
});

test('an idle process exits after the idle period and never keeps the application running', { timeout: 60000 }, async () => {
  worker.settings.idleMilliseconds = 50;
  try {
    await ocr.recognize(image('umlauts'));
    const { pid } = worker.status();
    await untilNoWorker();
    assert.throws(() => process.kill(pid, 0), { code: 'ESRCH' });
  } finally {
    worker.settings.idleMilliseconds = defaultIdle;
  }

  // An application with a long idle period ends on its own after its last call; the helper
  // then sees its input end and exits too.
  const script = `
    const native = require(${JSON.stringify(packageFolder)});
    const worker = require(${JSON.stringify(path.join(packageFolder, 'lib', 'ocr_worker'))});
    worker.settings.idleMilliseconds = 600000;
    native.ocr.recognize(${JSON.stringify(image('umlauts'))})
      .then((result) => console.log(JSON.stringify({ text: result.text, pid: worker.status().pid })));`;
  const child = spawn(process.execPath, ['-e', script], {
    env: { ...process.env, VONDREL_NATIVE_PREFIX: buildDirectory }, stdio: ['ignore', 'pipe', 'inherit'],
  });
  let out = '';
  child.stdout.on('data', (chunk) => { out += chunk; });
  const status = await new Promise((resolve) => child.on('close', resolve));
  assert.equal(status, 0);
  const answer = JSON.parse(out);
  assert.equal(answer.text, text('umlauts'));
  while (!ended(answer.pid)) await delay(10);
});

test('images come as paths, file: URLs or bytes; bytes go through a private file removed after the answer', async () => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'vondrel-native-ocr-tmp-'));
  const savedTmp = process.env.TMPDIR;
  process.env.TMPDIR = tmp;
  try {
    const bytes = fs.readFileSync(image('umlauts'));
    const pid = await stoppedWorker();
    const pending = ocr.recognize(bytes);
    // While the helper is stopped, the file waits for it: mode 600 in a folder of mode 700.
    let entries;
    while ((entries = fs.readdirSync(tmp)).length === 0) await delay(5);
    const folder = path.join(tmp, entries[0]);
    while (!fs.existsSync(path.join(folder, 'image'))) await delay(5);
    assert.equal(fs.statSync(folder).mode & 0o777, 0o700);
    assert.equal(fs.statSync(path.join(folder, 'image')).mode & 0o777, 0o600);
    process.kill(pid, 'SIGCONT');
    assert.equal((await pending).text, text('umlauts'));
    assert.deepEqual(fs.readdirSync(tmp), []);

    const cases = [
      { image: new Uint8Array(bytes), text: text('umlauts') },
      { image: new URL(`file://${image('note_1x')}`), text: text('note_1x') },
      { image: Buffer.from('not an image'), code: 'NATIVE_OCR_IMAGE_INVALID', message: 'NATIVE_OCR_IMAGE_INVALID: the image bytes: not an image' },
      { image: new URL('https://example.com/a.png'), code: 'USAGE' },
      { image: 42, code: 'USAGE' },
      { image: undefined, code: 'USAGE' },
    ];
    for (const c of cases) {
      if (c.text !== undefined) {
        assert.equal((await ocr.recognize(c.image)).text, c.text);
      } else {
        await assert.rejects(ocr.recognize(c.image), (error) => {
          assert.equal(error.code, c.code);
          if (c.message) assert.deepEqual([error.message, error.path, error.reason], [c.message, undefined, 'not an image']);
          return true;
        });
      }
    }
    assert.deepEqual(fs.readdirSync(tmp), []);
  } finally {
    // The shared process was started with this TMPDIR; the next one gets the usual one.
    await retire();
    if (savedTmp === undefined) delete process.env.TMPDIR;
    else process.env.TMPDIR = savedTmp;
    fs.rmSync(tmp, { recursive: true, force: true });
  }
});

test('languages choose the models, and a missing one names what is installed', async () => {
  const languages = path.join(fixtures, 'languages');
  const read = (name, codes) => ocr.recognize(path.join(languages, `${name}.png`), { languages: codes });
  const truth = (name) => fs.readFileSync(path.join(languages, `${name}.txt`), 'utf8').trimEnd();
  assert.equal((await read('rus', ['rus'])).text, truth('rus'));
  assert.equal((await read('fra', ['fra', 'deu'])).text, truth('fra'));
  await assert.rejects(read('pol', ['pol', 'xyz']), (error) => {
    assert.equal(error.code, 'NATIVE_OCR_LANGUAGE_UNAVAILABLE');
    assert.match(error.message, /^NATIVE_OCR_LANGUAGE_UNAVAILABLE: .*pol\.png: no model for xyz; installed: /);
    for (const code of ['deu', 'eng', 'fra', 'pol', 'rus']) assert.ok(error.installed.includes(code), code);
    return true;
  });
  for (const bad of [[], 'fra', ['../eng'], ['fra+deu'], [5], new Array(17).fill('eng')]) {
    await assert.rejects(read('fra', bad), { code: 'USAGE' }, JSON.stringify(bad));
  }
  // Without languages, German and English as before.
  assert.equal((await ocr.recognize(image('umlauts'))).text, text('umlauts'));
});

test('warmUp starts the shared process ahead of the first call, which then finds it ready', async () => {
  await retire();
  const startedBefore = worker.status().started;
  await ocr.warmUp();
  const { pid } = worker.status();
  assert.notEqual(pid, null);
  assert.equal((await ocr.recognize(image('umlauts'))).text, text('umlauts'));
  assert.deepEqual(worker.status(), { pid, started: startedBefore + 1 });
  await ocr.warmUp({ languages: ['pol'] });
  await assert.rejects(ocr.warmUp({ languages: ['xyz'] }), { code: 'NATIVE_OCR_LANGUAGE_UNAVAILABLE' });
  await assert.rejects(ocr.warmUp({ languages: 'pol' }), { code: 'USAGE' });
  assert.equal(worker.status().pid, pid);
});
