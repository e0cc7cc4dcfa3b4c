'use strict';
const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { execFile } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { Technician, proof } = require('./technician');
const { startSignalServer, makeCerts } = require('../signal-server/launch');
const { FakeAgent } = require('../signal-server/fake-agent');

const CLI = path.join(__dirname, 'cli.js');
const ROOM = '555-000-111';
const PASSWORD = 'ABCD-1234';
// Offered in this order; the customer's window shows the last one.
const OPTIONS = [{ code: 23, color: 'Verde' }, { code: 23, color: 'Roxo' }, { code: 71, color: 'Azul' }];
const BADGE = OPTIONS[2];

// The agent's side of the exchange, written out independently: HMAC of the
// nonce under the dash-less password, one pick per badge, colour in any case.
function scriptAgent(agent) {
  const state = { nonce: '', badge: null, proofs: [], picks: [] };
  const send = (text) => agent.sendRaw(text);
  agent.handle('auth:request_challenge', () => {
    state.nonce = crypto.randomBytes(16).toString('hex');
    send(`42["auth:challenge",{"chamadoId":"${ROOM}","nonce":"${state.nonce}","salt":"kv_mint_7305"}]`);
  });
  agent.handle('auth:verify_password', (p) => {
    state.proofs.push(p);
    const expected = crypto.createHmac('sha256', PASSWORD.split('-').join('')).update(state.nonce).digest('hex');
    if (state.nonce && typeof p.authProof === 'string' && p.authProof.toLowerCase() === expected) {
      state.badge = BADGE;
      send(`42["auth:2fa_challenge",{"chamadoId":"${ROOM}","options":${JSON.stringify(OPTIONS)}}]`);
    } else {
      send(`42["auth:status",{"chamadoId":"${ROOM}","authorized":false,"reason":"Senha de acesso incorreta"}]`);
    }
  });
  agent.handle('auth:2fa_verify', (p) => {
    state.picks.push(p);
    const b = state.badge;
    state.badge = null;
    if (b && p.selectedCode === b.code && typeof p.selectedColor === 'string' && p.selectedColor.toLowerCase() === b.color.toLowerCase()) {
      send(`42["auth:status",{"chamadoId":"${ROOM}","authorized":true}]`);
      send(`42["host:caps",{"chamadoId":"${ROOM}","fileProto":2,"os":"Windows"}]`);
    } else {
      send(`42["auth:status",{"chamadoId":"${ROOM}","authorized":false,"reason":"Crachá 2FA inválido. Cada crachá vale uma tentativa; conecte novamente."}]`);
    }
  });
  return state;
}

function runCli(args, { timeoutMs = 20000 } = {}) {
  return new Promise((resolve) => {
    execFile(process.execPath, [CLI, ...args], { timeout: timeoutMs }, (err, stdout, stderr) => {
      const lines = stdout.split('\n').filter(Boolean).map((l) => JSON.parse(l));
      resolve({ code: err ? (err.code ?? 1) : 0, lines, stderr });
    });
  });
}

test('proof is HMAC-SHA256 of the nonce under the password without dashes, in lower-case hex', () => {
  // RFC 4231 test case 2: key "Jefe", data "what do ya want for nothing?".
  const rfc = '5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843';
  assert.equal(proof('Je-fe', 'what do ya want for nothing?'), rfc);
  assert.equal(proof('J-e-f-e', 'what do ya want for nothing?', 'kv_mint_7305'), rfc);
  // Dashes are taken out of the key only, never out of the nonce.
  assert.notEqual(proof('Jefe', 'what-do ya want for nothing?'), proof('Jefe', 'whatdo ya want for nothing?'));
});

test('the WebCrypto proof that the web console loads agrees with the synchronous one', async () => {
  const { proofHex } = require('./proof');
  const rfc = '5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843';
  assert.equal(await proofHex('Je-fe', 'what do ya want for nothing?'), rfc);
  const cases = [['wxyz-2345', '00112233445566778899aabbccddeeff'], ['ção-ü', 'nonce com acento'], ['-a-', '-']];
  for (const [password, nonce] of cases) {
    assert.equal(await proofHex(password, nonce), proof(password, nonce), `${password} / ${nonce}`);
  }
});

