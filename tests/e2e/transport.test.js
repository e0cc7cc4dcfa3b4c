'use strict';
// The real agent under Wine against the real Socket.IO server: connect packet, room join,
// keep-alive, junk, reconnection, certificate checks, and the log file it leaves.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const { startSignalServer, makeCerts, waitFor, Technician } = require('./lib');
const { startAgent, runAgentSync } = require('./lib/agent');

const ID = '314-159-265';
const KEY = 'qwer-tyup';

async function withServerAndAgent(serverOpts, fn) {
  const server = await startSignalServer(serverOpts);
  const agent = startAgent(['-server', `localhost:${server.port}`, '-id', ID, '-key', KEY]);
  const techs = [];
  try {
    await fn({
      server,
      agent,
      tech: async () => {
        const t = await Technician.connect({ server: server.url, caFile: server.caFile, room: ID });
        techs.push(t);
        return t;
      },
    });
  } finally {
    for (const t of techs) t.close();
    await agent.stop();
    await server.stop();
  }
}

async function agentRecord(tech) {
  const stats = await tech.testStats({ frames: true });
  const live = stats.agents.filter((a) => a.connected);
  assert.equal(live.length, 1, `one live agent in the room: ${JSON.stringify(stats.agents)}`);
  return live[0];
}

test('connects, joins its room, answers each ping once and shrugs off junk', async () => {
  await withServerAndAgent({ pingInterval: 300, pingTimeout: 10000 }, async ({ agent, tech }) => {
    await agent.waitForLine(/Conectado ao Hub de Sinalização do Kestrava\./);
    const t = await tech();
    const rec = await waitFor(async () => {
      const s = await t.testStats();
      return s.agents.find((a) => a.connected && a.room === ID);
    }, { timeoutMs: 10000, what: 'the agent in its room' });
    assert.equal(JSON.stringify(rec.auth),
      `{"role":"cliente","clientSession":{"chamadoId":"${ID}","ticketCode":"","machine":false}}`);

    // The room reaches the agent and back.
    const challenge = await t.requestChallenge();
    assert.equal(challenge.chamadoId, ID);

    // Keep-alive: several server pings, each answered by exactly one pong.
    await waitFor(async () => (await agentRecord(t)).pingsSent >= 6, { timeoutMs: 10000, what: 'six pings' });
    const r = await agentRecord(t);
    const pongFrames = r.recentFrames.filter((f) => f.text === '3').length;
    assert.ok(r.pongsReceived === r.pingsSent || r.pongsReceived === r.pingsSent - 1,
      `pings ${r.pingsSent}, pongs ${r.pongsReceived}`);
    assert.equal(pongFrames, Math.min(r.pongsReceived, pongFrames));

    // A raw "2" written straight to the agent gets one "3" and nothing else.
    const before = await agentRecord(t);
    await t.testRaw([
      { text: '42[oops' },
      { text: '42["proc:list"]' },
      { text: '42[7,{}]' },
      { text: '6' },
      { text: '41' },
      { text: '43["auth:request_challenge",{}]' },
      { text: '451-["screen:binary",{"_placeholder":true,"num":0}]' },
      { binary: Buffer.from([0, 1, 2, 3]) },
      { binary: Buffer.from('a binary frame with no header') },
    ]);
    const since = t.mark();
    await t.testRaw([{ text: '42["auth:request_challenge",{"techName":"depois do lixo"}]' }]);
    const again = await t.waitFor('auth:challenge', { since });
    assert.match(again.nonce, /^[0-9a-f]{32}$/);
    const after = await agentRecord(t);
    assert.equal(after.sid, before.sid, 'the same connection survived the junk');
    assert.equal(agent.linesMatching(/WebSocket fechado/).length, 0);
  });
});

