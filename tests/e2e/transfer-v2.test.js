'use strict';
// The second transfer protocol against the real agent under Wine, after a real authentication:
// byte-identical download and upload, damaged and misordered chunks, an agent killed in the
// middle of an upload and resumed, a dropped connection, the copy fall-back, and links planted
// where the upload writes.

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');

const { startSignalServer, waitFor } = require('./lib');
const { startAgent, winHelperExe } = require('./lib/agent');
const { authenticateAttended } = require('./lib/attended');
const { pullV2, pushV2, sha256, CHUNK } = require('../../tools/technician/transfer_v2');

const ID = '314-159-265';
const KEY = 'qwer-tyui';
const DRIVE_C = path.join(process.env.WINEPREFIX || '', 'drive_c');
const INBOX = path.join(DRIVE_C, 'kv2', 'inbox');        // the agent's transfer folder
const SOURCES = path.join(DRIVE_C, 'kv2', 'sources');
const AGENT_ENV = { KESTRAVA_TRANSFERS_DIR: 'C:\\kv2\\inbox' };

let server;
let agent;
let tech;
let scratch;

function startTheAgent() {
  return startAgent(['-server', `localhost:${server.port}`, '-id', ID, '-key', KEY], { env: AGENT_ENV });
}

const authenticate = () => authenticateAttended({ server, room: ID, key: KEY });

const joinsSoFar = () => server.logLines().filter((l) => l.event === 'join' && l.room === ID).length;

// Online again: a room join after the `before` joins counted earlier.
async function agentJoined(before) {
  await waitFor(() => joinsSoFar() > before, { timeoutMs: 60000, what: 'the agent joining its room again' });
}

// Under Wine the agent's TLS layer can fail while it sends and receives at once
// (SEC_E_INTERNAL_ERROR, see the README); the agent reconnects and the running download ends
// without a message. A download cut short that way is run once more; any other failure stands.
async function pullSurvivingWineTls(t, opts) {
  const joins = joinsSoFar();
  const from = agent.lines.length;
  try {
    return { ...(await pullV2(tech, opts)), from };
  } catch (err) {
    if (joinsSoFar() === joins) throw err;
    const why = agent.lines.slice(from).filter((l) => /WebSocket fechado/.test(l)).join(' | ');
    t.diagnostic(`the agent reconnected during the download (${why}); run again`);
    const again = agent.lines.length;
    return { ...(await pullV2(tech, opts)), from: again };
  }
}

function randomFile(name, size) {
  const data = crypto.randomBytes(size);
  fs.writeFileSync(path.join(SOURCES, name), data);
  return data;
}

test.before(async () => {
  fs.rmSync(path.join(DRIVE_C, 'kv2'), { recursive: true, force: true });
  fs.mkdirSync(SOURCES, { recursive: true });
  scratch = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'kv2-'));
  server = await startSignalServer({});
  agent = startTheAgent();
  await agentJoined(0);
  tech = await authenticate();
});

