'use strict';
// The package as a whole: where it looks for its files, one version everywhere, declarations
// that type-check every call, the error table against the declared codes, and ES module import.
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');
const { native, packageFolder, repositoryRoot, buildDirectory } = require('../testing/package_under_test');
const locate = require('../lib/locate');
const { failureCodes, packageCodes } = require('../lib/errors');

test('files come from VONDREL_NATIVE_PREFIX, then the prebuilds (unpacked from app.asar), then /usr', () => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'vondrel-native-locate-'));
  const packed = path.join(root, 'resources', 'app.asar', 'node_modules', '@vondrel', 'native');
  const prebuilds = path.join(root, 'resources', 'app.asar.unpacked', 'node_modules', '@vondrel', 'native', 'prebuilds', 'linux-x64');
  const custom = path.join(root, 'custom');
  const files = {
    prebuiltProgram: path.join(prebuilds, 'libexec', 'vondrel-notes', 'VondrelCalendarHelper'),
    prebuiltAddon: path.join(prebuilds, 'lib', 'vondrel-native', 'vondrel_access_lock.node'),
    customAddon: path.join(custom, 'lib', 'x86_64-linux-gnu', 'vondrel-native', 'vondrel_access_lock.node'),
    customAddonPlain: path.join(custom, 'lib', 'vondrel-native', 'vondrel_access_lock.node'),
  };
  for (const file of Object.values(files)) {
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, '');
  }
  try {
    assert.deepEqual(locate.prefixes({ env: { VONDREL_NATIVE_PREFIX: custom }, packageFolder: packed }),
      [custom, prebuilds, '/usr']);
    const cases = [
      [{ VONDREL_NATIVE_PREFIX: custom }, 'program', 'VondrelCalendarHelper', files.prebuiltProgram],
      [{ VONDREL_NATIVE_PREFIX: custom }, 'addon', 'vondrel_access_lock', files.customAddon],
      [{}, 'addon', 'vondrel_access_lock', files.prebuiltAddon],
    ];
    for (const [env, kind, name, expected] of cases) {
      const found = kind === 'program' ? locate.programPath(name, { env, packageFolder: packed })
        : locate.addonPath(name, { env, packageFolder: packed });
      assert.equal(found, expected);
    }
    assert.equal(locate.unpackedPath('/opt/App/resources/app.asar'), '/opt/App/resources/app.asar.unpacked');
    assert.equal(locate.unpackedPath('/opt/app.asar.d/x'), '/opt/app.asar.d/x');
    assert.throws(() => locate.programPath('no-such-program', { env: { VONDREL_NATIVE_PREFIX: custom }, packageFolder: packed }),
      (error) => error instanceof native.VondrelNativeError && error.code === 'NATIVE_NOT_FOUND' &&
        error.message.includes(path.join(custom, 'libexec', 'vondrel-notes', 'no-such-program')));
  } finally {
    fs.rmSync(root, { recursive: true, force: true });
  }
});

test('the CMake project, the repository, the package and the Debian changelog carry one version', () => {
  const cmake = fs.readFileSync(path.join(repositoryRoot, 'CMakeLists.txt'), 'utf8');
  const version = /project\(\w+ VERSION (\d+\.\d+\.\d+)/.exec(cmake)[1];
  assert.equal(JSON.parse(fs.readFileSync(path.join(repositoryRoot, 'package.json'), 'utf8')).version, version);
  assert.equal(JSON.parse(fs.readFileSync(path.join(packageFolder, 'package.json'), 'utf8')).version, version);
  const changelog = fs.readFileSync(path.join(repositoryRoot, 'cmake', 'debian', 'changelog'), 'utf8');
  assert.equal(/^vondrel-native \(([^)]+)\)/.exec(changelog)[1], version);
  const bridge = path.join(buildDirectory, 'bin', 'VondrelNotesWidgetBridge');
  assert.equal(execFileSync(bridge, ['--version'], { encoding: 'utf8' }), `VondrelNotesWidgetBridge ${version}\n`);
});

test('every code the package can reject with is declared, and the declarations check every call', () => {
  const declarations = fs.readFileSync(path.join(packageFolder, 'index.d.ts'), 'utf8');
  const union = /export type VondrelNativeErrorCode =([^;]+);/.exec(declarations)[1];
  const declared = new Set([...union.matchAll(/'([A-Z_]+)'/g)].map((m) => m[1]));
  const used = new Set([...failureCodes.map((row) => row.code), ...Object.values(packageCodes)]);
  assert.deepEqual([...used].filter((code) => !declared.has(code)), []);
  assert.deepEqual([...declared].filter((code) => !used.has(code)), []);
  // Every code of the declarations, the addons' outcome codes too, is in a table of the package's
  // README or of the addons' READMEs.
  const readme = ['node', 'passkey_addon', 'access_lock_addon']
    .map((folder) => fs.readFileSync(path.join(repositoryRoot, folder, 'README.md'), 'utf8')).join('\n');
  const everyCode = new Set([...declarations.matchAll(/'([A-Z][A-Z_]+)'/g)].map((m) => m[1]));
  const tableRows = readme.split('\n').filter((line) => line.trimStart().startsWith('|')).join('\n');
  assert.deepEqual([...everyCode].filter((code) => !tableRows.includes(`\`${code}\``)), []);

  // The usage file imports the package by name, as an application does.
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'vondrel-native-types-'));
  try {
    fs.mkdirSync(path.join(folder, 'node_modules', '@vondrel'), { recursive: true });
    fs.symlinkSync(packageFolder, path.join(folder, 'node_modules', '@vondrel', 'native'));
    fs.symlinkSync(path.join(repositoryRoot, 'node_modules', '@types'), path.join(folder, 'node_modules', '@types'));
    fs.copyFileSync(path.join(packageFolder, 'testing', 'types', 'usage.ts'), path.join(folder, 'usage.ts'));
    const tsc = path.join(repositoryRoot, 'node_modules', 'typescript', 'bin', 'tsc');
    for (const resolution of [['--module', 'commonjs', '--moduleResolution', 'node10'], ['--module', 'node16', '--moduleResolution', 'node16']]) {
      try {
        execFileSync(process.execPath, [tsc, '--strict', '--noEmit', '--target', 'es2022', ...resolution,
          '--types', 'node', path.join(folder, 'usage.ts')], { cwd: folder, encoding: 'utf8' });
      } catch (error) {
        assert.fail(`tsc ${resolution.join(' ')}:\n${error.stdout}${error.stderr}`);
      }
    }
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
});

test('an ES module imports the same objects by name', () => {
  const code = `import * as esm from ${JSON.stringify(path.join(packageFolder, 'index.mjs'))};
    import { createRequire } from 'node:module';
    const cjs = createRequire(import.meta.url)(${JSON.stringify(packageFolder)});
    const names = ['widgets', 'calendar', 'ocr', 'passkey', 'accessLock', 'VondrelNativeError'];
    console.log(names.every((name) => esm[name] === cjs[name] && esm.default[name] === cjs[name]));`;
  assert.equal(execFileSync(process.execPath, ['--input-type=module', '-e', code], { encoding: 'utf8' }), 'true\n');
});
