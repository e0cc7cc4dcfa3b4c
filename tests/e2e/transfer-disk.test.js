'use strict';
// Uploads into a full disk, against the real agent under Wine after a real authentication: a
// small tmpfs mapped as drive T: of the prefix holds the transfer folder and a destination. A
// failed write must reach the technician as an error in the system's words, keep every byte that was
// acknowledged, leave an older file of that name alone, and leave the agent answering.
// Mounting needs CAP_SYS_ADMIN: where it is refused the tests are skipped with the reason.

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const { startSignalServer, waitFor } = require('./lib');
const { startAgent } = require('./lib/agent');
const { authenticateAttended } = require('./lib/attended');
const { pushV2, sha256, CHUNK } = require('../../tools/technician/transfer_v2');

const ID = '271-828-182';
const KEY = 'zxcv-8nm4';
const DISK_BYTES = 2 * 1024 * 1024;
const ROOMY_BYTES = 16 * 1024 * 1024;
const DRIVE_C = () => path.join(process.env.WINEPREFIX, 'drive_c');
const ELSEWHERE = () => path.join(DRIVE_C(), 'kdisk');  // a folder on C:, with room
const driveLink = () => path.join(process.env.WINEPREFIX, 'dosdevices', 't:');

let disk;          // the host folder the tmpfs is mounted on
let mounted = false;
let linked = false;
let skipReason = '';
let server;
let agent;
let tech;

const inbox = () => path.join(disk, 'inbox');  // the transfer folder, T:\inbox
const dest = () => path.join(disk, 'destino');  // a chosen destination, T:\destino

function run(cmd, args) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', timeout: 15000 });
  return { ok: r.status === 0, text: `${r.stderr || ''}${r.stdout || ''}${r.error ? r.error.message : ''}`.trim() };
}

// tmpfs takes a new size on a remount, as long as what it holds still fits.
function resizeDisk(bytes) {
  const r = run('mount', ['-o', `remount,size=${bytes}`, disk]);
  assert.ok(r.ok, `resizing the tmpfs: ${r.text}`);
}

function emptyDisk() {
  for (const name of fs.readdirSync(disk)) fs.rmSync(path.join(disk, name), { recursive: true, force: true });
  fs.mkdirSync(inbox());
  fs.mkdirSync(dest());
}

// What GetDiskFreeSpaceExW reports for T: under Wine: the tmpfs's available blocks.
function freeBytes() {
  const s = fs.statfsSync(disk);
  return s.bavail * s.bsize;
}

async function unmountDisk() {
  if (!mounted) return;
  // The Wine server may take a moment to let go of the agent's handles.
  for (let attempt = 0; attempt < 20 && mounted; attempt++) {
    if (run('umount', [disk]).ok) mounted = false;
    else await new Promise((r) => setTimeout(r, 250));
  }
  if (mounted && run('umount', ['-l', disk]).ok) mounted = false;
}

test.before(async () => {
  disk = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrava-disk-'));
  const m = run('mount', ['-t', 'tmpfs', '-o', `size=${DISK_BYTES}`, 'tmpfs', disk]);
  if (!m.ok) {
    skipReason = `mounting a ${DISK_BYTES}-byte tmpfs was refused (${m.text || 'no reason given'}); ` +
      'the full-disk tests need a container allowed to mount (CAP_SYS_ADMIN)';
    return;
  }
  mounted = true;
  try {
    fs.lstatSync(driveLink());
    skipReason = 'drive T: is already mapped in this Wine prefix';
    return;
  } catch {
    // free: ours to map
  }
  fs.symlinkSync(disk, driveLink());
  linked = true;
  emptyDisk();
  fs.rmSync(ELSEWHERE(), { recursive: true, force: true });
  fs.mkdirSync(ELSEWHERE(), { recursive: true });

  server = await startSignalServer({});
  agent = startAgent(['-server', `localhost:${server.port}`, '-id', ID, '-key', KEY],
    { env: { KESTRAVA_TRANSFERS_DIR: 'T:\\inbox' } });
  await waitFor(() => server.logLines().some((l) => l.event === 'join' && l.room === ID),
    { timeoutMs: 60000, what: 'the agent joining its room' });
  tech = await authenticateAttended({ server, room: ID, key: KEY });
});

