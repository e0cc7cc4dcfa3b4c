'use strict';
// The authentication exchange as the technician sees it, against the real agent under Wine.

const test = require('node:test');
const assert = require('node:assert/strict');

const { startSignalServer, Technician, proof } = require('./lib');
const { startAgent, waitWindow } = require('./lib/agent');

const ID = '271-828-182';
const KEY = 'zxcv-bnmk';
const BADGE_OPTIONS = /^\[\{"code":[1-9]\d,"color":"(Azul|Verde|Laranja|Roxo)"\}(,\{"code":[1-9]\d,"color":"(Azul|Verde|Laranja|Roxo)"\}){2}\]$/;

let server;
let agent;

test.before(async () => {
  server = await startSignalServer({});
  agent = startAgent(['-server', `localhost:${server.port}`, '-id', ID, '-key', KEY]);
  await agent.waitForLine(/Conectado ao Hub de Sinalização do Kestrava\./);
  await server.waitForLog((l) => l.event === 'join' && l.room === ID, { timeoutMs: 10000 });
});

test.after(async () => {
  await agent.stop();
  await server.stop();
});

async function technician(name = 'Ana Técnica') {
  return Technician.connect({ server: server.url, caFile: server.caFile, room: ID, name });
}

test('gated events before authorisation get no answer at all', async () => {
  const t = await technician();
  try {
    const since = t.mark();
    const logMark = agent.lines.length;
    for (const [name, payload] of [
      ['proc:list', {}], ['host:caps:request', {}], ['audio:set', { enabled: true }],
      ['clipboard:get', {}], ['host:monitor:set', { index: 0 }], ['file:transfer', { action: 'LIST', path: 'C:\\' }],
    ]) t.emit(name, payload);
    // Events are handled in arrival order: once the challenge is back, the others were seen.
    await t.requestChallenge();
    const names = t.events.filter((e) => e.seq > since).map((e) => e.name);
    assert.deepEqual(names, ['auth:challenge']);
    const logged = agent.lines.slice(logMark).filter((l) => !/Técnico solicitando conexão|^$/.test(l));
    assert.deepEqual(logged, []);
  } finally {
    t.close();
  }
});

test('challenge, refused proof, accepted proofs and a refused badge use the exact layouts', async () => {
  const t = await technician();
  try {
    const ch = await t.requestChallenge();
    assert.match(ch.nonce, /^[0-9a-f]{32}$/);
    assert.equal(JSON.stringify(ch), `{"chamadoId":"${ID}","nonce":"${ch.nonce}","salt":"kv_mint_7305"}`);
    await agent.waitForLine(/🔒 Técnico solicitando conexão: Ana Técnica/);

    const wrong = await t.verifyPassword('errada-demais', {});
    assert.equal(wrong.event, 'auth:status');
    assert.equal(JSON.stringify(wrong.payload),
      `{"chamadoId":"${ID}","authorized":false,"reason":"Senha de acesso incorreta"}`);
    await agent.waitForLine(/Tentativa de acesso com senha incorreta rejeitada\./);

    for (const how of ['hmac', 'hmac-upper', 'plain']) {
      const c = await t.requestChallenge();
      const authProof = how === 'plain' ? KEY
        : how === 'hmac' ? proof(KEY, c.nonce) : proof(KEY, c.nonce).toUpperCase();
      const ok = await t.verifyPassword(KEY, { authProof });
      assert.equal(ok.event, 'auth:2fa_challenge', `${how}: ${JSON.stringify(ok.payload)}`);
      const text = JSON.stringify(ok.payload);
      assert.ok(text.startsWith(`{"chamadoId":"${ID}","options":[`), text);
      assert.match(JSON.stringify(ok.payload.options), BADGE_OPTIONS);
      // The two decoys may repeat each other; the badge on the window is offered exactly once.
      // The panel writes the colour word in capitals.
      const matches = (d) => ok.payload.options.filter((o) =>
        o.code === d.badge.code && o.color.toUpperCase() === d.badge.color);
      const shown = await waitWindow((d) => d.badge && d.badge.active && !d.badge.expired && matches(d).length > 0,
        { what: `a badge on the window among the options ${JSON.stringify(ok.payload.options)}` });
      assert.equal(matches(shown).length, 1,
        `${how}: the window shows ${shown.badge.text}, offered ${JSON.stringify(ok.payload.options)}`);
    }

    // A pick that matches none of the offered options.
    const refused = await t.pick2FA({ code: 0, color: 'Nenhuma' });
    assert.equal(JSON.stringify(refused),
      `{"chamadoId":"${ID}","authorized":false,"reason":"Crachá 2FA inválido. Cada crachá vale uma tentativa; conecte novamente."}`);
    await agent.waitForLine(/Falha na verificação de 2FA\. Crachá incorreto ou expirado; crachá descartado\./);

    // Still nothing privileged is answered.
    const since = t.mark();
    t.emit('host:caps:request', {});
    await t.requestChallenge();
    assert.deepEqual(t.events.filter((e) => e.seq > since).map((e) => e.name), ['auth:challenge']);
  } finally {
    t.close();
  }
});
