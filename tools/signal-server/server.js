#!/usr/bin/env node
'use strict';
// Signalling server for local tests: Socket.IO 4 over HTTPS/WSS on loopback.
// Agents (role "cliente") and technicians (role "tecnico") meet in rooms keyed
// by chamadoId; every event is relayed across the two sides of the room.

const fs = require('node:fs');
const path = require('node:path');
const https = require('node:https');
const { parseArgs } = require('node:util');
const { Server } = require('socket.io');

const LOOPBACK_HOSTS = new Set(['127.0.0.1', '::1', 'localhost']);
const ROLE_AGENT = 'cliente';
const ROLE_TECH = 'tecnico';
// Events the server answers itself; they are never relayed.
const LOCAL_EVENTS = new Set(['room:join', 'test:raw', 'test:stats', 'test:drop']);
// Received frames kept per agent for test:stats (text frames are cut at this length).
const RECENT_FRAMES = 200;
const RECENT_FRAME_CHARS = 4096;
// Closed agent connections remembered per room, so tests can see reconnections.
const AGENT_HISTORY = 20;

const SECRET_KEY = /pass|senha|proof|secret|token|key|cred/i;

function redact(value, depth = 0) {
  if (depth > 8 || value === null || typeof value !== 'object') return value;
  if (Array.isArray(value)) return value.map((v) => redact(v, depth + 1));
  const out = {};
  for (const [k, v] of Object.entries(value)) {
    out[k] = SECRET_KEY.test(k) ? '[redacted]' : redact(v, depth + 1);
  }
  return out;
}

function makeLogger(write) {
  return (event, fields = {}) => {
    write(JSON.stringify({ event, ...fields, ts: new Date().toISOString() }) + '\n');
  };
}

function isBinaryArg(v) {
  return Buffer.isBuffer(v) || v instanceof ArrayBuffer || ArrayBuffer.isView(v);
}

function hasBinary(args) {
  return args.some(isBinaryArg);
}

// Per-agent connection record: counters fed by the Engine.IO socket and the raw
// WebSocket underneath it, so tests can check the agent's own framing.
class AgentRecord {
  constructor(socket) {
    this.socket = socket;
    this.sid = socket.id;
    this.auth = socket.handshake.auth;
    const session = this.auth && typeof this.auth.clientSession === 'object' ? this.auth.clientSession : {};
    this.authChamadoId = session && typeof session.chamadoId === 'string' ? session.chamadoId : '';
    this.room = '';
    this.connectedAt = new Date().toISOString();
    this.disconnectedAt = null;
    this.disconnectReason = null;
    const counters = socket.conn.kestravaCounters;
    this.counters = counters;
  }

  get connected() {
    return this.disconnectedAt === null;
  }

  ws() {
    const transport = this.socket.conn.transport;
    return transport && transport.name === 'websocket' ? transport.socket : null;
  }

  snapshot(withFrames) {
    const c = this.counters;
    const out = {
      sid: this.sid,
      room: this.room,
      auth: this.auth,
      connected: this.connected,
      connectedAt: this.connectedAt,
      disconnectedAt: this.disconnectedAt,
      disconnectReason: this.disconnectReason,
      transport: this.socket.conn.transport ? this.socket.conn.transport.name : null,
      pingsSent: c.pingsSent,
      pongsReceived: c.pongsReceived,
      framesReceived: c.textFrames + c.binaryFrames,
      textFramesReceived: c.textFrames,
      binaryFramesReceived: c.binaryFrames,
      eventsRelayed: c.eventsRelayed,
      rawFramesSent: c.rawFramesSent,
    };
    if (withFrames) out.recentFrames = c.recent.slice();
    return out;
  }
}

function newCounters() {
  return {
    pingsSent: 0,
    pongsReceived: 0,
    textFrames: 0,
    binaryFrames: 0,
    eventsRelayed: 0,
    rawFramesSent: 0,
    recent: [],
  };
}

