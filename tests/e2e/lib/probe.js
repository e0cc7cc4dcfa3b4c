'use strict';
// The input probe (tools/input-probe): a window under Wine that prints what it receives, one JSON
// object a line. Each event is stamped with performance.now() on arrival.

const path = require('node:path');
const { spawn } = require('node:child_process');

function inputProbeExe() {
  return path.join(process.env.KESTRAVA_WIN_BUILD ||
    path.dirname(path.dirname(path.dirname(process.env.KESTRAVA_AGENT_EXE))), 'tools', 'input-probe', 'kestrava-input-probe.exe');
}

// Its standard error is not read, so it is not a pipe that could fill and stall it.
function startInputProbe(args) {
  const proc = spawn(process.env.KESTRAVA_WINE || 'wine', [inputProbeExe(), ...args], { stdio: ['ignore', 'pipe', 'ignore'] });
  const events = [];
  let partial = '';
  proc.stdout.setEncoding('utf8');
  proc.stdout.on('data', (c) => {
    partial += c;
    const parts = partial.split('\n');
    partial = parts.pop();
    for (const l of parts) if (l.trim()) events.push({ at: performance.now(), ...JSON.parse(l) });
  });
  return { proc, events, stop: () => { try { proc.kill('SIGKILL'); } catch { /* gone */ } } };
}

module.exports = { inputProbeExe, startInputProbe };
