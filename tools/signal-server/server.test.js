'use strict';
const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { startSignalServer, makeCerts, waitFor } = require('./launch');
const { FakeAgent } = require('./fake-agent');
const { Technician } = require('../technician/technician');

const PLACEHOLDER = '{"_placeholder":true,"num":0}';

let tmp;
let certs;

before(async () => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrava-bench-'));
  certs = await makeCerts(path.join(tmp, 'ca'));
});

after(() => {
  fs.rmSync(tmp, { recursive: true, force: true });
});

// Sockets and servers opened by a test, closed in reverse order at its end.
function scope() {
  const items = [];
  return {
    add(x) { items.push(x); return x; },
    async close() {
      for (const x of items.reverse()) {
        if (typeof x.stop === 'function') await x.stop();
        else x.close();
      }
    },
  };
}

async function agentIn(s, server, chamadoId, extra = {}) {
  const a = s.add(new FakeAgent({ port: server.port, ca: fs.readFileSync(certs.ca), chamadoId, ...extra }));
  return a.connect();
}

async function techIn(s, server, room, extra = {}) {
  return s.add(await Technician.connect({ server: server.url, caFile: certs.ca, room, timeoutMs: 8000, ...extra }));
}

function eventFrames(agent, since = 0) {
  return agent.frames.slice(since).filter((f) => f.text === undefined || f.text !== '2');
}

