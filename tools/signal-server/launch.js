'use strict';
// Starts the signalling server as a child process for tests, and makes its
// certificates.

const { spawn, execFile } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const SERVER_JS = path.join(__dirname, 'server.js');
const GEN_CERT = path.join(__dirname, '..', 'gen-cert.sh');

/** Polls `predicate` (sync or async) until it returns a truthy value, which is returned. */
async function waitFor(predicate, { timeoutMs = 10000, intervalMs = 50, what = 'condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() >= deadline) {
      const err = new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
      err.code = 'ETIMEDOUT';
      throw err;
    }
    await new Promise((r) => setTimeout(r, intervalMs));
  }
}

/**
 * Makes a test CA and a localhost certificate in `dir` (ca.pem, ca.key,
 * server.pem, server.key), or with {selfSigned: true} only an untrusted
 * self-signed server.pem/server.key. Resolves with the paths.
 */
function makeCerts(dir, { selfSigned = false } = {}) {
  const args = selfSigned ? ['--self-signed', dir] : [dir];
  return new Promise((resolve, reject) => {
    execFile('bash', [GEN_CERT, ...args], { timeout: 60000 }, (err, stdout, stderr) => {
      if (err) {
        reject(new Error(`gen-cert.sh failed: ${stderr || err.message}`));
        return;
      }
      const files = { dir, cert: path.join(dir, 'server.pem'), key: path.join(dir, 'server.key') };
      if (!selfSigned) {
        files.ca = path.join(dir, 'ca.pem');
        files.caKey = path.join(dir, 'ca.key');
      }
      resolve(files);
    });
  });
}

/**
 * Spawns tools/signal-server/server.js on an ephemeral loopback port.
 *
 * certDir holds server.pem/server.key (and ca.pem); without it the run's
 * KESTRAVA_TEST_CERT_DIR is used, or a fresh CA is made in a temporary folder
 * that stop() removes.
 *
 * Resolves with {port, url, host, pid, caFile, certDir, logLines(), waitForLog(pred, opts), stop()}.
 */
async function startSignalServer({
  certDir = process.env.KESTRAVA_TEST_CERT_DIR,
  pingInterval,
  pingTimeout,
  testHooks = true,
  host = '127.0.0.1',
  port = 0,
  extraArgs = [],
  startTimeoutMs = 15000,
} = {}) {
  let ownDir = null;
  if (!certDir) {
    ownDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrava-certs-'));
    await makeCerts(ownDir);
    certDir = ownDir;
  }
  const args = [
    SERVER_JS,
    '--port', String(port),
    '--host', host,
    '--cert', path.join(certDir, 'server.pem'),
    '--key', path.join(certDir, 'server.key'),
    '--exit-with-stdin',
  ];
  if (pingInterval !== undefined) args.push('--ping-interval', String(pingInterval));
  if (pingTimeout !== undefined) args.push('--ping-timeout', String(pingTimeout));
  if (testHooks) args.push('--test-hooks');
  args.push(...extraArgs);

  const child = spawn(process.execPath, args, { stdio: ['pipe', 'pipe', 'pipe'] });
  const lines = [];
  const stderr = [];
  let exited = null;
  const exitPromise = new Promise((resolve) => {
    child.once('exit', (code, signal) => {
      exited = { code, signal };
      resolve(exited);
    });
  });
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    try {
      lines.push(JSON.parse(line));
    } catch {
      lines.push({ event: 'raw', line });
    }
  });
  child.stderr.on('data', (d) => stderr.push(d.toString()));

  const cleanupDir = () => {
    if (ownDir) fs.rmSync(ownDir, { recursive: true, force: true });
    ownDir = null;
  };

  async function stop() {
    if (!exited) {
      child.kill('SIGTERM');
      const timer = setTimeout(() => { if (!exited) child.kill('SIGKILL'); }, 3000);
      await exitPromise;
      clearTimeout(timer);
    }
    child.stdin.destroy();
    cleanupDir();
  }

  let listening;
  try {
    listening = await waitFor(() => {
      if (exited) throw new Error(`signal server exited (${JSON.stringify(exited)}): ${stderr.join('')}`);
      return lines.find((l) => l.event === 'listening');
    }, { timeoutMs: startTimeoutMs, intervalMs: 20, what: 'the signal server to listen' });
  } catch (err) {
    await stop();
    throw err;
  }

  const caFile = fs.existsSync(path.join(certDir, 'ca.pem')) ? path.join(certDir, 'ca.pem') : null;
  return {
    port: listening.port,
    host,
    url: `https://localhost:${listening.port}`,
    pid: child.pid,
    certDir,
    caFile,
    process: child,
    /** Parsed log lines so far (objects with an `event` field). */
    logLines: () => lines.slice(),
    stderr: () => stderr.join(''),
    /** Waits for a log line matching `predicate`; resolves with it. */
    waitForLog: (predicate, opts = {}) => waitFor(() => lines.find(predicate), { what: 'a server log line', ...opts }),
    stop,
  };
}

module.exports = { startSignalServer, makeCerts, waitFor };
