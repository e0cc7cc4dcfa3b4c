'use strict';
// The console page in Debian's Chromium against a scripted agent (the server's fake agent):
// the page's own logic, panel by panel, whatever the agent of this checkout handles. The real
// agent under Wine drives the same page in tests/e2e/console.test.js.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const { execFileSync } = require('node:child_process');

const { startSignalServer } = require('../signal-server/launch');
const { FakeAgent } = require('../signal-server/fake-agent');
const { launchBrowser, openConsole, login } = require('./chromium');

const ID = '123-456-789';
const sha = (b) => crypto.createHash('sha256').update(b).digest('hex');
const OPTIONS = [{ code: 31, color: 'Azul' }, { code: 42, color: 'Verde' }, { code: 53, color: 'Roxo' }];

let server;
let browser;

before(async () => {
  server = await startSignalServer({});
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

// A scripted agent that authorises the badge 42 Verde; `extra(agent)` adds handlers.
async function scriptedAgent(extra = () => {}) {
  const agent = new FakeAgent({ port: server.port, ca: fs.readFileSync(server.caFile), chamadoId: ID });
  await agent.connect();
  agent.handle('auth:request_challenge', () => agent.emit('auth:challenge', { chamadoId: ID, nonce: 'n0nce', salt: 'kv_mint_7305' }));
  agent.handle('auth:verify_password', (p) => {
    const good = crypto.createHmac('sha256', 'abcd1234').update('n0nce').digest('hex');
    if (p.authProof === good) agent.emit('auth:2fa_challenge', { chamadoId: ID, options: OPTIONS });
    else agent.emit('auth:status', { chamadoId: ID, authorized: false, reason: 'Senha de acesso incorreta' });
  });
  agent.handle('auth:2fa_verify', (p) => {
    const ok = p.selectedCode === 42 && p.selectedColor === 'Verde';
    agent.emit('auth:status', ok ? { chamadoId: ID, authorized: true }
      : { chamadoId: ID, authorized: false, reason: 'Crachá 2FA inválido. Cada crachá vale uma tentativa; conecte novamente.' });
    if (ok) {
      agent.emit('host:caps', { chamadoId: ID, drives: ['C:\\'], fileProto: 2, monitor: 0, os: 'Windows', hostname: 'PC',
        monitors: [{ index: 0, x: 0, y: 0, width: 320, height: 200, primary: true }] });
    }
  });
  extra(agent);
  return agent;
}

async function session(agent) {
  const tab = await openConsole(browser, server.url);
  await login(tab.page, { room: ID, password: 'abcd-1234' });
  await tab.page.click('#badge-options button[data-code="42"]');
  await tab.page.waitForSelector('#session', { state: 'visible', timeout: 10000 });
  return tab;
}

test('the proof made in the page opens the badge step; the picked badge is sent as offered', async () => {
  const agent = await scriptedAgent();
  const tab = await openConsole(browser, server.url);
  try {
    await login(tab.page, { room: ID, password: 'abcd-9999' });
    await tab.page.waitForSelector('#login-msg.error');
    assert.equal(await tab.page.textContent('#login-msg'), 'Acesso negado: Senha de acesso incorreta');
    await login(tab.page, { room: ID, password: 'abcd-1234' });
    await tab.page.waitForSelector('#badge-options button', { state: 'visible' });
    const labels = await tab.page.$$eval('#badge-options button', (bs) => bs.map((b) => b.textContent));
    assert.deepEqual(labels, ['31Azul', '42Verde', '53Roxo']);
    await tab.page.click('#badge-options button[data-code="53"]');
    await tab.page.waitForSelector('#login-msg.error');
    assert.match(await tab.page.textContent('#login-msg'), /Crachá 2FA inválido/);
    assert.deepEqual(tab.errors, []);
  } finally {
    await tab.context.close();
    agent.close();
  }
});

test('a frame is drawn where it belongs; mouse and keys become the agent\'s input events', async () => {
  const inputs = [];
  const agent = await scriptedAgent((a) => a.handle('webrtc:signal', (p) => { if (p.type === 'remote_input') inputs.push(p.payload); }));
  const tab = await session(agent);
  try {
    const { page } = tab;
    // Left half red, right half blue.
    const jpeg = execFileSync('convert', ['-size', '320x200', 'xc:#ff0000', '-fill', '#0000ff', '-draw', 'rectangle 160,0 319,199', 'jpg:-']);
    const head = Buffer.alloc(16);
    head.write('KV');
    head[2] = 1;
    head.writeUInt16LE(320, 8);
    head.writeUInt16LE(200, 10);
    head.writeUInt32LE(jpeg.length, 12);
    agent.emitBinary('screen:binary', null, Buffer.concat([head, jpeg]));
    await page.waitForFunction(() => window.kestrava.stats.framesDrawn === 1);
    const px = await page.evaluate(() => {
      const c = document.querySelector('#screen').getContext('2d');
      return [[...c.getImageData(80, 100, 1, 1).data], [...c.getImageData(240, 100, 1, 1).data]];
    });
    assert.ok(px[0][0] > 240 && px[0][2] < 15 && px[1][2] > 240 && px[1][0] < 15, JSON.stringify(px));

    const box = await page.locator('#screen').boundingBox();
    await page.mouse.click(box.x + box.width * 0.75, box.y + box.height * 0.5, { button: 'right' });
    await page.keyboard.type('Olá');
    await page.keyboard.press('Control+KeyC');
    await page.keyboard.press('PageDown');
    await page.waitForFunction(() => true);
    const deadline = Date.now() + 5000;
    while (inputs.filter((i) => i.action === 'KEY').length < 2 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    const down = inputs.find((i) => i.action === 'DOWN');
    assert.equal(down.button, 'right');
    assert.ok(Math.abs(down.xPercent - 75) < 0.5 && Math.abs(down.yPercent - 50) < 0.6, JSON.stringify(down));
    assert.deepEqual(inputs.find((i) => i.action === 'UP'), { action: 'UP', button: 'right' });
    assert.equal(inputs.filter((i) => i.action === 'TYPE').map((i) => i.text).join(''), 'Olá');
    assert.deepEqual(inputs.filter((i) => i.action === 'KEY'), [{ action: 'KEY', key: 'C', ctrl: true }, { action: 'KEY', key: 'PGDN' }]);
  } finally {
    await tab.context.close();
    agent.close();
  }
});

test('processes sort by each column, and the confirmation of an ended process stays after the refresh', async () => {
  let procs = [{ pid: 300, name: 'b.exe', memBytes: 5 }, { pid: 20, name: 'kestrava-agent.exe', memBytes: 900 }, { pid: 100, name: 'A.exe', memBytes: 50 }];
  const killed = [];
  const agent = await scriptedAgent((a) => {
    a.handle('proc:list', () => a.emit('proc:list_resp', { chamadoId: ID, processes: procs, error: '' }));
    a.handle('proc:kill', (p) => {
      killed.push(p.pid);
      procs = procs.filter((x) => x.pid !== p.pid);
      a.emit('proc:kill_resp', { chamadoId: ID, pid: p.pid, ok: true, error: '' });
    });
  });
  const tab = await session(agent);
  try {
    const { page } = tab;
    const rows = () => page.$$eval('#procs tbody tr', (trs) => trs.map((tr) => tr.children[0].textContent));
    await page.click('.tabs button[data-tab="processes"]');
    await page.click('#proc-refresh');
    await page.waitForSelector('#procs tbody tr');
    assert.deepEqual(await rows(), ['kestrava-agent.exe', 'A.exe', 'b.exe'], 'memory, largest first');
    await page.click('#procs th button[data-sort="pid"]');
    assert.deepEqual(await rows(), ['kestrava-agent.exe', 'A.exe', 'b.exe']);
    await page.click('#procs th button[data-sort="pid"]');
    assert.deepEqual(await rows(), ['b.exe', 'A.exe', 'kestrava-agent.exe']);
    await page.click('#procs th button[data-sort="name"]');
    assert.deepEqual(await rows(), ['A.exe', 'b.exe', 'kestrava-agent.exe'], 'names without regard to case');
    await page.locator('#procs tbody tr[data-pid="300"] button').click();
    await page.waitForFunction(() => document.querySelectorAll('#procs tbody tr').length === 2);
    assert.deepEqual(killed, [300]);
    assert.equal(await page.textContent('#proc-msg'), 'Processo 300 encerrado.');
    assert.equal(await page.textContent('#proc-count'), '2 processos');
  } finally {
    await tab.context.close();
    agent.close();
  }
});

test('a dropped file is uploaded from where the agent\'s part file stopped, and its hash is checked', async () => {
  const file = crypto.randomBytes(5 * 65536 + 1234);
  const chunks = [];
  let begin = null;
  const agent = await scriptedAgent((a) => {
    a.handle('file:ctl', (p) => {
      if (p.kind !== 'begin' || p.dir !== 'push') return;
      begin = p;
      a.emit('file:ctl', { chamadoId: ID, t: p.t, kind: 'begin_resp', ok: true, resumeFrom: 2, name: p.name, size: p.size, n: 6, destDir: 'C:\\T' });
    });
  });
  // Chunks from the page arrive as a "451-" header frame and then the bytes.
  let meta = null;
  agent.ws.on('message', (data, isBinary) => {
    if (!isBinary) {
      const text = data.toString();
      if (text.startsWith('451-')) meta = JSON.parse(text.slice(4))[1];
      return;
    }
    const m = meta;
    meta = null;
    const bytes = Buffer.from(data);
    chunks.push({ ...m, bytes });
    agent.emit('file:ctl', { chamadoId: ID, t: m.t, kind: 'ack', i: m.i, ok: sha(bytes) === m.h });
    if (m.i === 5) agent.emit('file:ctl', { chamadoId: ID, t: m.t, kind: 'complete', ok: true, sha256: sha(file), size: file.length, name: 'r.bin', path: 'C:\\T\\r.bin', via: 'rename' });
  });
  const tab = await session(agent);
  try {
    const { page } = tab;
    await page.evaluate((b64) => {
      const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const dt = new DataTransfer();
      dt.items.add(new File([bytes], 'r.bin'));
      document.querySelector('#drop').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    }, file.toString('base64'));
    await page.waitForFunction(() => /Enviado para/.test(document.querySelector('#xfer-status').textContent), null, { timeout: 20000 });
    assert.match(await page.textContent('#xfer-status'), /^Enviado para C:\\T\\r\.bin \(retomado do bloco 2\); SHA-256 conferido/);
    assert.deepEqual({ name: begin.name, size: begin.size, h1: begin.h1 }, { name: 'r.bin', size: file.length, h1: sha(file.subarray(0, 65536)) });
    assert.deepEqual(chunks.map((c) => c.i), [2, 3, 4, 5]);
    assert.ok(Buffer.concat(chunks.map((c) => c.bytes)).equals(file.subarray(2 * 65536)));
    assert.equal(await page.evaluate(() => document.querySelector('#xfer-progress').value), 1);
  } finally {
    await tab.context.close();
    agent.close();
  }
});

test('blocking input sends heartbeats until it is switched off', async () => {
  const beats = [];
  const sets = [];
  const agent = await scriptedAgent((a) => {
    a.handle('block_input:heartbeat', () => beats.push(Date.now()));
    a.handle('block_input:set', (p) => sets.push(p.blocked));
  });
  const tab = await session(agent);
  try {
    const { page } = tab;
    await page.click('#block');
    await new Promise((r) => setTimeout(r, 2600));
    await page.click('#block');
    const count = beats.length;
    await new Promise((r) => setTimeout(r, 1500));
    assert.deepEqual(sets, [true, false]);
    assert.ok(count >= 3, `${count} heartbeats in 2.6 s`);
    for (let i = 1; i < count; i++) assert.ok(beats[i] - beats[i - 1] < 2000, 'heartbeats well under the three seconds of the watchdog');
    assert.equal(beats.length, count, 'heartbeats went on after the block was lifted');
  } finally {
    await tab.context.close();
    agent.close();
  }
});

test('handoff: only the incoming console answers the new badge, and it reports the handoff done', async () => {
  const done = [];
  const requests = [];
  const agent = await scriptedAgent((a) => {
    a.handle('session:handoff:request', (p) => {
      requests.push(p);
      a.emit('session:handoff:consent', { chamadoId: ID, granted: true });
      a.emit('auth:2fa_challenge', { chamadoId: ID, options: OPTIONS });
    });
    a.handle('session:handoff:done', (p) => done.push(p));
  });
  const holder = await session(agent);
  const incoming = await openConsole(browser, server.url, { query: '?assumir=1' });
  try {
    assert.equal(await incoming.page.isVisible('#password'), false);
    await incoming.page.fill('#room', ID);
    await incoming.page.fill('#tech-name', 'Técnico Bruno');
    await incoming.page.click('#connect');
    await incoming.page.waitForFunction(() => /Aguardando/.test(document.querySelector('#login-msg').textContent));
    await holder.page.fill('#handoff-name', 'Técnico Bruno');
    await holder.page.uncheck('#handoff-consent');
    await holder.page.click('#handoff');
    await incoming.page.waitForSelector('#badge-options button', { state: 'visible', timeout: 10000 });
    await incoming.page.click('#badge-options button[data-code="42"]');
    await incoming.page.waitForSelector('#session', { state: 'visible', timeout: 10000 });
    await holder.page.waitForFunction(() => document.querySelector('#log').textContent.includes('O cliente autorizou a passagem'));
    const deadline = Date.now() + 5000;
    while (done.length === 0 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    assert.deepEqual(requests, [{ techName: 'Técnico Bruno', requireConsent: false }]);
    assert.deepEqual(done, [{ techName: 'Técnico Bruno' }]);
    // The holder heard the same challenge and did not show a badge of its own.
    assert.equal(await holder.page.isVisible('#badge'), false);
    assert.deepEqual([...holder.errors, ...incoming.errors], []);
  } finally {
    await incoming.context.close();
    await holder.context.close();
    agent.close();
  }
});

test('ending the session while input is blocked lifts the block first and stops the heartbeats', async () => {
  const order = [];
  const agent = await scriptedAgent((a) => {
    a.handle('block_input:set', (p) => order.push(`block:${p.blocked}`));
    a.handle('block_input:heartbeat', () => order.push('beat'));
    a.handle('session:ended', (p) => order.push(`ended:${p.reason}`));
  });
  const tab = await session(agent);
  try {
    await tab.page.click('#block');
    await tab.page.click('#end');
    await tab.page.waitForSelector('#login', { state: 'visible' });
    await new Promise((r) => setTimeout(r, 1500));
    assert.deepEqual(order.filter((e) => e !== 'beat'), ['block:true', 'block:false', 'ended:console']);
    assert.equal(order.lastIndexOf('beat') < order.indexOf('block:false'), true, `heartbeats after the end: ${order.join(' ')}`);
  } finally {
    await tab.context.close();
    agent.close();
  }
});

test('sound: switched on, the blocks are played; switched off, the page stops', async () => {
  const sets = [];
  const agent = await scriptedAgent((a) => {
    a.handle('audio:set', (p) => {
      sets.push(p.enabled);
      a.emit('audio:status', { chamadoId: ID, enabled: Boolean(p.enabled), error: '' });
      if (p.enabled) {
        // 100 ms of a 440 Hz tone, twice.
        const pcm = Buffer.alloc(3200);
        for (let i = 0; i < 1600; i++) pcm.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * 440 * i) / 16000)), i * 2);
        a.emitBinary('audio:binary', null, pcm);
        a.emitBinary('audio:binary', null, pcm);
      }
    });
  });
  const tab = await session(agent);
  try {
    const { page } = tab;
    await page.click('#sound');
    await page.waitForFunction(() => window.kestrava.stats.audioBlocks === 2);
    assert.equal(await page.textContent('#sound'), 'Desligar som');
    assert.equal(await page.evaluate(() => window.kestrava.stats.audioBytes), 6400);
    // Scheduled back to back: 0.2 s of sound ahead of the audio clock.
    const ahead = await page.evaluate(() => window.kestrava.state.audioAt - window.kestrava.state.audio.currentTime);
    assert.ok(ahead > 0.15 && ahead <= 0.31, `scheduled ${ahead} s ahead`);
    await page.click('#sound');
    await page.waitForFunction(() => window.kestrava.state.sound === false && window.kestrava.state.audio === null);
    assert.equal(await page.textContent('#sound'), 'Ligar som');
    assert.deepEqual(sets, [true, false]);
  } finally {
    await tab.context.close();
    agent.close();
  }
});

