'use strict';
// The attended authentication of a technician against the real agent under Wine: challenge,
// password, then the code and colour read off the agent's badge.

const assert = require('node:assert/strict');

const { Technician } = require('./index');
const { waitWindow } = require('./agent');

// The steps on a technician already connected to the agent's room (again after the agent
// reconnected, for one).
async function passAttended(t, key) {
  await t.requestChallenge();
  const answer = await t.verifyPassword(key);
  assert.equal(answer.event, 'auth:2fa_challenge', JSON.stringify(answer.payload));
  const d = await waitWindow((w) => w.badge && w.badge.active && !w.badge.expired, { what: 'the badge' });
  const status = await t.pick2FA({ code: Number(d.badge.code), color: d.badge.color });
  assert.equal(status.authorized, true);
}

async function authenticateAttended({ server, room, key, name = 'Rita', timeoutMs }) {
  const t = await Technician.connect({ server: server.url, caFile: server.caFile, room, name, timeoutMs });
  await passAttended(t, key);
  return t;
}

module.exports = { authenticateAttended, passAttended };
