'use strict';
// The Windows service under Wine's own service manager, in a prefix of this file's own: install
// from a folder with blanks, the registry entry, the user's agent kept running, a second install,
// the logon-screen agent run directly, uninstall. The service is removed whatever happens.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const { startSignalServer, Technician, waitFor } = require('./lib');
const { startAgent } = require('./lib/agent');

const SOURCE_EXE = process.env.KESTRAVA_AGENT_EXE;
const base = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrava-service-e2e-'));
// Everything Wine below, the window helper included, runs in this prefix.
process.env.WINEPREFIX = path.join(base, 'prefix');
const prefix = process.env.WINEPREFIX;
const wine = process.env.KESTRAVA_WINE || 'wine';
const installDir = path.join(base, 'pasta com espaços');
const exe = path.join(installDir, 'kestrava-agent.exe');
// Wine starts its service manager with an environment of its own (ProgramData is
// C:\users\Public there, C:\ProgramData for a user's program): the service folder is named
// machine-wide, with blanks around it that are trimmed, so both sides agree.
const serviceDir = path.join(prefix, 'drive_c', 'Kestrava Servico');
const programFilesCopy = path.join(prefix, 'drive_c', 'Program Files', 'TALVEX', 'Kestrava', 'kestrava-agent.exe');
const SERVICE_KEY = 'HKLM\\System\\CurrentControlSet\\Services\\KestravaAgent';

// A Wine program to completion, output through files (see lib/agent.js: the first program of a
// prefix leaves the server holding its pipes).
function runWine(args, { timeoutMs = 120000, env } = {}) {
  const out = path.join(base, 'out.txt');
  const err = path.join(base, 'err.txt');
  const o = fs.openSync(out, 'w');
  const e = fs.openSync(err, 'w');
  try {
    const r = spawnSync(wine, args, { timeout: timeoutMs, stdio: ['ignore', o, e], env: { ...process.env, ...(env || {}) } });
    if (r.error) throw r.error;
    return { status: r.status, stdout: fs.readFileSync(out, 'utf8').replace(/\r/g, ''), stderr: fs.readFileSync(err, 'utf8').replace(/\r/g, '') };
  } finally {
    fs.closeSync(o);
    fs.closeSync(e);
  }
}

function winHelper(args) {
  const build = path.dirname(path.dirname(path.dirname(SOURCE_EXE)));
  const r = runWine([path.join(build, 'tools', 'win-helper', 'kestrava-win-helper.exe'), ...args], { timeoutMs: 30000 });
  try {
    return JSON.parse(r.stdout.trim().split('\n').pop());
  } catch {
    return null;
  }
}

function windowShown() {
  const d = winHelper(['dump']);
  return Boolean(d && d.found === true);
}

function serviceLog() {
  try {
    return fs.readFileSync(path.join(serviceDir, 'service.log'), 'utf8');
  } catch {
    return '';
  }
}

function count(text, re) {
  return (text.match(new RegExp(re.source, 'g')) || []).length;
}

function regValues() {
  const r = runWine(['reg', 'query', SERVICE_KEY], { timeoutMs: 60000 });
  if (r.status !== 0) return null;
  // reg writes the console's code page; the description's accents come out as Latin-1 bytes
  // that were read as UTF-8 above and are compared without them below.
  const values = {};
  for (const line of r.stdout.split('\n')) {
    const m = line.match(/^\s+(\S+)\s+(REG_\w+)\s+(.*)$/);
    if (m) values[m[1]] = m[3].trim();
  }
  return values;
}

function printedIdentity(stdout) {
  const id = stdout.match(/^ {2}ID de Acesso : (\d{3}-\d{3}-\d{3})$/m);
  const key = stdout.match(/^ {2}Senha fixa {3}: ([a-z2-9]{4}(?:-[a-z2-9]{4}){3})$/m);
  assert.ok(id && key, stdout);
  return { id: id[1], key: key[1] };
}

let server;
let ownAgent;
let first;

