'use strict';
// Where the JavaScript tests find what CMake built: build/ by default, or the build tree named by
// VONDREL_JS_BUILD_DIR (relative to the repository root), such as the sanitizer tree build-asan/,
// whose addons a node started with the sanitizer runtime preloaded can load.
const fs = require('node:fs');
const path = require('node:path');

const repositoryRoot = path.resolve(__dirname, '..', '..', '..');
const buildDirectory = path.resolve(repositoryRoot, process.env.VONDREL_JS_BUILD_DIR || 'build');

// Whether that tree was configured with the sanitizers, whose runtimes its addons link and export.
function readSanitized() {
  try {
    return /^VONDREL_SANITIZE:BOOL=ON$/m.test(fs.readFileSync(path.join(buildDirectory, 'CMakeCache.txt'), 'utf8'));
  } catch {
    return false;
  }
}
const sanitized = readSanitized();

// <tree>/addons/<name>.node
function addonPath(name) {
  return path.join(buildDirectory, 'addons', `${name}.node`);
}

// <tree>/testing/<name>: programs that exist only for tests.
function testProgramPath(name) {
  return path.join(buildDirectory, 'testing', name);
}

module.exports = { repositoryRoot, buildDirectory, sanitized, addonPath, testProgramPath };
