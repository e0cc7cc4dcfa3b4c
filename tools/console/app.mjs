// The technician's console: one Socket.IO connection to the signalling server of this origin,
// the agent's events on it, and a panel for each thing a technician does on the customer's computer.
import { io } from './vendor/socket.io.esm.min.js';
import { parseFramePacket, pcm16ToFloat } from './lib/packet.mjs';
import { buttonName, keyEventFor, percentOf, wheelEventFor } from './lib/input.mjs';
import { Download, Upload, newTransferId } from './lib/transfer.mjs';

const $ = (sel) => document.querySelector(sel);
const BADGE_COLOURS = { verde: '#10B981', laranja: '#F97316', roxo: '#A855F7' };
const HEARTBEAT_MS = 1000;
const MOVE_INTERVAL_MS = 33;

const state = {
  socket: null,
  room: '',
  techName: '',
  authorized: false,
  awaiting: '', // which answer of the agent this page waits for: challenge, password, badge, verify
  handoffIncoming: false,
  caps: null,
  monitors: [],
  monitor: 0,
  blocked: false,
  heartbeat: null,
  sound: false,
  audio: null,
  audioAt: 0,
  transfers: new Map(), // t -> Download | Upload
  lastUpload: null,     // {name, bytes, destDir} of an upload that did not finish
  procs: [],
  procSort: { key: 'memBytes', dir: -1 },
  clipOffer: null,
  path: '',
  frames: { drawn: 0, decoding: false, pending: null },
};

// Read by the tests and the measuring script: what the page has drawn and received.
const stats = { framesDrawn: 0, framesReceived: 0, lastFrameAt: 0, frameSize: null, audioBlocks: 0, audioBytes: 0, downloads: [] };
window.kestrava = { stats, state };

function log(text, kind = '') {
  const li = document.createElement('li');
  li.textContent = `${new Date().toLocaleTimeString('pt-BR')} ${text}`;
  if (kind) li.className = kind;
  $('#log').prepend(li);
}

function setMsg(sel, text, kind = '') {
  const el = $(sel);
  el.textContent = text;
  el.className = `msg ${kind}`;
}

function setConn(text, kind = '') {
  const el = $('#conn');
  el.textContent = text;
  el.className = `pill ${kind}`;
}

function emit(name, payload = {}) {
  if (state.socket) state.socket.emit(name, payload);
}

function formatBytes(n) {
  if (!Number.isFinite(n)) return '';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let i = 0;
  let v = n;
  while (v >= 1024 && i < units.length - 1) { v /= 1024; i++; }
  return `${i === 0 ? v : v.toFixed(1).replace('.', ',')} ${units[i]}`;
}

// --- connection and authentication -------------------------------------------------------------

async function connect(ev) {
  ev.preventDefault();
  const room = $('#room').value.trim();
  const techName = $('#tech-name').value.trim() || 'Técnico';
  const password = $('#password').value;
  if (state.socket) state.socket.disconnect();
  state.room = room;
  state.techName = techName;
  state.authorized = false;
  $('#badge').hidden = true;
  setMsg('#login-msg', 'Conectando ao servidor…');
  const socket = io(location.origin, { transports: ['websocket'], reconnection: false, auth: { role: 'tecnico' } });
  state.socket = socket;
  wireSocket(socket, password);
  socket.on('connect', async () => {
    setConn('Conectado ao servidor', 'warn');
    let res;
    try {
      res = await socket.timeout(10000).emitWithAck('room:join', { chamadoId: room });
    } catch {
      res = null;
    }
    if (!res || !res.ok) {
      setMsg('#login-msg', `O servidor recusou a entrada no atendimento ${room}.`, 'error');
      return;
    }
    if (!res.agents) {
      setMsg('#login-msg', `Nenhum cliente conectado com o ID ${room}. Confira o número com o cliente.`, 'error');
      return;
    }
    if (state.handoffIncoming) {
      state.awaiting = 'badge';
      setMsg('#login-msg', 'Aguardando o cliente autorizar a passagem do atendimento…');
      return;
    }
    state.awaiting = 'challenge';
    setMsg('#login-msg', 'Pedindo acesso ao cliente…');
    emit('auth:request_challenge', { techName });
  });
  socket.on('connect_error', (err) => {
    setConn('Desconectado');
    setMsg('#login-msg', `Não foi possível conectar ao servidor: ${err.message}`, 'error');
  });
  socket.on('disconnect', () => {
    setConn('Desconectado');
    stopHeartbeat();
    for (const x of state.transfers.values()) if (x instanceof Upload) x.interrupt();
    if (state.authorized) log('A conexão com o servidor caiu.', 'error');
  });
}

