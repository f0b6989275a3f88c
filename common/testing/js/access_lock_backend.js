'use strict';
// The access-lock addon's builds, and the script file its test build reads at every request
// (VONDREL_TEST_BACKEND): whether the policy can be evaluated, the outcome of each check, whether
// checks stay open, and a file that records the reasons the checks were given.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { addonPath } = require('./build_outputs');

const shippedAddonPath = addonPath('vondrel_access_lock');
const testAddonPath = addonPath('vondrel_access_lock_testing');

// A script file in a fresh folder; `write(content)` replaces it whole, so a request never reads
// half a file. Sets VONDREL_TEST_BACKEND for this process and its children. `reasons()` gives the
// reasons of the checks started since the last write that asked for them (`recordReasons`).
function backendFile() {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'vondrel-access-lock-'));
  const file = path.join(folder, 'backend.json');
  const reasonsFile = path.join(folder, 'reasons.json');
  process.env.VONDREL_TEST_BACKEND = file;
  return {
    file,
    write(content, { recordReasons = false } = {}) {
      fs.rmSync(reasonsFile, { force: true });
      const script = recordReasons ? { ...content, reasonsFile } : content;
      fs.writeFileSync(file + '.new', JSON.stringify(script));
      fs.renameSync(file + '.new', file);
    },
    reasons() {
      return fs.existsSync(reasonsFile) ? JSON.parse(fs.readFileSync(reasonsFile, 'utf8')) : [];
    },
    remove() {
      fs.rmSync(folder, { recursive: true, force: true });
    },
  };
}

// authenticate as a promise of the result object.
function authenticate(addon, reason, first = null) {
  return new Promise((resolve) => addon.authenticate(first, reason, resolve));
}

module.exports = { shippedAddonPath, testAddonPath, backendFile, authenticate };