test.before(async () => {
  fs.mkdirSync(installDir, { recursive: true });
  fs.copyFileSync(SOURCE_EXE, exe);
  const boot = runWine(['wineboot', '-i'], { timeoutMs: 300000 });
  assert.equal(boot.status, 0, boot.stderr);
  runWine(['reg', 'add', 'HKCU\\Software\\Wine\\X11 Driver', '/v', 'Managed', '/d', 'N', '/f']);
  runWine(['reg', 'add', 'HKLM\\System\\CurrentControlSet\\Control\\Session Manager\\Environment',
    '/v', 'KESTRAVA_SERVICE_DIR', '/d', '  C:\\Kestrava Servico  ', '/f']);
  // The service database stays locked until the first server has finished; the next one is
  // persistent, or it would end the service with the last program of the prefix.
  spawnSync('wineserver', ['-k'], { env: process.env, timeout: 120000 });
  spawnSync('wineserver', ['-w'], { env: process.env, timeout: 120000 });
  spawnSync('wineserver', ['-p'], { env: process.env, timeout: 60000, stdio: 'ignore' });
  server = await startSignalServer({});
});

test.after(async () => {
  try {
    if (ownAgent) await ownAgent.stop();
    // Whatever failed above, the service does not outlive the test.
    if (regValues() !== null) {
      runWine(['sc', 'stop', 'KestravaAgent'], { timeoutMs: 60000 });
      runWine(['sc', 'delete', 'KestravaAgent'], { timeoutMs: 60000 });
    }
  } finally {
    // Ends this prefix's Wine processes (the service's agents included), and only those.
    spawnSync('wineserver', ['-k'], { env: process.env, timeout: 60000 });
    spawnSync('wineserver', ['-w'], { env: process.env, timeout: 60000 });
    if (server) await server.stop();
    fs.rmSync(base, { recursive: true, force: true });
  }
});

test('install registers the Program Files copy; an agent already running is not doubled', { timeout: 240000 }, async () => {
  // An agent the user started himself, before the service exists.
  ownAgent = startAgent(['-server', `localhost:${server.port}`], { exe });
  await waitFor(() => windowShown(), { timeoutMs: 60000, intervalMs: 500, what: "the user's own agent window" });

  const r = runWine([exe, '-install-service']);
  assert.equal(r.status, 0, r.stderr + r.stdout);
  assert.equal(r.stderr, '');
  assert.match(r.stdout, /^Serviço instalado para iniciar no boot\.\n\nIdentidade da máquina criada \(modo administrativo, sem usuário logado\):\n/);
  assert.match(r.stdout, /\nGuarde a senha fora da máquina\. Ela fica cifrada com DPAPI da máquina \(SYSTEM\/Administradores\)\.\n\nUso: o técnico conecta pelo ID acima com a senha fixa, mesmo na tela de login\.\nCom um usuário logado, o agente daquele usuário é aberto automaticamente\.\n$/);
  first = printedIdentity(r.stdout);

  const reg = regValues();
  assert.ok(reg, 'the service is registered');
  assert.equal(reg.ImagePath, '"C:\\Program Files\\TALVEX\\Kestrava\\kestrava-agent.exe" -service');
  assert.equal(reg.Start, '0x2');
  assert.equal(reg.ErrorControl, '0x0');
  assert.equal(reg.Type, '0x10');
  assert.equal(reg.DisplayName, 'Kestrava Agent (TALVEX Tecnologia)');
  const ascii = (t) => t.replace(/[^\x20-\x7e]+/g, '?');
  assert.equal(ascii(reg.Description), ascii('Mantém o acesso remoto Kestrava disponível no boot, inclusive na tela de login, com a identidade administrativa da máquina.'));
  assert.deepEqual(fs.readFileSync(programFilesCopy), fs.readFileSync(exe));

  const identity = fs.readFileSync(path.join(serviceDir, 'service-identity.json'), 'utf8');
  assert.match(identity, /^\{\n {2}"idEnc": "[A-Za-z0-9+/]+=*",\n {2}"keyEnc": "[A-Za-z0-9+/]+=*"\n\}\n$/);

  await waitFor(() => /Serviço em execução\./.test(serviceLog()), { timeoutMs: 30000, what: 'the service running' });
  const log = serviceLog();
  assert.match(log, /\] ==== Kestrava Agent \S+ — modo serviço\/Winlogon ====\n/);

  // Two looks of the service (every 5 s) with the user's own agent running: none started.
  const running = Date.now();
  await new Promise((res) => setTimeout(res, 12000));
  assert.ok(Date.now() - running >= 12000);
  assert.equal(count(serviceLog(), /Agente do usuário lançado na sessão/), 0, serviceLog());
});