function watchEngineSocket(conn) {
  const counters = newCounters();
  conn.kestravaCounters = counters;
  conn.on('packetCreate', (packet) => {
    if (packet.type === 'ping') counters.pingsSent++;
  });
  conn.on('packet', (packet) => {
    if (packet.type === 'pong') counters.pongsReceived++;
  });
  const transport = conn.transport;
  if (transport && transport.name === 'websocket' && transport.socket) {
    transport.socket.on('message', (data, isBinary) => {
      const remember = (entry) => {
        counters.recent.push(entry);
        if (counters.recent.length > RECENT_FRAMES) counters.recent.shift();
      };
      if (isBinary) {
        counters.binaryFrames++;
        remember({ binary: true, bytes: data.length });
      } else {
        counters.textFrames++;
        const text = data.toString('utf8');
        remember({ text: text.length > RECENT_FRAME_CHARS ? text.slice(0, RECENT_FRAME_CHARS) : text, chars: text.length });
      }
    });
  }
}

// Frames for test:raw: {text} is written as a text frame, {binaryBase64} as a binary frame.
function decodeRawFrames(frames) {
  if (!Array.isArray(frames) || frames.length === 0) throw new Error('frames must be a non-empty array');
  return frames.map((f, i) => {
    if (f && typeof f.text === 'string') return { data: f.text, binary: false };
    if (f && typeof f.binaryBase64 === 'string') return { data: Buffer.from(f.binaryBase64, 'base64'), binary: true };
    throw new Error(`frame ${i} needs a text or binaryBase64 field`);
  });
}

function sendFrames(ws, frames) {
  return frames.reduce(
    (prev, f) => prev.then(() => new Promise((resolve, reject) => {
      ws.send(f.data, { binary: f.binary }, (err) => (err ? reject(err) : resolve()));
    })),
    Promise.resolve(),
  );
}

// Cuts the TCP connection without a WebSocket close frame or TLS close_notify.
// A reset is tried first so the peer's next read fails at once.
function dropConnection(ws) {
  const sock = ws && ws._socket;
  if (!sock) return 'none';
  const tcp = sock._parent || sock;
  if (typeof tcp.resetAndDestroy === 'function') {
    try {
      tcp.resetAndDestroy();
      if (tcp !== sock) sock.destroy();
      return 'reset';
    } catch {
      // A TLS socket without its own TCP handle cannot be reset; destroy closes it.
    }
  }
  sock.destroy();
  return 'destroy';
}

// The web console is served from the same origin as the sockets, so the page needs no CORS and
// trusts the same certificate. Only these files are reachable; everything else is a 404.
const CONSOLE_DIR = path.join(__dirname, '..', 'console');
const CONSOLE_EXTRA = {
  // The package exports no subpath for its browser bundles: found beside its Node entry point.
  'vendor/socket.io.esm.min.js': path.join(path.dirname(require.resolve('socket.io-client')), '..', '..',
    'dist', 'socket.io.esm.min.js'),
  'lib/proof.js': path.join(__dirname, '..', 'technician', 'proof.js'),
};
const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};

// Maps a request path to a file of the console, or null. Paths that leave the folder, hidden
// names and unknown types are refused.
function consoleFile(urlPath, dir = CONSOLE_DIR) {
  let rel;
  try {
    rel = decodeURIComponent(urlPath.split('?')[0]);
  } catch {
    return null;
  }
  if (rel === '/' || rel === '/console') return { redirect: '/console/' };
  if (!rel.startsWith('/console/')) return null;
  rel = rel.slice('/console/'.length) || 'index.html';
  if (rel.includes('\\') || rel.includes('\0')) return null;
  if (CONSOLE_EXTRA[rel]) return { file: CONSOLE_EXTRA[rel], type: CONTENT_TYPES['.js'] };
  const parts = rel.split('/');
  if (parts.some((p) => p === '' || p.startsWith('.'))) return null;
  const file = path.join(dir, ...parts);
  if (!file.startsWith(dir + path.sep)) return null;
  const type = CONTENT_TYPES[path.extname(file)];
  if (!type || /\.test\.m?js$/.test(file)) return null;
  return { file, type };
}

function serveConsole(req, res, dir) {
  const found = req.method === 'GET' || req.method === 'HEAD' ? consoleFile(req.url || '/', dir) : null;
  if (found && found.redirect) {
    res.writeHead(302, { location: found.redirect });
    res.end();
    return;
  }
  if (found) {
    fs.readFile(found.file, (err, body) => {
      if (err) {
        res.writeHead(404, { 'content-type': 'text/plain' });
        res.end('not found\n');
        return;
      }
      res.writeHead(200, { 'content-type': found.type, 'cache-control': 'no-cache', 'x-content-type-options': 'nosniff' });
      res.end(req.method === 'HEAD' ? undefined : body);
    });
    return;
  }
  res.writeHead(404, { 'content-type': 'text/plain' });
  res.end('not found\n');
}

