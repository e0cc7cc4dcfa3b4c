// The console's protocol pieces in Node (the same modules the page loads): frame packets, the
// mapping of browser input, and both directions of the second transfer protocol against a
// scripted agent side.
import test from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';

import { parseFramePacket, pcm16ToFloat } from './lib/packet.mjs';
import { keyEventFor, percentOf, wheelEventFor, buttonName } from './lib/input.mjs';
import { CHUNK, Download, Upload, chunkCount } from './lib/transfer.mjs';

const sha = (b) => crypto.createHash('sha256').update(b).digest('hex');

function packet({ magic = 'KV', version = 1, left = 0, top = 0, width = 4, height = 3, jpeg = Buffer.from([1, 2, 3]), length } = {}) {
  const h = Buffer.alloc(16);
  h.write(magic, 0, 'latin1');
  h[2] = version;
  h.writeUInt16LE(left, 4);
  h.writeUInt16LE(top, 6);
  h.writeUInt16LE(width, 8);
  h.writeUInt16LE(height, 10);
  h.writeUInt32LE(length === undefined ? jpeg.length : length, 12);
  return Buffer.concat([h, jpeg]);
}

test('frame packets: header fields read little-endian; malformed packets are refused with the reason', () => {
  const p = parseFramePacket(packet({ width: 1920, height: 1080, left: 0x0102, jpeg: Buffer.from('jpegdata') }));
  assert.deepEqual([p.left, p.top, p.width, p.height], [0x0102, 0, 1920, 1080]);
  assert.equal(Buffer.from(p.jpeg).toString(), 'jpegdata');
  // A view into a larger buffer (as socket.io may hand one) reads from its own offset.
  const big = Buffer.concat([Buffer.from('xxxx'), packet({ width: 7 })]);
  assert.equal(parseFramePacket(new Uint8Array(big.buffer, big.byteOffset + 4, big.length - 4)).width, 7);
  const bad = [
    [Buffer.alloc(15), /pacote curto \(15 bytes\)/],
    [packet({ magic: 'VK' }), /marca KV/],
    [packet({ version: 2 }), /versão de pacote desconhecida \(2\)/],
    [packet({ length: 4 }), /tamanho da imagem não confere \(4 de 3\)/],
    [packet({ length: 2 }), /tamanho da imagem não confere \(2 de 3\)/],
  ];
  for (const [buf, re] of bad) assert.throws(() => parseFramePacket(buf), re);
});

test('sound blocks: signed 16-bit little-endian samples; a trailing odd byte is dropped', () => {
  const out = pcm16ToFloat(Buffer.from([0x00, 0x80, 0xff, 0x7f, 0x00, 0x00, 0x01, 0x00, 0x55]));
  assert.deepEqual([...out], [-1, 32767 / 32768, 0, 1 / 32768]);
});

test('pointer positions become percentages of the monitor, clamped to its edges', () => {
  const rect = { left: 10, top: 20, width: 200, height: 100 };
  const cases = [
    [10, 20, 0, 0], [110, 70, 50, 50], [210, 120, 100, 100], [0, 0, 0, 0], [500, 500, 100, 100], [11, 21, 0.5, 1],
  ];
  for (const [x, y, px, py] of cases) assert.deepEqual(percentOf(x, y, rect), { xPercent: px, yPercent: py }, `${x},${y}`);
  assert.deepEqual([0, 1, 2, 3].map(buttonName), ['left', 'middle', 'right', 'left']);
});

