#!/usr/bin/env node
'use strict';
// A technician who asks for access so that the agent window shows a badge, for screenshots.
//
//   node badge-technician.js --server https://localhost:PORT --ca ca.pem --room ID
//        --password PW [--pick none|window|wrong] [--hold-ms 60000]
//
// none    leaves the badge unanswered (it expires on the window after 30 s)
// window  reads the badge off the window with kestrava-win-helper (env KESTRAVA_WIN_HELPER,
//         run through KESTRAVA_WINE) and picks the matching option, as a customer would say it
// wrong   picks an option that differs from the window's badge
//
// Prints one JSON line per step; holds the connection for --hold-ms, or until SIGTERM/SIGINT.

const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { parseArgs } = require('node:util');
const { Technician } = require(path.join(__dirname, '..', 'technician', 'technician.js'));

function say(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n');
}

function windowBadge() {
  const helper = process.env.KESTRAVA_WIN_HELPER;
  if (!helper) throw new Error('KESTRAVA_WIN_HELPER is not set');
  const wine = process.env.KESTRAVA_WINE || 'wine';
  const out = execFileSync(wine, [helper, 'dump'], { encoding: 'utf8', timeout: 20000 });
  const badge = JSON.parse(out.trim().split('\n').pop()).badge;
  if (!badge || !badge.active) throw new Error('the window shows no badge');
  return badge;
}

async function main() {
  const { values } = parseArgs({
    options: {
      server: { type: 'string' },
      ca: { type: 'string' },
      room: { type: 'string' },
      password: { type: 'string' },
      name: { type: 'string', default: 'Técnico de teste' },
      pick: { type: 'string', default: 'none' },
      'hold-ms': { type: 'string', default: '60000' },
    },
  });
  for (const k of ['server', 'ca', 'room', 'password']) {
    if (!values[k]) throw new Error(`--${k} is required`);
  }
  if (!['none', 'window', 'wrong'].includes(values.pick)) throw new Error(`bad --pick ${values.pick}`);

  const tech = new Technician({ server: values.server, caFile: values.ca, name: values.name, timeoutMs: 15000 });
  let stopped = false;
  const stop = () => {
    if (stopped) return;
    stopped = true;
    tech.close();
    process.exit(0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);

  await tech.connect();
  await tech.join(values.room);
  await tech.requestChallenge();
  const answer = await tech.verifyPassword(values.password);
  say({ step: 'verify_password', event: answer.event, payload: answer.payload });
  if (answer.event !== 'auth:2fa_challenge') throw new Error('the agent did not ask for the badge');

  if (values.pick !== 'none') {
    const shown = windowBadge();
    const options = answer.payload.options;
    const same = (o) => o.code === shown.code && o.color.toUpperCase() === shown.color;
    const choice = values.pick === 'window' ? options.find(same) : options.find((o) => !same(o));
    if (!choice) throw new Error(`no option fits --pick ${values.pick}`);
    const status = await tech.pick2FA({ code: choice.code, color: choice.color });
    say({ step: 'pick', choice, status });
  }
  setTimeout(stop, Number(values['hold-ms']));
}

main().catch((err) => {
  process.stderr.write(`badge-technician: ${err.message}\n`);
  process.exit(1);
});
