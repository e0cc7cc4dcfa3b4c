'use strict';
// The technician's side of a support session, on socket.io-client: join the
// customer's room, send events, wait for the agent's replies, authenticate.

const crypto = require('node:crypto');
const fs = require('node:fs');
const { io } = require('socket.io-client');
const { proofKey, proofHex } = require('./proof');

const DEFAULT_TIMEOUT_MS = 10000;
// A password check may wait up to 16 s on the agent's failure delay.
const VERIFY_TIMEOUT_MS = 25000;

class TimeoutError extends Error {
  constructor(message) {
    super(message);
    this.name = 'TimeoutError';
    this.code = 'ETIMEDOUT';
  }
}

// The synchronous form of proof.js (which the web console shares), for callers that cannot
// wait; the salt is accepted only so callers can pass the challenge through unchanged.
function proof(password, nonce, salt) { // eslint-disable-line no-unused-vars
  const key = proofKey(password);
  return crypto.createHmac('sha256', Buffer.from(key, 'utf8')).update(Buffer.from(String(nonce), 'utf8')).digest('hex');
}

function readCa(ca, caFile) {
  if (ca) return ca;
  if (caFile) return fs.readFileSync(caFile);
  return undefined;
}

class Technician {
  /**
   * @param {object} opts
   * @param {string} opts.server     e.g. "https://localhost:8443"
   * @param {string|Buffer} [opts.ca]  PEM of the CA that signed the server certificate
   * @param {string} [opts.caFile]   path of that PEM
   * @param {boolean} [opts.insecure] skip certificate checks (only when asked for)
   * @param {string} [opts.name]     technician's display name (techName)
   * @param {object} [opts.auth]     extra fields of the connect packet
   * @param {number} [opts.timeoutMs] default time limit of every wait
   */
  constructor(opts = {}) {
    if (!opts.server) throw new Error('server URL is required');
    this.server = opts.server;
    this.name = opts.name || 'Técnico de teste';
    this.timeoutMs = opts.timeoutMs || DEFAULT_TIMEOUT_MS;
    this.room = '';
    this.events = [];      // every event received: {seq, name, args, payload, at}
    this.lastOptions = null; // options of the last auth:2fa_challenge
    this._seq = 0;
    this._waiters = new Set();
    this._closedError = null;
    const ca = readCa(opts.ca, opts.caFile);
    if (!ca && !opts.insecure) throw new Error('a CA (ca/caFile) is required unless insecure is set');
    this.socket = io(opts.server, {
      transports: ['websocket'],
      autoConnect: false,
      reconnection: false,
      forceNew: true,
      timeout: this.timeoutMs,
      auth: { role: 'tecnico', ...(opts.auth || {}) },
      ca,
      rejectUnauthorized: !opts.insecure,
    });
    this.socket.onAny((name, ...args) => this._record(name, args));
    this.socket.on('disconnect', (reason) => {
      this._closedError = new Error(`technician disconnected: ${reason}`);
      for (const w of this._waiters) w.fail(this._closedError);
    });
  }

  /** Creates a technician, connects it and, when opts.room is given, joins that room. */
  static async connect(opts) {
    const t = new Technician(opts);
    try {
      await t.connect();
      if (opts.room) await t.join(opts.room);
    } catch (err) {
      t.close();
      throw err;
    }
    return t;
  }

