'use strict';
// A tour of the web console against the real agent under Wine: screenshots of its panels and
// the figures a technician feels (frames drawn per second on a changing screen, and the time
// from a click on the canvas to the probe window seeing it). Run through scripts/console-tour,
// which prepares Wine, the display and the certificates.
//
//   node tests/e2e/bench/console-tour.js [--shots DIR] [--figures] [--clicks N] [--seconds S]

const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const { parseArgs } = require('node:util');

const { startSignalServer, waitFor } = require('../lib');
const { startOnlineAgent, waitWindow } = require('../lib/agent');
const { launchBrowser, openConsole, login } = require('../lib/browser');
const { eventsNotYetHandled } = require('../lib/catalogue');
const { startInputProbe } = require('../lib/probe');

const ID = '205-318-940';
const KEY = 'rstv-6172';
const XFER_WIN = 'C:\\kestrava-console-tour';

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function main() {
  const { values } = parseArgs({
    options: {
      shots: { type: 'string' },
      figures: { type: 'boolean', default: false },
      clicks: { type: 'string', default: '20' },
      seconds: { type: 'string', default: '10' },
      fps: { type: 'string', default: '' },
    },
  });
  const pending = eventsNotYetHandled();
  const xferDir = path.join(process.env.WINEPREFIX, 'drive_c', 'kestrava-console-tour');
  fs.mkdirSync(xferDir, { recursive: true });
  const server = await startSignalServer({});
  const browser = await launchBrowser();
  const probes = [];
  const out = {};
  let agent;
  try {
    agent = await startOnlineAgent(server, {
      id: ID, key: KEY, args: values.fps ? ['-fps', values.fps] : [], env: { KESTRAVA_TRANSFERS_DIR: XFER_WIN },
    });
    const { page } = await openConsole(browser, server.url, { viewport: { width: 1440, height: 1000 } });
    const shot = async (name) => {
      if (!values.shots) return;
      fs.mkdirSync(values.shots, { recursive: true });
      const file = path.join(values.shots, `${name}.png`);
      await page.screenshot({ path: file });
      process.stderr.write(`saved ${file}\n`);
    };

    await login(page, { room: ID, password: KEY, name: 'Técnica Ana' });
    await page.waitForSelector('#badge-options button', { state: 'visible', timeout: 30000 });
    await shot('console-01-login-badge');
    const d = await waitWindow((w) => w.badge && w.badge.active && !w.badge.expired, { what: 'the badge' });
    const options = await page.$$eval('#badge-options button', (bs) => bs.map((b) => ({ code: Number(b.dataset.code), color: b.dataset.color })));
    const i = options.findIndex((o) => o.code === Number(d.badge.code) && o.color.toLowerCase() === d.badge.color.toLowerCase());
    await page.click(`#badge-options button[data-index="${i}"]`);
    await page.waitForSelector('#session', { state: 'visible', timeout: 20000 });
    const caps = await page.evaluate(() => window.kestrava.state.caps);
    const mon = caps.monitors[caps.monitor];

    // A probe over part of the screen: a window to see, and the target of the clicks.
    const probe = startInputProbe(['--rect', String(Math.round(mon.width * 0.1)), String(Math.round(mon.height * 0.15)),
      String(Math.round(mon.width * 0.5)), String(Math.round(mon.height * 0.5)), '--exit-after-ms', '600000']);
    probes.push(probe);
    await waitFor(() => probe.events.find((e) => e.ev === 'ready'), { timeoutMs: 30000, what: 'the probe' });
    await sleep(1500);
    await page.keyboard.type('Olá do console');
    await sleep(1000);
    await shot('console-02-live-screen');

    if (values.figures) {
      const ready = probe.events.find((e) => e.ev === 'ready');
      const box = await page.locator('#screen').boundingBox();
      const lat = [];
      const n = Number(values.clicks);
      for (let k = 0; k < n; k++) {
        const x = ready.x + 20 + ((k * 37) % (ready.width - 40));
        const y = ready.y + 20 + ((k * 53) % (ready.height - 40));
        const from = probe.events.length;
        const t0 = performance.now();
        await page.mouse.click(box.x + ((x - mon.x + 0.5) / mon.width) * box.width, box.y + ((y - mon.y + 0.5) / mon.height) * box.height);
        const down = await waitFor(() => probe.events.slice(from).find((e) => e.ev === 'down'), { timeoutMs: 10000, what: 'a click' });
        lat.push(down.at - t0);
        await sleep(150);
      }
      out.clickToProbeMs = { median: Math.round(median(lat) * 10) / 10, min: Math.round(Math.min(...lat) * 10) / 10,
        max: Math.round(Math.max(...lat) * 10) / 10, clicks: lat.length };

      // A screen that never stops changing: the whole probe window repaints every 20 ms.
      const anim = startInputProbe(['--rect', '0', '0', String(mon.width), String(mon.height), '--animate', '20', '--exit-after-ms', '120000']);
      probes.push(anim);
      await waitFor(() => anim.events.find((e) => e.ev === 'ready'), { timeoutMs: 30000, what: 'the animated probe' });
      await sleep(2000);
      const secs = Number(values.seconds);
      const s0 = await page.evaluate(() => ({ ...window.kestrava.stats, t: performance.now() }));
      await sleep(secs * 1000);
      const s1 = await page.evaluate(() => ({ ...window.kestrava.stats, t: performance.now() }));
      const span = (s1.t - s0.t) / 1000;
      out.framesDrawnPerSecond = Math.round(((s1.framesDrawn - s0.framesDrawn) / span) * 10) / 10;
      out.framesReceivedPerSecond = Math.round(((s1.framesReceived - s0.framesReceived) / span) * 10) / 10;
      out.frameSize = s1.frameSize;
      out.seconds = Math.round(span * 10) / 10;
      anim.stop();
    }

    if (!pending.has('file:ctl') && !pending.has('file:transfer')) {
      await page.click('.tabs button[data-tab="files"]');
      fs.writeFileSync(path.join(xferDir, 'relatorio.pdf'), crypto.randomBytes(40 * 65536));
      fs.writeFileSync(path.join(xferDir, 'notas.txt'), 'Anotações do atendimento\r\n');
      await page.fill('#path', XFER_WIN);
      await page.click('#list');
      await page.waitForSelector('#files tbody tr[data-name="relatorio.pdf"]', { timeout: 20000 });
      // Big enough to catch it under way.
      // Not awaited in the page: the shot is taken while the upload runs.
      await page.evaluate((dir) => { window.kestrava.upload('instalador.msi', new Uint8Array(48 * 1024 * 1024), dir); }, XFER_WIN);
      try {
        await page.waitForFunction(() => {
          const v = document.querySelector('#xfer-progress').value;
          return v > 0.05 && v < 0.95;
        }, null, { timeout: 120000, polling: 50 });
      } catch (e) {
        const status = await page.textContent('#xfer-status');
        const value = await page.evaluate(() => document.querySelector('#xfer-progress').value);
        throw new Error(`the upload never showed its progress (${value}): ${status}`);
      }
      await page.locator('#tab-files').scrollIntoViewIfNeeded();
      await shot('console-03-file-transfer');
      await page.waitForFunction(() => /Enviado|interrompido/.test(document.querySelector('#xfer-status').textContent), null, { timeout: 120000 });
    } else {
      process.stderr.write('no file-transfer shot: the agent does not handle file:ctl yet\n');
    }

    if (!pending.has('proc:list')) {
      await page.click('.tabs button[data-tab="processes"]');
      await page.click('#proc-refresh');
      await page.waitForSelector('#procs tbody tr', { timeout: 20000 });
      await page.locator('#tab-processes').scrollIntoViewIfNeeded();
      await shot('console-04-processes');
    } else {
      process.stderr.write('no process-list shot: the agent does not handle proc:list yet\n');
    }
    await page.click('.tabs button[data-tab="shortcuts"]');
    await page.locator('#tab-shortcuts').scrollIntoViewIfNeeded();
    await shot('console-05-shortcuts');
  } finally {
    for (const p of probes) p.stop();
    await browser.close();
    if (agent) await agent.stop();
    await server.stop();
    fs.rmSync(xferDir, { recursive: true, force: true });
  }
  if (values.figures) process.stdout.write(`${JSON.stringify(out)}\n`);
}

main().catch((err) => {
  process.stderr.write(`${err.stack || err}\n`);
  process.exit(1);
});
