'use strict';
// After a real attended authentication (the badge read off the window): the customer's clipboard
// text both ways, its limit and its troubles (busy, a picture, raw units), file lists offered
// from the clipboard and from drops on the window, and a file put on the customer's clipboard.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const { spawn } = require('node:child_process');

const { startSignalServer } = require('./lib');
const { startOnlineAgent, winHelper, waitWindow, runWineSync } = require('./lib/agent');
const { authenticateAttended } = require('./lib/attended');
const { pullV2, sha256 } = require('../../tools/technician/transfer_v2');

const ID = '577-215-991';
const KEY = 'clip-2345';
const LIMIT = 524288;

let server;
let agent;
let tech;
let hostDir; // the test's folder in the prefix, and its Windows name
const winDir = 'C:\\users\\Public\\kestrava-clip';

function clipHelperExe() {
  const build = process.env.KESTRAVA_WIN_BUILD ||
    path.dirname(path.dirname(path.dirname(process.env.KESTRAVA_AGENT_EXE)));
  return path.join(build, 'tools', 'clip-helper', 'kestrava-clip-helper.exe');
}

function clipHelper(args) {
  const r = runWineSync([clipHelperExe(), ...args], { env: { LANG: 'C.UTF-8' } });
  const line = (r.stdout || '').trim().split('\n').pop();
  let json = null;
  try {
    json = JSON.parse(line);
  } catch {
    // the status says why
  }
  assert.equal(r.status, 0, `clip-helper ${args[0]}: ${r.stdout} ${r.stderr}`);
  return json;
}

function setText(text) {
  const r = winHelper(['clip-set', '-'], { input: text });
  assert.equal(r.status, 0, r.stdout + r.stderr);
}

function getText() {
  const r = winHelper(['clip-get']);
  assert.equal(r.status, 0, r.stdout + r.stderr);
  return r.json.text;
}

async function ask(event, payload, reply) {
  const since = tech.mark();
  tech.emit(event, payload);
  return tech.waitFor(reply, { since, timeoutMs: 20000 });
}

