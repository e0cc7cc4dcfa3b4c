#!/usr/bin/env node
'use strict';
// Technician's console for local tests. Prints one JSON line per result.

const fs = require('node:fs');
const readline = require('node:readline');
const { parseArgs } = require('node:util');
const { Technician } = require('./technician');
const { pullV2, pushV2, sha256File } = require('./transfer_v2');

const USAGE = `usage: node cli.js --server https://localhost:PORT (--ca ca.pem | --insecure) --room ID [options] COMMAND

commands:
  listen [EVENT...]           print every event (or only the named ones) until interrupted
  wait EVENT                  print the payload of the next EVENT; exit 1 on time-out
  emit EVENT [JSON]           send an event (payload JSON, default {}); --binary FILE adds an attachment
  auth PASSWORD               challenge, HMAC proof and, when asked, the badge (--pick, or asked on stdin)
  raw FRAME...                test hook: write raw frames to the agent ("text" or b64:BASE64)
  stats                       test hook: the agent's connection counters (--frames adds recent frames)
  drop                        test hook: cut the agent's TCP connection
  get REMOTE_PATH LOCAL_FILE  download a file from the agent (second protocol), checking its SHA-256
  put LOCAL_FILE [REMOTE_DIR] upload a file to the agent's folder (default: its transfer folder)

options:
  --name NAME       technician name sent as techName (default "Técnico de teste")
  --timeout MS      time limit of each wait (default 10000)
  --pick CHOICE     badge answer: option index 0..2, a code, or CODE:COLOR
  --plain           send the password itself instead of the HMAC proof
  --binary FILE     attachment of emit (as [EVENT, JSON, bytes])
  --frames          with stats, include the agent's recent frames
  --insecure        do not verify the server certificate (only when explicitly wanted)
`;

function printEvent(ev) {
  const args = ev.args.map((a) => (Buffer.isBuffer(a) ? { binaryBytes: a.length } : a));
  process.stdout.write(JSON.stringify({ event: ev.name, args }) + '\n');
}

function parsePick(text) {
  const m = /^(\d+)(?::(.+))?$/.exec(text.trim());
  if (!m) throw new Error(`bad badge answer: ${text}`);
  const n = Number(m[1]);
  return m[2] !== undefined ? { code: n, color: m[2] } : n;
}

function ask(question) {
  const rl = readline.createInterface({ input: process.stdin, output: process.stderr });
  return new Promise((resolve) => rl.question(question, (a) => { rl.close(); resolve(a); }));
}

function progressBar(label) {
  return (done, total) => {
    const width = 30;
    const filled = total > 0 ? Math.round((done / total) * width) : width;
    process.stderr.write(`\r${label} [${'#'.repeat(filled)}${'.'.repeat(width - filled)}] ${done}/${total}`);
  };
}

function parseFrame(arg) {
  return arg.startsWith('b64:') ? { binaryBase64: arg.slice(4) } : { text: arg };
}