describe('relay', () => {
  let server;
  before(async () => { server = await startSignalServer({ certDir: certs.dir, pingInterval: 150, testHooks: true }); });
  after(async () => { await server.stop(); });

  test('events cross the room in both directions, text and binary, in the agent framing', async () => {
    const s = scope();
    try {
      const agent = await agentIn(s, server, '111-222-333');
      const tech = await techIn(s, server, '111-222-333');
      assert.equal((await tech.join('111-222-333')).agents, 1);

      // agent -> technician, text
      const challenge = { chamadoId: '111-222-333', nonce: 'a'.repeat(32), salt: 'kv_mint_7305' };
      agent.emit('auth:challenge', challenge);
      assert.deepEqual(await tech.waitFor('auth:challenge'), challenge);

      // agent -> technician, binary with and without metadata; frames above 1 MB pass
      const cases = [
        { name: 'screen:binary', meta: null, bytes: crypto.randomBytes(1536 * 1024) },
        { name: 'file:chunk', meta: { chamadoId: '111-222-333', id: 'd1', seq: 7 }, bytes: crypto.randomBytes(65536) },
      ];
      for (const c of cases) {
        const since = tech.mark();
        agent.emitBinary(c.name, c.meta, c.bytes);
        const ev = await tech.waitForEvent(c.name, { since });
        const expected = c.meta ? [c.meta, c.bytes] : [c.bytes];
        assert.equal(ev.args.length, expected.length, c.name);
        if (c.meta) assert.deepEqual(ev.args[0], c.meta);
        assert.ok(Buffer.isBuffer(ev.args.at(-1)) && ev.args.at(-1).equals(c.bytes), `${c.name} attachment`);
      }

      // technician -> agent, text: exactly the frame the agent parses
      let since = agent.mark();
      tech.emit('proc:list', {});
      let { frame } = await agent.waitForFrame((f) => f.text !== '2', { since });
      assert.equal(frame.text, '42["proc:list",{}]');

      // technician -> agent, binary: "451-" header and its attachment, adjacent
      const chunk = crypto.randomBytes(65536);
      since = agent.mark();
      tech.emitBinary('file:chunk', { id: 'u1', seq: 3 }, chunk);
      const head = await agent.waitForFrame((f) => f.text !== undefined && f.text.startsWith('451-'), { since });
      assert.equal(head.frame.text, `451-["file:chunk",{"id":"u1","seq":3},${PLACEHOLDER}]`);
      ({ frame } = await agent.waitForFrame(() => true, { since: head.index + 1 }));
      assert.ok(frame.binary && frame.binary.equals(chunk), 'attachment follows its header');
    } finally {
      await s.close();
    }
  });

  test('rooms are kept apart', async () => {
    const s = scope();
    try {
      const agentA = await agentIn(s, server, 'room-a');
      const agentB = await agentIn(s, server, 'room-b');
      const techA = await techIn(s, server, 'room-a');
      const techB = await techIn(s, server, 'room-b');

      // B's event reaches B's technician only. Whatever went to techA was queued
      // before the relay was logged, so a round trip afterwards would have seen it.
      agentB.emit('proc:list_resp', { chamadoId: 'room-b', list: [] });
      await techB.waitFor('proc:list_resp');
      await server.waitForLog((l) => l.event === 'relay' && l.name === 'proc:list_resp' && l.room === 'room-b');
      await techA.join('room-a');
      assert.deepEqual(techA.eventsNamed('proc:list_resp'), []);

      // techB's event reaches agentB only; agentA sees techA's later event first.
      const sinceA = agentA.mark();
      techB.emit('clipboard:get', { from: 'b' });
      await agentB.waitForEvent('clipboard:get');
      techA.emit('clipboard:get', { from: 'a' });
      const payload = await agentA.waitForEvent('clipboard:get', { since: sinceA });
      assert.deepEqual(payload, { from: 'a' });

      // A technician's events never reach other technicians.
      await techB.join('room-b');
      assert.deepEqual(techB.eventsNamed('clipboard:get'), []);
    } finally {
      await s.close();
    }
  });

  test('keep-alive is Engine.IO text pings only, counted per agent', async () => {
    const s = scope();
    try {
      const agent = await agentIn(s, server, 'ping-room');
      const tech = await techIn(s, server, 'ping-room');
      const pings = () => agent.frames.filter((f) => f.text === '2').length;
      await waitFor(() => pings() >= 3, { timeoutMs: 8000, what: 'three Engine.IO pings' });
      const stats = await tech.testStats();
      const [rec] = stats.agents;
      assert.ok(rec.pingsSent >= 3, `pingsSent ${rec.pingsSent}`);
      // The last pong may still be on its way.
      assert.ok(rec.pongsReceived >= rec.pingsSent - 1 && rec.pongsReceived <= rec.pingsSent);
      assert.equal(agent.wsPings, 0, 'no WebSocket ping control frames');
    } finally {
      await s.close();
    }
  });

  test('test:raw writes frames straight to the agent socket, bypassing the encoder', async () => {
    const s = scope();
    try {
      const agent = await agentIn(s, server, 'raw-room');
      const tech = await techIn(s, server, 'raw-room');
      const junk = ['42[oops', '42["proc:list"]', '6', '41', '43["x"]', '2'];
      const lone = crypto.randomBytes(100);
      const since = agent.mark();
      const res = await tech.testRaw([...junk.map((text) => ({ text })), { binary: lone }]);
      assert.deepEqual({ ok: res.ok, frames: res.frames, agents: res.agents }, { ok: true, frames: 7, agents: 1 });
      await agent.waitForFrame((f) => f.binary !== undefined, { since });
      const got = agent.frames.slice(since);
      // Engine.IO's own pings may fall between ours; take them out except the one we sent.
      const texts = got.filter((f) => f.text !== undefined).map((f) => f.text);
      const ours = texts.filter((t) => t !== '2');
      assert.deepEqual(ours, junk.filter((t) => t !== '2'));
      assert.ok(texts.includes('2'));
      assert.ok(got.at(-1).binary.equals(lone));

      const stats = await tech.testStats();
      assert.equal(stats.agents[0].rawFramesSent, 7);

      await assert.rejects(tech.testRaw([{ text: 'x' }], 'no-such-room'), /no agent in room no-such-room/);
      await assert.rejects(tech.testRaw([{ nope: 1 }]), /text or binaryBase64/);
    } finally {
      await s.close();
    }
  });

  test('test:stats reports the agent handshake and its own frames', async () => {
    const s = scope();
    try {
      const agent = await agentIn(s, server, '987-654-321', { ticketCode: 'ABC123', machine: true });
      const tech = await techIn(s, server, '987-654-321');
      agent.emit('host:caps', { chamadoId: '987-654-321', os: 'Windows' });
      await tech.waitFor('host:caps');
      const stats = await tech.testStats({ frames: true });
      assert.equal(stats.agents.length, 1);
      const rec = stats.agents[0];
      assert.deepEqual(rec.auth, {
        role: 'cliente',
        clientSession: { chamadoId: '987-654-321', ticketCode: 'ABC123', machine: true },
      });
      assert.equal(rec.room, '987-654-321');
      assert.equal(rec.connected, true);
      assert.ok(!Number.isNaN(Date.parse(rec.connectedAt)));
      const texts = rec.recentFrames.filter((f) => f.text !== undefined && f.text !== '3').map((f) => f.text);
      assert.deepEqual(texts, [
        '40{"role":"cliente","clientSession":{"chamadoId":"987-654-321","ticketCode":"ABC123","machine":true}}',
        '42["room:join",{"chamadoId":"987-654-321","isHost":true}]',
        '42["host:caps",{"chamadoId":"987-654-321","os":"Windows"}]',
      ]);
      assert.equal(rec.eventsRelayed, 1);
    } finally {
      await s.close();
    }
  });

  test('test:drop cuts the agent connection without a close handshake', async () => {
    const s = scope();
    try {
      const agent = await agentIn(s, server, 'drop-room');
      const tech = await techIn(s, server, 'drop-room');
      const res = await tech.testDrop();
      assert.equal(res.agents, 1);
      const closed = await agent.waitClosed();
      assert.equal(closed.code, 1006, 'abnormal closure: no close frame');
      const left = await tech.waitFor('room:presence', { since: 0, predicate: (p) => p.change === 'leave' && p.role === 'cliente' });
      assert.equal(left.agents, 0);
      const stats = await tech.testStats();
      assert.equal(stats.agents.length, 1);
      assert.equal(stats.agents[0].connected, false);
      assert.equal(stats.agents[0].disconnectReason, 'transport close');

      // The same access ID connecting again shows up as a second record.
      await agentIn(s, server, 'drop-room');
      const again = await tech.testStats();
      assert.deepEqual(again.agents.map((r) => r.connected), [false, true]);
    } finally {
      await s.close();
    }
  });

  test('payload secrets never reach the log', async () => {
    const s = scope();
    try {
      const agent = await agentIn(s, server, 'secret-room');
      const tech = await techIn(s, server, 'secret-room', { auth: { password: 'pw-SECRET-456' } });
      tech.emit('auth:verify_password', { authProof: 'proof-SECRET-123', techName: 'Ana' });
      assert.equal((await agent.waitForEvent('auth:verify_password')).authProof, 'proof-SECRET-123');
      await server.waitForLog((l) => l.event === 'relay' && l.name === 'auth:verify_password');
      const text = server.logLines().map((l) => JSON.stringify(l)).join('\n');
      assert.ok(!text.includes('SECRET'), 'a secret was logged');
      const conn = server.logLines().find((l) => l.event === 'connect' && l.auth && l.auth.password);
      assert.equal(conn.auth.password, '[redacted]');
    } finally {
      await s.close();
    }
  });

  test('unknown roles and agents joining a room not their own are refused', async () => {
    const s = scope();
    try {
      await assert.rejects(
        Technician.connect({ server: server.url, caFile: certs.ca, auth: { role: 'intruso' }, timeoutMs: 8000 }),
        /role must be/,
      );
      const agent = await agentIn(s, server, 'own-room');
      const tech = await techIn(s, server, 'other-room');
      agent.sendRaw('42["room:join",{"chamadoId":"other-room","isHost":true}]');
      await server.waitForLog((l) => l.event === 'join_refused' && l.room === 'other-room');
      agent.emit('screen:fake', { chamadoId: 'own-room' });
      await server.waitForLog((l) => l.event === 'relay' && l.name === 'screen:fake');
      await tech.join('other-room');
      assert.deepEqual(tech.eventsNamed('screen:fake'), []);
    } finally {
      await s.close();
    }
  });
});