test('keys: text is typed, named keys pressed, Ctrl/Alt combinations sent as chords of the unshifted key', () => {
  const k = (key, extra = {}) => keyEventFor({ key, code: '', ctrlKey: false, altKey: false, shiftKey: false, ...extra });
  const cases = [
    [k('a'), { action: 'TYPE', text: 'a' }],
    [k('É', { shiftKey: true }), { action: 'TYPE', text: 'É' }],
    [k('😀'), { action: 'TYPE', text: '😀' }],
    [k(' '), { action: 'TYPE', text: ' ' }],
    [k('Enter'), { action: 'KEY', key: 'ENTER' }],
    [k('PageDown'), { action: 'KEY', key: 'PGDN' }],
    [k('F4', { altKey: true }), { action: 'KEY', key: 'F4', alt: true }],
    [k('Home', { ctrlKey: true, shiftKey: true }), { action: 'KEY', key: 'HOME', ctrl: true, shift: true }],
    [k(' ', { ctrlKey: true }), { action: 'KEY', key: 'SPACE', ctrl: true }],
    [k('c', { ctrlKey: true, code: 'KeyC' }), { action: 'KEY', key: 'C', ctrl: true }],
    [k('!', { ctrlKey: true, shiftKey: true, code: 'Digit1' }), { action: 'KEY', key: '1', ctrl: true, shift: true }],
    [k('@', { ctrlKey: true, altKey: true, code: 'Digit2', getModifierState: (m) => m === 'AltGraph' }), { action: 'TYPE', text: '@' }],
    [k('Shift', { shiftKey: true }), null],
    [k('Control', { ctrlKey: true }), null],
    [k('Dead'), null],
    [k('ç', { ctrlKey: true, code: 'Semicolon' }), null],
    [k('MediaPlayPause'), null],
  ];
  cases.forEach(([got, want], i) => assert.deepEqual(got, want, `case ${i}`));
});

test('wheel: pixels pass as they are, lines and pages are scaled, nothing for no movement', () => {
  const at = { xPercent: 5, yPercent: 6 };
  assert.deepEqual(wheelEventFor({ deltaMode: 0, deltaY: 100, deltaX: -53.7 }, at), { action: 'SCROLL', xPercent: 5, yPercent: 6, deltaY: 100, deltaX: -53 });
  assert.equal(wheelEventFor({ deltaMode: 1, deltaY: 3, deltaX: 0 }, at).deltaY, 100);
  assert.equal(wheelEventFor({ deltaMode: 0, deltaY: 0.4, deltaX: 0 }, at), null);
});

// Records what the console sends, as the agent would see it.
function wire() {
  const sent = [];
  return { sent, send: (name, payload) => sent.push({ name, payload }), chunk: (meta, bytes) => sent.push({ name: 'file:chunk', meta, bytes: Buffer.from(bytes) }) };
}


test('download: a chunk whose hash is wrong is refused and taken again; the whole-file hash is checked', async () => {
  const file = crypto.randomBytes(150000);
  const w = wire();
  const d = new Download({ send: w.send });
  d.begin('C:\\x\\a.bin');
  assert.deepEqual(w.sent[0], { name: 'file:ctl', payload: { kind: 'begin', dir: 'pull', t: d.t, path: 'C:\\x\\a.bin', name: '' } });
  d.onCtl({ kind: 'begin_resp', t: d.t, ok: true, size: file.length, n: 3, name: 'a.bin' });
  const part = (i) => file.subarray(i * CHUNK, (i + 1) * CHUNK);
  const corrupt = Buffer.from(part(0));
  corrupt[5] ^= 1;
  d.onChunk({ t: d.t, i: 0, n: 3, h: sha(part(0)) }, corrupt);
  d.onChunk({ t: d.t, i: 1, n: 3, h: sha(part(1)) }, part(1));
  d.onChunk({ t: d.t, i: 0, n: 3, h: sha(part(0)) }, part(0));
  d.onChunk({ t: d.t, i: 2, n: 3, h: sha(part(2)) }, part(2));
  d.onChunk({ t: d.t, i: 2, n: 3, h: sha(part(2)) }, part(2)); // a re-send after a lost ack
  await d.idle();
  const acks = w.sent.filter((m) => m.payload && m.payload.kind === 'ack').map((m) => [m.payload.i, m.payload.ok]);
  assert.deepEqual(acks, [[0, false], [1, true], [0, true], [2, true], [2, true]]);
  d.onCtl({ kind: 'complete', t: d.t, ok: true, sha256: sha(file), size: file.length, name: 'a.bin' });
  const r = await d.finished;
  assert.ok(Buffer.from(r.bytes).equals(file));
  assert.equal(r.sha256, sha(file));
});