function wireSocket(socket, password) {
  socket.on('auth:challenge', async (c) => {
    // Every technician of the room hears the agent: answer only our own request.
    if (state.awaiting !== 'challenge' || !c || typeof c.nonce !== 'string') return;
    state.awaiting = 'password';
    const authProof = await window.KestravaProof.proofHex(password, c.nonce);
    setMsg('#login-msg', 'Verificando a senha… (após tentativas erradas o cliente espera alguns segundos)');
    emit('auth:verify_password', { authProof, techName: state.techName });
  });
  socket.on('auth:2fa_challenge', (c) => {
    if ((state.awaiting !== 'password' && state.awaiting !== 'badge') || !c || !Array.isArray(c.options)) return;
    state.awaiting = 'badge';
    showBadge(c.options);
  });
  socket.on('auth:status', (s) => {
    if (!s || !['password', 'badge', 'verify'].includes(state.awaiting)) return;
    state.awaiting = '';
    if (s.authorized) {
      if (state.authorized) return;
      authorized(s);
    } else if (!state.authorized) {
      $('#badge').hidden = true;
      setMsg('#login-msg', `Acesso negado: ${s.reason || 'motivo não informado'}`, 'error');
      setConn('Acesso negado');
      if (state.handoffIncoming) emit('session:handoff:failed', {});
    }
  });
  socket.on('host:caps', (caps) => showCaps(caps));
  socket.on('host:monitor', (r) => {
    if (r.error) log(`Monitor recusado: ${r.error}`, 'error');
    state.monitors = r.monitors || state.monitors;
    state.monitor = r.index;
    fillMonitors();
  });
  socket.on('screen:binary', (data) => onFrame(data));
  socket.on('audio:binary', (data) => onAudio(data));
  socket.on('audio:status', (s) => {
    state.sound = Boolean(s.enabled);
    if (s.error) log(`Som: ${s.error}`, 'error');
    else log(state.sound ? 'Som do cliente ligado.' : 'Som do cliente desligado.');
    if (!state.sound) stopAudio();
    showToggles();
  });
  socket.on('session:end', (s) => {
    log(`O cliente encerrou a sessão (${s.reason || 'sem motivo'}).`, 'error');
    endLocally('O cliente encerrou a sessão.');
  });
  socket.on('session:handoff:consent', (c) => {
    log(c.granted ? 'O cliente autorizou a passagem; o novo técnico deve escolher o crachá.'
      : 'O cliente recusou a passagem do atendimento.', c.granted ? '' : 'error');
  });
  socket.on('room:presence', (p) => {
    if (p.role === 'cliente' && p.change === 'leave' && p.agents === 0) log('O cliente saiu do servidor.', 'error');
  });
  // Transfers of both directions are routed by their transfer ID.
  socket.on('file:ctl', (msg) => {
    const x = msg && state.transfers.get(msg.t);
    if (x) x.onCtl(msg);
  });
  socket.on('file:chunk', (meta, data) => {
    const x = meta && state.transfers.get(meta.t);
    if (x && x instanceof Download) x.onChunk(meta, data);
  });
  socket.on('file:transfer', (msg) => onFileTransfer(msg));
  socket.on('clipboard:get_resp', (r) => {
    if (r.error) setMsg('#clip-msg', `Não foi possível ler: ${r.error}`, 'error');
    else setMsg('#clip-msg', 'Área de transferência do cliente lida.', 'ok');
    $('#clip-text').value = r.text || '';
    if (Array.isArray(r.files) && r.files.length) showOffer(r.gid, r.files, r.folders);
  });
  socket.on('clipboard:set_resp', (r) => {
    setMsg('#clip-msg', r.ok ? 'Texto colocado na área de transferência do cliente.' : `Recusado: ${r.error}`, r.ok ? 'ok' : 'error');
  });
  socket.on('clipboard:file:set_resp', (r) => {
    setMsg('#clip-msg', r.ok ? `Arquivo ${r.name} colocado na área de transferência do cliente.` : `Recusado: ${r.error}`, r.ok ? 'ok' : 'error');
  });
  socket.on('clipboard:file:offer', (r) => {
    log(`O cliente ${r.source === 'drop' ? 'arrastou' : 'copiou'} ${r.files.length} arquivo(s) para você.`);
    showOffer(r.gid, r.files, 0);
  });
  socket.on('proc:list_resp', (r) => {
    // The count has its own place: a refresh after ending a process keeps that message.
    if (r.error) setMsg('#proc-msg', `Não foi possível listar: ${r.error}`, 'error');
    $('#proc-count').textContent = r.error ? '' : `${(r.processes || []).length} processos`;
    state.procs = r.processes || [];
    showProcs();
  });
  socket.on('proc:kill_resp', (r) => {
    setMsg('#proc-msg', r.ok ? `Processo ${r.pid} encerrado.` : `Não foi possível encerrar o PID ${r.pid}: ${r.error}`, r.ok ? 'ok' : 'error');
    if (r.ok) emit('proc:list');
  });
}