describe('server options', () => {
  test('without --test-hooks the hooks answer an error and write nothing; --ping-timeout ends a silent agent', async () => {
    const s = scope();
    try {
      const server = s.add(await startSignalServer({ certDir: certs.dir, pingInterval: 100, pingTimeout: 300, testHooks: false }));
      const agent = await agentIn(s, server, 'quiet', { answerPings: false });
      const tech = await techIn(s, server, 'quiet');
      await assert.rejects(tech.testRaw([{ text: '42["proc:list",{}]' }]), /test hooks are disabled/);
      await assert.rejects(tech.testDrop(), /test hooks are disabled/);
      const closed = await agent.waitClosed();
      assert.ok(closed);
      const line = await server.waitForLog((l) => l.event === 'disconnect' && l.role === 'cliente');
      assert.equal(line.reason, 'ping timeout');
      assert.deepEqual(eventFrames(agent).filter((f) => f.text && f.text.startsWith('42')), []);
    } finally {
      await s.close();
    }
  });

  test('a self-signed certificate is refused by a client that trusts only the test CA', async () => {
    const s = scope();
    try {
      const untrusted = await makeCerts(path.join(tmp, 'self'), { selfSigned: true });
      assert.equal(untrusted.ca, undefined);
      const server = s.add(await startSignalServer({ certDir: untrusted.dir }));
      assert.equal(server.caFile, null);
      await assert.rejects(
        Technician.connect({ server: server.url, caFile: certs.ca, timeoutMs: 8000 }),
        /could not connect.*self[- ]signed/i,
      );
      const insecure = s.add(await Technician.connect({ server: server.url, insecure: true, room: 'x', timeoutMs: 8000 }));
      assert.equal(insecure.connected, true);
    } finally {
      await s.close();
    }
  });

  test('the command line refuses non-loopback hosts and missing certificates', async () => {
    const { parseCli } = require('./server');
    const base = ['--cert', 'c.pem', '--key', 'k.pem'];
    const cases = [
      { args: [...base, '--host', '0.0.0.0'], error: /loopback/ },
      { args: [...base, '--host', '192.168.1.5'], error: /loopback/ },
      { args: ['--cert', 'c.pem'], error: /--cert and --key/ },
      { args: [...base, '--port', '70000'], error: /--port/ },
      { args: [...base, '--ping-interval', 'soon'], error: /--ping-interval/ },
    ];
    for (const c of cases) assert.throws(() => parseCli(c.args), c.error, c.args.join(' '));
    const ok = parseCli([...base, '--port', '0', '--host', '::1', '--ping-interval', '500', '--test-hooks']);
    assert.deepEqual(
      { port: ok.port, host: ok.host, pingInterval: ok.pingInterval, pingTimeout: ok.pingTimeout, testHooks: ok.testHooks },
      { port: 0, host: '::1', pingInterval: 500, pingTimeout: 20000, testHooks: true },
    );
  });
});

