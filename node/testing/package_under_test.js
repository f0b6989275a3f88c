'use strict';
// The package as the tests load it: its files from the build tree (which mirrors an install
// prefix) through VONDREL_NATIVE_PREFIX, and the test builds of the two callback addons when a
// test asks for their scripted backends.
const path = require('node:path');
const { buildDirectory, repositoryRoot } = require('../../common/testing/js/build_outputs');

process.env.VONDREL_NATIVE_PREFIX = buildDirectory;
const packageFolder = path.resolve(__dirname, '..');
const native = require(packageFolder);
const { addonNames } = require('../lib/addons');

// Loads the `_testing` build of an addon ('passkey' or 'accessLock') from now on.
function useTestBuild(key) {
  if (!addonNames[key].endsWith('_testing')) addonNames[key] += '_testing';
}

module.exports = { native, packageFolder, repositoryRoot, buildDirectory, useTestBuild };
