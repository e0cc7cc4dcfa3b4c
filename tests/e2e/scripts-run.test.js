'use strict';
// scripts/run as a newcomer meets it: a fresh clone of this commit, no build folder, no DISPLAY.
// It must bring the agent online, print the access ID and the one-time password read off the
// window, keep the screenshot it announces, and on Ctrl+C leave nothing it started behind: no
// process of its group, of its Wine prefix or with its tree in the environment, and no CA in the
// host trust store.
//
// This builds the agent from scratch in the clone (the cross-built libjpeg-turbo cache is
// shared), so it takes minutes; it needs root, git, and the network or npm's cache for the
// clone's `npm ci`.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');

const { Technician } = require('./lib');

const ROOT = path.resolve(__dirname, '..', '..');
const SYSTEM_BUNDLE = '/etc/ssl/certs/ca-certificates.crt';
const ONLINE_TIMEOUT_MS = 20 * 60 * 1000;  // fresh npm ci, configure, build, Wine prefix
const STOP_TIMEOUT_MS = 90 * 1000;

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// The environment of a newcomer's shell: this one without what scripts/test set up for its own
// run (display, Wine prefix, test certificates, agent paths), and with the user's own HOME.
function newcomerEnv() {
  const env = { ...process.env, HOME: os.userInfo().homedir };
  for (const name of Object.keys(env)) {
    if (/^(DISPLAY|XAUTHORITY|XDG_RUNTIME_DIR|WINE.*)$/.test(name)) delete env[name];
    if (name.startsWith('KESTRAVA_') && name !== 'KESTRAVA_CACHE') delete env[name];
  }
  return env;
}

// Every process on the machine, with what tells whose it is.
function processes() {
  const out = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'latin1');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const environ = fs.readFileSync(`/proc/${name}/environ`, 'latin1').split('\0');
      const cmdline = fs.readFileSync(`/proc/${name}/cmdline`, 'latin1').split('\0').filter(Boolean);
      out.push({
        pid: Number(name),
        state: fields[0],
        pgid: Number(fields[2]),
        start: fields[19],
        environ,
        cmd: cmdline.join(' '),
      });
    } catch {
      // gone meanwhile, or a kernel thread
    }
  }
  return out;
}

// The live processes of one scripts/run: its process group, and whatever carries its tree or
// its Wine prefix in the environment (the Wine server and Wine's own processes start sessions
// of their own).
function processesOf(pgid, clone) {
  return processes().filter((p) => p.state !== 'Z' && (
    p.pgid === pgid ||
    p.environ.includes(`KESTRAVA_ROOT=${clone}`) ||
    p.environ.some((e) => e.startsWith(`WINEPREFIX=${clone}/`))));
}

// Resolves with what `promise` gives, or null after `ms`; the timer does not outlive it.
function within(promise, ms) {
  let timer;
  return Promise.race([promise, new Promise((r) => { timer = setTimeout(() => r(null), ms); })])
    .finally(() => clearTimeout(timer));
}

function describe(list) {
  return list.map((p) => `${p.pid} [${p.state}] ${p.cmd.slice(0, 120)}`).join('\n');
}

function pemBody(pem) {
  return pem.replace(/-----[^-]+-----/g, '').replace(/\s+/g, '');
}

function trustStoreHas(pem) {
  return pemBody(fs.readFileSync(SYSTEM_BUNDLE, 'utf8')).includes(pemBody(pem));
}