function showBadge(options) {
  const box = $('#badge-options');
  box.textContent = '';
  options.forEach((o, i) => {
    const b = document.createElement('button');
    b.type = 'button';
    b.dataset.index = String(i);
    b.dataset.code = String(o.code);
    b.dataset.color = String(o.color);
    const code = document.createElement('strong');
    code.textContent = String(o.code);
    const colour = document.createElement('small');
    colour.textContent = String(o.color);
    b.append(code, colour);
    b.title = `${o.code} ${o.color}`;
    b.style.background = BADGE_COLOURS[String(o.color).trim().toLowerCase()] || '#38BDF8';
    b.setAttribute('aria-label', `Crachá ${o.code} ${o.color}`);
    b.addEventListener('click', () => {
      $('#badge').hidden = true;
      setMsg('#login-msg', 'Conferindo o crachá…');
      state.awaiting = 'verify';
      emit('auth:2fa_verify', { selectedCode: o.code, selectedColor: o.color });
    });
    box.append(b);
  });
  $('#badge').hidden = false;
  setMsg('#login-msg', 'Senha aceita. Escolha o crachá que o cliente lê na tela dele.', 'ok');
}

function authorized(s) {
  state.authorized = true;
  if (state.handoffIncoming) emit('session:handoff:done', { techName: state.techName });
  setConn(s.unattended ? 'Sessão não assistida' : 'Sessão autorizada', 'on');
  setMsg('#login-msg', s.unattended ? 'Acesso não assistido autorizado.' : 'Sessão autorizada.', 'ok');
  $('#login').hidden = true;
  $('#session').hidden = false;
  $('#keys').focus();
  log(`Conectado ao cliente ${state.room}.`);
}

function showCaps(caps) {
  if (!caps) return;
  state.caps = caps;
  state.monitors = caps.monitors || [];
  state.monitor = caps.monitor || 0;
  state.sound = Boolean(caps.audio);
  $('#host').textContent = `${caps.hostname || 'cliente'} · ${caps.os || ''}${caps.admin ? ' · administrador' : ''}${caps.unattended ? ' · não assistido' : ''}`;
  fillMonitors();
  showToggles();
  const drives = $('#drives');
  drives.textContent = '';
  for (const d of caps.drives || []) {
    const b = document.createElement('button');
    b.textContent = d;
    b.addEventListener('click', () => listFolder(d));
    drives.append(b);
  }
  if (!state.path) listFolder('');
}

