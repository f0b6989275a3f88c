'use strict';
// The npm tarball that scripts/package makes (VONDREL_NATIVE_TARBALL), installed into a fresh
// folder and used there with nothing but its own prebuilt files.
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');

const tarball = process.env.VONDREL_NATIVE_TARBALL;
const repositoryRoot = path.resolve(__dirname, '..', '..');
const rootPackage = JSON.parse(fs.readFileSync(path.join(repositoryRoot, 'package.json'), 'utf8'));

test('the tarball installs into a fresh folder and runs from its prebuilds', { skip: !tarball && 'made and run by scripts/package' }, () => {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'vondrel-native-tarball-'));
  try {
    fs.writeFileSync(path.join(folder, 'package.json'), '{"name":"app","version":"1.0.0","private":true}');
    execFileSync('npm', ['install', '--prefer-offline', '--no-audit', '--no-fund', '--ignore-scripts', '--loglevel=error', tarball],
      { cwd: folder, stdio: 'inherit' });
    const installed = path.join(folder, 'node_modules', '@vondrel', 'native');
    const env = { ...process.env, VONDREL_NOTES_WIDGET_DIR: path.join(folder, 'store') };
    delete env.VONDREL_NATIVE_PREFIX;
    const fixture = path.join(repositoryRoot, 'ocr_helper', 'tests', 'fixtures', 'umlauts.png');
    const script = `
      const native = require('@vondrel/native');
      const { programPath, addonPath } = require(${JSON.stringify(path.join(installed, 'lib', 'locate.js'))});
      (async () => {
        await native.widgets.writeSnapshot({ schema: 1, generatedAt: new Date(), language: 'de', tasks: [] });
        const snapshot = await native.widgets.readSnapshot();
        const text = (await native.ocr.recognize(${JSON.stringify(fixture)})).text;
        native.widgets.reload();
        await assert.rejects(native.ocr.recognize('missing.png'), { code: 'NATIVE_OCR_IMAGE_INVALID' });
        console.log(JSON.stringify({ language: snapshot.language, firstLine: text.split('\\n')[0],
          program: programPath('VondrelNotesWidgetBridge'), addon: addonPath('vondrel_access_lock') }));
      })().catch((error) => { console.error(error); process.exit(1); });`;
    const out = JSON.parse(execFileSync(process.execPath, ['-e', `const assert = require('node:assert/strict');${script}`],
      { cwd: folder, env, encoding: 'utf8' }));
    assert.equal(out.language, 'de');
    assert.equal(out.firstLine, 'Über die Brücke gehen');
    assert.ok(out.program.startsWith(path.join(installed, 'prebuilds', 'linux-x64')), out.program);
    assert.ok(out.addon.startsWith(path.join(installed, 'prebuilds', 'linux-x64')), out.addon);

    const esm = execFileSync(process.execPath, ['--input-type=module', '-e',
      "import { widgets, VondrelNativeError } from '@vondrel/native'; console.log(typeof widgets.readSnapshot, VondrelNativeError.name);"],
    { cwd: folder, env, encoding: 'utf8' });
    assert.equal(esm, 'function VondrelNativeError\n');

    // The package's own README and licence, and its types in an application that has only TypeScript.
    assert.match(fs.readFileSync(path.join(installed, 'README.md'), 'utf8'), /^# @vondrel\/native\n/);
    assert.match(fs.readFileSync(path.join(installed, 'LICENSE'), 'utf8'), /^Format: .*copyright-format/);
    execFileSync('npm', ['install', '--prefer-offline', '--no-audit', '--no-fund', '--ignore-scripts', '--loglevel=error',
      `typescript@${rootPackage.devDependencies.typescript}`], { cwd: folder, stdio: 'inherit' });
    fs.copyFileSync(path.join(repositoryRoot, 'node', 'testing', 'types', 'usage.ts'), path.join(folder, 'usage.ts'));
    for (const module of ['commonjs', 'node16']) {
      try {
        execFileSync(process.execPath, [path.join(folder, 'node_modules', 'typescript', 'bin', 'tsc'), '--strict', '--noEmit',
          '--target', 'es2022', '--module', module, 'usage.ts'], { cwd: folder, encoding: 'utf8' });
      } catch (error) {
        assert.fail(`tsc --module ${module}:\n${error.stdout}${error.stderr}`);
      }
    }
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
});
