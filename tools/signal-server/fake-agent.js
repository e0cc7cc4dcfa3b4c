'use strict';
// A stand-in for the agent's transport: a plain WebSocket client that writes
// Engine.IO/Socket.IO frames by hand, the way the agent does, and records every
// frame it receives. Used to test the server and the technician client.

const WebSocket = require('ws');

class FakeAgent {
  /**
   * @param {object} opts
   * @param {number} opts.port
   * @param {string|Buffer} opts.ca
   * @param {string} opts.chamadoId
   * @param {string} [opts.ticketCode]
   * @param {boolean} [opts.machine]
   * @param {boolean} [opts.answerPings]  reply "3" to every "2" (default true)
   */
  constructor({ port, ca, chamadoId, ticketCode = '', machine = false, answerPings = true, host = 'localhost' }) {
    this.url = `wss://${host}:${port}/socket.io/?EIO=4&transport=websocket`;
    this.ca = ca;
    this.chamadoId = chamadoId;
    this.ticketCode = ticketCode;
    this.machine = machine;
    this.answerPings = answerPings;
    this.frames = [];     // {text} | {binary: Buffer}, in arrival order
    this.wsPings = 0;     // WebSocket-level ping control frames
    this.closed = null;   // {code, reason} once closed
    this.error = null;
    this._listeners = new Set();
    this._handlers = new Map();
  }

  /** Calls fn(payload, name) for every later "42" event of that name (scripted replies). */
  handle(name, fn) {
    this._handlers.set(name, fn);
  }

  _dispatch(text) {
    if (!text.startsWith('42') || this._handlers.size === 0) return;
    let arr;
    try {
      arr = JSON.parse(text.slice(2));
    } catch {
      return;
    }
    const fn = Array.isArray(arr) && this._handlers.get(arr[0]);
    if (fn) fn(arr[1], arr[0]);
  }

  /** Opens the WebSocket, waits for the open packet, writes the connect packet and the room join. */
  async connect({ timeoutMs = 10000 } = {}) {
    const ws = new WebSocket(this.url, { ca: this.ca, perMessageDeflate: false, handshakeTimeout: timeoutMs });
    this.ws = ws;
    ws.on('message', (data, isBinary) => {
      const frame = isBinary ? { binary: Buffer.from(data) } : { text: data.toString('utf8') };
      this.frames.push(frame);
      if (frame.text === '2' && this.answerPings) ws.send('3');
      if (frame.text !== undefined) this._dispatch(frame.text);
      for (const l of this._listeners) l();
    });
    ws.on('ping', () => { this.wsPings++; });
    ws.on('error', (err) => { this.error = err; });
    ws.on('close', (code, reason) => {
      this.closed = { code, reason: reason.toString() };
      for (const l of this._listeners) l();
    });
    await new Promise((resolve, reject) => {
      ws.once('open', resolve);
      ws.once('error', reject);
    });
    await this.waitForFrame((f) => f.text !== undefined && f.text.startsWith('0'), { timeoutMs });
    ws.send(`40${JSON.stringify({ role: 'cliente', clientSession: { chamadoId: this.chamadoId, ticketCode: this.ticketCode, machine: this.machine } })}`);
    ws.send(`42["room:join",{"chamadoId":${JSON.stringify(this.chamadoId)},"isHost":true}]`);
    await this.waitForFrame((f) => f.text !== undefined && f.text.startsWith('40{'), { timeoutMs });
    return this;
  }

  /** Sends an event the way the agent writes it: "42" + [name, payload]. */
  emit(name, payload) {
    this.ws.send(`42${JSON.stringify([name, payload])}`);
  }

  /** Sends a binary event: the "451-" text frame, then the attachment frame. */
  emitBinary(name, metadata, attachment) {
    const placeholder = { _placeholder: true, num: 0 };
    const arr = metadata ? [name, metadata, placeholder] : [name, placeholder];
    this.ws.send(`451-${JSON.stringify(arr)}`);
    this.ws.send(attachment, { binary: true });
  }

  sendRaw(data, binary = false) {
    this.ws.send(data, { binary });
  }

  /** Position in `frames`: pass as `since` to wait only for later frames. */
  mark() {
    return this.frames.length;
  }

  /** Resolves with the first frame at or after `since` that satisfies `predicate`, and its index. */
  waitForFrame(predicate, { since = 0, timeoutMs = 10000 } = {}) {
    return new Promise((resolve, reject) => {
      const check = () => {
        for (let i = since; i < this.frames.length; i++) {
          if (predicate(this.frames[i])) {
            done();
            resolve({ frame: this.frames[i], index: i });
            return true;
          }
        }
        if (this.closed) {
          done();
          reject(new Error(`connection closed (${this.closed.code}) while waiting for a frame`));
          return true;
        }
        return false;
      };
      const timer = setTimeout(() => {
        done();
        reject(new Error(`timed out after ${timeoutMs} ms waiting for a frame; got ${this.frames.length - since} since`));
      }, timeoutMs);
      const done = () => { clearTimeout(timer); this._listeners.delete(check); };
      if (!check()) this._listeners.add(check);
    });
  }

  /** Waits for a "42" event of that name; resolves with its payload. */
  async waitForEvent(name, opts) {
    const { frame } = await this.waitForFrame((f) => {
      if (f.text === undefined || !f.text.startsWith('42')) return false;
      try {
        return JSON.parse(f.text.slice(2))[0] === name;
      } catch {
        return false;
      }
    }, opts);
    return JSON.parse(frame.text.slice(2))[1];
  }

  waitClosed({ timeoutMs = 10000 } = {}) {
    if (this.closed) return Promise.resolve(this.closed);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('timed out waiting for the connection to close')), timeoutMs);
      this.ws.once('close', () => { clearTimeout(timer); resolve(this.closed); });
    });
  }

  close() {
    if (this.ws && !this.closed) this.ws.terminate();
  }
}

module.exports = { FakeAgent };