test('scripts/run from a fresh clone goes online, prints the password and Ctrl+C leaves nothing behind',
  { timeout: ONLINE_TIMEOUT_MS + 5 * 60 * 1000 }, async (t) => {
    assert.equal(process.getuid(), 0, 'scripts/run needs root');
    const clone = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrava-clone-'));
    let run = null;
    let exited = null;
    try {
      const head = execFileSync('git', ['-C', ROOT, 'rev-parse', 'HEAD'], { encoding: 'utf8' }).trim();
      execFileSync('git', ['clone', '--quiet', '--no-checkout', ROOT, clone]);
      execFileSync('git', ['-C', clone, 'checkout', '--quiet', '--detach', head]);
      assert.equal(fs.existsSync(path.join(clone, 'build')), false);

      const port = await freePort();
      const started = Date.now();
      // Its own session and process group, as a terminal gives a command: Ctrl+C signals the
      // whole group.
      run = spawn(path.join(clone, 'scripts', 'run'), ['--port', String(port)], {
        cwd: clone,
        env: newcomerEnv(),
        detached: true,
        stdio: ['ignore', 'pipe', 'pipe'],
      });
      let stdout = '';
      let stderr = '';
      let notify = () => {};
      run.stdout.setEncoding('utf8').on('data', (c) => { stdout += c; notify(); });
      run.stderr.setEncoding('utf8').on('data', (c) => { stderr += c; notify(); });
      let exitStatus = null;
      exited = new Promise((resolve) => run.on('exit', (code, signal) => {
        exitStatus = { code, signal };
        notify();
        resolve(exitStatus);
      }));

      // Until it says how to reach the agent, or gives up.
      await new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(
          `scripts/run printed no "Press Ctrl+C" within ${ONLINE_TIMEOUT_MS} ms\n${stderr.slice(-3000)}`)),
        ONLINE_TIMEOUT_MS);
        notify = () => {
          if (/^Press Ctrl\+C to stop\.$/m.test(stdout)) {
            clearTimeout(timer);
            resolve();
          } else if (exitStatus) {
            clearTimeout(timer);
            reject(new Error(`scripts/run ended (${JSON.stringify(exitStatus)}) before the agent was up\n` +
              `${stderr.slice(-3000)}\n${stdout.slice(-2000)}`));
          }
        };
        notify();
      });
      const built = stderr.match(/built in (\d+) s/);
      t.diagnostic(`online after ${Math.round((Date.now() - started) / 1000)} s (build ${built ? built[1] : '?'} s)`);

      const id = (stdout.match(/^Agent online\. Access ID: (\d{3}-\d{3}-\d{3})$/m) || [])[1];
      assert.ok(id, `no access ID in:\n${stdout}`);
      const password = (stdout.match(/^One-time password: (\S+)$/m) || [])[1];
      assert.ok(password, `no password in:\n${stdout}`);
      const shot = (stdout.match(/^Screenshot of the agent window \(kept after this run\): (.+)$/m) || [])[1];
      assert.ok(shot, `no screenshot in:\n${stdout}`);
      assert.ok(shot.startsWith(path.join(clone, 'build', 'run') + path.sep), shot);
      const caFile = (stdout.match(/--ca (\S+)/) || [])[1];
      assert.ok(caFile, `no CA file in:\n${stdout}`);
      const caPem = fs.readFileSync(caFile, 'utf8');
      assert.ok(trustStoreHas(caPem), 'the run CA is not in the host trust store while it runs');

      // The console's address is printed beside the access ID, and it serves the page.
      const consoleUrl = (stdout.match(/^Technician console: (https:\/\/localhost:\d+\/console\/\?id=\S+)$/m) || [])[1];
      assert.equal(consoleUrl, `https://localhost:${port}/console/?id=${id}`, `no console address in:\n${stdout}`);
      const page = await new Promise((resolve, reject) => {
        require('node:https').get(consoleUrl, { ca: caPem }, (res) => {
          let body = '';
          res.setEncoding('utf8');
          res.on('data', (c) => { body += c; });
          res.on('end', () => resolve({ status: res.statusCode, body }));
        }).on('error', reject);
      });
      assert.equal(page.status, 200);
      assert.match(page.body, /Console do técnico/);

      // The printed password is the agent's: a technician's proof of it gets the badge step.
      const tech = await Technician.connect({ server: `https://localhost:${port}`, caFile, room: id, name: 'Novato' });
      try {
        await tech.requestChallenge();
        const answer = await tech.verifyPassword(password);
        assert.equal(answer.event, 'auth:2fa_challenge', JSON.stringify(answer));
      } finally {
        tech.close();
      }

      const mine = processesOf(run.pid, clone);
      const has = (re) => mine.some((p) => re.test(p.cmd));
      for (const [what, re] of [
        ['the signalling server', /tools\/signal-server\/server\.js --port /],
        ['the agent', /kestrava-agent\.exe -server localhost:/],
        ['the Wine server', /(^|\/)wineserver/],
        ['Xvfb', /^Xvfb /],
      ]) assert.ok(has(re), `${what} not among the run's processes:\n${describe(mine)}`);

      // Ctrl+C.
      const stopAt = Date.now();
      process.kill(-run.pid, 'SIGINT');
      const status = await within(exited, STOP_TIMEOUT_MS);
      assert.ok(status, `scripts/run still running ${STOP_TIMEOUT_MS} ms after Ctrl+C`);
      t.diagnostic(`stopped ${Math.round((Date.now() - stopAt) / 1000)} s after Ctrl+C`);
      assert.deepEqual(status, { code: 130, signal: null }, stderr.slice(-2000));

      const alive = new Set(processes().filter((p) => p.state !== 'Z').map((p) => `${p.pid}/${p.start}`));
      const survivors = mine.filter((p) => alive.has(`${p.pid}/${p.start}`));
      assert.deepEqual(describe(survivors), '', 'processes of the run survived Ctrl+C');
      assert.deepEqual(describe(processesOf(run.pid, clone)), '', 'processes of the run exist after it ended');

      assert.equal(trustStoreHas(caPem), false, 'the run CA is still in the host trust store');
      const leftCerts = fs.readdirSync('/usr/local/share/ca-certificates').filter((f) => f === `kestrava-test-run-${run.pid}.crt`);
      assert.deepEqual(leftCerts, []);

      const png = fs.readFileSync(shot);
      assert.equal(png.subarray(0, 8).toString('hex'), '89504e470d0a1a0a', 'the screenshot is not a PNG');
      // The window's rectangle (500 x 700), not the whole display.
      assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [500, 700]);

      // The password went to the terminal only, never into the agent's log.
      const logs = execFileSync('find', [path.join(clone, 'build', 'run', 'wine', 'prefix', 'drive_c', 'users'),
        '-name', 'kestrava-agent.log'], { encoding: 'utf8' }).split('\n').filter(Boolean);
      assert.equal(logs.length, 1, `agent logs: ${logs.join(', ')}`);
      const log = fs.readFileSync(logs[0], 'utf8');
      assert.match(log, new RegExp(`ID de Acesso : ${id.slice(0, 3)}\\*\\*\\*${id.slice(-3)}`));
      assert.equal(log.includes(password), false, 'the password is in the agent log');
    } finally {
      if (run && run.exitCode === null && run.signalCode === null) {
        try { process.kill(-run.pid, 'SIGINT'); } catch {}
        await within(exited, STOP_TIMEOUT_MS);
        try { process.kill(-run.pid, 'SIGKILL'); } catch {}
      }
      fs.rmSync(clone, { recursive: true, force: true });
    }
  });