function fillMonitors() {
  const sel = $('#monitor');
  sel.textContent = '';
  for (const m of state.monitors) {
    const o = document.createElement('option');
    o.value = String(m.index);
    o.textContent = `${m.index + 1}: ${m.width}×${m.height}${m.primary ? ' (principal)' : ''}`;
    sel.append(o);
  }
  sel.value = String(state.monitor);
}

function showToggles() {
  $('#sound').textContent = state.sound ? 'Desligar som' : 'Ligar som';
  $('#sound').setAttribute('aria-pressed', String(state.sound));
  $('#block').textContent = state.blocked ? 'Liberar entradas do cliente' : 'Bloquear entradas do cliente';
  $('#block').setAttribute('aria-pressed', String(state.blocked));
}

function endLocally(text) {
  state.authorized = false;
  stopHeartbeat();
  stopAudio();
  $('#session').hidden = true;
  $('#login').hidden = false;
  setMsg('#login-msg', text, 'error');
  setConn('Sessão encerrada');
}

// --- screen --------------------------------------------------------------------------------------

// Only the newest frame waits while one is being decoded: a slow page skips frames, never lags.
function onFrame(data) {
  stats.framesReceived++;
  let p;
  try {
    p = parseFramePacket(data);
  } catch (err) {
    log(`Quadro descartado: ${err.message}`, 'error');
    return;
  }
  state.frames.pending = p;
  if (!state.frames.decoding) drawPending();
}

async function drawPending() {
  const p = state.frames.pending;
  if (!p) return;
  state.frames.pending = null;
  state.frames.decoding = true;
  try {
    const bmp = await createImageBitmap(new Blob([p.jpeg], { type: 'image/jpeg' }));
    const canvas = $('#screen');
    if (canvas.width !== p.width || canvas.height !== p.height) {
      canvas.width = p.width;
      canvas.height = p.height;
    }
    canvas.getContext('2d').drawImage(bmp, p.left, p.top);
    bmp.close();
    stats.framesDrawn++;
    stats.lastFrameAt = performance.now();
    stats.frameSize = { width: p.width, height: p.height };
  } catch (err) {
    log(`Quadro ilegível: ${err.message}`, 'error');
  } finally {
    state.frames.decoding = false;
    if (state.frames.pending) drawPending();
  }
}

let fpsCount = 0;
setInterval(() => {
  $('#fps').textContent = `${stats.framesDrawn - fpsCount} quadros/s`;
  fpsCount = stats.framesDrawn;
}, 1000);

// --- input ---------------------------------------------------------------------------------------

function input(payload) {
  if (state.authorized) emit('webrtc:signal', { type: 'remote_input', payload });
}

function pos(ev) {
  return percentOf(ev.clientX, ev.clientY, $('#screen').getBoundingClientRect());
}

let lastMove = 0;
let moveTimer = null;
let moveEvent = null;
function wireInput() {
  const canvas = $('#screen');
  canvas.addEventListener('mousemove', (ev) => {
    moveEvent = ev;
    const wait = MOVE_INTERVAL_MS - (performance.now() - lastMove);
    if (wait <= 0) flushMove();
    else if (!moveTimer) moveTimer = setTimeout(flushMove, wait);
  });
  canvas.addEventListener('mousedown', (ev) => {
    ev.preventDefault();
    $('#keys').focus();
    flushMove();
    input({ action: 'DOWN', button: buttonName(ev.button), ...pos(ev) });
  });
  canvas.addEventListener('mouseup', (ev) => {
    ev.preventDefault();
    input({ action: 'UP', button: buttonName(ev.button) });
  });
  canvas.addEventListener('contextmenu', (ev) => ev.preventDefault());
  canvas.addEventListener('wheel', (ev) => {
    ev.preventDefault();
    const w = wheelEventFor(ev, pos(ev));
    if (w) input(w);
  }, { passive: false });
  // Keys go through a hidden text field over the screen: named keys and chords are taken at
  // keydown, while text arrives as input, so dead keys, AltGr and input methods give the
  // characters the technician sees, not the keys pressed.
  const keys = $('#keys');
  keys.addEventListener('keydown', (ev) => {
    if (consoleShortcut(ev)) return;
    if (ev.isComposing) return;
    const k = keyEventFor(ev);
    if (k && k.action === 'KEY') {
      ev.preventDefault();
      input(k);
    }
  });
  const sendText = () => {
    const text = keys.value;
    keys.value = '';
    if (text) input({ action: 'TYPE', text });
  };
  keys.addEventListener('input', (ev) => { if (!ev.isComposing) sendText(); });
  keys.addEventListener('compositionend', sendText);
  keys.addEventListener('focus', () => $('#screen-wrap').classList.add('focused'));
  keys.addEventListener('blur', () => $('#screen-wrap').classList.remove('focused'));
  canvas.addEventListener('focus', () => keys.focus());
}