function createSignalServer(options) {
  const {
    cert,
    key,
    pingInterval = 25000,
    pingTimeout = 20000,
    testHooks = false,
    consoleDir = CONSOLE_DIR,
    maxHttpBufferSize = 64 * 1024 * 1024,
    log = makeLogger((s) => process.stdout.write(s)),
  } = options;

  const httpsServer = https.createServer({ cert, key, minVersion: 'TLSv1.2' }, (req, res) => {
    serveConsole(req, res, consoleDir);
  });

  const io = new Server(httpsServer, {
    transports: ['websocket'],
    pingInterval,
    pingTimeout,
    maxHttpBufferSize,
    perMessageDeflate: false,
    httpCompression: false,
    serveClient: false,
    cors: { origin: false },
    // Reconnections are new sessions: the agent never resumes one.
    connectionStateRecovery: undefined,
  });

  const agents = new Set();       // live and recent AgentRecords
  const agentsByRoom = new Map(); // room -> Set<AgentRecord>, live only
  const techRoom = new Map();     // technician socket id -> room

  const agentRoomKey = (room) => `agents:${room}`;
  const techRoomKey = (room) => `techs:${room}`;

  function liveAgents(room) {
    return [...(agentsByRoom.get(room) || [])];
  }

  function recordsFor(room) {
    return [...agents].filter((r) => r.room === room || (!r.room && r.authChamadoId === room));
  }

  function presence(room, role, change, sid) {
    const techs = io.sockets.adapter.rooms.get(techRoomKey(room));
    io.to(techRoomKey(room)).emit('room:presence', {
      chamadoId: room,
      role,
      change,
      sid,
      agents: liveAgents(room).length,
      technicians: techs ? techs.size : 0,
    });
  }

  // Keeps a bounded history of closed agent connections (oldest dropped first).
  function pruneHistory(room) {
    const closed = [...agents].filter((r) => !r.connected);
    const sameRoom = closed.filter((r) => r.room === room);
    while (sameRoom.length > AGENT_HISTORY) agents.delete(sameRoom.shift());
    const rest = [...agents].filter((r) => !r.connected);
    while (rest.length > AGENT_HISTORY * 10) agents.delete(rest.shift());
  }

  io.engine.on('connection', (conn) => watchEngineSocket(conn));

  io.use((socket, next) => {
    const role = socket.handshake.auth && socket.handshake.auth.role;
    if (role !== ROLE_AGENT && role !== ROLE_TECH) {
      log('connect_refused', { sid: socket.id, reason: 'unknown role', role: typeof role === 'string' ? role : null });
      next(new Error('role must be "cliente" or "tecnico"'));
      return;
    }
    next();
  });

  io.on('connection', (socket) => {
    const role = socket.handshake.auth.role;
    const record = role === ROLE_AGENT ? new AgentRecord(socket) : null;
    if (record) agents.add(record);
    log('connect', {
      sid: socket.id,
      role,
      chamadoId: record ? record.authChamadoId : undefined,
      auth: redact(socket.handshake.auth),
      transport: socket.conn.transport.name,
    });

    function currentRoom() {
      return record ? record.room : techRoom.get(socket.id) || '';
    }

    function reply(name, ack, result) {
      if (typeof ack === 'function') ack(result);
      else socket.emit(`${name}_resp`, result);
    }

    socket.on('room:join', (payload, ack) => {
      const room = payload && typeof payload.chamadoId === 'string' ? payload.chamadoId : '';
      const isHost = Boolean(payload && payload.isHost === true);
      if (!room) {
        log('join_refused', { sid: socket.id, role, reason: 'missing chamadoId' });
        if (typeof ack === 'function') ack({ ok: false, error: 'missing chamadoId' });
        return;
      }
      // An agent may only host the room named in its own connect packet.
      if (record && record.authChamadoId && record.authChamadoId !== room) {
        log('join_refused', { sid: socket.id, role, room, reason: 'chamadoId differs from the connect packet' });
        if (typeof ack === 'function') ack({ ok: false, error: 'chamadoId differs from the connect packet' });
        return;
      }
      const previous = currentRoom();
      if (previous && previous !== room) {
        if (record) {
          socket.leave(agentRoomKey(previous));
          agentsByRoom.get(previous)?.delete(record);
          presence(previous, role, 'leave', socket.id);
        } else {
          socket.leave(techRoomKey(previous));
          presence(previous, role, 'leave', socket.id);
        }
      }
      if (record) {
        record.room = room;
        socket.join(agentRoomKey(room));
        if (!agentsByRoom.has(room)) agentsByRoom.set(room, new Set());
        agentsByRoom.get(room).add(record);
      } else {
        techRoom.set(socket.id, room);
        socket.join(techRoomKey(room));
      }
      log('join', { sid: socket.id, role, room, isHost });
      presence(room, role, 'join', socket.id);
      if (typeof ack === 'function') ack({ ok: true, chamadoId: room, agents: liveAgents(room).length });
    });

    if (!record) {
      socket.on('test:raw', async (payload, ack) => {
        if (!testHooks) return reply('test:raw', ack, { ok: false, error: 'test hooks are disabled' });
        const room = payload && payload.chamadoId;
        let frames;
        try {
          frames = decodeRawFrames(payload && payload.frames);
        } catch (err) {
          return reply('test:raw', ack, { ok: false, error: err.message });
        }
        const targets = liveAgents(room).filter((r) => r.ws());
        if (targets.length === 0) return reply('test:raw', ack, { ok: false, error: `no agent in room ${room}` });
        try {
          for (const r of targets) {
            await sendFrames(r.ws(), frames);
            r.counters.rawFramesSent += frames.length;
          }
        } catch (err) {
          return reply('test:raw', ack, { ok: false, error: err.message });
        }
        log('test_raw', { sid: socket.id, room, frames: frames.length, agents: targets.length });
        return reply('test:raw', ack, { ok: true, frames: frames.length, agents: targets.length });
      });

      socket.on('test:stats', (payload, ack) => {
        if (!testHooks) return reply('test:stats', ack, { ok: false, error: 'test hooks are disabled' });
        const room = payload && payload.chamadoId;
        const withFrames = Boolean(payload && payload.frames);
        const list = recordsFor(room).map((r) => r.snapshot(withFrames));
        return reply('test:stats', ack, { ok: true, chamadoId: room, agents: list });
      });

      socket.on('test:drop', (payload, ack) => {
        if (!testHooks) return reply('test:drop', ack, { ok: false, error: 'test hooks are disabled' });
        const room = payload && payload.chamadoId;
        const targets = liveAgents(room);
        if (targets.length === 0) return reply('test:drop', ack, { ok: false, error: `no agent in room ${room}` });
        const how = targets.map((r) => dropConnection(r.ws()));
        log('test_drop', { sid: socket.id, room, agents: targets.length, how });
        return reply('test:drop', ack, { ok: true, agents: targets.length, how });
      });
    }

    socket.onAny((name, ...args) => {
      if (LOCAL_EVENTS.has(name)) return;
      // Acknowledgements cannot cross the relay.
      if (typeof args[args.length - 1] === 'function') args.pop();
      const room = currentRoom();
      const binary = hasBinary(args);
      if (!room) {
        log('relay_dropped', { sid: socket.id, role, name, reason: 'not in a room' });
        return;
      }
      const target = record ? techRoomKey(room) : agentRoomKey(room);
      const members = io.sockets.adapter.rooms.get(target);
      const to = members ? members.size : 0;
      try {
        io.to(target).emit(name, ...args);
      } catch (err) {
        log('relay_dropped', { sid: socket.id, role, room, name, reason: err.message });
        return;
      }
      if (record) record.counters.eventsRelayed++;
      else for (const r of liveAgents(room)) r.counters.eventsRelayed++;
      log('relay', { sid: socket.id, from: role, room, name, binary, to });
    });

    socket.on('disconnect', (reason) => {
      const room = currentRoom();
      if (record) {
        record.disconnectedAt = new Date().toISOString();
        record.disconnectReason = reason;
        if (room) agentsByRoom.get(room)?.delete(record);
        if (agentsByRoom.get(room)?.size === 0) agentsByRoom.delete(room);
        pruneHistory(room);
      } else {
        techRoom.delete(socket.id);
      }
      log('disconnect', { sid: socket.id, role, room, reason });
      if (room) presence(room, role, 'leave', socket.id);
    });
  });

  return {
    io,
    httpsServer,
    listen(port, host) {
      return new Promise((resolve, reject) => {
        httpsServer.once('error', reject);
        httpsServer.listen(port, host, () => {
          httpsServer.off('error', reject);
          resolve(httpsServer.address().port);
        });
      });
    },
    close() {
      return new Promise((resolve) => {
        io.close(() => resolve());
        httpsServer.closeAllConnections?.();
      });
    },
  };
}

