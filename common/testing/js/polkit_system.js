'use strict';
// The machine's real polkit, for tests that run as root: the system bus on its default socket
// and polkitd on it (started when not running, stopped by process id afterwards only then), the
// unlock action's policy in polkitd's folder, an unprivileged user with a random password, and
// build/platform/polkit-test-agent, which runs a command as the checker and answers its prompt.
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { repositoryRoot } = require('./build_outputs');

const busFolder = '/run/dbus';
const busSocket = path.join(busFolder, 'system_bus_socket');
const policyName = 'com.vondrel.notes.unlock.policy';
const policySource = path.join(repositoryRoot, 'platform', 'linux', 'polkit', policyName);
const agentPath = path.join(repositoryRoot, 'build', 'platform', 'polkit-test-agent');

// The tools below must find the default system bus, never one a test pointed elsewhere.
const { DBUS_SYSTEM_BUS_ADDRESS: _ignored, ...toolEnvironment } = process.env;

function run(command, args, input) {
  const result = spawnSync(command, args, { input, encoding: 'utf8', env: toolEnvironment, timeout: 30000 });
  if (result.error) throw result.error;
  return result;
}

function sleep(milliseconds) {
  return new Promise((resolve) => setTimeout(resolve, milliseconds));
}

function socketAnswers(file) {
  return new Promise((resolve) => {
    const socket = net.connect(file);
    socket.on('connect', () => { socket.destroy(); resolve(true); });
    socket.on('error', () => resolve(false));
  });
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

async function stopProcess(pid) {
  process.kill(pid, 'SIGTERM');
  for (let i = 0; i < 100 && alive(pid); i++) await sleep(50);
}

// The process that owns `name` on the system bus, or null.
function busNameOwner(name) {
  const reply = run('dbus-send', ['--system', '--print-reply=literal', '--dest=org.freedesktop.DBus',
    '/org/freedesktop/DBus', 'org.freedesktop.DBus.GetConnectionUnixProcessID', `string:${name}`]);
  const match = reply.status === 0 && /uint32 (\d+)/.exec(reply.stdout);
  return match ? Number(match[1]) : null;
}

// Starts the system bus when its socket does not answer. `stop()` ends what was started here.
async function startSystemPolkit() {
  let busPid = 0;
  if (!(await socketAnswers(busSocket))) {
    fs.mkdirSync(busFolder, { recursive: true });
    fs.rmSync(path.join(busFolder, 'pid'), { force: true });
    fs.rmSync(busSocket, { force: true });
    const started = run('/bin/sh', ['-c', 'exec dbus-daemon --system --fork --print-pid 4 4>&1 >/dev/null 2>&1']);
    busPid = Number.parseInt(started.stdout, 10);
    if (started.status !== 0 || !(busPid > 0)) throw new Error(`cannot start the system bus: ${started.stderr}`);
  }
  const polkitWasRunning = busNameOwner('org.freedesktop.PolicyKit1') !== null;
  return {
    polkitWasRunning,
    async stop() {
      if (!polkitWasRunning) {
        const pid = busNameOwner('org.freedesktop.PolicyKit1');
        if (pid !== null) await stopProcess(pid);
      }
      if (busPid > 0) {
        await stopProcess(busPid);
        // The bus leaves its pid file and socket behind, and a stale pid file stops the next start.
        fs.rmSync(path.join(busFolder, 'pid'), { force: true });
        fs.rmSync(busSocket, { force: true });
      }
    },
  };
}

// polkitd's actions folder, as this build was configured.
function actionsFolder() {
  const cache = fs.readFileSync(path.join(repositoryRoot, 'build', 'CMakeCache.txt'), 'utf8');
  const match = /^VONDREL_POLKIT_ACTIONS_DIR:PATH=(.*)$/m.exec(cache);
  if (!match) throw new Error('build/CMakeCache.txt has no VONDREL_POLKIT_ACTIONS_DIR');
  return match[1];
}

// The repository's policy in polkitd's folder. `remove()` takes it away; `restore()` puts back
// whatever was there before.
function installPolicy() {
  const target = path.join(actionsFolder(), policyName);
  const previous = fs.existsSync(target) ? fs.readFileSync(target) : null;
  fs.copyFileSync(policySource, target);
  return {
    remove() {
      fs.rmSync(target, { force: true });
    },
    restore() {
      if (previous === null) fs.rmSync(target, { force: true });
      else fs.writeFileSync(target, previous);
    },
  };
}

// An unprivileged user without a home, with a random password. `remove()` deletes it.
function createUser() {
  const name = 'vondrel' + crypto.randomBytes(4).toString('hex');
  const password = crypto.randomBytes(16).toString('hex');
  const added = run('/usr/sbin/useradd', ['-M', '-N', '-d', '/nonexistent', '-s', '/usr/sbin/nologin', name]);
  if (added.status !== 0) throw new Error(`useradd: ${added.stderr}`);
  const user = {
    name,
    password,
    uid: Number(run('id', ['-u', name]).stdout),
    gid: Number(run('id', ['-g', name]).stdout),
    remove() {
      run('/usr/sbin/userdel', [name]);
    },
  };
  const set = run('/usr/sbin/chpasswd', [], `${name}:${password}\n`);
  if (set.status !== 0) {
    user.remove();
    throw new Error(`chpasswd: ${set.stderr}`);
  }
  return user;
}

// Runs the test agent in `mode` with `password` on its standard input, in `cwd`; it starts
// `command` as the checker. Resolves with its status and output.
function runAgent(mode, password, command, cwd) {
  return new Promise((resolve, reject) => {
    const child = spawn(agentPath, [mode, ...command], { cwd, env: toolEnvironment, stdio: ['pipe', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => { stdout += chunk; });
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    child.on('error', reject);
    child.on('close', (status) => resolve({ status, stdout, stderr }));
    child.stdin.end(password + '\n');
  });
}

module.exports = { startSystemPolkit, installPolicy, createUser, runAgent, sleep, toolEnvironment };