function flushMove() {
  clearTimeout(moveTimer);
  moveTimer = null;
  if (!moveEvent) return;
  lastMove = performance.now();
  input({ action: 'MOVE', ...pos(moveEvent) });
  moveEvent = null;
}

// Alt+Shift+letter belongs to the console, not to the customer's computer.
function consoleShortcut(ev) {
  if (!(ev.altKey && ev.shiftKey) || ev.ctrlKey) return false;
  const actions = {
    KeyF: () => { $('#fit').checked = !$('#fit').checked; applyFit(); },
    KeyS: () => toggleSound(),
    KeyB: () => toggleBlock(),
    KeyM: () => {
      if (state.monitors.length > 1) emit('host:monitor:set', { index: (state.monitor + 1) % state.monitors.length });
    },
    KeyP: () => { showTab('processes'); emit('proc:list'); },
    KeyQ: () => $('#type-text').focus(),
  };
  const act = actions[ev.code];
  if (!act) return false;
  ev.preventDefault();
  act();
  return true;
}

document.addEventListener('keydown', (ev) => {
  if (ev.target !== $('#keys') && state.authorized) consoleShortcut(ev);
});

function applyFit() {
  $('#screen-wrap').classList.toggle('fit', $('#fit').checked);
}

// --- sound ----------------------------------------------------------------------------------------

function toggleSound() {
  if (!state.sound) ensureAudio();
  emit('audio:set', { enabled: !state.sound });
}

function ensureAudio() {
  if (state.audio) return;
  state.audio = new AudioContext({ sampleRate: 16000 });
  state.audioAt = 0;
}

function onAudio(data) {
  stats.audioBlocks++;
  stats.audioBytes += data.byteLength;
  if (!state.sound || !state.audio) return;
  const samples = pcm16ToFloat(data);
  if (!samples.length) return;
  const ctx = state.audio;
  const buf = ctx.createBuffer(1, samples.length, 16000);
  buf.copyToChannel(samples, 0);
  const src = ctx.createBufferSource();
  src.buffer = buf;
  src.connect(ctx.destination);
  // A little slack absorbs network jitter; falling behind restarts the schedule.
  const now = ctx.currentTime;
  if (state.audioAt < now + 0.02) state.audioAt = now + 0.1;
  src.start(state.audioAt);
  state.audioAt += buf.duration;
}

function stopAudio() {
  if (state.audio) state.audio.close();
  state.audio = null;
}

// --- blocking, elevation, handoff, end --------------------------------------------------------

function toggleBlock() {
  state.blocked = !state.blocked;
  emit('block_input:set', { blocked: state.blocked });
  if (state.blocked) startHeartbeat();
  else stopHeartbeat();
  log(state.blocked ? 'Entradas do cliente bloqueadas (enquanto este console estiver aberto).' : 'Entradas do cliente liberadas.');
  showToggles();
}

// The agent lifts the block by itself three seconds after the last heartbeat.
function startHeartbeat() {
  stopHeartbeat();
  emit('block_input:heartbeat');
  state.heartbeat = setInterval(() => emit('block_input:heartbeat'), HEARTBEAT_MS);
}

function stopHeartbeat() {
  clearInterval(state.heartbeat);
  state.heartbeat = null;
  if (!state.authorized) state.blocked = false;
}

// --- files: listing (first protocol) and transfers (second protocol) ---------------------------