async function main() {
  const { values, positionals } = parseArgs({
    args: process.argv.slice(2),
    allowPositionals: true,
    options: {
      server: { type: 'string' },
      ca: { type: 'string' },
      insecure: { type: 'boolean', default: false },
      room: { type: 'string' },
      name: { type: 'string' },
      timeout: { type: 'string', default: '10000' },
      pick: { type: 'string' },
      plain: { type: 'boolean', default: false },
      binary: { type: 'string' },
      frames: { type: 'boolean', default: false },
      help: { type: 'boolean', default: false },
    },
  });
  const [command, ...rest] = positionals;
  if (values.help || !command) {
    process.stdout.write(USAGE);
    return values.help ? 0 : 2;
  }
  if (!values.server || !values.room) throw new Error('--server and --room are required');
  if (!values.ca && !values.insecure) throw new Error('--ca is required (or --insecure to skip certificate checks)');
  const timeoutMs = Number(values.timeout);
  if (!Number.isInteger(timeoutMs) || timeoutMs <= 0) throw new Error('--timeout must be a positive integer');

  const tech = await Technician.connect({
    server: values.server,
    caFile: values.ca,
    insecure: values.insecure,
    room: values.room,
    name: values.name,
    timeoutMs,
  });
  try {
    switch (command) {
      case 'listen': {
        const only = new Set(rest);
        tech.socket.onAny((name, ...args) => {
          if (only.size === 0 || only.has(name)) printEvent({ name, args });
        });
        await new Promise((resolve) => {
          process.once('SIGINT', resolve);
          process.once('SIGTERM', resolve);
          tech.socket.once('disconnect', resolve);
        });
        return 0;
      }
      case 'wait': {
        if (rest.length !== 1) throw new Error('wait needs one EVENT');
        printEvent(await tech.waitForEvent(rest[0], { timeoutMs }));
        return 0;
      }
      case 'emit': {
        if (rest.length < 1 || rest.length > 2) throw new Error('emit needs EVENT [JSON]');
        const payload = rest[1] !== undefined ? JSON.parse(rest[1]) : {};
        if (values.binary) tech.emitBinary(rest[0], payload, fs.readFileSync(values.binary));
        else tech.emit(rest[0], payload);
        // A round trip to the server makes sure the event has left before we disconnect.
        await tech.join(values.room);
        process.stdout.write(JSON.stringify({ sent: rest[0] }) + '\n');
        return 0;
      }
      case 'auth': {
        if (rest.length !== 1) throw new Error('auth needs PASSWORD');
        const challenge = await tech.requestChallenge();
        process.stdout.write(JSON.stringify({ event: 'auth:challenge', args: [challenge] }) + '\n');
        const answer = await tech.verifyPassword(rest[0], { plain: values.plain });
        process.stdout.write(JSON.stringify({ event: answer.event, args: [answer.payload] }) + '\n');
        if (answer.event === 'auth:status') return answer.payload.authorized === true ? 0 : 1;
        const options = answer.payload.options || [];
        let pick = values.pick;
        if (pick === undefined) {
          options.forEach((o, i) => process.stderr.write(`  ${i}: ${o.code} ${o.color}\n`));
          pick = await ask('Which badge does the customer see? (index, code or CODE:COLOR) ');
        }
        const status = await tech.pick2FA(parsePick(pick));
        process.stdout.write(JSON.stringify({ event: 'auth:status', args: [status] }) + '\n');
        return status.authorized === true ? 0 : 1;
      }
      case 'raw': {
        if (rest.length === 0) throw new Error('raw needs at least one FRAME');
        process.stdout.write(JSON.stringify(await tech.testRaw(rest.map(parseFrame))) + '\n');
        return 0;
      }
      case 'stats':
        process.stdout.write(JSON.stringify(await tech.testStats({ frames: values.frames })) + '\n');
        return 0;
      case 'drop':
        process.stdout.write(JSON.stringify(await tech.testDrop()) + '\n');
        return 0;
      case 'get': {
        if (rest.length !== 2) throw new Error('get needs REMOTE_PATH LOCAL_FILE');
        const r = await pullV2(tech, { path: rest[0], dest: rest[1], timeoutMs, onProgress: progressBar('get') });
        process.stderr.write('\n');
        if (!r.beginResp.ok) throw new Error(r.beginResp.error);
        if (r.complete.kind !== 'complete') throw new Error(r.complete.error);
        const same = r.complete.sha256 === r.localSha256;
        process.stdout.write(JSON.stringify({ name: r.complete.name, size: r.complete.size, sha256: r.localSha256, hashMatches: same }) + '\n');
        return same ? 0 : 1;
      }
      case 'put': {
        if (rest.length < 1 || rest.length > 2) throw new Error('put needs LOCAL_FILE [REMOTE_DIR]');
        const data = fs.readFileSync(rest[0]);
        const name = rest[0].split(/[\\/]/).pop();
        const r = await pushV2(tech, { data, name, destDir: rest[1] || '', h1: sha256File(rest[0]), timeoutMs, onProgress: progressBar('put') });
        process.stderr.write('\n');
        if (!r.beginResp.ok) throw new Error(r.beginResp.error);
        if (r.end.kind !== 'complete') throw new Error(r.end.error);
        const same = r.end.sha256 === sha256File(rest[0]);
        process.stdout.write(JSON.stringify({ path: r.end.path, size: r.end.size, via: r.end.via, sha256: r.end.sha256, hashMatches: same }) + '\n');
        return same ? 0 : 1;
      }
      default:
        throw new Error(`unknown command ${command}\n${USAGE}`);
    }
  } finally {
    tech.close();
  }
}

main().then(
  (code) => { process.exitCode = code; },
  (err) => {
    process.stderr.write(`${err.message}\n`);
    process.exitCode = 1;
  },
);
