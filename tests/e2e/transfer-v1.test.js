'use strict';
// The first transfer protocol ("file:transfer") against the real agent under Wine, after a real
// attended authentication: listing, folder creation, download and upload byte for byte, and
// hostile names, destinations and planted links that must write nothing outside the transfer
// folder (sentinel files and a listing of the whole C: drive before and after).

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const { startSignalServer, TimeoutError } = require('./lib');
const { startOnlineAgent, agentDataDir } = require('./lib/agent');
const { authenticateWithCaps } = require('./lib/attended');

const ID = '602-514-377';
const KEY = 'fgtr-9q8w';

const driveC = () => path.join(process.env.WINEPREFIX, 'drive_c');
// The default transfer folder: PUBLIC (C:\users\Public under Wine)\Kestrava_Transfers.
const transfersHost = () => path.join(driveC(), 'users', 'Public', 'Kestrava_Transfers');
const WORK = `kestrava_e2e_v1_${process.pid}`;
const workHost = () => path.join(driveC(), WORK);
const workWin = `C:\\${WORK}`;

let server;
let agent;
let tech;
let caps;

const sha256 = (b) => crypto.createHash('sha256').update(b).digest('hex');

// Every file and folder under `root` with its size (and a digest for small files), symbolic
// links as links: what the agent could have changed.
function snapshot(root) {
  const out = new Map();
  const walk = (dir) => {
    let names;
    try {
      names = fs.readdirSync(dir);
    } catch {
      return;
    }
    for (const name of names) {
      const p = path.join(dir, name);
      let st;
      try {
        st = fs.lstatSync(p);
      } catch {
        continue;
      }
      if (st.isSymbolicLink()) {
        out.set(p, `link:${fs.readlinkSync(p)}`);
      } else if (st.isDirectory()) {
        out.set(p, 'dir');
        walk(p);
      } else {
        out.set(p, st.size <= 1 << 20 ? `${st.size}:${sha256(fs.readFileSync(p))}` : `${st.size}`);
      }
    }
  };
  walk(root);
  return out;
}

function changedOutside(before, after, allowed) {
  const ok = (p) => allowed.some((a) => p === a || p.startsWith(a + path.sep));
  const changed = [];
  for (const [p, v] of after) if (before.get(p) !== v && !ok(p)) changed.push(`${p} (${before.has(p) ? 'changed' : 'new'})`);
  for (const p of before.keys()) if (!after.has(p) && !ok(p)) changed.push(`${p} (gone)`);
  return changed;
}

test.before(async () => {
  fs.rmSync(workHost(), { recursive: true, force: true });
  fs.mkdirSync(workHost(), { recursive: true });
  server = await startSignalServer({});
  agent = await startOnlineAgent(server, { id: ID, key: KEY });
  ({ tech, caps } = await authenticateWithCaps({ server, room: ID, key: KEY, name: 'Bia', timeoutMs: 15000 }));
});

test.after(async () => {
  if (tech) tech.close();
  if (agent) await agent.stop();
  if (server) await server.stop();
  fs.rmSync(workHost(), { recursive: true, force: true });
});

test('the transfer folder exists from start-up and is the one host:caps reports', () => {
  assert.equal(caps.transfersDir.toLowerCase(), 'c:\\users\\public\\kestrava_transfers');
  assert.ok(fs.statSync(transfersHost()).isDirectory());
});

test('LIST and MKDIR', async () => {
  fs.writeFileSync(path.join(workHost(), 'b.txt'), 'dois');
  fs.writeFileSync(path.join(workHost(), 'Zeta.bin'), Buffer.alloc(70000, 1));
  fs.mkdirSync(path.join(workHost(), 'alfa'));

  const l = await tech.listV1(`${workWin}/./`);
  assert.equal(l.error, '');
  assert.equal(l.path, workWin);
  assert.equal(l.chamadoId, ID);
  assert.deepEqual(l.items.map((i) => [i.name, i.isDir]), [['Zeta.bin', false], ['alfa', true], ['b.txt', false]]);
  assert.deepEqual([l.items[0].size, l.items[2].size], [70000, 4]);
  assert.deepEqual(Object.keys(l.items[0]), ['name', 'size', 'isDir', 'modTime']);
  assert.match(l.items[0].modTime, /^\d\d\/\d\d\/\d{4} \d\d:\d\d$/);

  // The Desktop is listed (whether Wine made that folder is Wine's business).
  const desk = await tech.listV1('');
  assert.match(desk.path, /^C:\\users\\[^\\]+\\Desktop$/i);

  const refused = await tech.listV1('..\\windows');
  assert.deepEqual([refused.path, refused.items, refused.error], ['', [], 'ACESSO NEGADO: Caminho relativo não permitido']);

  const made = await tech.mkdirV1(workWin, ' Nova pasta ');
  assert.deepEqual([made.created, made.error, made.name], [`${workWin}\\Nova pasta`, '', ' Nova pasta ']);
  assert.ok(fs.statSync(path.join(workHost(), 'Nova pasta')).isDirectory());
  for (const [parent, name, error] of [
    [workWin, 'Nova pasta', `já existe um item com esse nome em ${workWin}`],
    [workWin, 'relatório.', 'o nome da pasta não pode terminar com ponto'],
    [workWin, 'a:b', 'nome de pasta inválido (não use \\ / : * ? " < > |)'],
    [workWin, 'CON', 'nome de pasta reservado pelo Windows'],
    ['C:\\windows', 'novo', 'pasta de sistema bloqueada: C:\\windows\\novo'],
    [`${workWin}\\nada`, 'x', `a pasta atual não existe no cliente: ${workWin}\\nada`],
  ]) {
    const r = await tech.mkdirV1(parent, name);
    assert.deepEqual([r.created, r.error], ['', error], `${parent} + ${name}`);
  }
  assert.equal(fs.existsSync(path.join(driveC(), 'windows', 'novo')), false);
});