test('a message over 16 MiB is read and dropped, logged once, and the session goes on', async () => {
  await withServerAndAgent({}, async ({ agent, tech }) => {
    await agent.waitForLine(/Conectado ao Hub de Sinalização do Kestrava\./);
    const t = await tech();
    await waitFor(async () => (await t.testStats()).agents.find((a) => a.connected && a.room === ID),
      { timeoutMs: 10000, what: 'the agent in its room' });
    const before = await agentRecord(t);
    const LIMIT = 16 * 1024 * 1024;
    // An event of exactly `total` bytes; the padding is a member the handler does not read.
    const event = (total, techName) => {
      const head = '42["auth:request_challenge",{"pad":"';
      const tail = `","techName":"${techName}"}]`;
      return head + 'x'.repeat(total - head.length - tail.length) + tail;
    };
    const asked = (name) => new RegExp(`Técnico solicitando conexão: ${name}$`);

    // Exactly the limit is still read and answered.
    let since = t.mark();
    await t.testRaw([{ text: event(LIMIT, 'no-limite') }]);
    await t.waitFor('auth:challenge', { since, timeoutMs: 30000 });
    await agent.waitForLine(asked('no-limite'));

    // One byte more, then a 20 MiB binary frame: both dropped; the event after them is answered.
    const mark = agent.lines.length;
    since = t.mark();
    await t.testRaw([
      { text: event(LIMIT + 1, 'acima') },
      { binary: Buffer.alloc(20 * 1024 * 1024, 7) },
      { text: '42["auth:request_challenge",{"techName":"depois"}]' },
    ]);
    await t.waitFor('auth:challenge', { since, timeoutMs: 30000 });
    // The read loop handles messages in order: once "depois" is logged, the others were read.
    await agent.waitForLine(asked('depois'), { from: mark, timeoutMs: 30000 });
    const tail = agent.lines.slice(mark).map((l) => l.replace(/^\[[^\]]+\] /, ''));
    assert.deepEqual(tail.filter((l) => l.startsWith('Mensagem recebida acima')), [
      `Mensagem recebida acima do limite de 16 MiB descartada (${LIMIT + 1} bytes)`,
      `Mensagem recebida acima do limite de 16 MiB descartada (${20 * 1024 * 1024} bytes)`,
    ]);
    assert.equal(tail.filter((l) => asked('acima').test(l)).length, 0, 'the oversized event was handled');
    assert.equal(agent.linesMatching(/WebSocket fechado/).length, 0);
    assert.equal((await agentRecord(t)).sid, before.sid, 'the same connection');
  });
});

test('reconnects by itself when the server goes away and comes back', async () => {
  let server = await startSignalServer({});
  const port = server.port;
  const agent = startAgent(['-server', `localhost:${port}`, '-id', ID, '-key', KEY]);
  try {
    await agent.waitForLine(/Conectado ao Hub de Sinalização do Kestrava\./);
    const mark = agent.lines.length;
    await server.stop();
    const closed = await agent.waitForLine(/WebSocket fechado: .+ \(msgType: -?\d+\)/, { from: mark });
    const ended = await agent.waitForLine(/Conexão encerrada\. Reconectando automaticamente\.\.\./, { from: closed.index });
    await agent.waitForLine(/Tentando conectar em wss:\/\/localhost:\d+\/socket\.io\/\.\.\./, { from: ended.index });
    // While it is down every attempt fails and is retried.
    await agent.waitForLine(/FALHA DE CONEXAO: .+ — nova tentativa em 3s/, { from: ended.index });
    server = await startSignalServer({ port });
    const back = await agent.waitForLine(/Conectado ao Hub de Sinalização do Kestrava\./, { from: ended.index, timeoutMs: 20000 });
    await server.waitForLog((l) => l.event === 'join' && l.room === ID, { timeoutMs: 10000 });

    // An abrupt drop of the TCP connection ends the session the same way.
    const t = await Technician.connect({ server: server.url, caFile: server.caFile, room: ID });
    try {
      await t.testDrop();
      const closed2 = await agent.waitForLine(/WebSocket fechado:/, { from: back.index });
      await agent.waitForLine(/Conectado ao Hub de Sinalização do Kestrava\./, { from: closed2.index, timeoutMs: 20000 });
    } finally {
      t.close();
    }
  } finally {
    await agent.stop();
    await server.stop();
  }
});

