'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');

const { startSignalServer, waitFor } = require('./launch');

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

test('without a certificate folder the launcher makes one and removes it on stop', async () => {
  const saved = process.env.KESTRAVA_TEST_CERT_DIR;
  delete process.env.KESTRAVA_TEST_CERT_DIR;
  let server;
  try {
    server = await startSignalServer({ testHooks: false });
    assert.ok(server.port > 0);
    assert.equal(server.url, `https://localhost:${server.port}`);
    assert.ok(fs.existsSync(server.caFile));
    const listening = server.logLines().find((l) => l.event === 'listening');
    assert.deepEqual({ port: listening.port, host: listening.host, testHooks: listening.testHooks },
      { port: server.port, host: '127.0.0.1', testHooks: false });
  } finally {
    if (saved !== undefined) process.env.KESTRAVA_TEST_CERT_DIR = saved;
    if (server) await server.stop();
  }
  assert.equal(alive(server.pid), false);
  assert.equal(fs.existsSync(server.certDir), false);
});

test('the server exits when the process that started it lets go of its stdin', async () => {
  const server = await startSignalServer({ testHooks: false });
  try {
    server.process.stdin.end();
    await waitFor(() => !alive(server.pid), { timeoutMs: 5000, what: 'the server to exit' });
    assert.ok(server.logLines().some((l) => l.event === 'stopping' && l.reason === 'stdin closed'));
  } finally {
    await server.stop();
  }
});

test('a server that cannot start is reported with its error', async () => {
  await assert.rejects(
    startSignalServer({ certDir: '/nonexistent-kestrava-certs' }),
    /signal server exited.*no such file/is,
  );
});
