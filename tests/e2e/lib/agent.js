'use strict';
// Runs the real kestrava-agent.exe under Wine for end-to-end tests. The Wine prefix, display
// and loader come from the environment that scripts/test prepares (KESTRAVA_AGENT_EXE,
// WINEPREFIX, DISPLAY, KESTRAVA_WINE). Every agent is stopped by its own PID.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');

function requireEnv(name) {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set: run the end-to-end tests through scripts/test`);
  return v;
}

function wineLoader() {
  return process.env.KESTRAVA_WINE || 'wine';
}

// The agent's data folder inside the prefix (LOCALAPPDATA\TALVEX\Kestrava).
function agentDataDir() {
  const prefix = requireEnv('WINEPREFIX');
  const users = path.join(prefix, 'drive_c', 'users');
  const user = fs.existsSync(path.join(users, os.userInfo().username))
    ? os.userInfo().username
    : fs.readdirSync(users).find((u) => u !== 'Public');
  return path.join(users, user, 'AppData', 'Local', 'TALVEX', 'Kestrava');
}

function agentLogPath() {
  return path.join(agentDataDir(), 'kestrava-agent.log');
}

function fileSize(p) {
  try {
    return fs.statSync(p).size;
  } catch {
    return 0;
  }
}

class Agent {
  constructor(args, opts = {}) {
    this.exe = opts.exe || requireEnv('KESTRAVA_AGENT_EXE');
    this.lines = [];
    this.lineTimes = [];  // Date.now() at which each stdout line arrived
    this.stderr = '';
    this.logOffset = fileSize(agentLogPath());
    this.waiters = new Set();
    this.proc = spawn(wineLoader(), [this.exe, ...args], {
      env: { ...process.env, ...(opts.env || {}) },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.pid = this.proc.pid;
    this.exited = new Promise((resolve) => {
      this.proc.on('exit', (code, signal) => {
        this.exitCode = code;
        this.exitSignal = signal;
        resolve({ code, signal });
      });
    });
    let partial = '';
    this.proc.stdout.setEncoding('utf8');
    this.proc.stdout.on('data', (chunk) => {
      partial += chunk;
      const parts = partial.split('\n');
      partial = parts.pop();
      for (const line of parts) {
        this.lines.push(line.replace(/\r$/, ''));
        this.lineTimes.push(Date.now());
        for (const w of this.waiters) w();
      }
    });
    this.proc.stderr.setEncoding('utf8');
    this.proc.stderr.on('data', (chunk) => {
      this.stderr += chunk;
    });
  }

  // Resolves with the first stdout line (from index `from`) matching `re`.
  waitForLine(re, { timeoutMs = 20000, from = 0 } = {}) {
    return new Promise((resolve, reject) => {
      const check = () => {
        for (let i = from; i < this.lines.length; i++) {
          if (re.test(this.lines[i])) {
            cleanup();
            resolve({ line: this.lines[i], index: i });
            return true;
          }
        }
        return false;
      };
      const timer = setTimeout(() => {
        cleanup();
        reject(new Error(`agent printed no line matching ${re} within ${timeoutMs} ms; ` +
          `last lines:\n${this.lines.slice(-15).join('\n')}`));
      }, timeoutMs);
      const cleanup = () => {
        clearTimeout(timer);
        this.waiters.delete(check);
      };
      this.waiters.add(check);
      check();
    });
  }

  linesMatching(re) {
    return this.lines.filter((l) => re.test(l));
  }

  // What this agent appended to the log file in the prefix.
  logFileText() {
    const p = agentLogPath();
    const buf = fs.readFileSync(p);
    return buf.subarray(Math.min(this.logOffset, buf.length)).toString('utf8');
  }

  async stop() {
    if (this.exitCode !== undefined || this.exitSignal) return;
    try {
      process.kill(this.pid, 'SIGKILL');
    } catch {
      // already gone
    }
    await Promise.race([this.exited, new Promise((r) => setTimeout(r, 5000))]);
  }
}

function startAgent(args, opts) {
  return new Agent(args, opts);
}

// Runs a Wine program to completion. Its output goes through temporary files, not pipes: the
// first Wine process of a prefix starts the Wine server and desktop, which inherit its standard
// handles and keep a pipe open long after the program itself has ended.
function runWineSync(args, { input, timeoutMs = 30000, env } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrava-wine-run-'));
  const outPath = path.join(dir, 'out');
  const errPath = path.join(dir, 'err');
  const out = fs.openSync(outPath, 'w');
  const err = fs.openSync(errPath, 'w');
  try {
    const r = spawnSync(wineLoader(), args, {
      timeout: timeoutMs,
      input: input === undefined ? '' : input,
      stdio: ['pipe', out, err],
      env: { ...process.env, ...(env || {}) },
    });
    if (r.error) throw r.error;
    return {
      status: r.status,
      stdout: fs.readFileSync(outPath, 'utf8'),
      stderr: fs.readFileSync(errPath, 'utf8'),
    };
  } finally {
    fs.closeSync(out);
    fs.closeSync(err);
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// Runs the agent to completion (for -h and usage errors).
function runAgentSync(args, { timeoutMs = 30000 } = {}) {
  return runWineSync([requireEnv('KESTRAVA_AGENT_EXE'), ...args], { timeoutMs });
}

module.exports = { startAgent, runAgentSync, agentDataDir, agentLogPath };

// The Windows test helper that reads and works the agent window (tools/win-helper).
function winHelperExe() {
  const build = process.env.KESTRAVA_WIN_BUILD || path.dirname(path.dirname(path.dirname(requireEnv('KESTRAVA_AGENT_EXE'))));
  return path.join(build, 'tools', 'win-helper', 'kestrava-win-helper.exe');
}

function winHelper(args, { input, timeoutMs = 30000 } = {}) {
  const r = runWineSync([winHelperExe(), ...args], { input, timeoutMs, env: { LANG: 'C.UTF-8' } });
  const line = (r.stdout || '').trim().split('\n').pop();
  let json = null;
  try {
    json = JSON.parse(line);
  } catch {
    // no JSON: the status says why
  }
  return { ...r, json };
}

// Polls the window until `cond(dump)` holds; resolves with that dump.
async function waitWindow(cond, { timeoutMs = 30000, what = 'the window state' } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last = null;
  while (Date.now() < deadline) {
    const r = winHelper(['dump']);
    if (r.status === 0 && r.json && r.json.found !== false) {
      last = r.json;
      if (cond(last)) return last;
    }
    await new Promise((res) => setTimeout(res, 250));
  }
  throw new Error(`timed out waiting for ${what}; last dump: ${JSON.stringify(last)}`);
}

// Starts the agent against `server` and resolves once its window is up and shows it online. An
// agent that never gets there is stopped here, as the caller never got hold of it.
async function startOnlineAgent(server, { id, key, args = [], env } = {}) {
  const agent = startAgent(['-server', `localhost:${server.port}`, '-id', id, '-key', key, ...args], { env });
  try {
    const w = winHelper(['wait', '60'], { timeoutMs: 75000 });
    assert.equal(w.status, 0, `no agent window: ${w.stdout} ${agent.lines.slice(-8).join('\n')}`);
    await waitWindow((d) => d.online === true, { timeoutMs: 40000, what: 'online' });
  } catch (e) {
    await agent.stop();
    throw e;
  }
  return agent;
}

module.exports.startOnlineAgent = startOnlineAgent;
module.exports.winHelper = winHelper;
module.exports.waitWindow = waitWindow;
module.exports.winHelperExe = winHelperExe;
module.exports.runWineSync = runWineSync;
