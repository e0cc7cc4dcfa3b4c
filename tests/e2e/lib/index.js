'use strict';
// Helpers for the end-to-end tests: the local signalling server, certificates,
// polling, and the technician's client. Needs `npm ci --prefix tools` first.

const path = require('node:path');

const TOOLS = path.join(__dirname, '..', '..', '..', 'tools');
const { startSignalServer, makeCerts, waitFor } = require(path.join(TOOLS, 'signal-server', 'launch.js'));
const { FakeAgent } = require(path.join(TOOLS, 'signal-server', 'fake-agent.js'));
const { Technician, TimeoutError, proof } = require(path.join(TOOLS, 'technician', 'technician.js'));

module.exports = {
  startSignalServer,
  makeCerts,
  waitFor,
  Technician,
  TimeoutError,
  proof,
  FakeAgent,
  TOOLS,
};
