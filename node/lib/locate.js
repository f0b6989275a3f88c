'use strict';
// Where the programs and addons are: under the prefix in VONDREL_NATIVE_PREFIX, then in the
// package's own prebuilds/<platform>-<arch>/ (laid out like a prefix), then under /usr. Each
// file is taken from the first of these places that has it.
const fs = require('node:fs');
const path = require('node:path');
const { VondrelNativeError, packageCodes } = require('./errors');

const programFolder = path.join('libexec', 'vondrel-notes');
const multiarch = { x64: 'x86_64-linux-gnu', arm64: 'aarch64-linux-gnu' };

// An Electron app packs this package into app.asar, which native code cannot read: the files
// unpacked beside it (asarUnpack) are in app.asar.unpacked.
function unpackedPath(folder) {
  return folder.replace(/([\\/])app\.asar(?=[\\/]|$)/, '$1app.asar.unpacked');
}

function prefixes({ env = process.env, packageFolder = path.join(__dirname, '..') } = {}) {
  const list = [];
  if (env.VONDREL_NATIVE_PREFIX) list.push(path.resolve(env.VONDREL_NATIVE_PREFIX));
  list.push(path.join(unpackedPath(packageFolder), 'prebuilds', `${process.platform}-${process.arch}`));
  list.push('/usr');
  return list;
}

function addonFolders(prefix) {
  const folders = [];
  if (multiarch[process.arch]) folders.push(path.join(prefix, 'lib', multiarch[process.arch], 'vondrel-native'));
  folders.push(path.join(prefix, 'lib', 'vondrel-native'));
  return folders;
}

function firstExisting(candidates, what) {
  const found = candidates.find((file) => fs.existsSync(file));
  if (found) return found;
  throw new VondrelNativeError(packageCodes.notFound,
    `${what} was not found; looked for ${candidates.join(', ')} (set VONDREL_NATIVE_PREFIX to an install prefix)`);
}

function programPath(name, options) {
  return firstExisting(prefixes(options).map((prefix) => path.join(prefix, programFolder, name)), name);
}

function addonPath(name, options) {
  return firstExisting(prefixes(options).flatMap((prefix) => addonFolders(prefix).map((folder) => path.join(folder, `${name}.node`))),
    `${name}.node`);
}

module.exports = { unpackedPath, prefixes, programPath, addonPath };
