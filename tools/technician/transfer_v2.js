'use strict';
// The technician's side of the second transfer protocol: download (pullV2) and upload (pushV2),
// with switches that misbehave on purpose (withheld, refused, duplicated, reordered or corrupt
// chunks) so tests can watch the agent recover.

const crypto = require('node:crypto');
const fs = require('node:fs');

const CHUNK = 65536;
const sha256 = (buf) => crypto.createHash('sha256').update(buf).digest('hex');
const newTransferId = () => crypto.randomBytes(8).toString('hex');

function sha256File(path) {
  const h = crypto.createHash('sha256');
  const fd = fs.openSync(path, 'r');
  try {
    const buf = Buffer.alloc(1 << 20);
    for (;;) {
      const n = fs.readSync(fd, buf, 0, buf.length, null);
      if (n === 0) break;
      h.update(buf.subarray(0, n));
    }
  } finally {
    fs.closeSync(fd);
  }
  return h.digest('hex');
}

// The client records every event it receives; chunk bytes kept there would hold a whole
// download in memory. Its catch-all listener runs before ours, so the chunk is the last record.
function forget(tech, data) {
  const last = tech.events[tech.events.length - 1];
  if (last && last.name === 'file:chunk' && last.args[1] === data) tech.events.pop();
}

// Resolves with the first "file:ctl" of transfer `t` whose kind is in `kinds`; rejects after
// `timeoutMs` of silence from that transfer or when the link drops.
function ctlWaiter(tech, t) {
  const queue = [];
  let wake = null;
  const onCtl = (m) => {
    if (!m || m.t !== t) return;
    queue.push(m);
    if (wake) wake();
  };
  const onDrop = () => {
    queue.push({ kind: '__dropped' });
    if (wake) wake();
  };
  tech.socket.on('file:ctl', onCtl);
  tech.socket.on('disconnect', onDrop);
  return {
    // `progress()` (optional) counts what arrives meanwhile: the time limit is one of silence.
    async next(kinds, timeoutMs, progress = () => 0) {
      for (;;) {
        const i = queue.findIndex((m) => kinds.includes(m.kind) || m.kind === '__dropped');
        if (i >= 0) {
          const [m] = queue.splice(i, 1);
          if (m.kind === '__dropped') throw new Error('technician disconnected during the transfer');
          return m;
        }
        await new Promise((resolve, reject) => {
          let seen = progress();
          const arm = () => setTimeout(() => {
            if (progress() !== seen) {
              seen = progress();
              timer = arm();
              return;
            }
            wake = null;
            reject(new Error(`timed out waiting for ${kinds.join('/')} of ${t}`));
          }, timeoutMs);
          let timer = arm();
          wake = () => { clearTimeout(timer); wake = null; resolve(); };
        });
      }
    },
    close() {
      tech.socket.off('file:ctl', onCtl);
      tech.socket.off('disconnect', onDrop);
    },
  };
}

class EndedByAgent extends Error {
  constructor(end) {
    super(`the agent ended the transfer: ${end.error}`);
    this.end = end;
  }
}

/**
 * Downloads `path` from the agent into the local file `dest`.
 * faults: withhold (Set of chunk indexes whose first arrival is dropped unacknowledged),
 *         nack (Map index -> how many times to refuse it), corrupt (Set: first arrival has a bit
 *         flipped before checking), duplicateAcks (every positive ack sent twice).
 * start(t): begins the download some other way (a clipboard:file:pull names an offered file);
 *         by default a file:ctl "begin" for `path`.
 * Resolves with {beginResp, complete, endedAt (ms clock when the agent's last word came),
 * localSha256 (of the file written), received (arrivals), nacked}.
 */