test("the service starts the user's agent and starts it again when it is closed", { timeout: 240000 }, async () => {
  await ownAgent.stop();
  ownAgent = null;
  await waitFor(() => /Agente do usuário lançado na sessão \d+ \(pid \d+\)\./.test(serviceLog()),
    { timeoutMs: 60000, intervalMs: 500, what: "the service's launch of the user's agent" });
  await waitFor(() => windowShown(), { timeoutMs: 60000, intervalMs: 500, what: 'the window of the agent the service started' });

  // The customer closes it: the end button ends the process.
  const click = winHelper(['click', '1001']);
  assert.ok(click && click.ok, JSON.stringify(click));
  await waitFor(() => count(serviceLog(), /Agente do usuário lançado na sessão/) >= 2,
    { timeoutMs: 30000, intervalMs: 500, what: 'a second launch after the window was closed' });
  await waitFor(() => windowShown(), { timeoutMs: 60000, intervalMs: 500, what: 'the window back' });
});

test('a second install keeps the identity', { timeout: 120000 }, async () => {
  const r = runWine([exe, '-install-service']);
  assert.equal(r.status, 0, r.stderr + r.stdout);
  assert.match(r.stdout, /^Serviço já instalado — configuração atualizada\.\n\nIdentidade da máquina já existente \(modo administrativo, sem usuário logado\):\n/);
  assert.deepEqual(printedIdentity(r.stdout), first);
});

test('uninstall stops and removes the service, keeping identity and log', { timeout: 120000 }, async () => {
  const r = runWine([exe, '-uninstall-service']);
  assert.equal(r.status, 0, r.stderr + r.stdout);
  assert.equal(r.stdout, 'Serviço removido. A identidade da máquina foi mantida em ProgramData (apague se não quiser reutilizar).\n');
  assert.equal(regValues(), null);
  assert.ok(fs.existsSync(path.join(serviceDir, 'service-identity.json')));
  assert.match(serviceLog(), /Serviço parando\./);
  // The user's agent belongs to the user: it outlives the service. Close it for what follows.
  assert.ok(windowShown());
  winHelper(['click', '1001']);
  await waitFor(() => !windowShown(), { timeoutMs: 30000, intervalMs: 500, what: 'the window gone' });
});

test('-winlogon: machine identity, no window, unattended login with the fixed password', { timeout: 180000 }, async () => {
  const logon = startAgent(['-winlogon', '-server', `localhost:${server.port}`], { exe });
  try {
    await logon.waitForLine(/Modo Winlogon \(identidade da máquina \d{3}\*\*\*\d{3}, sem janela\)\./, { timeoutMs: 60000 });
    const connect = await server.waitForLog((l) => l.event === 'connect' && l.auth && l.auth.clientSession &&
      l.auth.clientSession.chamadoId === first.id, { timeoutMs: 60000 });
    assert.equal(connect.auth.clientSession.machine, true);
    await server.waitForLog((l) => l.event === 'join' && l.room === first.id, { timeoutMs: 30000 });
    assert.equal(windowShown(), false);

    const t = await Technician.connect({ server: server.url, caFile: server.caFile, room: first.id, name: 'Ana' });
    try {
      // The fixed password itself is the unattended proof: authorised at once, no badge.
      await t.requestChallenge();
      const answer = await t.verifyPassword(first.key, { plain: true });
      assert.equal(answer.event, 'auth:status', JSON.stringify(answer));
      assert.equal(JSON.stringify(answer.payload),
        `{"authorized":true,"chamadoId":"${first.id}","reason":"Acesso não assistido autorizado","unattended":true}`);
    } finally {
      t.close();
    }
    assert.match(serviceLog(), /Modo Winlogon \(identidade da máquina/);
  } finally {
    await logon.stop();
  }
});

test('-winlogon without an identity writes one line and ends', { timeout: 120000 }, async () => {
  const file = path.join(serviceDir, 'service-identity.json');
  fs.renameSync(file, `${file}.aside`);
  try {
    const r = runWine([exe, '-winlogon', '-server', `localhost:${server.port}`]);
    assert.equal(r.status, 0, r.stderr);
    const lines = r.stdout.split('\n').filter((l) => l !== '');
    assert.equal(lines.length, 2, r.stdout);  // the log header, then the one line
    assert.match(lines[1], /\] ❌ Modo Winlogon sem identidade da máquina: identidade da máquina não configurada \(rode -install-service como administrador\): /);
    assert.match(serviceLog(), /❌ Modo Winlogon sem identidade da máquina/);
  } finally {
    fs.renameSync(`${file}.aside`, file);
  }
});