// A loopback TCP relay to the server that can fall silent: it keeps the connections it has open
// but forwards nothing more on them, in either direction, and hides the server's end from the
// agent, as a network that drops a link without a word. New connections are relayed normally.
async function startRelay(targetPort) {
  const pairs = new Set();
  const server = net.createServer((client) => {
    const pair = { client, upstream: net.connect(targetPort, '127.0.0.1'), silent: false };
    pairs.add(pair);
    const end = () => {
      pair.client.destroy();
      pair.upstream.destroy();
      pairs.delete(pair);
    };
    client.on('data', (d) => { if (!pair.silent) pair.upstream.write(d); });
    pair.upstream.on('data', (d) => { if (!pair.silent) client.write(d); });
    client.on('close', end);
    client.on('error', end);
    pair.upstream.on('error', () => { if (!pair.silent) end(); });
    pair.upstream.on('close', () => { if (!pair.silent) end(); });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    // Silences every connection open now; returns how many.
    silence() {
      for (const p of pairs) p.silent = true;
      return pairs.size;
    },
    async stop() {
      for (const p of [...pairs]) {
        p.client.destroy();
        p.upstream.destroy();
      }
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

test('a link that falls silent is dropped after ping interval + time-out, and redialled', async () => {
  // 1 s + 2 s: the agent must give up on a silent link after 3 s of nothing.
  const server = await startSignalServer({ pingInterval: 1000, pingTimeout: 2000 });
  const relay = await startRelay(server.port);
  const agent = startAgent(['-server', `localhost:${relay.port}`, '-id', ID, '-key', KEY]);
  try {
    const first = await agent.waitForLine(/Conectado ao Hub de Sinalização do Kestrava\./);
    await server.waitForLog((l) => l.event === 'join' && l.room === ID, { timeoutMs: 10000 });
    // Pings flow for a while (several limits) without the watch closing anything.
    await new Promise((r) => setTimeout(r, 7000));
    assert.equal(agent.linesMatching(/WebSocket fechado/).length, 0);

    assert.equal(relay.silence(), 1);
    const closed = await agent.waitForLine(/WebSocket fechado: .+ \(msgType: -?\d+\)/, { from: first.index, timeoutMs: 15000 });
    assert.equal(closed.line.replace(/^\[[^\]]+\] /, ''),
      'WebSocket fechado: tempo limite do ping esgotado: nada recebido do servidor em 3s (msgType: -1)');
    const ended = await agent.waitForLine(/Conexão encerrada\. Reconectando automaticamente\.\.\./, { from: closed.index });
    await agent.waitForLine(/Conectado ao Hub de Sinalização do Kestrava\./, { from: ended.index, timeoutMs: 20000 });
    await waitFor(() => server.logLines().filter((l) => l.event === 'join' && l.room === ID).length >= 2,
      { timeoutMs: 10000, what: 'the second room join' });
  } finally {
    await agent.stop();
    await relay.stop();
    await server.stop();
  }
});

test('never connects to a server whose certificate does not verify', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrava-untrusted-'));
  await makeCerts(dir, { selfSigned: true });
  const server = await startSignalServer({ certDir: dir });
  const agent = startAgent(['-server', `localhost:${server.port}`, '-id', ID, '-key', KEY]);
  try {
    await waitFor(() => agent.linesMatching(/FALHA DE CONEXAO/).length >= 3, { timeoutMs: 30000, what: 'three failed dials' });
    const failIdx = agent.lines.map((l, i) => (/FALHA DE CONEXAO/.test(l) ? i : -1)).filter((i) => i >= 0);
    const gaps = failIdx.slice(1).map((i, k) => agent.lineTimes[i] - agent.lineTimes[failIdx[k]]);
    for (const g of gaps) assert.ok(g >= 2800 && g < 12000, `attempts ${g} ms apart`);
    // One failure line per attempt, each after its own "Tentando conectar".
    const tries = agent.linesMatching(/Tentando conectar em/).length;
    assert.ok(tries === failIdx.length || tries === failIdx.length + 1, `${tries} attempts, ${failIdx.length} failures`);
    assert.equal(agent.linesMatching(/Conectado ao Hub/).length, 0);
    assert.equal(server.logLines().filter((l) => l.event === 'connect').length, 0, 'no Socket.IO connection was made');
  } finally {
    await agent.stop();
    await server.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('the log file in the data folder has the header and banner, and no password', async () => {
  await withServerAndAgent({}, async ({ agent }) => {
    await agent.waitForLine(/Conectado ao Hub de Sinalização do Kestrava\./);
    const text = agent.logFileText();
    const lines = text.split('\n').filter(Boolean);
    for (const l of lines) assert.match(l, /^\[\d{2}\/\d{2}\/\d{4} \d{2}:\d{2}:\d{2}\] /);
    const body = lines.map((l) => l.slice(22));
    const header = body.indexOf('==== Kestrava Agent 0.9.5-cracha2 iniciado (log protegido no perfil do usuário) ====');
    assert.ok(header >= 0, text);
    const banner = [
      '=======================',
      'Kestrava Next - Motor de Acesso Remoto (0.9.5-cracha2)',
      '=======================',
      `Servidor     : wss://${agent.lines.find((l) => l.includes('Servidor     :')).split('wss://')[1]}`,
      'ID de Acesso : 314***265 (mascarado no log)',
      'Senha Única  : ****',
    ];
    const start = body.indexOf(banner[0], header);
    assert.deepEqual(body.slice(start, start + banner.length), banner);
    assert.match(body.find((l) => l.startsWith('Administrador:')), /^Administrador: (true|false) \| Não assistido: false$/);
    assert.ok(body.includes('Taxa / Qual  : 12 fps / 65%'));
    assert.ok(body.includes('Iniciando interface gráfica e conectividade...'));
    for (const secret of [KEY, KEY.replace('-', ''), ID]) assert.ok(!text.includes(secret), `log contains ${secret}`);
  });
});

test('command line: help, usage errors and a refused frame rate', () => {
  const help = runAgentSync(['-h']);
  assert.equal(help.status, 0);
  assert.match(help.stderr, /-fps/);
  assert.match(help.stderr, /Taxa de quadros por segundo/);
  for (const args of [['-nope'], ['-fps', '0'], ['-fps', '121'], ['-fps=2000000000'], ['-quality=alta']]) {
    const r = runAgentSync(args);
    assert.equal(r.status, 2, `${args.join(' ')} → ${r.status}`);
    assert.match(r.stderr, /-server/);
  }
  assert.match(runAgentSync(['-fps', '121']).stderr, /-fps deve ser no máximo 120 \(recebido 121\)/);
});
