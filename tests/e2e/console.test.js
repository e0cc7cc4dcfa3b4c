'use strict';
// The web console in Debian's Chromium against the real agent under Wine: login with the badge
// read off the agent window (and the two refusals), the live screen on the canvas compared with
// the display, the mouse and keyboard landing in a probe window, and every other panel through
// the agent's real events. A panel whose events this agent does not handle yet is skipped,
// with the reason, until the event catalogue marks them handled.

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const { startSignalServer, waitFor } = require('./lib');
const { startOnlineAgent, winHelper, waitWindow } = require('./lib/agent');
const { launchBrowser, openConsole, login } = require('./lib/browser');
const { skipUnlessHandled } = require('./lib/catalogue');
const { startInputProbe } = require('./lib/probe');

const ID = '418-602-377';
const KEY = 'kmnp-4823';
// The agent's transfer folder, inside the prefix so the test can read and write it.
const XFER_WIN = 'C:\\kestrava-console-e2e';
const xferDir = () => path.join(process.env.WINEPREFIX, 'drive_c', 'kestrava-console-e2e');

let server;
let agent;
let browser;
let tab; // {page, context, errors}: the logged-in console
let probe = null;
let probeSide = 'left';

// The input probe: a window in a colour found nowhere else on the screen, at a rectangle of the
// desktop, that prints what it receives.
const PROBE_RGB = [255, 0, 255];
function startProbe(rect) {
  return startInputProbe(['--rect', ...rect.map(String), '--exit-after-ms', '90000', '--color', 'FF00FF']);
}

// Mean colour of a rectangle of the canvas (in the monitor's pixels).
function canvasMean(page, [x, y, w, h]) {
  return page.evaluate(([x, y, w, h]) => {
    const d = document.querySelector('#screen').getContext('2d').getImageData(x, y, w, h).data;
    const sum = [0, 0, 0];
    for (let i = 0; i < d.length; i += 4) { sum[0] += d[i]; sum[1] += d[i + 1]; sum[2] += d[i + 2]; }
    const n = d.length / 4;
    return sum.map((v) => Math.round(v / n));
  }, [x, y, w, h]);
}