describe('against a server and a scripted agent', () => {
  let tmp;
  let certs;
  let server;
  let agent;
  let state;
  const techs = [];
  const tech = async (extra = {}) => {
    const t = await Technician.connect({ server: server.url, caFile: certs.ca, room: ROOM, name: 'Ana', timeoutMs: 8000, ...extra });
    techs.push(t);
    return t;
  };
  const cliBase = () => ['--server', server.url, '--ca', certs.ca, '--room', ROOM, '--timeout', '8000'];

  before(async () => {
    tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrava-tech-'));
    certs = await makeCerts(tmp);
    server = await startSignalServer({ certDir: tmp, testHooks: true });
    agent = await new FakeAgent({ port: server.port, ca: fs.readFileSync(certs.ca), chamadoId: ROOM }).connect();
    state = scriptAgent(agent);
  });

  after(async () => {
    for (const t of techs) t.close();
    if (agent) agent.close();
    if (server) await server.stop();
    fs.rmSync(tmp, { recursive: true, force: true });
  });

  test('authenticate: challenge, HMAC proof and badge pick open the session', async () => {
    const t = await tech();
    const { status, challenge, options } = await t.authenticate(PASSWORD, {
      pickBadge: (opts) => opts.findIndex((o) => o.code === BADGE.code),
    });
    assert.deepEqual(status, { chamadoId: ROOM, authorized: true });
    assert.match(challenge.nonce, /^[0-9a-f]{32}$/);
    assert.deepEqual(options, OPTIONS);
    const sent = state.proofs.at(-1);
    assert.deepEqual(Object.keys(sent).sort(), ['authProof', 'techName']);
    assert.equal(sent.techName, 'Ana');
    assert.match(sent.authProof, /^[0-9a-f]{64}$/);
    assert.equal((await t.waitFor('host:caps', { since: 0 })).fileProto, 2);
  });

  test('a wrong password, or a proof for an old nonce, is answered with auth:status', async () => {
    const t = await tech();
    await t.requestChallenge();
    const wrong = await t.verifyPassword('ABCD-9999');
    assert.deepEqual(wrong, { event: 'auth:status', payload: { chamadoId: ROOM, authorized: false, reason: 'Senha de acesso incorreta' } });

    const old = t.lastChallenge.nonce;
    await t.requestChallenge();
    const stale = await t.verifyPassword(PASSWORD, { nonce: old });
    assert.equal(stale.event, 'auth:status');
    assert.equal(stale.payload.authorized, false);

    await t.verifyPassword(PASSWORD, { plain: true });
    assert.equal(state.proofs.at(-1).authProof, PASSWORD);
    await assert.rejects(new Technician({ server: server.url, insecure: true }).verifyPassword(PASSWORD), /no challenge yet/);
  });

  test('pick2FA sends the chosen option as selectedCode/selectedColor', async () => {
    const cases = [
      { choice: 2, sent: { selectedCode: 71, selectedColor: 'Azul' }, authorized: true },
      { choice: 0, sent: { selectedCode: 23, selectedColor: 'Verde' }, authorized: false },
      { choice: 71, sent: { selectedCode: 71, selectedColor: 'Azul' }, authorized: true },
      { choice: 23, opts: { color: 'Roxo' }, sent: { selectedCode: 23, selectedColor: 'Roxo' }, authorized: false },
      { choice: { code: 71, color: 'azul' }, sent: { selectedCode: 71, selectedColor: 'azul' }, authorized: true },
      { choice: { selectedCode: '71', selectedColor: 'Azul' }, sent: { selectedCode: '71', selectedColor: 'Azul' }, authorized: false },
    ];
    const t = await tech();
    for (const c of cases) {
      await t.requestChallenge();
      assert.equal((await t.verifyPassword(PASSWORD)).event, 'auth:2fa_challenge');
      const status = await t.pick2FA(c.choice, c.opts);
      assert.deepEqual(state.picks.at(-1), c.sent, JSON.stringify(c.choice));
      assert.equal(status.authorized, c.authorized, JSON.stringify(c.choice));
    }
    // Code 23 is offered twice: the colour must say which.
    await assert.rejects(t.pick2FA(23), /matches 2 offered options/);
    const fresh = new Technician({ server: server.url, insecure: true });
    await assert.rejects(fresh.pick2FA(1), /no auth:2fa_challenge/);
  });

  test('waits end with a clear error on time-out and when the technician goes away', async () => {
    const t = await tech();
    await assert.rejects(t.waitFor('never:sent', { timeoutMs: 200 }), (err) => {
      assert.equal(err.code, 'ETIMEDOUT');
      assert.match(err.message, /never:sent/);
      assert.match(err.message, new RegExp(`room ${ROOM}`));
      return true;
    });
    const pending = t.waitFor('never:sent', { timeoutMs: 8000 });
    t.close();
    await assert.rejects(pending, /technician (closed|disconnected)/);
  });

  test('collect and eventsNamed keep every payload of one name', async () => {
    const t = await tech();
    const c = t.collect('proc:list_resp');
    for (let i = 0; i < 3; i++) agent.emit('proc:list_resp', { chamadoId: ROOM, i });
    agent.emit('proc:kill_resp', { chamadoId: ROOM });
    await t.waitFor('proc:kill_resp', { since: 0 });
    c.stop();
    assert.deepEqual(c.items.map((p) => p.i), [0, 1, 2]);
    assert.deepEqual(t.eventsNamed('proc:list_resp').map((p) => p.i), [0, 1, 2]);
  });

  test('cli: emit, wait and auth', async () => {
    // emit: the agent gets exactly the frame.
    const since = agent.mark();
    const emitted = await runCli([...cliBase(), 'emit', 'proc:kill', '{"pid":"1234"}']);
    assert.equal(emitted.code, 0, emitted.stderr);
    const { frame } = await agent.waitForFrame((f) => f.text !== undefined && f.text.startsWith('42["proc:kill"'), { since });
    assert.equal(frame.text, '42["proc:kill",{"pid":"1234"}]');

    // wait: prints the next event once it comes.
    const joins = () => server.logLines().filter((l) => l.event === 'join' && l.role === 'tecnico').length;
    const before = joins();
    const waiting = runCli([...cliBase(), 'wait', 'audio:status']);
    await server.waitForLog(() => joins() > before);
    agent.emit('audio:status', { chamadoId: ROOM, enabled: true });
    const waited = await waiting;
    assert.equal(waited.code, 0, waited.stderr);
    assert.deepEqual(waited.lines, [{ event: 'audio:status', args: [{ chamadoId: ROOM, enabled: true }] }]);

    // auth: exit status says whether the session was authorised.
    const good = await runCli([...cliBase(), '--pick', '71:Azul', 'auth', PASSWORD]);
    assert.equal(good.code, 0, good.stderr);
    assert.deepEqual(good.lines.map((l) => l.event), ['auth:challenge', 'auth:2fa_challenge', 'auth:status']);
    assert.equal(good.lines.at(-1).args[0].authorized, true);
    const bad = await runCli([...cliBase(), 'auth', 'WRONG-PASS']);
    assert.equal(bad.code, 1);
    assert.equal(bad.lines.at(-1).args[0].reason, 'Senha de acesso incorreta');

    const noCa = await runCli(['--server', server.url, '--room', ROOM, 'stats']);
    assert.equal(noCa.code, 1);
    assert.match(noCa.stderr, /--ca is required/);
  });
  test('first-protocol helpers: pullV1 checks every running hash, pushV1 chunks and stops at an error', async () => {
    const t = await tech();
    const data = crypto.randomBytes(150000);
    const pushed = [];
    agent.handle('file:transfer', (p) => {
      if (p.action === 'PULL') {
        const total = Math.ceil(data.length / 65536);
        const h = crypto.createHash('sha256');
        for (let i = 0; i < total; i++) {
          const part = data.subarray(i * 65536, (i + 1) * 65536);
          h.update(part);
          // "corrupt" gets a chunk whose bytes do not match the hash sent with it.
          const sent = p.path === 'corrupt' && i === 1 ? Buffer.alloc(part.length) : part;
          agent.emit('file:transfer', { action: 'PULL_CHUNK', chamadoId: ROOM, fileName: p.fileName, chunkIndex: i,
            totalChunks: total, dataBase64: sent.toString('base64'), hash: h.copy().digest('hex') });
        }
      } else if (p.action === 'PUSH_CHUNK') {
        pushed.push(p);
        const error = p.chunkIndex === 1 && p.fileName === 'falha.bin' ? 'write: disco cheio' : '';
        agent.emit('file:transfer', { action: 'PUSH_PROGRESS', chamadoId: ROOM, fileName: p.fileName,
          chunkIndex: p.chunkIndex, totalChunks: p.totalChunks, complete: !error && p.chunkIndex === p.totalChunks - 1, error });
      }
    });
    const got = await t.pullV1('bom', { fileName: 'a.bin' });
    assert.ok(got.data.equals(data));
    assert.equal(got.chunks, 3);
    assert.equal(got.hash, crypto.createHash('sha256').update(data).digest('hex'));
    await assert.rejects(t.pullV1('corrupt', { fileName: 'b.bin' }), /chunk 1: hash/);

    const answers = await t.pushV1('ok.bin', data, { chunkSize: 65536 });
    assert.deepEqual(answers.map((a) => [a.chunkIndex, a.complete]), [[0, false], [1, false], [2, true]]);
    assert.ok(Buffer.concat(pushed.map((p) => Buffer.from(p.dataBase64, 'base64'))).equals(data));
    assert.deepEqual(pushed.map((p) => p.totalChunks), [3, 3, 3]);
    const failed = await t.pushV1('falha.bin', data);
    assert.deepEqual(failed.map((a) => a.error), ['', 'write: disco cheio']);
    pushed.length = 0;
    const rest = await t.pushV1('resto.bin', data, { from: 1 });
    assert.deepEqual(rest.map((a) => [a.chunkIndex, a.complete]), [[1, false], [2, true]]);
    assert.ok(Buffer.concat(pushed.map((p) => Buffer.from(p.dataBase64, 'base64'))).equals(data.subarray(65536)));
    agent.handle('file:transfer', () => {});
  });
});