test.after(async () => {
  if (tech) tech.close();
  if (agent) await agent.stop();
  if (server) await server.stop();
  if (linked) fs.rmSync(driveLink(), { force: true });
  await unmountDisk();
  if (!mounted && disk) fs.rmSync(disk, { recursive: true, force: true });
  if (process.env.WINEPREFIX) fs.rmSync(ELSEWHERE(), { recursive: true, force: true });
});

// Should the after hook never run (the runner killed), the mount is not left behind.
process.on('exit', () => {
  if (mounted) spawnSync('umount', ['-l', disk], { timeout: 5000 });
});

function skipped(t) {
  if (!skipReason) return false;
  t.diagnostic(`skipped: ${skipReason}`);
  t.skip(skipReason);
  return true;
}

// A v2 upload into T:\destino over an older file of the same name, larger than the disk.
async function uploadIntoAFullDisk(t) {
  emptyDisk();
  resizeDisk(DISK_BYTES);
  const older = path.join(dest(), 'cheio.bin');
  fs.writeFileSync(older, 'versão anterior');
  const free = freeBytes();
  t.diagnostic(`${free} bytes free on T: (a tmpfs of ${DISK_BYTES})`);
  assert.ok(free > 0 && free <= DISK_BYTES, `free ${free}`);

  const data = crypto.randomBytes(DISK_BYTES + 20 * CHUNK + 321);
  const h1 = sha256(data);
  const r = await pushV2(tech, { data, name: 'cheio.bin', destDir: 'T:\\destino', h1, timeoutMs: 30000 });
  assert.equal(r.beginResp.ok, true, JSON.stringify(r.beginResp));
  assert.ok(r.end, 'the upload ended without an answer');
  assert.equal(r.end.kind, 'error', JSON.stringify(r.end));
  t.diagnostic(`agent: ${r.end.error}`);
  // Wine maps ENOSPC to ERROR_DISK_FULL (112), whose text is "Disk full".
  assert.match(r.end.error, /^gravação: (.+: )?Disk full\b/);
  assert.ok(r.acks.every((a) => a.ok), JSON.stringify(r.acks.filter((a) => !a.ok)));
  const acked = r.acks.length;
  assert.ok(acked > 0 && acked * CHUNK <= DISK_BYTES, `acknowledged ${acked}`);
  const part = fs.readFileSync(`${older}.part`);
  t.diagnostic(`${acked} chunks acknowledged (${acked * CHUNK} bytes); the .part holds ${part.length}`);
  return { older, data, h1, acked, part };
}

// With room made, the same upload is sent again; the older file stays until "complete".
async function uploadAgainWithRoom(up) {
  resizeDisk(ROOMY_BYTES);
  let olderBeforeComplete = null;
  const again = await pushV2(tech, {
    data: up.data, name: 'cheio.bin', destDir: 'T:\\destino', h1: up.h1, timeoutMs: 30000,
    onProgress: (done, n) => { if (done === n) olderBeforeComplete = fs.readFileSync(up.older, 'utf8'); },
  });
  assert.equal(again.end.kind, 'complete', JSON.stringify(again.end));
  assert.equal(again.end.sha256, sha256(up.data));
  assert.equal(olderBeforeComplete, 'versão anterior');
  assert.ok(fs.readFileSync(up.older).equals(up.data));
  assert.deepEqual(fs.readdirSync(dest()).filter((n) => n.startsWith('cheio.bin.')), []);
  return again;
}