// Mean colour of the same rectangle of the real display, from the helper's screenshot.
function displayMean([x, y, w, h]) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrava-console-shot-'));
  try {
    const bmp = path.join(dir, 'shot.bmp');
    const shot = winHelper(['shot', `Z:${bmp.replace(/\//g, '\\')}`]);
    assert.equal(shot.status, 0, `screenshot failed: ${shot.stdout} ${shot.stderr}`);
    const r = spawnSync('convert', [bmp, '-crop', `${w}x${h}+${x}+${y}`, '+repage', '-scale', '1x1!',
      '-format', '%[fx:int(255*r+.5)] %[fx:int(255*g+.5)] %[fx:int(255*b+.5)]', 'info:'], { encoding: 'utf8' });
    assert.equal(r.status, 0, r.stderr);
    return r.stdout.trim().split(' ').map(Number);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// Where the page shows the probe window: the bounding box, in page pixels, of the probe's colour
// in a screenshot of the canvas.
async function probeOnCanvas(page) {
  const box = await page.locator('#screen').boundingBox();
  const png = await page.screenshot({ clip: box });
  const r = spawnSync('convert', ['png:-', '-fuzz', '12%', '-fill', 'black', '+opaque', '#FF00FF',
    '-format', '%@', 'info:'], { input: png, encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  const m = /^(\d+)x(\d+)\+(\d+)\+(\d+)$/.exec(r.stdout.trim());
  assert.ok(m, `the probe's colour is not on the canvas: ${r.stdout}`);
  const [width, height, x, y] = m.slice(1).map(Number);
  return { x: box.x + x, y: box.y + y, width, height };
}

const near = (a, b, tol) => a.every((v, i) => Math.abs(v - b[i]) <= tol);

async function readBadge() {
  const d = await waitWindow((w) => w.badge && w.badge.active && !w.badge.expired, { what: 'the badge on the agent window' });
  return { code: Number(d.badge.code), color: d.badge.color };
}

async function badgeOptions(page) {
  await page.waitForSelector('#badge-options button', { state: 'visible', timeout: 30000 });
  return page.$$eval('#badge-options button', (bs) => bs.map((b) => ({ code: Number(b.dataset.code), color: b.dataset.color })));
}

function sameBadge(a, b) {
  return a.code === b.code && a.color.toLowerCase() === b.color.toLowerCase();
}

async function loginWithBadge(page, opts) {
  await login(page, { room: ID, password: KEY, ...opts });
  const options = await badgeOptions(page);
  const badge = await readBadge();
  const i = options.findIndex((o) => sameBadge(o, badge));
  assert.ok(i >= 0, `the badge ${JSON.stringify(badge)} is not among ${JSON.stringify(options)}`);
  await page.click(`#badge-options button[data-index="${i}"]`);
  await page.waitForSelector('#session', { state: 'visible', timeout: 20000 });
}

test.before(async () => {
  fs.mkdirSync(xferDir(), { recursive: true });
  server = await startSignalServer({});
  agent = await startOnlineAgent(server, { id: ID, key: KEY, env: { KESTRAVA_TRANSFERS_DIR: XFER_WIN } });
  browser = await launchBrowser();
});

test.after(async () => {
  if (probe) probe.stop();
  if (browser) await browser.close();
  if (agent) await agent.stop();
  if (server) await server.stop();
  fs.rmSync(xferDir(), { recursive: true, force: true });
});

test('a wrong password is refused with the agent\'s reason and no badge is offered', async () => {
  const { page, context, errors } = await openConsole(browser, server.url);
  try {
    await login(page, { room: ID, password: 'aaaa-0000' });
    await page.waitForSelector('#login-msg.error', { timeout: 30000 });
    assert.equal(await page.textContent('#login-msg'), 'Acesso negado: Senha de acesso incorreta');
    assert.equal(await page.isVisible('#badge'), false);
    assert.equal(await page.isVisible('#session'), false);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('an access ID with no agent behind it is reported before any password is sent', async () => {
  const { page, context } = await openConsole(browser, server.url);
  try {
    await login(page, { room: '999-999-999', password: KEY });
    await page.waitForSelector('#login-msg.error', { timeout: 15000 });
    assert.match(await page.textContent('#login-msg'), /Nenhum cliente conectado com o ID 999-999-999/);
  } finally {
    await context.close();
  }
});

test('a badge other than the one on the customer\'s window is refused', async () => {
  const { page, context } = await openConsole(browser, server.url);
  try {
    await login(page, { room: ID, password: KEY });
    const options = await badgeOptions(page);
    assert.equal(options.length, 3);
    const badge = await readBadge();
    const wrong = options.findIndex((o) => !sameBadge(o, badge));
    assert.ok(options.some((o) => sameBadge(o, badge)), 'the right badge is offered');
    await page.click(`#badge-options button[data-index="${wrong}"]`);
    await page.waitForSelector('#login-msg.error', { timeout: 15000 });
    assert.equal(await page.textContent('#login-msg'),
      'Acesso negado: Crachá 2FA inválido. Cada crachá vale uma tentativa; conecte novamente.');
    assert.equal(await page.isVisible('#session'), false);
  } finally {
    await context.close();
  }
});

test('login with the badge read off the agent window opens the session and shows the host', async () => {
  tab = await openConsole(browser, server.url);
  const { page } = tab;
  await loginWithBadge(page, {});
  await page.waitForFunction(() => window.kestrava.state.caps !== null, null, { timeout: 15000 });
  const caps = await page.evaluate(() => window.kestrava.state.caps);
  assert.equal(caps.chamadoId, ID);
  assert.ok((await page.$$eval('#drives button', (bs) => bs.map((b) => b.textContent))).includes('C:\\'));
  assert.equal(await page.$$eval('#monitor option', (os) => os.length), caps.monitors.length);
  assert.match(await page.textContent('#conn'), /Sessão autorizada/);
});

test('the canvas shows the Wine desktop: a probe window appears where it is on the display', async (t) => {
  assert.ok(tab, 'needs the logged-in console');
  const { page } = tab;
  const caps = await page.evaluate(() => window.kestrava.state.caps);
  const mon = caps.monitors[caps.monitor];
  await page.waitForFunction(() => window.kestrava.stats.framesDrawn > 0, null, { timeout: 15000 });
  assert.deepEqual(await page.evaluate(() => [document.querySelector('#screen').width, document.querySelector('#screen').height]),
    [mon.width, mon.height]);
  // The probe goes beside the agent window, on the wider free side: the band compared below
  // crosses its edge and the desktop.
  const win = (await waitWindow((w) => w.window, { what: 'the window rectangle' })).window;
  const left = win.x - mon.x;
  const right = mon.x + mon.width - (win.x + win.width);
  probeSide = left >= right ? 'left' : 'right';
  const w = Math.min(Math.round(mon.width * 0.3), Math.max(left, right) - 40);
  assert.ok(w >= 100, `no room for the probe beside the agent window ${JSON.stringify(win)}`);
  const h = Math.round(mon.height * 0.4);
  const rect = [probeSide === 'left' ? mon.x + 20 : mon.x + mon.width - 20 - w, mon.y + Math.round(mon.height * 0.3), w, h];
  probe = startProbe(rect);
  await waitFor(() => probe.events.find((e) => e.ev === 'ready'), { timeoutMs: 30000, what: 'the probe window' });
  const inner = [rect[0] - mon.x + 20, rect[1] - mon.y + 20, rect[2] - 40, rect[3] - 40];
  // The canvas follows within a few frames.
  await waitFor(async () => near(await canvasMean(page, inner), PROBE_RGB, 10), { timeoutMs: 15000, what: 'the probe on the canvas' });
  // A band across the probe's edge and the desktop beside it: the canvas matches the display.
  const edge = probeSide === 'left' ? rect[0] + rect[2] : rect[0];
  const band = [edge - mon.x - 60, rect[1] - mon.y + 10, 120, 40];
  const fromDisplay = displayMean(band);
  const onCanvas = await canvasMean(page, band);
  t.diagnostic(`display ${fromDisplay}, canvas ${onCanvas} over ${band}`);
  assert.ok(near(onCanvas, fromDisplay, 12), `canvas ${onCanvas} vs display ${fromDisplay}`);
});

test('a click on the canvas and typed text land in the probe window', async () => {
  assert.ok(tab && probe, 'needs the console and the probe');
  const { page } = tab;
  const caps = await page.evaluate(() => window.kestrava.state.caps);
  const mon = caps.monitors[caps.monitor];
  const ready = probe.events.find((e) => e.ev === 'ready');
  // Aim as a person would: at the middle of the probe window as the page shows it.
  const seen = await probeOnCanvas(page);
  const target = { x: ready.x + ready.width / 2, y: ready.y + ready.height / 2 };
  const from = probe.events.length;
  await page.mouse.click(seen.x + seen.width / 2, seen.y + seen.height / 2);
  const up = await waitFor(() => probe.events.slice(from).find((e) => e.ev === 'up' && e.button === 'left'), { timeoutMs: 10000, what: 'the click' });
  const down = probe.events.slice(from).find((e) => e.ev === 'down' && e.button === 'left');
  assert.ok(down, 'the button went down before it came up');
  // The canvas is drawn scaled (and the picture is JPEG): a few pixels of slack.
  assert.ok(Math.abs(down.x - target.x) <= 3 && Math.abs(down.y - target.y) <= 3,
    `down at ${down.x},${down.y}; the probe's middle is ${target.x},${target.y} (seen at ${JSON.stringify(seen)})`);
  assert.deepEqual([up.x, up.y], [down.x, down.y]);

  // Text goes through the keyboard field: accents, a capital, a character outside the BMP.
  const text = 'Olá, ação Ü 😀';
  const typed = probe.events.length;
  await page.keyboard.type(text, { delay: 20 });
  await waitFor(() => probe.events.slice(typed).filter((e) => e.ev === 'char').map((e) => e.text).join('') === text,
    { timeoutMs: 15000, what: `the text ${text}` });
  // Named keys are pressed, not typed: Enter arrives as its virtual key 13.
  const keysFrom = probe.events.length;
  await page.keyboard.press('Enter');
  await waitFor(() => probe.events.slice(keysFrom).find((e) => e.ev === 'key' && e.vk === 13 && !e.down), { timeoutMs: 10000, what: 'Enter' });
});

test('processes: the list shows the agent, sorts by each column, and ends a process after confirmation',
  { skip: skipUnlessHandled('proc:list', 'proc:kill') }, async () => {
    const { page } = tab;
    if (probe) {
      // Gone from the process list before a probe of the same name is started.
      const gone = new Promise((r) => { if (probe.proc.exitCode !== null || probe.proc.signalCode) r(); else probe.proc.once('exit', r); });
      probe.stop();
      await gone;
      probe = null;
    }
    await page.click('.tabs button[data-tab="processes"]');
    await page.click('#proc-refresh');
    await page.waitForSelector('#procs tbody tr', { timeout: 20000 });
    const rows = () => page.$$eval('#procs tbody tr', (trs) => trs.map((tr) => ({ name: tr.children[0].textContent, pid: Number(tr.children[1].textContent) })));
    assert.ok((await rows()).some((r) => /kestrava-agent\.exe/i.test(r.name)), 'the agent is listed');
    await page.click('#procs th button[data-sort="pid"]');
    const byPid = await rows();
    assert.deepEqual(byPid.map((r) => r.pid), [...byPid.map((r) => r.pid)].sort((a, b) => a - b));
    await page.click('#procs th button[data-sort="pid"]');
    const byPidDown = await rows();
    assert.deepEqual(byPidDown.map((r) => r.pid), [...byPid.map((r) => r.pid)].reverse());
    await page.click('#procs th button[data-sort="name"]');
    const names = (await rows()).map((r) => r.name.toLowerCase());
    assert.deepEqual(names, [...names].sort((a, b) => a.localeCompare(b, 'pt-BR', { sensitivity: 'base' })));

    // End a probe of our own (the dialog is accepted by the page helper).
    const victim = startProbe([0, 0, 50, 50]);
    try {
      await waitFor(() => victim.events.find((e) => e.ev === 'ready'), { timeoutMs: 30000, what: 'a second probe' });
      await page.click('#proc-refresh');
      const row = page.locator('#procs tbody tr', { hasText: 'kestrava-input-probe.exe' }).first();
      await row.waitFor({ timeout: 20000 });
      const before = (await page.$$eval('#procs tbody tr', (trs) => trs.filter((tr) => /input-probe/.test(tr.textContent)).length));
      assert.ok(before >= 1);
      const exited = new Promise((r) => victim.proc.once('exit', r));
      await row.locator('button').click();
      await page.waitForSelector('#proc-msg.ok', { timeout: 20000 });
      assert.match(await page.textContent('#proc-msg'), /^Processo \d+ encerrado\.$/);
      await Promise.race([exited, new Promise((_, rej) => setTimeout(() => rej(new Error('a probe survived proc:kill')), 15000))]);
    } finally {
      victim.stop();
    }
  });

test('files: listing, a download and a drag-and-drop upload are byte-identical, and an interrupted upload resumes',
  { skip: skipUnlessHandled('file:transfer', 'file:ctl') }, async () => {
    const { page } = tab;
    await page.click('.tabs button[data-tab="files"]');
    const original = crypto.randomBytes(300000);
    fs.writeFileSync(path.join(xferDir(), 'baixar.bin'), original);
    await page.fill('#path', XFER_WIN);
    await page.click('#list');
    const row = page.locator('#files tbody tr[data-name="baixar.bin"]');
    await row.waitFor({ timeout: 20000 });

    const downloadEvent = page.waitForEvent('download', { timeout: 60000 });
    await row.locator('button').click();
    const download = await downloadEvent;
    const got = fs.readFileSync(await download.path());
    assert.ok(got.equals(original), `downloaded ${got.length} bytes differ from the ${original.length} on the customer side`);
    assert.match(await page.textContent('#xfer-status'), /SHA-256 conferido/);
    assert.equal(download.suggestedFilename(), 'baixar.bin');

    // A drop of a file on the drop zone, as the browser hands it to the page.
    const upload = crypto.randomBytes(200000);
    await page.evaluate(([b64, name]) => {
      const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const dt = new DataTransfer();
      dt.items.add(new File([bytes], name));
      document.querySelector('#drop').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    }, [upload.toString('base64'), 'enviado.bin']);
    await page.waitForFunction(() => /Enviado para/.test(document.querySelector('#xfer-status').textContent), null, { timeout: 60000 });
    assert.ok(fs.readFileSync(path.join(xferDir(), 'enviado.bin')).equals(upload));

    // An upload broken after two chunks: the agent kept the ".part" file and its record.
    const big = crypto.randomBytes(5 * 65536 + 1234);
    const h1 = crypto.createHash('sha256').update(big.subarray(0, 65536)).digest('hex');
    fs.writeFileSync(path.join(xferDir(), 'retomado.bin.part'), big.subarray(0, 2 * 65536));
    fs.writeFileSync(path.join(xferDir(), 'retomado.bin.part.info'), JSON.stringify({ name: 'retomado.bin', size: big.length, h1 }));
    await page.evaluate(([b64, dir]) => window.kestrava.upload('retomado.bin', Uint8Array.from(atob(b64), (c) => c.charCodeAt(0)), dir),
      [big.toString('base64'), XFER_WIN]);
    await page.waitForFunction(() => /Enviado para/.test(document.querySelector('#xfer-status').textContent), null, { timeout: 60000 });
    assert.match(await page.textContent('#xfer-status'), /retomado do bloco 2/);
    assert.ok(fs.readFileSync(path.join(xferDir(), 'retomado.bin')).equals(big));
    assert.equal(fs.existsSync(path.join(xferDir(), 'retomado.bin.part')), false);
  });

test('clipboard: text set from the console reads back from the customer\'s clipboard',
  { skip: skipUnlessHandled('clipboard:get', 'clipboard:set') }, async () => {
    const { page } = tab;
    await page.click('.tabs button[data-tab="clipboard"]');
    const text = `Kestrava ${crypto.randomBytes(4).toString('hex')} — ação`;
    await page.fill('#clip-text', text);
    await page.click('#clip-set');
    await page.waitForSelector('#clip-msg.ok', { timeout: 15000 });
    await page.fill('#clip-text', '');
    await page.click('#clip-get');
    await page.waitForFunction((want) => document.querySelector('#clip-text').value === want, text, { timeout: 15000 });
  });

test('sound: switching it on is confirmed by the agent and off again',
  { skip: skipUnlessHandled('audio:set') }, async () => {
    const { page } = tab;
    await page.click('#sound');
    await page.waitForFunction(() => document.querySelector('#log').textContent.includes('Som'), null, { timeout: 15000 });
    const on = await page.evaluate(() => window.kestrava.state.sound);
    const logText = await page.textContent('#log');
    // Without a recording device the agent refuses with its reason; either way the page says so.
    assert.ok(on ? /Som do cliente ligado/.test(logText) : /Som: .+/.test(logText), logText);
    if (on) {
      await page.click('#sound');
      await page.waitForFunction(() => window.kestrava.state.sound === false, null, { timeout: 15000 });
    }
  });

test('input blocking is kept alive by the page\'s heartbeats and lifted when switched off',
  { skip: skipUnlessHandled('block_input:set', 'block_input:heartbeat') }, async () => {
    const { page } = tab;
    const from = agent.lines.length;
    await page.click('#block');
    await agent.waitForLine(/Bloqueio de entradas: true \(Resultado: (true|false)\)/, { from });
    const blocked = agent.lines.slice(from).some((l) => /Bloqueio de entradas: true \(Resultado: true\)/.test(l));
    // Well past the agent's three-second watchdog: the heartbeats hold the block.
    await new Promise((r) => setTimeout(r, 5000));
    assert.notEqual(await page.evaluate(() => window.kestrava.state.heartbeat), null,
      'the page keeps sending heartbeats while the block is on');
    const held = JSON.stringify(winHelper(['dump']).json);
    // Wine's BlockInput always fails, so under Wine there is no block for the heartbeats to hold.
    if (blocked) assert.match(held, /ENTRADAS DO CLIENTE BLOQUEADAS/);
    assert.doesNotMatch(held, /WATCHDOG/, 'the watchdog lifted the block despite the heartbeats');
    await page.click('#block');
    await agent.waitForLine(/Bloqueio de entradas: false/, { from });
    assert.equal(await page.evaluate(() => window.kestrava.state.heartbeat), null);
  });

test('handoff: a second console takes the session with a fresh badge read off the window',
  { skip: skipUnlessHandled('session:handoff:request', 'session:handoff:done') }, async () => {
    const { page } = tab;
    const second = await openConsole(browser, server.url, { query: '?assumir=1' });
    try {
      await second.page.fill('#room', ID);
      await second.page.fill('#tech-name', 'Técnico Bruno');
      await second.page.click('#connect');
      await second.page.waitForFunction(() => /Aguardando/.test(document.querySelector('#login-msg').textContent), null, { timeout: 15000 });
      await page.fill('#handoff-name', 'Técnico Bruno');
      await page.uncheck('#handoff-consent');
      await page.click('#handoff');
      const options = await badgeOptions(second.page);
      const badge = await readBadge();
      const i = options.findIndex((o) => sameBadge(o, badge));
      assert.ok(i >= 0);
      await second.page.click(`#badge-options button[data-index="${i}"]`);
      await second.page.waitForSelector('#session', { state: 'visible', timeout: 20000 });
      await page.waitForFunction(() => document.querySelector('#log').textContent.includes('autorizou a passagem'), null, { timeout: 15000 });
      await waitWindow((w) => JSON.stringify(w).includes('ATENDIMENTO PASSADO'), { what: 'the handoff on the window', timeoutMs: 15000 });
    } finally {
      await second.context.close();
    }
  });

test('ending the session from the console closes it on the agent', async () => {
  assert.ok(tab, 'needs the logged-in console');
  const { page, errors } = tab;
  const from = agent.lines.length;
  await page.click('#end');
  await page.waitForSelector('#login', { state: 'visible', timeout: 10000 });
  await agent.waitForLine(/Sessão encerrada pelo técnico \(console\)/, { from });
  assert.deepEqual(errors, []);
});

test('elevation is asked of the agent from the console',
  { skip: skipUnlessHandled('host:elevate') }, async () => {
    // Last: the agent may restart itself elevated. A fresh console logs in for it.
    const { page, context } = await openConsole(browser, server.url);
    try {
      await loginWithBadge(page, {});
      const from = agent.lines.length;
      await page.click('#elevate');
      await agent.waitForLine(/Técnico solicitou elevação administrativa/, { from });
    } finally {
      await context.close();
    }
  });
