'use strict';
// After a real attended authentication: the process list and the ending of a process with its
// refusals, and the block of the customer's input (Wine's BlockInput is a stub that always
// fails, so a block is refused and a release is recorded anyway).

const test = require('node:test');
const assert = require('node:assert/strict');

const { startSignalServer, waitFor } = require('./lib');
const { startOnlineAgent, winHelper, waitWindow } = require('./lib/agent');
const { authenticateAttended } = require('./lib/attended');
const { startInputProbe } = require('./lib/probe');

const ID = '588-326-771';
const KEY = 'proc-2468';

let server;
let agent;
let tech;

test.before(async () => {
  server = await startSignalServer({});
  agent = await startOnlineAgent(server, { id: ID, key: KEY });
  tech = await authenticateAttended({ server, room: ID, key: KEY, name: 'Lia' });
});

test.after(async () => {
  if (tech) tech.close();
  if (agent) await agent.stop();
  if (server) await server.stop();
});

async function list() {
  const since = tech.mark();
  tech.emit('proc:list', {});
  const r = await tech.waitFor('proc:list_resp', { since, timeoutMs: 20000 });
  assert.deepEqual(Object.keys(r).sort(), ['chamadoId', 'error', 'processes']);
  assert.equal(r.chamadoId, ID);
  assert.equal(r.error, '');
  return r.processes;
}

async function kill(pid) {
  const since = tech.mark();
  tech.emit('proc:kill', { pid });
  const r = await tech.waitFor('proc:kill_resp', { since, timeoutMs: 20000 });
  assert.deepEqual(Object.keys(r).sort(), ['chamadoId', 'error', 'ok', 'pid']);
  assert.equal(r.chamadoId, ID);
  return r;
}

const byName = (procs, name) => procs.filter((p) => p.name.toLowerCase() === name);

test('proc:list has the agent with its memory and nothing at or below pid 4', async (t) => {
  const procs = await list();
  assert.ok(procs.length >= 3, JSON.stringify(procs));
  for (const p of procs) {
    assert.deepEqual(Object.keys(p).sort(), ['memBytes', 'name', 'pid']);
    assert.ok(p.pid > 4, `pid ${p.pid} listed`);
  }
  const self = byName(procs, 'kestrava-agent.exe');
  assert.equal(self.length, 1, JSON.stringify(procs));
  assert.ok(self[0].memBytes > 0, `agent working set ${self[0].memBytes}`);
  t.diagnostic(`${procs.length} processes; agent pid ${self[0].pid} with ${self[0].memBytes} bytes`);
});

test('a child process is listed, ended, and gone from the next list', async () => {
  const child = startInputProbe(['--exit-after-ms', '90000']);
  try {
    let found = [];
    await waitFor(async () => {
      found = byName(await list(), 'kestrava-input-probe.exe');
      return found.length === 1;
    }, { timeoutMs: 40000, what: 'the child in the list' });
    const pid = found[0].pid;
    const r = await kill(String(pid)); // a number in a text is accepted
    assert.deepEqual(r, { chamadoId: ID, error: '', ok: true, pid });
    await agent.waitForLine(new RegExp(`🧹 Processo encerrado pelo técnico: PID ${pid}$`));
    await waitFor(async () => !(await list()).some((p) => p.pid === pid),
      { timeoutMs: 20000, what: `pid ${pid} gone from the list` });
  } finally {
    child.stop();
  }
});

test('proc:kill refuses the system, the agent itself, a critical process and a missing pid', async () => {
  const procs = await list();
  const self = byName(procs, 'kestrava-agent.exe')[0];
  const services = byName(procs, 'services.exe')[0];
  assert.ok(services, `Wine's services.exe is not listed: ${JSON.stringify(procs)}`);
  let missing = 999996;
  while (procs.some((p) => p.pid === missing)) missing -= 4;

  const cases = [
    [0, 0, 'PID 0 é crítico do sistema e não pode ser encerrado'],
    [4, 4, 'PID 4 é crítico do sistema e não pode ser encerrado'],
    [-1, 0, 'PID 0 é crítico do sistema e não pode ser encerrado'],
    [self.pid, self.pid, 'não posso encerrar o próprio agente'],
    [services.pid, services.pid,
      `PID ${services.pid} (services.exe) é um processo crítico do sistema e não pode ser encerrado`],
  ];
  for (const [asked, pid, error] of cases) {
    const r = await kill(asked);
    assert.deepEqual(r, { chamadoId: ID, error, ok: false, pid }, `pid ${asked}`);
    await agent.waitForLine(new RegExp(`❌ Falha ao encerrar PID ${pid}: `));
  }
  const r = await kill(missing);
  assert.equal(r.ok, false);
  assert.match(r.error, new RegExp(`^sem permissão para encerrar o PID ${missing}: .+`));
  // The refusals ended nothing.
  const after = await list();
  for (const p of [self, services]) assert.ok(after.some((q) => q.pid === p.pid), `${p.name} is gone`);
});

test('block_input:set logs Wine\'s refusal; the release is recorded and shown', async () => {
  const before = await waitWindow((d) => typeof d.status === 'string', { what: 'the status' });
  assert.notEqual(before.status, 'ENTRADAS DO CLIENTE BLOQUEADAS');
  const from = agent.lines.length;
  tech.emit('block_input:heartbeat', {});
  tech.emit('block_input:set', { blocked: true });
  // Wine's BlockInput always fails: the block is refused and the status stays. (The window
  // paints the status's leading dot itself.)
  await agent.waitForLine(/🔒 Bloqueio de entradas: true \(Resultado: false\)/, { from });
  const still = winHelper(['dump']).json;
  assert.equal(still.status, before.status);

  tech.emit('block_input:set', { blocked: false });
  await agent.waitForLine(/🔒 Bloqueio de entradas: false \(Resultado: false\)/, { from });
  await waitWindow((d) => d.status === 'SESSÃO CONECTADA (ALTA PERFORMANCE)',
    { timeoutMs: 10000, what: 'the connected status after the release' });
});