  connect() {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        cleanup();
        this.socket.disconnect();
        reject(new TimeoutError(`could not connect to ${this.server} within ${this.timeoutMs} ms`));
      }, this.timeoutMs);
      const onConnect = () => { cleanup(); this._closedError = null; resolve(); };
      const onError = (err) => {
        cleanup();
        this.socket.disconnect();
        const detail = err && err.description && err.description.message ? ` (${err.description.message})` : '';
        const e = new Error(`could not connect to ${this.server}: ${err.message}${detail}`);
        e.cause = err;
        reject(e);
      };
      const cleanup = () => {
        clearTimeout(timer);
        this.socket.off('connect', onConnect);
        this.socket.off('connect_error', onError);
      };
      this.socket.on('connect', onConnect);
      this.socket.on('connect_error', onError);
      this.socket.connect();
    });
  }

  get connected() {
    return this.socket.connected;
  }

  /** Joins the room of an access ID; resolves with the server's answer ({ok, agents}). */
  async join(room) {
    const res = await this.socket.timeout(this.timeoutMs).emitWithAck('room:join', { chamadoId: room });
    if (!res || !res.ok) throw new Error(`room:join ${room} refused: ${res && res.error}`);
    this.room = room;
    return res;
  }

  /** Sends an event with a JSON payload. */
  emit(name, payload = {}) {
    this.socket.emit(name, payload);
  }

  /** Sends a binary event: [name, metadata, attachment], or [name, attachment] without metadata. */
  emitBinary(name, metadata, attachment) {
    const buf = Buffer.isBuffer(attachment) ? attachment : Buffer.from(attachment);
    if (metadata === null || metadata === undefined) this.socket.emit(name, buf);
    else this.socket.emit(name, metadata, buf);
  }

  /** Position in the event record: pass as `since` to include events from this point on. */
  mark() {
    return this._seq;
  }

  _record(name, args) {
    const ev = { seq: ++this._seq, name, args, payload: args[0], at: Date.now() };
    if (name === 'auth:2fa_challenge' && args[0] && Array.isArray(args[0].options)) this.lastOptions = args[0].options;
    this.events.push(ev);
    for (const w of this._waiters) w.offer(ev);
  }

  /**
   * Waits for one event whose name is `name` (or one of the names in an
   * array) and whose payload satisfies `predicate`. Only events after `since`
   * count (default: events from now on). Resolves with the whole record.
   */
  waitForEvent(name, { timeoutMs = this.timeoutMs, predicate = () => true, since = this._seq } = {}) {
    const names = Array.isArray(name) ? name : [name];
    const matches = (ev) => ev.seq > since && names.includes(ev.name) && predicate(ev.payload, ev);
    const earlier = this.events.find(matches);
    if (earlier) return Promise.resolve(earlier);
    if (this._closedError && !this.socket.connected) return Promise.reject(this._closedError);
    return new Promise((resolve, reject) => {
      const waiter = {
        offer: (ev) => {
          let ok;
          try {
            ok = matches(ev);
          } catch (err) {
            done(); reject(err); return;
          }
          if (ok) { done(); resolve(ev); }
        },
        fail: (err) => { done(); reject(err); },
      };
      const timer = setTimeout(() => {
        done();
        const got = this.events.filter((ev) => ev.seq > since).map((ev) => ev.name);
        reject(new TimeoutError(`timed out after ${timeoutMs} ms waiting for ${names.join(' or ')}`
          + `${this.room ? ` in room ${this.room}` : ''}; received meanwhile: [${got.join(', ')}]`));
      }, timeoutMs);
      const done = () => { clearTimeout(timer); this._waiters.delete(waiter); };
      this._waiters.add(waiter);
    });
  }

  /** Like waitForEvent, resolving with the payload (the first argument). */
  async waitFor(name, opts) {
    return (await this.waitForEvent(name, opts)).payload;
  }

  /** Every recorded payload of an event name after `since` (default: all). */
  eventsNamed(name, { since = 0 } = {}) {
    return this.events.filter((ev) => ev.seq > since && ev.name === name).map((ev) => ev.payload);
  }

  /**
   * Collects the payloads of an event name from now on: returns
   * {items, stop()}; items grows until stop() is called.
   */
  collect(name) {
    const items = [];
    const handler = (evName, ...args) => { if (evName === name) items.push(args[0]); };
    this.socket.onAny(handler);
    return { items, stop: () => this.socket.offAny(handler) };
  }

  // --- authentication ---------------------------------------------------

  /** Asks for a challenge; resolves with the auth:challenge payload ({chamadoId, nonce, salt}). */
  async requestChallenge({ techName = this.name, timeoutMs } = {}) {
    const since = this.mark();
    this.emit('auth:request_challenge', { techName });
    const challenge = await this.waitFor('auth:challenge', { since, timeoutMs });
    this.lastChallenge = challenge;
    return challenge;
  }

  /**
   * Sends auth:verify_password and resolves with the agent's answer:
   * {event: 'auth:2fa_challenge', payload} or {event: 'auth:status', payload}.
   * The proof is the HMAC of the last challenge's nonce unless `authProof`
   * (sent verbatim) or `plain: true` (the password itself) is given.
   */
  async verifyPassword(password, { techName = this.name, authProof, plain = false, nonce, timeoutMs = VERIFY_TIMEOUT_MS } = {}) {
    let sent = authProof;
    if (sent === undefined) {
      if (plain) sent = password;
      else {
        const n = nonce !== undefined ? nonce : this.lastChallenge && this.lastChallenge.nonce;
        if (n === undefined) throw new Error('no challenge yet: call requestChallenge() or pass nonce');
        sent = await proofHex(password, n);
      }
    }
    const since = this.mark();
    this.emit('auth:verify_password', { authProof: sent, techName });
    const ev = await this.waitForEvent(['auth:2fa_challenge', 'auth:status'], { since, timeoutMs });
    return { event: ev.name, payload: ev.payload };
  }

  /**
   * Answers the badge and resolves with the auth:status payload. `choice` is
   * an index (0..2) into the last offered options, a badge code (10..99; its
   * option must be unique unless `color` is given), {code, color}, or the raw
   * fields {selectedCode, selectedColor} sent as they are.
   */
  async pick2FA(choice, { color, timeoutMs } = {}) {
    const payload = this._badgePayload(choice, color);
    const since = this.mark();
    this.emit('auth:2fa_verify', payload);
    return this.waitFor('auth:status', { since, timeoutMs });
  }

  _badgePayload(choice, color) {
    if (choice && typeof choice === 'object') {
      if ('selectedCode' in choice || 'selectedColor' in choice) return { ...choice };
      return { selectedCode: choice.code, selectedColor: choice.color };
    }
    if (typeof choice !== 'number' || !Number.isInteger(choice)) throw new Error(`bad badge choice: ${choice}`);
    if (choice >= 0 && choice <= 2) {
      if (!this.lastOptions) throw new Error('no auth:2fa_challenge received yet');
      const opt = this.lastOptions[choice];
      return { selectedCode: opt.code, selectedColor: color !== undefined ? color : opt.color };
    }
    if (color !== undefined) return { selectedCode: choice, selectedColor: color };
    if (!this.lastOptions) throw new Error('no auth:2fa_challenge received yet: give the colour');
    const same = this.lastOptions.filter((o) => o.code === choice);
    if (same.length !== 1) throw new Error(`code ${choice} matches ${same.length} offered options: give the colour`);
    return { selectedCode: same[0].code, selectedColor: same[0].color };
  }

  /**
   * Whole exchange: challenge, proof and, when the agent asks for it, the
   * badge chosen by `pickBadge(options)` (sync or async; returns any pick2FA
   * choice). Resolves with {status, challenge, options}.
   */
  async authenticate(password, { pickBadge, techName = this.name } = {}) {
    const challenge = await this.requestChallenge({ techName });
    const answer = await this.verifyPassword(password, { techName });
    if (answer.event === 'auth:status') return { status: answer.payload, challenge, options: null };
    if (!pickBadge) throw new Error('the agent asked for the badge and no pickBadge was given');
    const options = answer.payload.options;
    const status = await this.pick2FA(await pickBadge(options));
    return { status, challenge, options };
  }

  // --- first transfer protocol ("file:transfer") -------------------------

  /** Lists a folder; resolves with the LIST_RESP payload ({path, items, error, ...}). */
  async listV1(folder, { timeoutMs } = {}) {
    const since = this.mark();
    this.emit('file:transfer', { action: 'LIST', path: folder });
    return this.waitFor('file:transfer', { since, timeoutMs, predicate: (p) => p && p.action === 'LIST_RESP' });
  }

  /** Creates a folder; resolves with the MKDIR_RESP payload ({created, error, ...}). */
  async mkdirV1(parent, name, { timeoutMs } = {}) {
    const since = this.mark();
    this.emit('file:transfer', { action: 'MKDIR', path: parent, name });
    return this.waitFor('file:transfer', { since, timeoutMs, predicate: (p) => p && p.action === 'MKDIR_RESP' });
  }

  /**
   * Downloads a file as PULL_CHUNK answers (matched by `fileName`), checking each chunk's
   * running SHA-256. Resolves with {data, chunks, hash} once the last chunk is in; an empty file
   * or a refused path sends nothing, so that ends in a TimeoutError after `timeoutMs`.
   */
  pullV1(file, { fileName = `pull-${Date.now()}-${Math.random()}`, timeoutMs = this.timeoutMs } = {}) {
    return new Promise((resolve, reject) => {
      const parts = [];
      const running = crypto.createHash('sha256');
      let timer;
      const handler = (name, p) => {
        if (name !== 'file:transfer' || !p || p.action !== 'PULL_CHUNK' || p.fileName !== fileName) return;
        try {
          if (p.chunkIndex !== parts.length) throw new Error(`chunk ${p.chunkIndex} where ${parts.length} was due`);
          const bytes = Buffer.from(p.dataBase64, 'base64');
          running.update(bytes);
          const so = running.copy().digest('hex');
          if (p.hash !== so) throw new Error(`chunk ${p.chunkIndex}: hash ${p.hash}, bytes give ${so}`);
          parts.push(bytes);
          clearTimeout(timer);
          if (parts.length === p.totalChunks) {
            done();
            resolve({ data: Buffer.concat(parts), chunks: parts.length, hash: so });
          } else arm();
        } catch (err) {
          done();
          reject(err);
        }
      };
      const done = () => { clearTimeout(timer); this.socket.offAny(handler); };
      // The limit is the silence between chunks, so a long download is not cut short.
      const arm = () => {
        timer = setTimeout(() => {
          done();
          reject(new TimeoutError(`pull ${file}: no chunk for ${timeoutMs} ms after ${parts.length}`));
        }, timeoutMs);
      };
      this.socket.onAny(handler);
      arm();
      this.emit('file:transfer', { action: 'PULL', path: file, fileName });
    });
  }

  /**
   * Uploads bytes as PUSH_CHUNK messages of `chunkSize`, one at a time, each after the previous
   * PUSH_PROGRESS. Resolves with every PUSH_PROGRESS payload; stops at the first error.
   * `from` starts at a later chunk (the rest of an upload that stopped there).
   */
  async pushV1(fileName, data, { chunkSize = 65536, timeoutMs, from = 0 } = {}) {
    const buf = Buffer.isBuffer(data) ? data : Buffer.from(data);
    const total = Math.max(1, Math.ceil(buf.length / chunkSize));
    const answers = [];
    for (let i = from; i < total; i++) {
      const since = this.mark();
      this.emit('file:transfer', {
        action: 'PUSH_CHUNK', fileName, chunkIndex: i, totalChunks: total,
        dataBase64: buf.subarray(i * chunkSize, (i + 1) * chunkSize).toString('base64'),
      });
      const p = await this.waitFor('file:transfer', {
        since, timeoutMs, predicate: (x) => x && x.action === 'PUSH_PROGRESS' && x.fileName === fileName,
      });
      answers.push(p);
      if (p.error) break;
    }
    return answers;
  }

  // --- test hooks of the local signalling server ------------------------

  async _hook(name, payload) {
    const res = await this.socket.timeout(this.timeoutMs).emitWithAck(name, payload);
    if (!res || !res.ok) throw new Error(`${name} failed: ${res && res.error}`);
    return res;
  }

  /** Writes raw WebSocket frames to the room's agent: [{text}|{binaryBase64}|{binary: Buffer}]. */
  testRaw(frames, room = this.room) {
    const wire = frames.map((f) => (Buffer.isBuffer(f.binary) ? { binaryBase64: f.binary.toString('base64') } : f));
    return this._hook('test:raw', { chamadoId: room, frames: wire });
  }

  /** Counters of the room's agent connections (live and recent); `frames` adds the recent raw frames. */
  testStats({ room = this.room, frames = false } = {}) {
    return this._hook('test:stats', { chamadoId: room, frames });
  }

  /** Cuts the agent's TCP connection without a close handshake. */
  testDrop(room = this.room) {
    return this._hook('test:drop', { chamadoId: room });
  }

  close() {
    for (const w of this._waiters) w.fail(new Error('technician closed'));
    this.socket.disconnect();
  }
}

module.exports = { Technician, TimeoutError, proof };