test('clipboard: text both ways, and a file the customer copied is fetched by its offer number', async () => {
  const content = Buffer.from('conteúdo copiado no cliente\r\n');
  let clip = 'texto do cliente';
  const pulls = [];
  const agent = await scriptedAgent((a) => {
    a.handle('clipboard:get', () => a.emit('clipboard:get_resp', { chamadoId: ID, text: clip, gid: 7, files: [{ name: 'nota.txt', size: content.length }], folders: 1 }));
    a.handle('clipboard:set', (p) => { clip = p.text; a.emit('clipboard:set_resp', { chamadoId: ID, ok: true }); });
    a.handle('clipboard:file:pull', (p) => {
      pulls.push(p);
      a.emit('file:ctl', { chamadoId: ID, t: p.t, kind: 'begin_resp', ok: true, size: content.length, n: 1, name: 'nota.txt' });
      a.emitBinary('file:chunk', { chamadoId: ID, t: p.t, i: 0, n: 1, h: sha(content), name: 'nota.txt' }, content);
    });
    a.handle('file:ctl', (p) => {
      if (p.kind === 'ack' && p.ok) a.emit('file:ctl', { chamadoId: ID, t: p.t, kind: 'complete', ok: true, sha256: sha(content), size: content.length, name: 'nota.txt' });
    });
  });
  const tab = await session(agent);
  try {
    const { page } = tab;
    await page.click('.tabs button[data-tab="clipboard"]');
    await page.click('#clip-get');
    await page.waitForFunction(() => document.querySelector('#clip-text').value === 'texto do cliente');
    assert.match(await page.textContent('#clip-files'), /nota\.txt .*1 pasta\(s\) deixada\(s\) de fora/);
    await page.fill('#clip-text', 'do técnico');
    await page.click('#clip-set');
    await page.waitForSelector('#clip-msg.ok');
    assert.equal(clip, 'do técnico');
    const downloadEvent = page.waitForEvent('download');
    await page.click('#clip-files button');
    const download = await downloadEvent;
    assert.ok(fs.readFileSync(await download.path()).equals(content));
    assert.equal(download.suggestedFilename(), 'nota.txt');
    assert.equal(pulls.length, 1);
    assert.deepEqual([pulls[0].gid, pulls[0].index, typeof pulls[0].t], [7, 0, 'string']);
  } finally {
    await tab.context.close();
    agent.close();
  }
});
