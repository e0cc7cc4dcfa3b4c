'use strict';
// The customer's identity across starts, unattended access switched from the window, the
// elevated relaunch with its handoff file, and a session passed between two technicians, all
// against the real agent under Wine with the window's dialogs answered by kestrava-win-helper.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { startSignalServer, Technician, waitFor } = require('./lib');
const { startAgent, agentDataDir, agentLogPath, winHelper, waitWindow } = require('./lib/agent');
const { passAttended } = require('./lib/attended');

const CONFIG = () => path.join(agentDataDir(), 'kestrava-agent.json');
const HANDOFF = () => path.join(agentDataDir(), 'relaunch-handoff.bin');
const YES = 6, NO = 7, OK = 1;

let server;
const agents = [];

test.before(async () => {
  server = await startSignalServer({});
});

test.after(async () => {
  for (const a of agents) await a.stop();
  // A relaunched copy is not our child process: it is ended through its own window.
  winHelper(['command', '1001']);
  if (server) await server.stop();
});

function start(args = []) {
  const a = startAgent(['-server', `localhost:${server.port}`, ...args]);
  agents.push(a);
  return a;
}

async function online(agent) {
  await agent.waitForLine(/Conectado ao Hub de Sinalização do Kestrava\./, { timeoutMs: 60000 });
  return waitWindow((w) => w.online === true, { timeoutMs: 40000, what: 'online' });
}

async function stopped(agent) {
  await agent.stop();
  await waitFor(() => winHelper(['wait', '0']).status !== 0, { timeoutMs: 15000, what: 'the window gone' });
}

// Answers the first message box titled `title` with button `id`; resolves with its texts.
async function answer(title, id) {
  return waitFor(() => {
    const r = winHelper(['answer', String(id), title]);
    return r.status === 0 ? r.json.dialog : null;
  }, { timeoutMs: 20000, what: `the dialog "${title}"` });
}

function logText() {
  return fs.readFileSync(agentLogPath(), 'utf8');
}

async function technician(room, name) {
  return Technician.connect({ server: server.url, caFile: server.caFile, room, name });
}

test('the access ID persists across two starts and the file holds no plain ID or key', async () => {
  fs.rmSync(CONFIG(), { force: true });
  let a = start();
  const first = await online(a);
  const id = first.card.id;
  assert.match(id, /^\d{3}-\d{3}-\d{3}$/);
  const stored = fs.readFileSync(CONFIG(), 'utf8');
  assert.ok(!stored.includes(id) && !stored.includes(id.replace(/-/g, '')), stored);
  assert.ok(!stored.includes(first.card.password), stored);
  assert.deepEqual(Object.keys(JSON.parse(stored)), ['idEnc', 'unattendedEnabled']);
  await stopped(a);

  a = start();
  const second = await online(a);
  assert.equal(second.card.id, id);
  assert.notEqual(second.card.password, first.card.password);
  await stopped(a);
});

test('a corrupt configuration is replaced, with the warning in the log', async () => {
  fs.writeFileSync(CONFIG(), '{"idEnc": tr');
  const a = start();
  const w = await online(a);
  await a.waitForLine(/⚠️  Configuração deste usuário ignorada: configuração do agente ilegível: /);
  const stored = JSON.parse(fs.readFileSync(CONFIG(), 'utf8'));
  assert.equal(typeof stored.idEnc, 'string');
  assert.ok(w.card.id);
  await stopped(a);
});

test('unattended access from the window: the fixed key logs in without a badge, also after a restart, and not once switched off', async () => {
  let a = start();
  let w = await online(a);
  const id = w.card.id;
  assert.equal(winHelper(['click', '1006']).status, 0);
  await answer('Ativar o acesso não assistido?', YES);
  await answer('Acesso não assistido ativado', OK);
  const KEY_RE = /[A-Za-z0-9]{4}-[A-Za-z0-9]{4}-[A-Za-z0-9]{4}-[A-Za-z0-9]{4}/;
  w = await waitWindow((d) => KEY_RE.test(d.unattendedDetail || ''), { what: 'the fixed key on the window' });
  const key = w.unattendedDetail.match(KEY_RE)[0];
  assert.ok(!fs.readFileSync(CONFIG(), 'utf8').includes(key));

  const loginWith = async (proofText, name) => {
    const t = await technician(id, name);
    try {
      await t.requestChallenge();
      const r = await t.verifyPassword(proofText, { plain: true });
      return r;
    } finally {
      t.close();
    }
  };
  // Any letter case, with or without dashes, and no badge.
  let r = await loginWith(key.toLowerCase().replace(/-/g, ''), 'Caio');
  assert.equal(r.event, 'auth:status');
  assert.equal(r.payload.authorized, true);
  assert.equal(r.payload.unattended, true);
  w = await waitWindow((d) => /último acesso: \d{2}\/\d{2}\/\d{4} \d{2}:\d{2} — Caio/.test(d.unattendedDetail || ''),
    { what: 'the last access on the window' });
  await stopped(a);

  a = start();
  await online(a);
  r = await loginWith(key.toUpperCase(), 'Duda');
  assert.equal(r.payload.authorized, true);
  assert.equal(r.payload.unattended, true);

  assert.equal(winHelper(['click', '1006']).status, 0);
  await answer('Desativar o acesso não assistido?', YES);
  await waitWindow((d) => d.unattendedState === 'Desativado', { what: 'unattended off' });
  r = await loginWith(key, 'Eva');
  assert.equal(r.event, 'auth:status');
  assert.equal(r.payload.authorized, false);
  await stopped(a);
});