let listTimer = null;
function listFolder(path) {
  setMsg('#files-msg', 'Abrindo…');
  emit('file:transfer', { action: 'LIST', path });
  clearTimeout(listTimer);
  listTimer = setTimeout(() => setMsg('#files-msg', 'O cliente não respondeu à listagem de pastas.', 'error'), 10000);
}

function parentOf(path) {
  const trimmed = path.replace(/[\\/]+$/, '');
  const i = trimmed.lastIndexOf('\\');
  if (i < 0) return trimmed;
  const parent = trimmed.slice(0, i);
  return /^[A-Za-z]:$/.test(parent) ? `${parent}\\` : parent;
}

function joinPath(dir, name) {
  return dir.endsWith('\\') ? `${dir}${name}` : `${dir}\\${name}`;
}

function onFileTransfer(msg) {
  if (!msg) return;
  if (msg.action === 'LIST_RESP') {
    clearTimeout(listTimer);
    if (msg.error) {
      setMsg('#files-msg', msg.error, 'error');
      return;
    }
    state.path = msg.path;
    $('#path').value = msg.path;
    setMsg('#files-msg', `${msg.items.length} itens em ${msg.path}`);
    const body = $('#files tbody');
    body.textContent = '';
    const items = [...msg.items].sort((a, b) => (b.isDir - a.isDir) || a.name.localeCompare(b.name, 'pt-BR'));
    for (const it of items) {
      const tr = document.createElement('tr');
      tr.className = it.isDir ? 'dir' : 'file';
      tr.dataset.name = it.name;
      const name = document.createElement('td');
      name.textContent = it.isDir ? `▸ ${it.name}` : it.name;
      const size = document.createElement('td');
      size.className = 'num';
      size.textContent = it.isDir ? '' : formatBytes(it.size);
      const mod = document.createElement('td');
      mod.textContent = it.modTime;
      const act = document.createElement('td');
      if (it.isDir) {
        name.addEventListener('click', () => listFolder(joinPath(state.path, it.name)));
      } else {
        const b = document.createElement('button');
        b.textContent = 'Baixar';
        b.addEventListener('click', () => startDownload({ path: joinPath(state.path, it.name) }));
        act.append(b);
      }
      tr.append(name, size, mod, act);
      body.append(tr);
    }
  } else if (msg.action === 'MKDIR_RESP') {
    if (msg.error) setMsg('#files-msg', msg.error, 'error');
    else { setMsg('#files-msg', `Pasta criada: ${msg.created}`, 'ok'); listFolder(state.path); }
  }
}

function showTransfer(name, text) {
  $('#xfer').hidden = false;
  $('#xfer-name').textContent = name;
  $('#xfer-status').textContent = text;
  $('#xfer-progress').value = 0;
  $('#xfer-speed').textContent = '';
  $('#xfer-resume').hidden = true;
}

function progressView({ done, total, bytesPerSecond }) {
  $('#xfer-progress').value = total > 0 ? done / total : 1;
  $('#xfer-speed').textContent = `${formatBytes(done)} de ${formatBytes(total)} · ${formatBytes(bytesPerSecond)}/s`;
}

function track(x, label) {
  state.transfers.set(x.t, x);
  $('#xfer-cancel').onclick = () => x.cancel();
  return x.finished.finally(() => state.transfers.delete(x.t));
}

// `path` names a file on the customer's computer; `offer` {gid, index, name} a file the customer offered.
async function startDownload({ path, offer }) {
  const d = new Download({ send: emit, onProgress: progressView });
  showTransfer(offer ? offer.name : path, 'Baixando…');
  const done = track(d);
  if (offer) emit('clipboard:file:pull', { t: d.t, gid: offer.gid, index: offer.index });
  else d.begin(path);
  try {
    const r = await done;
    $('#xfer-status').textContent = `Concluído: ${r.name}, ${formatBytes(r.bytes.length)}, SHA-256 conferido (${r.sha256.slice(0, 16)}…).`;
    stats.downloads.push({ name: r.name, size: r.bytes.length, sha256: r.sha256 });
    const a = document.createElement('a');
    a.href = URL.createObjectURL(new Blob([r.bytes]));
    a.download = r.name;
    document.body.append(a);
    a.click();
    setTimeout(() => { URL.revokeObjectURL(a.href); a.remove(); }, 10000);
  } catch (err) {
    $('#xfer-status').textContent = `Download falhou: ${err.message}`;
  }
}

