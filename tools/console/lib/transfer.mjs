// The technician's side of the second transfer protocol: downloads acknowledge every chunk
// after checking its hash; uploads send one chunk at a time and can resume where the agent's
// ".part" file stopped. Both end by comparing the whole file's SHA-256 with the agent's.

export const CHUNK = 65536;
const MAX_RESENDS = 5;

export function chunkCount(size) {
  return size > 0 ? Math.ceil(size / CHUNK) : 1;
}

export async function sha256Hex(bytes, subtle = globalThis.crypto.subtle) {
  const d = new Uint8Array(await subtle.digest('SHA-256', bytes));
  let s = '';
  for (const b of d) s += b.toString(16).padStart(2, '0');
  return s;
}

let serial = 0;
export function newTransferId() {
  serial += 1;
  return `c${Date.now().toString(36)}${serial}`;
}

// Watches progress for the bar and the speed figure.
class Progress {
  constructor(onProgress) {
    this.onProgress = onProgress || (() => {});
    this.started = Date.now();
    this.done = 0;
    this.total = 0;
  }

  report(done, total) {
    this.done = done;
    this.total = total;
    const secs = Math.max(0.001, (Date.now() - this.started) / 1000);
    this.onProgress({ done, total, bytesPerSecond: done / secs });
  }
}

// One download. `send(name, payload)` emits a control event; feed it the agent's file:ctl
// messages (onCtl) and file:chunk events (onChunk) whose "t" is this transfer's.
// `finished` resolves with {name, bytes, sha256} once the whole-file hash matched, or rejects
// with the reason (the agent's error text, a refusal, or a hash that does not match).
export class Download {
  constructor({ t = newTransferId(), send, onProgress, subtle } = {}) {
    this.t = t;
    this.send = send;
    this.subtle = subtle || globalThis.crypto.subtle;
    this.progress = new Progress(onProgress);
    this.chunks = [];
    this.received = 0;
    this.size = 0;
    this.n = 0;
    this.name = '';
    this.finished = new Promise((resolve, reject) => { this._resolve = resolve; this._reject = reject; });
    this.finished.catch(() => {});
    this._queue = Promise.resolve();
    this.over = false;
  }

  // Resolves when every message handed in so far has been handled.
  idle() {
    return this._queue;
  }

  begin(path) {
    this.send('file:ctl', { kind: 'begin', dir: 'pull', t: this.t, path, name: '' });
  }

  cancel() {
    if (this.over) return;
    this.send('file:ctl', { kind: 'cancel', t: this.t });
    this._fail(new Error('transferência cancelada'));
  }

  _fail(err) {
    if (this.over) return;
    this.over = true;
    this._reject(err);
  }

  onCtl(msg) {
    // Chunks are checked in arrival order; control messages wait behind them.
    this._queue = this._queue.then(() => this._ctl(msg)).catch((err) => this._fail(err));
  }

  onChunk(meta, data) {
    this._queue = this._queue.then(() => this._chunk(meta, data)).catch((err) => this._fail(err));
  }

  async _ctl(msg) {
    if (this.over) return;
    if (msg.kind === 'begin_resp') {
      if (!msg.ok) throw new Error(msg.error || 'download recusado');
      this.size = Number(msg.size) || 0;
      this.n = Number(msg.n) || 1;
      this.name = msg.name || 'arquivo';
      this.progress.report(0, this.size);
    } else if (msg.kind === 'error') {
      throw new Error(msg.error || 'erro na transferência');
    } else if (msg.kind === 'complete') {
      const parts = [];
      for (let i = 0; i < this.n; i++) {
        if (!this.chunks[i]) throw new Error(`bloco ${i} não chegou`);
        parts.push(this.chunks[i]);
      }
      const bytes = concat(parts);
      const sha256 = await sha256Hex(bytes, this.subtle);
      if (sha256 !== msg.sha256) throw new Error(`hash final não confere (${sha256} ≠ ${msg.sha256})`);
      if (bytes.length !== Number(msg.size)) throw new Error(`tamanho não confere (${bytes.length} de ${msg.size})`);
      this.over = true;
      this._resolve({ name: msg.name || this.name, bytes, sha256 });
    }
  }