test('download: refusals, agent errors and a whole-file hash that differs end it with the reason', async () => {
  const cases = [
    [[{ kind: 'begin_resp', ok: false, error: 'O alvo não é um arquivo' }], /O alvo não é um arquivo/],
    [[{ kind: 'begin_resp', ok: true, size: 3, n: 1, name: 'x' }, { kind: 'error', error: 'bloco 0 sem confirmação (rede)' }], /sem confirmação/],
    [[{ kind: 'begin_resp', ok: true, size: 3, n: 1, name: 'x' }, 'chunk', { kind: 'complete', ok: true, sha256: sha(Buffer.from('xyz')), size: 3 }], /hash final não confere/],
    [[{ kind: 'begin_resp', ok: true, size: 3, n: 2, name: 'x' }, 'chunk', { kind: 'complete', ok: true, sha256: sha(Buffer.from('abc')), size: 3 }], /bloco 1 não chegou/],
  ];
  for (const [msgs, re] of cases) {
    const w = wire();
    const d = new Download({ send: w.send });
    for (const m of msgs) {
      if (m === 'chunk') d.onChunk({ t: d.t, i: 0, h: sha(Buffer.from('abc')) }, Buffer.from('abc'));
      else d.onCtl({ t: d.t, ...m });
    }
    await assert.rejects(d.finished, re);
  }
});

test('upload: begins with the resume key, sends from resumeFrom on, re-sends a refused chunk, checks the final hash', async () => {
  const file = crypto.randomBytes(300000);
  const w = wire();
  const u = new Upload({ name: 'dados.bin', bytes: new Uint8Array(file), destDir: 'C:\\dest', send: w.send, sendChunk: w.chunk });
  await u.begin();
  assert.deepEqual(w.sent[0].payload, { kind: 'begin', dir: 'push', t: u.t, name: 'dados.bin', size: 300000, h1: sha(file.subarray(0, CHUNK)), path: 'C:\\dest' });
  assert.equal(chunkCount(300000), 5);
  u.onCtl({ kind: 'begin_resp', t: u.t, ok: true, resumeFrom: 3, name: 'dados.bin', size: 300000, n: 5, destDir: 'C:\\dest' });
  await u.idle();
  const chunks = () => w.sent.filter((m) => m.name === 'file:chunk');
  assert.deepEqual(chunks().map((c) => c.meta.i), [3]);
  u.onCtl({ kind: 'ack', t: u.t, i: 3, ok: false, reason: 'hash' });
  await u.idle();
  u.onCtl({ kind: 'ack', t: u.t, i: 3, ok: true });
  await u.idle();
  u.onCtl({ kind: 'ack', t: u.t, i: 3, ok: true }); // a duplicate moves nothing
  await u.idle();
  assert.deepEqual(chunks().map((c) => c.meta.i), [3, 3, 4]);
  for (const c of chunks()) {
    assert.ok(c.bytes.equals(file.subarray(c.meta.i * CHUNK, (c.meta.i + 1) * CHUNK)));
    assert.equal(c.meta.h, sha(c.bytes));
    assert.equal(c.meta.n, 5);
    assert.equal(c.meta.t, u.t);
  }
  u.onCtl({ kind: 'ack', t: u.t, i: 4, ok: true });
  u.onCtl({ kind: 'complete', t: u.t, ok: true, sha256: sha(file), size: 300000, name: 'dados.bin', path: 'C:\\dest\\dados.bin', via: 'rename' });
  const r = await u.finished;
  assert.equal(r.resumedFrom, 3);
  assert.equal(r.path, 'C:\\dest\\dados.bin');
});

test('upload: an empty file is one empty chunk; six refusals of a chunk or a wrong final hash end it', async () => {
  const w = wire();
  const empty = new Upload({ name: 'vazio', bytes: new Uint8Array(0), send: w.send, sendChunk: w.chunk });
  await empty.begin();
  empty.onCtl({ kind: 'begin_resp', ok: true, resumeFrom: 0, n: 1 });
  await empty.idle();
  const first = w.sent.find((m) => m.name === 'file:chunk');
  assert.deepEqual([first.meta.i, first.meta.n, first.bytes.length, first.meta.h], [0, 1, 0, sha(Buffer.alloc(0))]);
  empty.onCtl({ kind: 'complete', ok: true, sha256: sha(Buffer.from('x')) });
  await assert.rejects(empty.finished, /hash final não confere/);

  const w2 = wire();
  const u = new Upload({ name: 'a', bytes: new Uint8Array(10), send: w2.send, sendChunk: w2.chunk });
  await u.begin();
  u.onCtl({ kind: 'begin_resp', ok: true, resumeFrom: 0, n: 1 });
  for (let k = 0; k < 6; k++) u.onCtl({ kind: 'ack', i: 0, ok: false, reason: 'hash' });
  await assert.rejects(u.finished, /bloco 0 recusado 5x/);
  await u.idle();
  assert.equal(w2.sent.filter((m) => m.name === 'file:chunk').length, 6);
});
