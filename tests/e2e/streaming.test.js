'use strict';
// After a real attended authentication (the badge read off the window): capability report,
// screen frames, monitor choice, and remote input landing in a probe window.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');

const { startSignalServer, waitFor } = require('./lib');
const { startOnlineAgent, winHelper } = require('./lib/agent');
const { authenticateWithCaps } = require('./lib/attended');
const { startInputProbe } = require('./lib/probe');

const ID = '577-215-664';
const KEY = 'wxyz-2345';

let server;
let agent;
let tech;
let caps;
const frames = []; // {at, packet}

function parsePacket(buf) {
  assert.ok(buf.length >= 16, `packet of ${buf.length} bytes`);
  return {
    magic: buf.subarray(0, 2).toString('latin1'),
    version: buf[2],
    reserved: buf[3],
    left: buf.readUInt16LE(4),
    top: buf.readUInt16LE(6),
    width: buf.readUInt16LE(8),
    height: buf.readUInt16LE(10),
    jpegLength: buf.readUInt32LE(12),
    jpeg: buf.subarray(16),
  };
}

// Decodes the JPEG for real (ImageMagick) and returns its size.
function jpegSize(jpeg) {
  const r = spawnSync('convert', ['jpg:-', '-format', '%w %h', 'info:'], { input: jpeg, encoding: 'latin1' });
  assert.equal(r.status, 0, `convert failed: ${r.stderr}`);
  const [w, h] = r.stdout.trim().split(' ').map(Number);
  return { w, h };
}

test.before(async () => {
  server = await startSignalServer({});
  agent = await startOnlineAgent(server, { id: ID, key: KEY });
  ({ tech, caps } = await authenticateWithCaps({
    server, room: ID, key: KEY, name: 'Caio',
    onConnect: (t) => t.socket.on('screen:binary', (buf) => frames.push({ at: Date.now(), packet: Buffer.from(buf) })),
  }));
});

test.after(async () => {
  if (tech) tech.close();
  if (agent) await agent.stop();
  if (server) await server.stop();
});

test('host:caps follows the status with all thirteen fields', () => {
  assert.deepEqual(Object.keys(caps), ['admin', 'audio', 'chamadoId', 'clipboard', 'clipboardFiles', 'drives',
    'fileProto', 'hostname', 'monitor', 'monitors', 'os', 'transfersDir', 'unattended']);
  assert.equal(caps.chamadoId, ID);
  assert.equal(caps.fileProto, 2);
  assert.equal(caps.os, 'Windows');
  assert.equal(caps.audio, false);
  assert.equal(caps.clipboard, true);
  assert.equal(caps.unattended, false);
  assert.equal(caps.monitor, 0);
  assert.ok(caps.drives.includes('C:\\'), JSON.stringify(caps.drives));
  assert.equal(caps.monitors.length, 1);
  assert.equal(caps.monitors[0].primary, true);
});

test('frames are whole-monitor JPEG packets; a still screen only refreshes; a change is sent at once', async (t) => {
  await waitFor(() => frames.length >= 1, { timeoutMs: 10000, what: 'a first frame' });
  const mon = caps.monitors[0];
  const p = parsePacket(frames[0].packet);
  assert.deepEqual([p.magic, p.version, p.reserved, p.left, p.top], ['KV', 1, 0, 0, 0]);
  assert.deepEqual([p.width, p.height], [mon.width, mon.height]);
  assert.equal(p.jpegLength, p.jpeg.length);
  assert.deepEqual(jpegSize(p.jpeg), { w: mon.width, h: mon.height });

  // Still screen: over about seven seconds only the 3-second refreshes arrive.
  const stillFrom = frames.length;
  await new Promise((r) => setTimeout(r, 7000));
  const still = frames.slice(stillFrom);
  assert.ok(still.length >= 1 && still.length <= 3, `${still.length} frames from a still screen`);
  for (let i = 1; i < still.length; i++) {
    const gap = still[i].at - still[i - 1].at;
    assert.ok(gap >= 2500, `still-screen frames only ${gap} ms apart`);
  }

  // A change on screen (the copy button's caption) is sent well before the next refresh.
  const last = frames[frames.length - 1];
  const before = frames.length;
  const click = winHelper(['click', '1002']);
  assert.equal(click.status, 0, click.stdout);
  const clickedAt = Date.now();
  await waitFor(() => frames.length > before, { timeoutMs: 5000, what: 'a frame after the change' });
  const next = frames[before];
  const latency = next.at - clickedAt;
  t.diagnostic(`change-to-frame after the helper returned: ${latency} ms; last refresh ${next.at - last.at} ms earlier`);
  assert.ok(next.at - last.at < 2500 || latency < 1000, 'the change was sent, not only the refresh');
  for (const f of frames) {
    const q = parsePacket(f.packet);
    assert.equal(q.jpegLength + 16, f.packet.length);
  }
});

