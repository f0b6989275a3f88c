'use strict';
// The shipped addon against the machine's real polkitd, with real prompts answered by the test
// agent. Needs root: it may start the system bus, installs the action's policy and adds a user;
// it undoes only what it did.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { shippedAddonPath } = require('../../common/testing/js/access_lock_backend');
const { sanitized } = require('../../common/testing/js/build_outputs');
const { startSystemPolkit, installPolicy, createUser, runAgent, sleep, toolEnvironment } =
  require('../../common/testing/js/polkit_system');

const failedText = 'Systemauthentifizierung ist fehlgeschlagen.';
const unavailableText = 'Systemauthentifizierung ist nicht verfügbar.';
const success = { ok: true, cancelled: false, code: '', message: '' };
const unavailable = { ok: false, cancelled: false, code: 'LOCAL_AUTH_UNAVAILABLE', message: unavailableText };
const cancelled = { ok: false, cancelled: true, code: 'LOCAL_AUTH_CANCELLED', message: failedText };
const failed = { ok: false, cancelled: false, code: 'LOCAL_AUTH_FAILED', message: failedText };

// One authenticate call as root in a child process: root passes without a prompt once the action
// is registered, and answers unavailable while it is not.
function rootResult() {
  const run = spawnSync(process.execPath, ['-e', `
    require(${JSON.stringify(shippedAddonPath)}).authenticate(null, 'Entsperren', (r) => console.log(JSON.stringify(r)));
  `], { encoding: 'utf8', env: toolEnvironment, timeout: 30000 });
  return run.status === 0 ? JSON.parse(run.stdout) : null;
}

// polkitd notices a change of its actions folder on its own, a moment later.
async function waitForRootResult(expected) {
  for (let i = 0; i < 100; i++) {
    const result = rootResult();
    if (result !== null && result.ok === expected.ok && result.code === expected.code) return;
    await sleep(100);
  }
  assert.fail(`root never got ${JSON.stringify(expected)}`);
}

const notRoot = process.getuid() !== 0 && 'needs root: starts the system bus, installs a polkit policy, adds a user';
// The sanitizer run preloads its runtime into every child, the system tools and test agent of this
// test included, and the agent then hangs; the addon's own code is covered by the other tests.
const skipped = notRoot || (sanitized && 'the sanitizer run preloads its runtime into the test agent');

test('real prompts end as the agent answers them', { skip: skipped }, async () => {
  const polkit = await startSystemPolkit();
  const policy = installPolicy();
  let user;
  // The addon and the checker must be reachable for the unprivileged user, wherever the build lies.
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'vondrel-access-lock-polkit-'));
  try {
    user = createUser();
    fs.chmodSync(folder, 0o755);
    const addon = path.join(folder, 'vondrel_access_lock.node');
    const checker = path.join(folder, 'access_lock_checker.js');
    fs.copyFileSync(shippedAddonPath, addon);
    fs.copyFileSync(path.join(__dirname, '..', '..', 'common', 'testing', 'js', 'access_lock_checker.js'), checker);
    await waitForRootResult(success);

    const asUser = ['/usr/bin/setpriv', `--reuid=${user.uid}`, `--regid=${user.gid}`, '--clear-groups',
      process.execPath, checker, addon];
    const check = async (name, mode, password, expected) => {
      const run = await runAgent(mode, password, asUser, folder);
      assert.equal(run.status, 0, `${name}: ${run.stderr}`);
      assert.equal(run.stdout, expected + '\n', `${name}: ${run.stderr}`);
      assert.ok(!run.stdout.includes(user.password) && !run.stderr.includes(user.password), name);
    };
    const line = (result, prompts) => `${JSON.stringify(result)} prompts=${prompts}`;

    await check('the right password', 'answer', user.password, line(success, 1));
    await check('a wrong password', 'answer', 'wrong-' + user.password, line(failed, 1));
    await check('a dismissed prompt', 'dismiss', user.password, line(cancelled, 1));
    await check('no agent to ask', 'none', user.password, line(unavailable, 0));
    // The process ends while its prompt is open: the check is cancelled and nothing hangs.
    await check('exiting with the prompt open', 'cancel', user.password, 'exiting prompts=1');
    // Stopping polkitd mid-prompt is only fair to a polkitd this test brought up; the bus starts
    // it again on the next use.
    if (!polkit.polkitWasRunning) await check('polkitd vanishing', 'vanish', user.password, line(cancelled, 1));

    policy.remove();
    await waitForRootResult(unavailable);
    await check('an unregistered action', 'answer', user.password, line(unavailable, 0));
  } finally {
    if (user) user.remove();
    policy.restore();
    fs.rmSync(folder, { recursive: true, force: true });
    await polkit.stop();
  }
});