test('PULL and PUSH move files byte for byte', async (t) => {
  const data = crypto.randomBytes(3 * 65536 + 1234);
  fs.writeFileSync(path.join(workHost(), 'origem.bin'), data);
  const started = Date.now();
  const got = await tech.pullV1(`${workWin}\\origem.bin`, { fileName: 'origem.bin' });
  t.diagnostic(`PULL of ${data.length} bytes in ${Date.now() - started} ms`);
  assert.equal(got.chunks, 4);
  assert.equal(got.hash, sha256(data));
  assert.ok(got.data.equals(data));

  const up = crypto.randomBytes(2 * 65536 + 77);
  const answers = await tech.pushV1('C:\\windows\\subido.bin', up);
  assert.deepEqual(answers.map((a) => [a.chunkIndex, a.totalChunks, a.complete, a.error]),
    [[0, 3, false, ''], [1, 3, false, ''], [2, 3, true, '']]);
  const landed = fs.readFileSync(path.join(transfersHost(), 'subido.bin'));
  assert.equal(sha256(landed), sha256(up));
  assert.equal(fs.existsSync(path.join(driveC(), 'windows', 'subido.bin')), false);
});

test('hostile names, sources and planted links write nothing outside the transfer folder', async () => {
  const outside = path.join(workHost(), 'fora');
  fs.mkdirSync(outside, { recursive: true });
  const sentinel = path.join(outside, 'sentinela.txt');
  fs.writeFileSync(sentinel, 'sentinela intacta');
  const hardSentinel = path.join(outside, 'sentinela-dura.txt');
  fs.writeFileSync(hardSentinel, 'também intacta');
  // Links planted in the (public) transfer folder under names the technician will upload.
  for (const n of ['plantado.txt', 'plantado-duro.txt']) fs.rmSync(path.join(transfersHost(), n), { force: true });
  fs.symlinkSync(sentinel, path.join(transfersHost(), 'plantado.txt'));
  fs.linkSync(hardSentinel, path.join(transfersHost(), 'plantado-duro.txt'));

  // The transfer folder, and what Wine and the agent's log touch on their own: the user's
  // AppData (log, temporary files) and Wine's temporary folder.
  const appData = path.dirname(path.dirname(path.dirname(agentDataDir())));
  const allowed = [transfersHost(), appData, path.join(driveC(), 'windows', 'temp')];
  const before = snapshot(driveC());

  const refusedNames = ['nul.txt', 'NUL', 'COM1', 'con.log', 'lpt1. ', 'CONOUT$', 'x.txt:escondido', '..', 'C:',
    '\\\\.\\nul', 'a<b>.txt'];
  for (const name of refusedNames) {
    const [a] = await tech.pushV1(name, Buffer.from('hostil'));
    assert.equal(a.complete, false, name);
    assert.equal(a.error, `nome de arquivo não permitido: ${name}`, name);
  }
  // Written under their base name, inside the folder, whatever path they carry.
  const accepted = [['..\\..\\..\\windows\\win.ini', 'win.ini'], ['C:/windows/system32/evil.dll', 'evil.dll'],
    ['\\\\?\\C:\\windows\\evil2.dll', 'evil2.dll'], ['nota.txt. . ', 'nota.txt'],
    ['plantado.txt', 'plantado.txt'], ['plantado-duro.txt', 'plantado-duro.txt']];
  for (const [name, landed] of accepted) {
    const answers = await tech.pushV1(name, Buffer.from(`conteúdo de ${landed}`));
    assert.equal(answers.at(-1).error, '', name);
    assert.equal(answers.at(-1).complete, true, name);
    const p = path.join(transfersHost(), landed);
    assert.equal(fs.lstatSync(p).isFile(), true, `${landed} is a plain file`);
    assert.equal(fs.readFileSync(p, 'utf8'), `conteúdo de ${landed}`);
  }
  assert.equal(fs.readFileSync(sentinel, 'utf8'), 'sentinela intacta');
  assert.equal(fs.readFileSync(hardSentinel, 'utf8'), 'também intacta');
  assert.equal(fs.statSync(path.join(transfersHost(), 'plantado-duro.txt')).nlink, 1);

  // Devices and pipes as sources send nothing and do not hold the agent.
  for (const src of ['NUL', 'COM1', 'CONIN$', `${workWin}\\nul.txt`, '\\\\.\\pipe\\kestrava-nada', 'C:\\windows']) {
    await assert.rejects(tech.pullV1(src, { timeoutMs: 1500 }), TimeoutError, src);
  }
  const still = await tech.listV1(workWin);
  assert.equal(still.error, '');

  const after = snapshot(driveC());
  assert.deepEqual(changedOutside(before, after, allowed), []);
  for (const n of ['win.ini', 'evil.dll', 'evil2.dll', 'nota.txt', 'plantado.txt', 'plantado-duro.txt'])
    fs.rmSync(path.join(transfersHost(), n), { force: true });
});