test.after(async () => {
  if (tech) tech.close();
  if (agent) await agent.stop();
  if (server) await server.stop();
  fs.rmSync(path.join(DRIVE_C, 'kv2'), { recursive: true, force: true });
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

test('a multi-megabyte download arrives byte-identical with the agent\'s hash', async (t) => {
  const data = randomFile('big.bin', 5 * 1024 * 1024 + 12345);
  const dest = path.join(scratch, 'big.bin');
  const r = await pullSurvivingWineTls(t, { path: 'C:\\kv2\\sources\\big.bin', dest });
  assert.equal(r.beginResp.ok, true, JSON.stringify(r.beginResp));
  assert.equal(r.beginResp.n, Math.ceil(data.length / CHUNK));
  assert.equal(r.complete.kind, 'complete', JSON.stringify(r.complete));
  assert.equal(r.complete.sha256, sha256(data));
  assert.equal(r.localSha256, sha256(data));
  assert.ok(fs.readFileSync(dest).equals(data));
  await agent.waitForLine(/⬇️  Transferência \(download\): C:\\kv2\\sources\\big\.bin/);
});

test('corrupt, refused and doubly acknowledged chunks of a download are sent again', async (t) => {
  const data = randomFile('faults.bin', 20 * CHUNK + 7);
  const dest = path.join(scratch, 'faults.bin');
  const r = await pullSurvivingWineTls(t, {
    path: 'C:\\kv2\\sources\\faults.bin', dest,
    faults: { corrupt: [2, 19], nack: [[5, 3]], duplicateAcks: true },
  });
  assert.equal(r.complete.kind, 'complete', JSON.stringify(r.complete));
  assert.equal(r.nacked, 5);
  assert.equal(r.received, 21 + 5);  // every refusal cost exactly one re-send
  assert.equal(r.localSha256, sha256(data));
  assert.equal(agent.lines.slice(r.from).filter((l) => /\[pull\] NACK bloco 5 \(retries=2\)/.test(l)).length, 1);
});

test('refusals: a folder, a missing file and a device are not downloaded', async () => {
  for (const [p, re] of [['C:\\kv2\\sources', /^O alvo não é um arquivo$/],
    ['C:\\kv2\\sources\\nope.bin', /^Não foi possível abrir: /],
    ['C:\\kv2\\sources\\NUL', /^O alvo não é um arquivo$/],
    ['..\\x', /^ACESSO NEGADO/]]) {
    const r = await pullV2(tech, { path: p, dest: path.join(scratch, 'no') });
    assert.equal(r.beginResp.ok, false, p);
    assert.match(r.beginResp.error, re, p);
  }
});

test('a source written to during a download: grown, the announced bytes arrive; rewritten, an error', async () => {
  // Chunk 0 is withheld, so its re-send (10 s later) comes after the file was written to.
  for (const [what, change, want] of [
    ['grown', (file) => fs.appendFileSync(file, 'mais uma linha\n'), 'complete'],
    ['rewritten', (file) => { const fd = fs.openSync(file, 'r+'); fs.writeSync(fd, 'X', 2 * CHUNK + 5); fs.closeSync(fd); }, 'error'],
  ]) {
    const data = randomFile(`vivo-${what}.log`, 2 * CHUNK + 100);
    const file = path.join(SOURCES, `vivo-${what}.log`);
    const dest = path.join(scratch, `vivo-${what}.log`);
    const r = await pullV2(tech, {
      path: `C:\\kv2\\sources\\vivo-${what}.log`, dest, faults: { withhold: [0] },
      onProgress: (done) => { if (done === 2) change(file); },
    });
    assert.equal(r.beginResp.size, data.length, what);
    assert.equal(r.complete.kind, want, `${what}: ${JSON.stringify(r.complete)}`);
    if (want === 'complete') {
      assert.equal(r.complete.sha256, sha256(data), what);
      assert.equal(r.localSha256, sha256(data), what);
    } else {
      assert.equal(r.complete.error, 'o arquivo mudou durante o envio', what);
    }
  }
});

test('an upload lands byte-identical; damaged, repeated and misordered chunks are answered', async () => {
  const data = crypto.randomBytes(3 * 1024 * 1024 + 99);
  const r = await pushV2(tech, {
    data, name: 'up.bin', h1: 'k1',
    faults: { corrupt: [1], duplicate: [3], reorder: [6], upperHash: [8] },
  });
  assert.equal(r.beginResp.ok, true, JSON.stringify(r.beginResp));
  assert.equal(r.beginResp.destDir, 'C:\\kv2\\inbox');
  assert.equal(r.end.kind, 'complete', JSON.stringify(r.end));
  assert.equal(r.end.sha256, sha256(data));
  assert.equal(r.end.path, 'C:\\kv2\\inbox\\up.bin');
  assert.equal(r.end.via, 'rename');
  const reasons = r.acks.filter((a) => !a.ok).map((a) => `${a.i}:${a.reason}`);
  assert.deepEqual(reasons, ['1:hash', '7:ordem', '8:hash']);
  assert.ok(r.acks.some((a, k) => a.i === 3 && a.ok && k > 0 && r.acks[k - 1].i === 3));  // the duplicate
  assert.ok(fs.readFileSync(path.join(INBOX, 'up.bin')).equals(data));
  assert.deepEqual(fs.readdirSync(INBOX).filter((n) => n.startsWith('up.bin.')), []);
});

// Files outside the transfer folder, each the target of a symbolic link planted in the folder
// under a name the upload uses. Under Wine, deleting such a link deletes its target.
function plantLinks(names, tag) {
  const outside = path.join(DRIVE_C, 'kv2', `fora-${tag}`);
  fs.mkdirSync(outside, { recursive: true });
  const sentinels = new Map();
  for (const name of names) {
    const target = path.join(outside, `sentinela-${name}`);
    const body = `sentinela de ${name}: não mexer`;
    fs.writeFileSync(target, body);
    fs.rmSync(path.join(INBOX, name), { force: true });
    fs.symlinkSync(target, path.join(INBOX, name));
    sentinels.set(target, body);
  }
  return sentinels;
}

function assertSentinelsIntact(sentinels) {
  for (const [target, body] of sentinels) {
    assert.ok(fs.existsSync(target), `${path.basename(target)} still exists`);
    assert.equal(fs.readFileSync(target, 'utf8'), body, path.basename(target));
  }
}

test('links planted at the upload\'s names are replaced; what they point to is untouched', async () => {
  const name = 'plantado.bin';
  const sentinels = plantLinks([name, `${name}.part`, `${name}.part.info`, `${name}.part.info.tmp`], 'novo');
  const data = crypto.randomBytes(5 * CHUNK + 3);
  const r = await pushV2(tech, { data, name, h1: sha256(data) });
  assertSentinelsIntact(sentinels);
  assert.equal(r.beginResp.resumeFrom, 0, JSON.stringify(r.beginResp));
  assert.equal(r.end.kind, 'complete', JSON.stringify(r.end));
  assert.equal(r.end.sha256, sha256(data));
  const final = path.join(INBOX, name);
  assert.equal(fs.lstatSync(final).isFile(), true, 'a plain file at the final name');
  assert.ok(fs.readFileSync(final).equals(data));
  assert.deepEqual(fs.readdirSync(INBOX).filter((n) => n.startsWith(`${name}.`)), []);
});

test('a resume record planted as a link is removed at the end without what it points to', async () => {
  const name = 'retomado.bin';
  const data = crypto.randomBytes(4 * CHUNK + 10);
  const sentinels = plantLinks([`${name}.part.info`], 'registro');
  const [record] = sentinels.keys();
  const body = `{"name":"${name}","size":${data.length},"h1":"${sha256(data)}"}`;
  fs.writeFileSync(record, body);
  sentinels.set(record, body);
  fs.writeFileSync(path.join(INBOX, `${name}.part`), data.subarray(0, 2 * CHUNK));
  const r = await pushV2(tech, { data, name, h1: sha256(data) });
  assertSentinelsIntact(sentinels);
  assert.equal(r.beginResp.resumeFrom, 2, JSON.stringify(r.beginResp));
  assert.equal(r.end.kind, 'complete', JSON.stringify(r.end));
  assert.equal(r.end.sha256, sha256(data));
  assert.ok(fs.readFileSync(path.join(INBOX, name)).equals(data));
  assert.deepEqual(fs.readdirSync(INBOX).filter((n) => n.startsWith(`${name}.`)), []);
});

test('device names become ordinary files inside the folder', async () => {
  const data = Buffer.from('não vai para o dispositivo');
  for (const [name, stored] of [['nul.txt', '_nul.txt'], ['COM1', '_COM1'], ['aux. .', '_aux']]) {
    const r = await pushV2(tech, { data, name });
    assert.equal(r.end.kind, 'complete', `${name}: ${JSON.stringify(r.end)}`);
    assert.equal(r.end.name, stored);
    assert.ok(fs.readFileSync(path.join(INBOX, stored)).equals(data), name);
  }
});

test('the agent killed mid-upload resumes from the acknowledged chunk after a new start', async () => {
  const data = crypto.randomBytes(40 * CHUNK + 500);
  const final = path.join(INBOX, 'resume.bin');
  fs.writeFileSync(final, 'versão anterior');
  const first = await pushV2(tech, { data, name: 'resume.bin', h1: sha256(data), faults: { stopAfter: 12 } });
  assert.equal(first.acks.filter((a) => a.ok).length, 12);
  await agent.stop();  // SIGKILL: no chance to tidy up
  tech.close();
  assert.equal(fs.statSync(`${final}.part`).size, 12 * CHUNK);
  assert.equal(fs.readFileSync(`${final}.part.info`, 'utf8'),
    `{"name":"resume.bin","size":${data.length},"h1":"${sha256(data)}"}`);
  assert.equal(fs.readFileSync(final, 'utf8'), 'versão anterior');

  const joins = joinsSoFar();
  agent = startTheAgent();
  await agentJoined(joins);
  tech = await authenticate();
  let finalSeenBeforeComplete = null;
  const r = await pushV2(tech, {
    data, name: 'resume.bin', h1: sha256(data),
    onProgress: (done, n) => { if (done === n - 1) finalSeenBeforeComplete = fs.readFileSync(final, 'utf8'); },
  });
  assert.equal(r.beginResp.resumeFrom, 12);
  assert.equal(r.end.kind, 'complete', JSON.stringify(r.end));
  assert.equal(r.end.sha256, sha256(data));
  assert.equal(finalSeenBeforeComplete, 'versão anterior');
  assert.ok(fs.readFileSync(final).equals(data));
  assert.ok(!fs.existsSync(`${final}.part`) && !fs.existsSync(`${final}.part.info`));
});

test('a connection dropped in the middle of a download ends it; the next one completes', async () => {
  const data = randomFile('drop.bin', 64 * CHUNK);
  const dest = path.join(scratch, 'drop.bin');
  let dropped = false;
  const joins = joinsSoFar();
  const first = pullV2(tech, {
    path: 'C:\\kv2\\sources\\drop.bin', dest, timeoutMs: 8000,
    onProgress: (done) => {
      if (done === 10 && !dropped) {
        dropped = true;
        tech.testDrop();
      }
    },
  });
  await assert.rejects(first, /timed out waiting for complete\/error/);
  assert.equal(dropped, true);
  try {
    await agentJoined(joins);
  } catch (err) {
    err.message += `\nagent's last lines:\n${agent.lines.slice(-30).join('\n')}`;
    throw err;
  }
  const r = await pullV2(tech, { path: 'C:\\kv2\\sources\\drop.bin', dest });
  assert.equal(r.complete.kind, 'complete', JSON.stringify(r.complete));
  assert.equal(r.localSha256, sha256(data));
});

test('a destination held open without delete sharing is replaced by the copy fall-back', async () => {
  const final = path.join(INBOX, 'held.txt');
  fs.writeFileSync(final, 'aberto por outro programa');
  const helperExe = winHelperExe();
  const holder = spawn(process.env.KESTRAVA_WINE || 'wine', [helperExe, 'hold', 'C:\\kv2\\inbox\\held.txt', '30'],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  try {
    await new Promise((resolve, reject) => {
      holder.stdout.on('data', (b) => { if (String(b).includes('held')) resolve(); });
      holder.on('exit', (c) => reject(new Error(`holder ended (${c})`)));
    });
    const data = crypto.randomBytes(3 * CHUNK + 1);
    const r = await pushV2(tech, { data, name: 'held.txt', timeoutMs: 60000 });
    assert.equal(r.end.kind, 'complete', JSON.stringify(r.end));
    assert.equal(r.end.via, 'copia');
    assert.ok(fs.readFileSync(final).equals(data));
    assert.ok(!fs.existsSync(`${final}.part`));
    await agent.waitForLine(/\[promote\] rename barrado \(.+\); promovido por copia/);
  } finally {
    try { process.kill(holder.pid, 'SIGKILL'); } catch { /* ended */ }
  }
});