  async _chunk(meta, data) {
    if (this.over) return;
    const bytes = new Uint8Array(data);
    const i = Number(meta.i);
    if (!Number.isInteger(i) || i < 0 || (this.n && i >= this.n)) return;
    const ok = (await sha256Hex(bytes, this.subtle)) === meta.h;
    if (ok && !this.chunks[i]) {
      this.chunks[i] = bytes;
      this.received += bytes.length;
      this.progress.report(this.received, this.size);
    }
    this.send('file:ctl', { kind: 'ack', t: this.t, i, ok });
  }
}

function concat(parts) {
  const total = parts.reduce((n, p) => n + p.length, 0);
  const out = new Uint8Array(total);
  let at = 0;
  for (const p of parts) { out.set(p, at); at += p.length; }
  return out;
}

// One upload of `bytes` (a Uint8Array) as `name` into `destDir` (empty: the agent's transfer
// folder). `sendChunk(meta, bytes)` emits the binary file:chunk event. The resume key is the hash
// of the first chunk, so the same file begun again continues from the agent's ".part" file.
export class Upload {
  constructor({ t = newTransferId(), name, bytes, destDir = '', send, sendChunk, onProgress, subtle } = {}) {
    this.t = t;
    this.name = name;
    this.bytes = bytes;
    this.destDir = destDir;
    this.send = send;
    this.sendChunk = sendChunk;
    this.subtle = subtle || globalThis.crypto.subtle;
    this.progress = new Progress(onProgress);
    this.n = chunkCount(bytes.length);
    this.resumeFrom = 0;
    this.next = 0;
    this.resends = 0;
    this.over = false;
    this.finished = new Promise((resolve, reject) => { this._resolve = resolve; this._reject = reject; });
    this.finished.catch(() => {});
    this._queue = Promise.resolve();
  }

  idle() {
    return this._queue;
  }

  async begin() {
    const h1 = await sha256Hex(this.bytes.subarray(0, CHUNK), this.subtle);
    this.send('file:ctl', { kind: 'begin', dir: 'push', t: this.t, name: this.name, size: this.bytes.length, h1, path: this.destDir });
  }

  cancel() {
    if (this.over) return;
    this.send('file:ctl', { kind: 'cancel', t: this.t });
    this._fail(new Error('transferência cancelada'));
  }

  // Stops sending without telling the agent, as a lost connection would.
  interrupt() {
    this._fail(new Error('envio interrompido'));
  }

  _fail(err) {
    if (this.over) return;
    this.over = true;
    this._reject(err);
  }

  onCtl(msg) {
    this._queue = this._queue.then(() => this._ctl(msg)).catch((err) => this._fail(err));
  }

  async _sendChunk(i) {
    const part = this.bytes.subarray(i * CHUNK, Math.min(this.bytes.length, (i + 1) * CHUNK));
    const h = await sha256Hex(part, this.subtle);
    if (this.over) return;
    this.sendChunk({ t: this.t, i, n: this.n, h }, part);
  }

  async _ctl(msg) {
    if (this.over) return;
    if (msg.kind === 'begin_resp') {
      if (!msg.ok) throw new Error(msg.error || 'envio recusado');
      this.resumeFrom = Number(msg.resumeFrom) || 0;
      this.next = this.resumeFrom;
      this.name = msg.name || this.name;
      this.destDir = msg.destDir || this.destDir;
      this.progress.report(this.next * CHUNK, this.bytes.length);
      await this._sendChunk(this.next);
    } else if (msg.kind === 'ack') {
      const i = Number(msg.i);
      if (i !== this.next) return;
      if (msg.ok) {
        this.resends = 0;
        this.next += 1;
        this.progress.report(Math.min(this.bytes.length, this.next * CHUNK), this.bytes.length);
        if (this.next < this.n) await this._sendChunk(this.next);
      } else {
        this.resends += 1;
        if (this.resends > MAX_RESENDS) throw new Error(`bloco ${i} recusado ${MAX_RESENDS}x pelo cliente (${msg.reason || '?'})`);
        await this._sendChunk(i);
      }
    } else if (msg.kind === 'error') {
      throw new Error(msg.error || 'erro na transferência');
    } else if (msg.kind === 'complete') {
      const sha256 = await sha256Hex(this.bytes, this.subtle);
      if (sha256 !== msg.sha256) throw new Error(`hash final não confere (${sha256} ≠ ${msg.sha256})`);
      this.over = true;
      this._resolve({ name: msg.name, path: msg.path, sha256, resumedFrom: this.resumeFrom, via: msg.via });
    }
  }
}
