'use strict';
// The customer's side of the window, read and worked through kestrava-win-helper as a person
// would with eyes and hands: offline and online looks, the badge read off the window and
// picked, a badge left to expire, and the portal code pasted with the button.

const test = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');

const { startSignalServer, Technician, waitFor } = require('./lib');
const { startAgent, winHelper, waitWindow } = require('./lib/agent');

const ID = '161-803-398';
const KEY = 'hjkm-npqr';

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

let server;
let agent;

test.before(async () => {
  const port = await freePort();
  agent = startAgent(['-server', `localhost:${port}`, '-id', ID, '-key', KEY]);
  // Nothing listens yet: the window must show the offline look first.
  const r = winHelper(['wait', '60'], { timeoutMs: 75000 });
  assert.equal(r.status, 0, `no agent window: ${r.stdout} ${agent.lines.slice(-5).join('\n')}`);
  const offline = await waitWindow((d) => d.status === 'ERRO DE REDE (RECONECTANDO...)', { what: 'the offline status' });
  assert.equal(offline.online, false);
  assert.equal(offline.card.id, ID);
  assert.equal(offline.card.password, KEY);
  server = await startSignalServer({ port });
});

test.after(async () => {
  // Later agents on this display read the clipboard at start: leave no portal code there.
  winHelper(['clip-set', '-'], { input: '' });
  if (agent) await agent.stop();
  if (server) await server.stop();
});

async function technician() {
  return Technician.connect({ server: server.url, caFile: server.caFile, room: ID, name: 'Bia' });
}

test('goes online after the room join', async () => {
  const d = await waitWindow((w) => w.online === true && w.status === 'ONLINE', { timeoutMs: 40000, what: 'the online look' });
  assert.equal(d.online, true);
  await server.waitForLog((l) => l.event === 'join' && l.room === ID, { timeoutMs: 5000 });
});

test('a technician who picks the badge shown on the window is authorised', async () => {
  await waitWindow((w) => w.online === true, { timeoutMs: 40000, what: 'online' });
  const t = await technician();
  try {
    await t.requestChallenge();
    const answer = await t.verifyPassword(KEY);
    assert.equal(answer.event, 'auth:2fa_challenge');
    const d = await waitWindow((w) => w.badge && w.badge.active && !w.badge.expired, { what: 'the badge' });
    // The panel writes the colour word in capitals; the pick is sent as read.
    const shown = { code: Number(d.badge.code), color: d.badge.color };
    assert.ok(answer.payload.options.some((o) => o.code === shown.code && o.color.toUpperCase() === shown.color.toUpperCase()),
      `the window shows ${JSON.stringify(shown)}, offered ${JSON.stringify(answer.payload.options)}`);
    const since = t.mark();
    const status = await t.pick2FA(shown);
    assert.deepEqual(status, { chamadoId: ID, authorized: true });
    // The capability report follows the status when the streaming side provides it.
    const after = await waitWindow((w) => w.badge && w.badge.idleMark === 'ok', { what: 'the authorised look' });
    assert.equal(after.status, 'SESSÃO CONECTADA (ALTA VELOCIDADE)');
    assert.ok(t.events.filter((e) => e.seq > since).some((e) => e.name === 'auth:status'));
    // The technician ends the session: the window says so.
    t.emit('session:ended', { reason: 'fim do teste' });
    const ended = await waitWindow((w) => w.notice === 'O técnico encerrou a sessão remota.', { what: 'the end notice' });
    assert.equal(ended.status, 'SESSÃO ENCERRADA PELO TÉCNICO');
    await agent.waitForLine(/Sessão encerrada pelo técnico \(fim do teste\)\./);
  } finally {
    t.close();
  }
});

test('a badge left unanswered shows the expired state within a second of its expiry', async () => {
  const t = await technician();
  try {
    await t.requestChallenge();
    await t.verifyPassword(KEY);
    const offeredAt = Date.now();
    await waitWindow((w) => w.badge && w.badge.active && !w.badge.expired, { what: 'the badge' });
    const expired = await waitWindow((w) => w.badge && w.badge.expired, { timeoutMs: 45000, what: 'the expired badge' });
    const seen = Date.now();
    // Expiry is 30 s after the badge was made; the window must show it by one second later
    // (plus one poll of the helper).
    assert.ok(seen - offeredAt <= 30000 + 1000 + 1500, `expired look seen ${seen - offeredAt} ms after the offer`);
    assert.ok(seen - offeredAt >= 29000, `expired too early: ${seen - offeredAt} ms`);
    assert.equal(expired.badge.active, true);
    // A pick after expiry is refused.
    const status = await t.pick2FA(0);
    assert.equal(status.authorized, false);
  } finally {
    t.close();
  }
});

test('the portal code pasted with the button makes the agent redial with it in upper case', async () => {
  await waitWindow((w) => w.online === true, { timeoutMs: 40000, what: 'online' });
  const set = winHelper(['clip-set', '-'], { input: 'Chamado aberto: abc-12345, obrigado' });
  assert.equal(set.status, 0, set.stdout + set.stderr);
  const mark = agent.lines.length;
  const click = winHelper(['click', '1008']);
  assert.equal(click.status, 0, click.stdout);
  const closed = await agent.waitForLine(/WebSocket fechado: .+ \(msgType: -?\d+\)/, { from: mark });
  await agent.waitForLine(/Conexão encerrada\. Reconectando automaticamente\.\.\./, { from: closed.index });
  await agent.waitForLine(/Conectado ao Hub de Sinalização do Kestrava\./, { from: closed.index, timeoutMs: 20000 });
  const t = await technician();
  try {
    const rec = await waitFor(async () => {
      const s = await t.testStats();
      return s.agents.find((a) => a.connected && a.auth && a.auth.clientSession.ticketCode);
    }, { timeoutMs: 15000, what: 'the new connect packet' });
    assert.equal(JSON.stringify(rec.auth),
      `{"role":"cliente","clientSession":{"chamadoId":"${ID}","ticketCode":"ABC-12345","machine":false}}`);
    const d = await waitWindow((w) => w.online === true, { timeoutMs: 20000, what: 'online again' });
    assert.equal(d.ticketCode.includes('ABC-12345'), true, JSON.stringify(d.ticketCode));
  } finally {
    t.close();
  }
});
