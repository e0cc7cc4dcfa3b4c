'use strict';
// Sound under Wine, after a real attended authentication. Wine has no loopback capture, so
// turning sound on must fail with the error Wine gives, the console must hear it, and the
// capability report must keep saying that no sound is captured. -audiotest reports the same.

const test = require('node:test');
const assert = require('node:assert/strict');

const { startSignalServer } = require('./lib');
const { startOnlineAgent, runAgentSync } = require('./lib/agent');
const { authenticateWithCaps } = require('./lib/attended');

const ID = '318-402-775';
const KEY = 'sndk-3344';
// Wine (8) opens the playback device in loopback but refuses it the capture client
// (AUDCLNT_E_WRONG_ENDPOINT_TYPE).
const WINE_ERROR = 'IAudioCaptureClient indisponível (0x88890003)';
// What a failed set-up step reports: its text and the result code in upper-case hexadecimal.
const SETUP_ERROR = /^(CoInitializeEx falhou|não foi possível criar o enumerador de áudio|nenhum dispositivo de reprodução padrão|IAudioClient indisponível|formato de áudio indisponível|Initialize \(loopback\) falhou|IAudioCaptureClient indisponível|Start do áudio falhou) \(0x[0-9A-F]+\)$/;

let server;
let agent;
let tech;

test.before(async () => {
  server = await startSignalServer({});
  agent = await startOnlineAgent(server, { id: ID, key: KEY });
  let caps;
  ({ tech, caps } = await authenticateWithCaps({ server, room: ID, key: KEY, name: 'Caio' }));
  assert.equal(caps.audio, false);
});

test.after(async () => {
  if (tech) tech.close();
  if (agent) await agent.stop();
  if (server) await server.stop();
});

test('audio:set on answers with the error Wine gives, and host:caps.audio stays false', async () => {
  const from = agent.lines.length;
  let since = tech.mark();
  tech.emit('audio:set', { enabled: true });
  const status = await tech.waitFor('audio:status', { since });
  console.log(`audio:status under Wine: ${JSON.stringify(status)}`);
  assert.deepEqual(Object.keys(status), ['chamadoId', 'enabled', 'error']);
  assert.equal(status.chamadoId, ID);
  assert.equal(status.enabled, false);
  assert.match(status.error, SETUP_ERROR);
  assert.equal(status.error, WINE_ERROR);
  await agent.waitForLine(new RegExp(`❌ Falha ao iniciar a captura de som: ${status.error.replace(/[()]/g, '\\$&')}`), { from });
  assert.equal(agent.lines.slice(from).some((l) => l.includes('Som ativado pelo técnico')), false);

  since = tech.mark();
  tech.emit('host:caps:request', {});
  const caps = await tech.waitFor('host:caps', { since });
  assert.equal(caps.audio, false);
});

test('audio:set off answers enabled false with no error and logs it', async () => {
  const from = agent.lines.length;
  const since = tech.mark();
  tech.emit('audio:set', { enabled: false });
  const status = await tech.waitFor('audio:status', { since });
  assert.deepEqual(status, { chamadoId: ID, enabled: false, error: '' });
  await agent.waitForLine(/🔇 Som desativado\./, { from });
});

test('-audiotest prints its result and ends without a window', () => {
  const r = runAgentSync(['-audiotest'], { timeoutMs: 60000 });
  console.log(`-audiotest under Wine:\n${r.stdout}`);
  assert.equal(r.status, 0, r.stderr);
  assert.match(r.stdout, /=== TESTE DE ÁUDIO \(3s\) ===/);
  const result = r.stdout.split('\n').find((l) => l.includes('AUDIO TESTE:'));
  assert.ok(result, r.stdout);
  // Wine cannot capture in loopback: the test reports the set-up error.
  const m = result.match(/AUDIO TESTE: FALHOU — (.*?)\r?$/);
  assert.ok(m, result);
  assert.match(m[1], SETUP_ERROR);
  assert.equal(m[1], WINE_ERROR);
  assert.equal(/Motor de Acesso Remoto/.test(r.stdout), false, 'no banner: the agent itself did not start');
});