// The next "file:ctl" for transfer `t`.
async function fileCtl(payload) {
  const since = tech.mark();
  tech.emit('clipboard:file:pull', payload);
  const deadline = Date.now() + 20000;
  for (;;) {
    const got = tech.eventsNamed('file:ctl', { since }).find((m) => m.t === payload.t);
    if (got) return got;
    assert.ok(Date.now() < deadline, `no file:ctl for ${payload.t}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

function writeFile(name, bytes) {
  fs.writeFileSync(path.join(hostDir, name), bytes);
  return `${winDir}\\${name}`;
}

test.before(async () => {
  hostDir = path.join(process.env.WINEPREFIX, 'drive_c', 'users', 'Public', 'kestrava-clip');
  fs.rmSync(hostDir, { recursive: true, force: true });
  fs.mkdirSync(path.join(hostDir, 'pasta'), { recursive: true });
  server = await startSignalServer({});
  agent = await startOnlineAgent(server, { id: ID, key: KEY });
  tech = await authenticateAttended({ server, room: ID, key: KEY, name: 'Caio' });
});

test.after(async () => {
  if (tech) tech.close();
  if (agent) await agent.stop();
  if (server) await server.stop();
  if (hostDir) fs.rmSync(hostDir, { recursive: true, force: true });
});

test('text from the technician lands on the customer clipboard, accents and emoji intact', async () => {
  const text = 'Ação rápida: café ☕ e 😀 — fim';
  const r = await ask('clipboard:set', { text }, 'clipboard:set_resp');
  assert.deepEqual(r, { chamadoId: ID, ok: true });
  assert.equal(getText(), text);
  await agent.waitForLine(/📋 Área de transferência: texto recebido do técnico \(29 caracteres\)\./);
});

test('text the customer copied reaches the technician', async () => {
  const text = 'Olá, técnico! 😀 ñ ü';
  setText(text);
  const r = await ask('clipboard:get', {}, 'clipboard:get_resp');
  assert.deepEqual(r, { chamadoId: ID, text });
  await agent.waitForLine(/leitura entregue ao técnico \(19 caracteres\)/);
});

test('the limit: exactly 524288 characters pass, one more is refused and leaves the clipboard alone', async () => {
  // Astral characters count once when writing.
  const exact = '😀'.repeat(10) + 'a'.repeat(LIMIT - 10);
  const ok = await ask('clipboard:set', { text: exact }, 'clipboard:set_resp');
  assert.equal(ok.ok, true);
  setText('antes');
  const over = await ask('clipboard:set', { text: 'b'.repeat(LIMIT + 1) }, 'clipboard:set_resp');
  assert.deepEqual(over, { chamadoId: ID, error: 'texto grande demais (limite de ~1 MB)', ok: false });
  assert.equal(getText(), 'antes');
  const nul = await ask('clipboard:set', { text: 'a\u0000b' }, 'clipboard:set_resp');
  assert.equal(nul.error, 'o texto contém caracteres inválidos');
  assert.equal(getText(), 'antes');
  // Reading counts UTF-16 units.
  setText('c'.repeat(600000));
  const read = await ask('clipboard:get', {}, 'clipboard:get_resp');
  assert.equal(read.text.length, LIMIT);
});

test('a busy clipboard is reported with the message', async () => {
  const hold = spawn(process.env.KESTRAVA_WINE || 'wine', [clipHelperExe(), 'hold', '8'],
    { stdio: ['ignore', 'pipe', 'ignore'] });
  try {
    await new Promise((resolve, reject) => {
      let out = '';
      hold.stdout.on('data', (c) => {
        out += c;
        if (out.includes('"held":true')) resolve();
      });
      hold.on('exit', () => reject(new Error(`the holder ended: ${out}`)));
    });
    const r = await ask('clipboard:get', {}, 'clipboard:get_resp');
    assert.deepEqual(r, { chamadoId: ID, error: 'não foi possível abrir a área de transferência', text: '' });
    const w = await ask('clipboard:set', { text: 'x' }, 'clipboard:set_resp');
    assert.equal(w.error, 'não foi possível abrir a área de transferência');
    await agent.waitForLine(/📋 Área de transferência: leitura falhou \(não foi possível abrir a área de transferência\)\./);
  } finally {
    try {
      process.kill(hold.pid, 'SIGKILL');
    } catch {
      // already ended
    }
  }
});

test('a picture-only clipboard reads as empty text without error', async () => {
  clipHelper(['picture']);
  const r = await ask('clipboard:get', {}, 'clipboard:get_resp');
  assert.deepEqual(r, { chamadoId: ID, text: '' });
});

test('raw units: lone surrogates become U+FFFD, a pair stays one character, a zero unit ends the text', async () => {
  // Wine's clipboard overwrites a text block's last unit with zero, so the block here ends in a
  // unit to spare; a block with no zero unit at all is read whole in the native tests.
  clipHelper(['units', '0041', 'D800', '0042', 'DC00', 'D83D', 'DE00', '0043']);
  const r = await ask('clipboard:get', {}, 'clipboard:get_resp');
  assert.equal(r.text, 'A\uFFFDB\uFFFD😀');
  clipHelper(['units', '0078', '0000', '0079']);
  assert.equal((await ask('clipboard:get', {}, 'clipboard:get_resp')).text, 'x');
});

test('a file list on the clipboard is offered with its folders counted; stale and bad fetches are refused', async () => {
  const one = crypto.randomBytes(70000);
  const a = writeFile('um.bin', one);
  const b = writeFile('dois ç.txt', Buffer.from('conteúdo'));  // 9 bytes
  setText('texto junto');
  clipHelper(['files-set', a, `${winDir}\\pasta`, b]);
  const r = await ask('clipboard:get', {}, 'clipboard:get_resp');
  assert.deepEqual(r.files, [{ name: 'um.bin', size: 70000 }, { name: 'dois ç.txt', size: 9 }]);
  assert.equal(r.folders, 1);
  assert.equal(typeof r.gid, 'number');
  await agent.waitForLine(/📋 Área de transferência: 2 arquivo\(s\) copiado\(s\) no cliente \(1 pasta\(s\)\)\./);

  const bad = await fileCtl({ t: 'idx', gid: r.gid, index: 2 });
  assert.deepEqual(bad, { chamadoId: ID, error: 'arquivo fora da lista oferecida', kind: 'error', t: 'idx' });
  const frac = await fileCtl({ t: 'frac', gid: r.gid + 0.5, index: 0 });
  assert.equal(frac.error, 'a lista de arquivos mudou no cliente; copie/arraste de novo');

  clipHelper(['files-set', b]);
  const again = await ask('clipboard:get', {}, 'clipboard:get_resp');
  assert.equal(again.gid, r.gid + 1);
  const stale = await fileCtl({ t: 'old', gid: r.gid, index: 0 });
  assert.deepEqual(stale, {
    chamadoId: ID, error: 'a lista de arquivos mudou no cliente; copie/arraste de novo', kind: 'error', t: 'old',
  });
});

test('fetched offers (clipboard and drop) arrive as v2 downloads, byte-identical', async () => {
  const scratch = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'kestrava-clip-pull-'));
  try {
    const big = crypto.randomBytes(3 * 65536 + 123);
    const a = writeFile('oferecido.bin', big);
    clipHelper(['files-set', a]);
    const r = await ask('clipboard:get', {}, 'clipboard:get_resp');
    assert.deepEqual(r.files, [{ name: 'oferecido.bin', size: big.length }]);
    const got = await pullV2(tech, {
      dest: path.join(scratch, 'oferecido.bin'), t: 'pull-clip',
      start: (t) => tech.emit('clipboard:file:pull', { t, gid: r.gid, index: 0 }),
    });
    assert.equal(got.beginResp.ok, true, JSON.stringify(got.beginResp));
    assert.equal(got.beginResp.name, 'oferecido.bin');
    assert.equal(got.complete.kind, 'complete', JSON.stringify(got.complete));
    assert.equal(got.complete.sha256, sha256(big));
    assert.equal(got.localSha256, sha256(big));

    const small = Buffer.from('arrastado e baixado');
    const d = writeFile('solto.txt', small);
    const since = tech.mark();
    clipHelper(['drop', d]);
    const offer = await tech.waitFor('clipboard:file:offer', { since, timeoutMs: 20000 });
    const dropped = await pullV2(tech, {
      dest: path.join(scratch, 'solto.txt'), t: 'pull-drop',
      start: (t) => tech.emit('clipboard:file:pull', { t, gid: offer.gid, index: 0 }),
    });
    assert.equal(dropped.complete.kind, 'complete', JSON.stringify(dropped.complete));
    assert.ok(fs.readFileSync(path.join(scratch, 'solto.txt')).equals(small));
  } finally {
    fs.rmSync(scratch, { recursive: true, force: true });
  }
});

test('clipboard:file:set puts the technician\'s file on the customer clipboard and tells the customer', async () => {
  const f = writeFile('para-colar.txt', Buffer.from('cole isto'));
  const r = await ask('clipboard:file:set', { path: `  ${winDir}/para-colar.txt ` }, 'clipboard:file:set_resp');
  assert.deepEqual(r, { chamadoId: ID, name: 'para-colar.txt', ok: true });
  const got = clipHelper(['files-get']);
  assert.deepEqual(got.files, [f]);
  assert.equal(got.hasText, false);
  await waitWindow((d) => d.notice ===
    'O técnico colocou um arquivo na sua área de transferência. Dê Ctrl+V na pasta desejada.', { what: 'the notice' });

  const sys = await ask('clipboard:file:set', { path: 'C:\\windows\\notepad.exe' }, 'clipboard:file:set_resp');
  assert.deepEqual(sys, { chamadoId: ID, error: 'pasta de sistema bloqueada', ok: false });
  const folder = await ask('clipboard:file:set', { path: `${winDir}\\pasta` }, 'clipboard:file:set_resp');
  assert.equal(folder.error, 'o arquivo não existe no cliente');
  // The agent's working folder is not where a relative name is looked for without a check.
  const rel = await ask('clipboard:file:set', { path: 'notepad.exe' }, 'clipboard:file:set_resp');
  assert.equal(rel.ok, false);
  assert.deepEqual(clipHelper(['files-get']).files, [f]);
});

test('files dropped on the window are offered with source "drop"; folders get their notice', async () => {
  const a = writeFile('arrastado.txt', Buffer.from('solto na janela'));
  const since = tech.mark();
  clipHelper(['drop', a, `${winDir}\\pasta`]);
  const offer = await tech.waitFor('clipboard:file:offer', { since, timeoutMs: 20000 });
  assert.equal(offer.chamadoId, ID);
  assert.equal(offer.source, 'drop');
  assert.deepEqual(offer.files, [{ name: 'arrastado.txt', size: 15 }]);
  await agent.waitForLine(/📋 Arquivos arrastados para a janela do agente: 1 \(disponibilizados ao técnico\)\./);
  await waitWindow((d) => d.notice === 'Arquivos recebidos: o técnico já pode baixá-los pela sessão.',
    { what: 'the drop notice' });
  // The drop's offer is the current one.
  const bad = await fileCtl({ t: 'drop-idx', gid: offer.gid, index: 1 });
  assert.equal(bad.error, 'arquivo fora da lista oferecida');

  const before = tech.mark();
  clipHelper(['drop', `${winDir}\\pasta`]);
  await waitWindow((d) => d.notice === 'Pastas ainda não entram: arraste os arquivos.',
    { what: 'the folder notice' });
  assert.equal(tech.eventsNamed('clipboard:file:offer', { since: before }).length, 0);
  const still = await fileCtl({ t: 'drop-still', gid: offer.gid, index: 1 });
  assert.equal(still.error, 'arquivo fora da lista oferecida');  // the offer stayed
});
