'use strict';
// Where the JavaScript tests find what CMake built into build/ (never build-asan/: an addon built
// with AddressSanitizer cannot be loaded by a plain node).
const path = require('node:path');

const repositoryRoot = path.resolve(__dirname, '..', '..', '..');
const buildDirectory = path.join(repositoryRoot, 'build');

// build/addons/<name>.node
function addonPath(name) {
  return path.join(buildDirectory, 'addons', `${name}.node`);
}

// build/testing/<name>: programs that exist only for tests.
function testProgramPath(name) {
  return path.join(buildDirectory, 'testing', name);
}

module.exports = { repositoryRoot, addonPath, testProgramPath };