test('host:monitor:set with a bad index is refused with the monitor error', async () => {
  const since = tech.mark();
  tech.emit('host:monitor:set', { index: 3 });
  const reply = await tech.waitFor('host:monitor', { since });
  assert.deepEqual(Object.keys(reply), ['chamadoId', 'error', 'index', 'monitors']);
  assert.equal(reply.index, 0);
  assert.equal(reply.error, `monitor 3 não existe (há ${caps.monitors.length})`);
  await agent.waitForLine(/❌ Monitor recusado: monitor 3 não existe/);
});

test('MOVE, CLICK, KEY chords and TYPE land in a window on the customer screen', async (t) => {
  const probe = startInputProbe(['--exit-after-ms', '60000']);
  const { events } = probe;
  const input = (payload) => tech.emit('webrtc:signal', { type: 'remote_input', payload });
  try {
    const ready = await waitFor(() => events.find((e) => e.ev === 'ready'), { timeoutMs: 30000, what: 'the probe window' });
    await new Promise((r) => setTimeout(r, 1000)); // let it take the focus
    const mon = caps.monitors[0];

    input({ action: 'MOVE', xPercent: 50, yPercent: 50 });
    const cx = Math.round(mon.width / 2) + mon.x;
    const cy = Math.round(mon.height / 2) + mon.y;
    await waitFor(() => events.find((e) => e.ev === 'move' && Math.abs(e.x - cx) <= 1 && Math.abs(e.y - cy) <= 1),
      { timeoutMs: 10000, what: `a move to ${cx},${cy}` });

    input({ action: 'CLICK', button: 'right', xPercent: 25, yPercent: 75 });
    await waitFor(() => events.find((e) => e.ev === 'up' && e.button === 'right'), { timeoutMs: 10000, what: 'a right click' });
    const down = events.find((e) => e.ev === 'down' && e.button === 'right');
    assert.ok(Math.abs(down.x - (mon.x + mon.width * 0.25)) <= 1 && Math.abs(down.y - (mon.y + mon.height * 0.75)) <= 1,
      JSON.stringify(down));

    const keysFrom = events.length;
    input({ action: 'KEY', key: 'home', ctrl: true, shift: true });
    await waitFor(() => events.slice(keysFrom).filter((e) => e.ev === 'key' && !e.down).length >= 3,
      { timeoutMs: 10000, what: 'the chord' });
    const keys = events.slice(keysFrom).filter((e) => e.ev === 'key').map((e) => `${e.down ? '+' : '-'}${e.vk}${e.extended ? 'e' : ''}`);
    // Modifiers go down first and come up last; Home is an extended key.
    assert.deepEqual(keys, ['+17', '+16', '+36e', '-36e', '-16', '-17']);

    const typeFrom = events.length;
    const text = 'ação é ü 😀';
    input({ action: 'TYPE', text });
    await waitFor(() => events.slice(typeFrom).filter((e) => e.ev === 'char').map((e) => e.text).join('') === text,
      { timeoutMs: 10000, what: `the typed text ${text}` });
    t.diagnostic(`probe at ${ready.width}x${ready.height}; ${events.length} input events seen`);
  } finally {
    probe.stop();
  }
});
