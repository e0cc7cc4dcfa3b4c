'use strict';
// Figures, not a test: the relay path's ceiling for file chunks (kestrava-transfer-ceiling:
// 4,096 × 64 KiB "file:chunk" events on the agent's own WebSocket and framing, no disk, no hash,
// no acks) against a real v2 download of a 256 MiB random file, alternated three times through
// the same server; medians and their ratio. Also the agent's resident memory while it only
// streams the screen and its peak during a download. Run through scripts/bench-transfer-v2.

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');

const { startSignalServer, Technician } = require('../lib');
const { startAgent } = require('../lib/agent');
const { authenticateAttended, passAttended } = require('../lib/attended');
const { pullV2, forget } = require('../../../tools/technician/transfer_v2');

const ID = '161-803-398';
const KEY = 'asdf-ghjk';
const MIB = 1024 * 1024;
const SIZE = Number(process.env.BENCH_MIB || 256) * MIB;
const ROUNDS = Number(process.env.BENCH_ROUNDS || 3);
const DRIVE_C = path.join(process.env.WINEPREFIX, 'drive_c');
const CEILING_EXE = path.join(path.dirname(path.dirname(path.dirname(process.env.KESTRAVA_AGENT_EXE))),
  'tools', 'transfer-ceiling', 'kestrava-transfer-ceiling.exe');

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const mibps = (bytes, ms) => (bytes / MIB) / (ms / 1000);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function residentKiB(pid) {
  try {
    const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

// CPU seconds (user + system) a process has used so far.
function cpuSeconds(pid) {
  try {
    const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
    return (Number(fields[11]) + Number(fields[12])) / 100;
  } catch {
    return 0;
  }
}

// CPU used between start() and the returned stop(), per named process; the technician is this one.
function cpuMeter(pids) {
  const at = Object.fromEntries(Object.entries(pids).map(([k, pid]) => [k, cpuSeconds(pid)]));
  const own = process.cpuUsage();
  return () => {
    const used = Object.fromEntries(Object.entries(pids).map(([k, pid]) => [k, +(cpuSeconds(pid) - at[k]).toFixed(2)]));
    const me = process.cpuUsage(own);
    used.technician = +((me.user + me.system) / 1e6).toFixed(2);
    return used;
  };
}

// Samples the resident size every 50 ms until stopped; resolves with the peak.
function sampler(pid) {
  let peak = 0;
  const timer = setInterval(() => { peak = Math.max(peak, residentKiB(pid)); }, 50);
  return { stop: () => { clearInterval(timer); return Math.max(peak, residentKiB(pid)); } };
}

async function ceilingRun(server, agentPid) {
  const room = `ceil-${crypto.randomBytes(3).toString('hex')}`;
  const tech = await Technician.connect({ server: server.url, caFile: server.caFile, room, name: 'bench' });
  const proc = spawn(process.env.KESTRAVA_WINE, [CEILING_EXE, `localhost:${server.port}`, room, '4096'],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  try {
    await new Promise((resolve, reject) => {
      proc.stdout.on('data', (b) => { if (String(b).includes('joined')) resolve(); });
      proc.on('exit', (c) => reject(new Error(`ceiling sender ended (${c})`)));
    });
    await sleep(500);
    let cpu = null;
    let first = 0;
    let got = 0;
    let bytes = 0;
    const done = new Promise((resolve) => {
      tech.socket.on('file:chunk', (meta, data) => {
        forget(tech, data);
        if (got === 0) first = Date.now();
        got++;
        bytes += data.length;
        if (got === 4096) {
          cpu = meter();
          resolve(Date.now());
        }
      });
    });
    const meter = cpuMeter({ sender: proc.pid, server: server.pid, agent: agentPid });
    const start = Date.now();
    tech.emit('bench:go', {});
    const end = await Promise.race([done, sleep(120000).then(() => { throw new Error('ceiling run: no end after 120 s'); })]);
    return { ms: end - start, bytes, firstMs: first - start, cpu };
  } finally {
    tech.close();
    try { process.kill(proc.pid, 'SIGKILL'); } catch { /* ended */ }
  }
}

async function main() {
  const server = await startSignalServer({});
  const src = path.join(DRIVE_C, 'kv2bench');
  fs.mkdirSync(src, { recursive: true });
  const data = crypto.randomBytes(SIZE);
  fs.writeFileSync(path.join(src, 'big.bin'), data);
  const want = crypto.createHash('sha256').update(data).digest('hex');
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'kv2bench-'));
  const agent = startAgent(['-server', `localhost:${server.port}`, '-id', ID, '-key', KEY]);
  let tech;
  try {
    await agent.waitForLine(/Conectado ao Hub de Sinalização do Kestrava\./, { timeoutMs: 60000 });
    tech = await authenticateAttended({ server, room: ID, key: KEY, name: 'bench', timeoutMs: 120000 });

    // Streaming only (the frame task runs while authorised).
    const s = sampler(agent.pid);
    await sleep(10000);
    const streamingKiB = s.stop();

    const ceilings = [];
    const downloads = [];
    const peaks = [];
    // Under Wine the agent's TLS layer sometimes fails while it sends and receives at once
    // (SEC_E_INTERNAL_ERROR); the agent reconnects and the download is lost. Such rounds are
    // counted and run again, a bounded number of times.
    const broken = [];
    const connections = () => agent.lines.filter((l) => /Conectado ao Hub de Sinalização do Kestrava\./.test(l)).length;
    for (let round = 0; round < ROUNDS; round++) {
      const c = await ceilingRun(server, agent.pid);
      ceilings.push(mibps(4096 * 65536, c.ms));
      const m = sampler(agent.pid);
      const meter = cpuMeter({ agent: agent.pid, server: server.pid });
      const start = Date.now();
      let shown = 0;
      const connected = connections();
      let r;
      try {
        r = await pullV2(tech, {
          path: 'C:\\kv2bench\\big.bin', dest: path.join(scratch, 'big.bin'), timeoutMs: 15000,
          onProgress: (done, n) => {
            if (done - shown >= n / 8) {
              shown = done;
              process.stderr.write(`  ${done}/${n} chunks after ${((Date.now() - start) / 1000).toFixed(1)} s\n`);
            }
          },
        });
        if (!r.complete || r.complete.kind !== 'complete') throw new Error(JSON.stringify(r.complete || r.beginResp));
      } catch (err) {
        m.stop();
        ceilings.pop();
        const why = agent.lines.filter((l) => /ABORTADO|WebSocket fechado/.test(l)).slice(-2).join(' | ');
        broken.push(`round ${round + 1}: ${err.message}; agent: ${why}`);
        process.stdout.write(`round ${round + 1} broken, run again: ${broken.at(-1)}\n`);
        if (broken.length > 3) throw new Error(`too many broken rounds:\n${broken.join('\n')}`);
        const until = Date.now() + 30000;
        while (connections() <= connected && Date.now() < until) await sleep(200);
        await passAttended(tech, KEY);
        round--;
        continue;
      }
      // The agent's part ends with its "complete"; the technician's own read-back of the file for
      // its check comes after and is shown apart.
      const ms = r.endedAt - start;
      const cpu = meter();
      const checkMs = Date.now() - r.endedAt;
      peaks.push(m.stop());
      assert.equal(r.localSha256, want);
      downloads.push(mibps(SIZE, ms));
      process.stdout.write(`round ${round + 1}: ceiling ${ceilings.at(-1).toFixed(1)} MiB/s, ` +
        `download ${downloads.at(-1).toFixed(1)} MiB/s (${(ms / 1000).toFixed(2)} s, then ${(checkMs / 1000).toFixed(2)} s ` +
        `for the technician's check), peak RSS ${(peaks.at(-1) / 1024).toFixed(1)} MiB\n` +
        `  CPU seconds, ceiling: ${JSON.stringify(c.cpu)}; download (with the check): ${JSON.stringify(cpu)}\n`);
    }
    const result = {
      sizeMiB: SIZE / MIB,
      ceilingMiBps: ceilings.map((x) => +x.toFixed(1)),
      downloadMiBps: downloads.map((x) => +x.toFixed(1)),
      medianCeilingMiBps: +median(ceilings).toFixed(1),
      medianDownloadMiBps: +median(downloads).toFixed(1),
      ratio: +(median(downloads) / median(ceilings)).toFixed(3),
      streamingOnlyRssMiB: +(streamingKiB / 1024).toFixed(1),
      peakRssDuringDownloadMiB: +(Math.max(...peaks) / 1024).toFixed(1),
      addedByDownloadMiB: +((Math.max(...peaks) - streamingKiB) / 1024).toFixed(1),
      brokenRounds: broken.length,
    };
    process.stdout.write(`${JSON.stringify(result)}\n`);
  } catch (err) {
    process.stderr.write(`agent's last lines:\n${agent.lines.slice(-25).join('\n')}\n`);
    process.stderr.write(`agent's stderr:\n${agent.stderr.split('\n').filter((l) => /tls|err:/i.test(l)).slice(-20).join('\n')}\n`);
    throw err;
  } finally {
    if (tech) tech.close();
    await agent.stop();
    await server.stop();
    fs.rmSync(src, { recursive: true, force: true });
    fs.rmSync(scratch, { recursive: true, force: true });
  }
}

main().catch((err) => {
  process.stderr.write(`${err.stack || err}\n`);
  process.exitCode = 1;
});