test('a v2 upload larger than the free space ends in a write error; nothing acknowledged is lost', async (t) => {
  if (skipped(t)) return;
  const up = await uploadIntoAFullDisk(t);
  // Every acknowledged byte is in the .part (the failed chunk may have left a piece after them).
  assert.ok(up.part.length >= up.acked * CHUNK && up.part.length < (up.acked + 1) * CHUNK, `${up.part.length}`);
  assert.ok(up.part.subarray(0, up.acked * CHUNK).equals(up.data.subarray(0, up.acked * CHUNK)));
  assert.equal(fs.readFileSync(`${up.older}.part.info`, 'utf8'),
    `{"name":"cheio.bin","size":${up.data.length},"h1":"${up.h1}"}`);
  assert.equal(fs.readFileSync(up.older, 'utf8'), 'versão anterior');

  // Still answering: an upload elsewhere goes through.
  const small = crypto.randomBytes(5000);
  const other = await pushV2(tech, { data: small, name: 'depois.bin', destDir: 'C:\\kdisk' });
  assert.equal(other.end.kind, 'complete', JSON.stringify(other.end));
  assert.ok(fs.readFileSync(path.join(ELSEWHERE(), 'depois.bin')).equals(small));

  await uploadAgainWithRoom(up);
});

// A full disk takes the part of a chunk that fits before it fails; the agent cuts that piece off.
test('after a full disk the .part holds only the acknowledged chunks and the upload resumes from the last', async (t) => {
  if (skipped(t)) return;
  const up = await uploadIntoAFullDisk(t);
  assert.equal(up.part.length, up.acked * CHUNK);
  const again = await uploadAgainWithRoom(up);
  assert.equal(again.beginResp.resumeFrom, up.acked);
});

test('a first-protocol upload larger than the free space is answered with the write error', async (t) => {
  if (skipped(t)) return;
  emptyDisk();
  resizeDisk(DISK_BYTES);
  const keep = path.join(disk, 'outro.txt');
  fs.writeFileSync(keep, 'não tocar');
  const data = crypto.randomBytes(DISK_BYTES + 10 * CHUNK + 99);
  const answers = await tech.pushV1('cheio-v1.bin', data, { timeoutMs: 20000 });
  const last = answers.at(-1);
  t.diagnostic(`agent: ${last.error}`);
  assert.match(last.error, /^write T:\\inbox\\cheio-v1\.bin: Disk full\b/);
  assert.ok(answers.every((a) => a.complete === false));
  assert.deepEqual(answers.slice(0, -1).map((a) => a.error).filter(Boolean), []);
  const written = answers.length - 1;
  // What the first protocol leaves: the chunks answered without error, at the final name.
  const landed = fs.readFileSync(path.join(inbox(), 'cheio-v1.bin'));
  assert.ok(landed.length < data.length);
  assert.ok(landed.subarray(0, written * CHUNK).equals(data.subarray(0, written * CHUNK)));
  assert.equal(fs.readFileSync(keep, 'utf8'), 'não tocar');

  // With room made, going on from the failed chunk would leave a hole: refused, file untouched.
  resizeDisk(ROOMY_BYTES);
  const rest = await tech.pushV1('cheio-v1.bin', data, { from: written, timeoutMs: 20000 });
  assert.deepEqual(rest.map((a) => [a.chunkIndex, a.complete, a.error]), [[written, false,
    'envio de cheio-v1.bin interrompido por erro de gravação; recomece do primeiro bloco']]);
  assert.ok(fs.readFileSync(path.join(inbox(), 'cheio-v1.bin')).equals(landed));

  const listed = await tech.listV1('T:\\inbox', { timeoutMs: 20000 });
  assert.equal(listed.error, '');
  assert.deepEqual(listed.items.map((i) => i.name), ['cheio-v1.bin']);

  // Started again from the first chunk it lands whole.
  const again = await tech.pushV1('cheio-v1.bin', data, { timeoutMs: 20000 });
  assert.deepEqual([again.at(-1).complete, again.at(-1).error], [true, '']);
  assert.equal(again.length, Math.ceil(data.length / CHUNK));
  assert.ok(fs.readFileSync(path.join(inbox(), 'cheio-v1.bin')).equals(data));
});