describe('the web console on the same origin', () => {
  const { consoleFile } = require('./server');

  test('only the console\'s own files, its socket.io bundle and the shared proof are reachable', () => {
    const dir = path.join(__dirname, '..', 'console');
    const cases = [
      ['/', { redirect: '/console/' }],
      ['/console', { redirect: '/console/' }],
      ['/console/', path.join(dir, 'index.html')],
      ['/console/app.mjs?v=2', path.join(dir, 'app.mjs')],
      ['/console/lib/packet.mjs', path.join(dir, 'lib', 'packet.mjs')],
      ['/console/lib/proof.js', path.join(__dirname, '..', 'technician', 'proof.js')],
      ['/console/../signal-server/server.js', null],
      ['/console/%2e%2e/signal-server/server.js', null],
      ['/console/lib/%2e%2e/%2e%2e/package.json', null],
      ['/console/..%5csignal-server%5cserver.js', null],
      ['/console/.hidden.js', null],
      ['/console/console.test.mjs', null],
      ['/console/lib//packet.mjs', null],
      ['/console/%E0%A4%A', null],
      ['/socket.io/x.js', null],
    ];
    for (const [url, want] of cases) {
      const got = consoleFile(url, dir);
      if (want === null) assert.equal(got, null, url);
      else if (want.redirect) assert.deepEqual(got, want, url);
      else assert.equal(got && got.file, want, url);
    }
  });

  test('the page and the socket.io browser bundle are served over HTTPS with their types', async () => {
    const https = require('node:https');
    const server = await startSignalServer({ certDir: certs.dir });
    const get = (p) => new Promise((resolve, reject) => {
      https.get(`${server.url}${p}`, { ca: fs.readFileSync(server.caFile) }, (res) => {
        const parts = [];
        res.on('data', (c) => parts.push(c));
        res.on('end', () => resolve({ status: res.statusCode, type: res.headers['content-type'], body: Buffer.concat(parts).toString() }));
      }).on('error', reject);
    });
    try {
      const page = await get('/console/');
      assert.equal(page.status, 200);
      assert.match(page.type, /^text\/html/);
      assert.match(page.body, /<canvas id="screen"/);
      const bundle = await get('/console/vendor/socket.io.esm.min.js');
      assert.equal(bundle.status, 200);
      assert.match(bundle.type, /^text\/javascript/);
      assert.match(bundle.body, /export\s*\{/);
      assert.equal((await get('/console/%2e%2e/signal-server/server.js')).status, 404);
      assert.equal((await get('/console/nada.html')).status, 404);
    } finally {
      await server.stop();
    }
  });
});