function parseCli(argv) {
  const { values } = parseArgs({
    args: argv,
    options: {
      port: { type: 'string', default: '8443' },
      host: { type: 'string', default: '127.0.0.1' },
      cert: { type: 'string' },
      key: { type: 'string' },
      'ping-interval': { type: 'string', default: '25000' },
      'ping-timeout': { type: 'string', default: '20000' },
      'max-buffer': { type: 'string', default: String(64 * 1024 * 1024) },
      'test-hooks': { type: 'boolean', default: false },
      'exit-with-stdin': { type: 'boolean', default: false },
      help: { type: 'boolean', default: false },
    },
    strict: true,
  });
  const int = (name, min, max) => {
    const n = Number(values[name]);
    if (!Number.isInteger(n) || n < min || n > max) throw new Error(`--${name} must be an integer in ${min}..${max}`);
    return n;
  };
  if (values.help) return { help: true };
  if (!values.cert || !values.key) throw new Error('--cert and --key are required');
  if (!LOOPBACK_HOSTS.has(values.host)) throw new Error('--host must be a loopback address (127.0.0.1, ::1 or localhost)');
  return {
    port: int('port', 0, 65535),
    host: values.host,
    certFile: values.cert,
    keyFile: values.key,
    pingInterval: int('ping-interval', 1, 3600000),
    pingTimeout: int('ping-timeout', 1, 3600000),
    maxHttpBufferSize: int('max-buffer', 1024, 1024 * 1024 * 1024),
    testHooks: values['test-hooks'],
    exitWithStdin: values['exit-with-stdin'],
  };
}