async function startUpload({ name, bytes, destDir }) {
  const u = new Upload({ name, bytes, destDir, send: emit, onProgress: progressView,
    sendChunk: (meta, part) => state.socket.emit('file:chunk', meta, part) });
  state.lastUpload = { name, bytes, destDir };
  showTransfer(name, 'Enviando…');
  const done = track(u);
  await u.begin();
  try {
    const r = await done;
    state.lastUpload = null;
    const resumed = r.resumedFrom > 0 ? ` (retomado do bloco ${r.resumedFrom})` : '';
    $('#xfer-status').textContent = `Enviado para ${r.path}${resumed}; SHA-256 conferido (${r.sha256.slice(0, 16)}…).`;
    if (state.path) listFolder(state.path);
  } catch (err) {
    $('#xfer-status').textContent = `Envio interrompido: ${err.message}`;
    $('#xfer-resume').hidden = false;
  }
}

async function uploadFiles(files) {
  for (const f of files) {
    const bytes = new Uint8Array(await f.arrayBuffer());
    await startUpload({ name: f.name, bytes, destDir: state.path });
  }
}

// --- clipboard -----------------------------------------------------------------------------------

function showOffer(gid, files, folders) {
  state.clipOffer = { gid, files };
  const ul = $('#clip-files');
  ul.textContent = '';
  files.forEach((f, index) => {
    const li = document.createElement('li');
    li.textContent = `${f.name} (${formatBytes(f.size)}) `;
    const b = document.createElement('button');
    b.textContent = 'Baixar';
    b.addEventListener('click', () => startDownload({ offer: { gid, index, name: f.name } }));
    li.append(b);
    ul.append(li);
  });
  if (folders > 0) {
    const li = document.createElement('li');
    li.textContent = `${folders} pasta(s) deixada(s) de fora: só arquivos podem ser baixados.`;
    ul.append(li);
  }
}

// --- processes -----------------------------------------------------------------------------------

function showProcs() {
  const { key, dir } = state.procSort;
  const filter = $('#proc-filter').value.trim().toLowerCase();
  const rows = state.procs.filter((p) => !filter || String(p.name).toLowerCase().includes(filter));
  rows.sort((a, b) => {
    const x = a[key];
    const y = b[key];
    const c = typeof x === 'string' ? x.localeCompare(y, 'pt-BR', { sensitivity: 'base' }) : x - y;
    return c * dir || a.pid - b.pid;
  });
  const body = $('#procs tbody');
  body.textContent = '';
  for (const p of rows) {
    const tr = document.createElement('tr');
    tr.dataset.pid = String(p.pid);
    const name = document.createElement('td');
    name.textContent = p.name;
    const pid = document.createElement('td');
    pid.className = 'num';
    pid.textContent = String(p.pid);
    const mem = document.createElement('td');
    mem.className = 'num';
    mem.textContent = formatBytes(p.memBytes);
    const act = document.createElement('td');
    const b = document.createElement('button');
    b.textContent = 'Encerrar';
    b.addEventListener('click', () => {
      if (confirm(`Encerrar o processo ${p.name} (PID ${p.pid}) no computador do cliente?`)) emit('proc:kill', { pid: p.pid });
    });
    act.append(b);
    tr.append(name, pid, mem, act);
    body.append(tr);
  }
}

// --- page wiring -----------------------------------------------------------------------------------

function showTab(name) {
  for (const b of document.querySelectorAll('.tabs button')) b.classList.toggle('active', b.dataset.tab === name);
  for (const p of document.querySelectorAll('.panel')) p.hidden = p.id !== `tab-${name}`;
}

