'use strict';
// The attended authentication of a technician against the real agent under Wine: challenge,
// password, then the code and colour read off the agent's badge.

const assert = require('node:assert/strict');

const { Technician } = require('./index');
const { waitWindow } = require('./agent');

// The steps on a technician already connected to the agent's room (again after the agent
// reconnected, for one). Resolves with the technician's mark from just before the pick: what
// answers the pick (the status, then the capability report) comes after it.
async function passAttended(t, key) {
  await t.requestChallenge();
  const answer = await t.verifyPassword(key);
  assert.equal(answer.event, 'auth:2fa_challenge', JSON.stringify(answer.payload));
  const d = await waitWindow((w) => w.badge && w.badge.active && !w.badge.expired, { what: 'the badge' });
  const since = t.mark();
  const status = await t.pick2FA({ code: Number(d.badge.code), color: d.badge.color });
  assert.equal(status.authorized, true, JSON.stringify(status));
  return since;
}

// `onConnect(t)` runs before the first step, for listeners that must not miss anything.
async function signIn({ server, room, key, name = 'Rita', timeoutMs, onConnect }) {
  const t = await Technician.connect({ server: server.url, caFile: server.caFile, room, name, timeoutMs });
  try {
    if (onConnect) onConnect(t);
    const since = await passAttended(t, key);
    return { t, since };
  } catch (e) {
    t.close();
    throw e;
  }
}

async function authenticateAttended(opts) {
  return (await signIn(opts)).t;
}

// Also waits for the capability report that follows the status.
async function authenticateWithCaps(opts) {
  const { t, since } = await signIn(opts);
  try {
    return { tech: t, caps: await t.waitFor('host:caps', { since }) };
  } catch (e) {
    t.close();
    throw e;
  }
}

module.exports = { authenticateAttended, authenticateWithCaps, passAttended };