async function pullV2(tech, { path, dest, name = '', t = newTransferId(), faults = {}, timeoutMs = 30000, onProgress, start } = {}) {
  const withhold = new Set(faults.withhold || []);
  const nack = new Map(faults.nack || []);
  const corrupt = new Set(faults.corrupt || []);
  const ctl = ctlWaiter(tech, t);
  const fd = fs.openSync(dest, 'w');
  let received = 0;
  let nacked = 0;
  const done = new Set();
  let total = 0;
  const ack = (i, ok) => {
    tech.emit('file:ctl', { kind: 'ack', t, i, ok });
    if (faults.duplicateAcks && ok) tech.emit('file:ctl', { kind: 'ack', t, i, ok });
  };
  const onChunk = (meta, data) => {
    forget(tech, data);
    if (!meta || meta.t !== t) return;
    received++;
    const i = meta.i;
    let buf = Buffer.from(data);
    if (withhold.delete(i)) return;
    if (corrupt.delete(i) && buf.length > 0) buf[0] ^= 0x01;
    if ((nack.get(i) || 0) > 0) {
      nack.set(i, nack.get(i) - 1);
      nacked++;
      return ack(i, false);
    }
    if (sha256(buf) !== meta.h) {
      nacked++;
      return ack(i, false);
    }
    fs.writeSync(fd, buf, 0, buf.length, i * CHUNK);
    done.add(i);
    if (onProgress) onProgress(done.size, total);
    ack(i, true);
  };
  tech.socket.on('file:chunk', onChunk);
  try {
    if (start) start(t);
    else tech.emit('file:ctl', { kind: 'begin', dir: 'pull', t, path, name });
    const beginResp = await ctl.next(['begin_resp'], timeoutMs);
    if (!beginResp.ok) return { beginResp };
    total = beginResp.n;
    const end = await ctl.next(['complete', 'error'], timeoutMs, () => received);
    const endedAt = Date.now();
    fs.closeSync(fd);
    return { beginResp, complete: end, endedAt, localSha256: sha256File(dest), received, nacked };
  } finally {
    tech.socket.off('file:chunk', onChunk);
    ctl.close();
    try { fs.closeSync(fd); } catch { /* closed already */ }
  }
}

/**
 * Uploads `data` (a Buffer) as `name` into the agent's folder `destDir` ('' = transfer folder).
 * faults: corrupt (Set: first send carries a wrong hash), duplicate (Set: sent again after its
 *         ack), reorder (Set of i: chunk i+1 goes before i), upperHash (Set: hash in upper case
 *         on the first send), stopAfter (number of chunks after which the upload just stops).
 * Resolves with {beginResp, acks, end} where `end` is the complete/error message (absent when
 * stopped on purpose); an "error" that comes instead of an ack ends the upload there.
 */
async function pushV2(tech, { data, name, destDir = '', h1 = '', t = newTransferId(), faults = {}, timeoutMs = 30000, onProgress } = {}) {
  const corrupt = new Set(faults.corrupt || []);
  const duplicate = new Set(faults.duplicate || []);
  const reorder = new Set(faults.reorder || []);
  const upper = new Set(faults.upperHash || []);
  const ctl = ctlWaiter(tech, t);
  const acks = [];
  let beginResp;
  try {
    tech.emit('file:ctl', { kind: 'begin', dir: 'push', t, name, size: data.length, h1, path: destDir });
    beginResp = await ctl.next(['begin_resp'], timeoutMs);
    if (!beginResp.ok) return { beginResp, acks };
    const n = beginResp.n;
    const piece = (i) => data.subarray(i * CHUNK, Math.min(data.length, (i + 1) * CHUNK));
    const send = (i, h = sha256(piece(i))) => tech.emitBinary('file:chunk', { t, i, n, h }, piece(i));
    // An "error" in place of an ack (a failed write) ends the upload at once.
    const ackOf = async (i) => {
      const a = await ctl.next(['ack', 'error'], timeoutMs);
      if (a.kind === 'error') throw new EndedByAgent(a);
      acks.push(a);
      if (a.i !== i) throw new Error(`ack for chunk ${a.i} while waiting for ${i}`);
      return a;
    };
    let sent = 0;
    for (let i = beginResp.resumeFrom; i < n; i++) {
      if (faults.stopAfter !== undefined && sent >= faults.stopAfter) return { beginResp, acks };
      if (reorder.delete(i) && i + 1 < n) {
        send(i + 1);
        await ackOf(i + 1);
      }
      if (corrupt.delete(i)) {
        send(i, sha256(Buffer.from('not these bytes')));
        await ackOf(i);
      }
      if (upper.delete(i)) {
        send(i, sha256(piece(i)).toUpperCase());
        await ackOf(i);
      }
      let ok = false;
      for (let attempt = 0; attempt < 6 && !ok; attempt++) {
        send(i);
        ok = (await ackOf(i)).ok === true;
      }
      if (!ok) throw new Error(`chunk ${i} refused six times`);
      if (duplicate.delete(i)) {
        send(i);
        await ackOf(i);
      }
      sent++;
      if (onProgress) onProgress(i + 1, n);
    }
    const end = await ctl.next(['complete', 'error'], timeoutMs);
    return { beginResp, acks, end };
  } catch (e) {
    if (e instanceof EndedByAgent) return { beginResp, acks, end: e.end };
    throw e;
  } finally {
    ctl.close();
  }
}

module.exports = { pullV2, pushV2, sha256, sha256File, newTransferId, forget, CHUNK };