const USAGE = `usage: node server.js --cert server.pem --key server.key [--port 8443] [--host 127.0.0.1]
       [--ping-interval 25000] [--ping-timeout 20000] [--max-buffer BYTES] [--test-hooks] [--exit-with-stdin]
`;

async function main() {
  let cfg;
  try {
    cfg = parseCli(process.argv.slice(2));
  } catch (err) {
    process.stderr.write(`${err.message}\n${USAGE}`);
    process.exit(2);
  }
  if (cfg.help) {
    process.stdout.write(USAGE);
    return;
  }
  const log = makeLogger((s) => process.stdout.write(s));
  const server = createSignalServer({
    cert: fs.readFileSync(cfg.certFile),
    key: fs.readFileSync(cfg.keyFile),
    pingInterval: cfg.pingInterval,
    pingTimeout: cfg.pingTimeout,
    maxHttpBufferSize: cfg.maxHttpBufferSize,
    testHooks: cfg.testHooks,
    log,
  });
  let port;
  try {
    port = await server.listen(cfg.port, cfg.host);
  } catch (err) {
    process.stderr.write(`listen failed: ${err.message}\n`);
    process.exit(1);
  }
  process.stdout.write(JSON.stringify({ event: 'listening', port, host: cfg.host, testHooks: cfg.testHooks }) + '\n');

  let stopping = false;
  const stop = (why) => {
    if (stopping) return;
    stopping = true;
    log('stopping', { reason: why });
    const force = setTimeout(() => process.exit(0), 2000);
    force.unref();
    server.close().then(() => process.exit(0));
  };
  process.on('SIGTERM', () => stop('SIGTERM'));
  process.on('SIGINT', () => stop('SIGINT'));
  if (cfg.exitWithStdin) {
    // The launcher holds our stdin open; when it goes away, so do we.
    process.stdin.on('end', () => stop('stdin closed'));
    process.stdin.on('error', () => stop('stdin closed'));
    process.stdin.resume();
  }
}

module.exports = { createSignalServer, redact, parseCli, consoleFile };

if (require.main === module) main();