function wirePage() {
  $('#login-form').addEventListener('submit', connect);
  const params = new URLSearchParams(location.search);
  if (params.get('id')) $('#room').value = params.get('id');
  wireInput();
  $('#fit').addEventListener('change', applyFit);
  $('#monitor').addEventListener('change', () => emit('host:monitor:set', { index: Number($('#monitor').value) }));
  $('#sound').addEventListener('click', toggleSound);
  $('#block').addEventListener('click', toggleBlock);
  $('#elevate').addEventListener('click', () => {
    if (!confirm('Pedir ao cliente que autorize o agente como administrador? O agente reinicia elevado e a sessão volta em seguida.')) return;
    emit('host:elevate');
    log('Elevação pedida; o cliente precisa aprovar na tela dele.');
  });
  $('#handoff').addEventListener('click', () => {
    const name = $('#handoff-name').value.trim();
    if (!name) { log('Informe o nome do técnico que vai assumir.', 'error'); return; }
    emit('session:handoff:request', { techName: name, requireConsent: $('#handoff-consent').checked });
    log(`Passagem do atendimento para ${name} pedida.`);
  });
  $('#end').addEventListener('click', () => {
    if (!confirm('Encerrar a sessão com este cliente?')) return;
    // Ending the session does not lift a block on the agent: lift it first rather than leave
    // the customer waiting for the watchdog.
    if (state.blocked) emit('block_input:set', { blocked: false });
    emit('session:ended', { reason: 'console' });
    endLocally('Sessão encerrada.');
  });
  $('#type-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    const text = $('#type-text').value;
    if (text) input({ action: 'TYPE', text });
    $('#type-text').value = '';
  });
  for (const b of document.querySelectorAll('.tabs button')) b.addEventListener('click', () => showTab(b.dataset.tab));
  $('#list').addEventListener('click', () => listFolder($('#path').value.trim()));
  $('#path').addEventListener('keydown', (ev) => { if (ev.key === 'Enter') listFolder($('#path').value.trim()); });
  $('#up').addEventListener('click', () => listFolder(parentOf(state.path)));
  $('#mkdir').addEventListener('click', () => {
    const name = $('#mkdir-name').value.trim();
    if (name) emit('file:transfer', { action: 'MKDIR', path: state.path, name });
  });
  const drop = $('#drop');
  drop.addEventListener('dragover', (ev) => { ev.preventDefault(); drop.classList.add('over'); });
  drop.addEventListener('dragleave', () => drop.classList.remove('over'));
  drop.addEventListener('drop', (ev) => {
    ev.preventDefault();
    drop.classList.remove('over');
    uploadFiles([...ev.dataTransfer.files]);
  });
  $('#upload-file').addEventListener('change', (ev) => uploadFiles([...ev.target.files]));
  $('#xfer-resume').addEventListener('click', () => { if (state.lastUpload) startUpload(state.lastUpload); });
  $('#clip-get').addEventListener('click', () => emit('clipboard:get'));
  $('#clip-set').addEventListener('click', () => emit('clipboard:set', { text: $('#clip-text').value }));
  $('#clip-file-set').addEventListener('click', () => emit('clipboard:file:set', { path: $('#clip-path').value.trim() }));
  $('#proc-refresh').addEventListener('click', () => emit('proc:list'));
  $('#proc-filter').addEventListener('input', showProcs);
  for (const b of document.querySelectorAll('#procs th button')) {
    b.addEventListener('click', () => {
      const key = b.dataset.sort;
      state.procSort = { key, dir: state.procSort.key === key ? -state.procSort.dir : (key === 'memBytes' ? -1 : 1) };
      showProcs();
    });
  }
  // A second technician taking over: the badge arrives without a password of ours.
  if (params.get('assumir') === '1') {
    state.handoffIncoming = true;
    $('#password').required = false;
    $('#password').closest('label').hidden = true;
  }
}

// Exposed for tests that cannot drag a real file from the desktop into the page.
window.kestrava.upload = (name, bytes, destDir = state.path) => startUpload({ name, bytes: new Uint8Array(bytes), destDir });
window.kestrava.newTransferId = newTransferId;

wirePage();