test('-relaunch without a handoff starts normally with the warning', async () => {
  fs.rmSync(HANDOFF(), { force: true });
  const a = start(['-relaunch', '-id', '314-159-265', '-key', 'qwer-tyui']);
  const w = await online(a);
  await a.waitForLine(/⚠️  -relaunch sem handoff válido; iniciando uma sessão normal\./);
  assert.equal(w.card.id, '314-159-265');
  assert.equal(w.card.password, 'qwer-tyui');
  await stopped(a);
});

test('host:elevate answered No leaves only the notice', async () => {
  const ID = '577-215-664', KEY = 'asdf-ghjk';
  const a = start(['-id', ID, '-key', KEY]);
  await online(a);
  const t = await technician(ID, 'Bia');
  try {
    await passAttended(t, KEY);
    t.emit('host:elevate', {});
    const d = await answer('Solicitar privilégios de administrador', NO);
    assert.match(d.text || JSON.stringify(d), /O técnico precisa de privilégios de administrador/);
    await waitWindow((w) => w.notice === 'Elevação recusada. O atendimento continua como usuário padrão.', { what: 'the notice' });
    await a.waitForLine(/Solicitação de elevação recusada pelo cliente\./);
    assert.equal(a.exitCode, undefined);
  } finally {
    t.close();
  }
  await stopped(a);
});

test('host:elevate answered Yes: the copy resumes with the same ID and password, and no handoff stays on disk', async () => {
  const ID = '141-421-356', KEY = 'zxcv-asdf';
  const a = start(['-id', ID, '-key', KEY]);
  await online(a);
  const logMark = logText().length;
  const t = await technician(ID, 'Bia');
  try {
    await passAttended(t, KEY);
    t.emit('host:elevate', {});
    await answer('Solicitar privilégios de administrador', YES);
    const ended = await Promise.race([a.exited, new Promise((r) => setTimeout(() => r(null), 20000))]);
    assert.deepEqual(ended, { code: 0, signal: null }, 'the old agent ends after the relaunch');
    await waitFor(() => logText().slice(logMark).includes('🛡️  Retomando sessão após relançamento elevado.'),
      { timeoutMs: 60000, what: 'the resume line of the copy' });
    const w = await waitWindow((d) => d.online === true && d.card.id === ID, { timeoutMs: 60000, what: 'the copy online' });
    assert.equal(w.card.password, KEY);
    assert.ok(!fs.readdirSync(agentDataDir()).some((n) => n.startsWith('relaunch-handoff')),
      fs.readdirSync(agentDataDir()).join(', '));
  } finally {
    t.close();
  }
  const again = await technician(ID, 'Bia');
  try {
    await passAttended(again, KEY);
  } finally {
    again.close();
  }
  winHelper(['command', '1001']);
  await waitFor(() => winHelper(['wait', '0']).status !== 0, { timeoutMs: 15000, what: 'the copy ended' });
});

test('a technician hands the session to another: consent, fresh badge, done and failed', async () => {
  const ID = '173-205-080', KEY = 'poiu-lkjh';
  const a = start(['-id', ID, '-key', KEY]);
  await online(a);
  const holder = await technician(ID, 'Bia');
  const incoming = await technician(ID, 'Caio');
  try {
    // Before authorisation a request does nothing.
    let since = holder.mark();
    holder.emit('session:handoff:request', { techName: 'Caio', requireConsent: false });
    holder.emit('host:caps:request', {});
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal(holder.eventsNamed('session:handoff:consent', { since }).length, 0);
    assert.equal(JSON.parse(winHelper(['dialogs']).stdout.trim().split('\n').pop()).dialogs.length, 0);

    await passAttended(holder, KEY);
    since = incoming.mark();
    holder.emit('session:handoff:request', { techName: 'Caio' });
    const d = await answer('Passagem de atendimento', YES);
    assert.match(JSON.stringify(d), /O técnico Caio vai assumir este atendimento\./);
    const consent = await incoming.waitFor('session:handoff:consent', { since });
    assert.deepEqual(consent, { chamadoId: ID, granted: true });
    const challenge = await incoming.waitFor('auth:2fa_challenge', { since });
    const w = await waitWindow((x) => x.badge && x.badge.active && !x.badge.expired, { what: 'the fresh badge' });
    const pick = { code: Number(w.badge.code), color: w.badge.color };
    assert.ok(challenge.options.some((o) => o.code === pick.code && o.color.toUpperCase() === pick.color.toUpperCase()));
    const status = await incoming.pick2FA(pick);
    assert.equal(status.authorized, true);

    holder.emit('session:handoff:done', { techName: 'Caio' });
    await waitWindow((x) => x.notice === 'Atendimento passado para Caio. A sessão continua sem reconectar.', { what: 'the done notice' });
    holder.emit('session:handoff:failed', {});
    const f = await waitWindow((x) => x.notice === 'A passagem de atendimento não foi concluída; você continua no controle.', { what: 'the failed notice' });
    assert.equal(f.status, 'VOCÊ CONTINUA NO CONTROLE DESTA SESSÃO');
  } finally {
    holder.close();
    incoming.close();
  }
  await stopped(a);
});
