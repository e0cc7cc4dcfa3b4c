'use strict';
// The events that the agent of this checkout does not handle yet, read from the rows that the
// event catalogue test marks as not yet handled. Merging a subsystem flips its rows there, and
// with them the console tests of its panel stop skipping.

const fs = require('node:fs');
const path = require('node:path');

const CATALOGUE = path.join(__dirname, '..', '..', '..', 'src', 'agent', 'event_catalogue_test.cpp');

function eventsNotYetHandled(file = CATALOGUE) {
  const text = fs.readFileSync(file, 'utf8');
  const rows = [...text.matchAll(/\{"([a-z0-9_:]+)",\s*k\w+,\s*k\w+,\s*k(Handled|NotYet)\}/g)];
  if (rows.length < 20) throw new Error(`${file}: found only ${rows.length} catalogue rows; has its layout changed?`);
  return new Set(rows.filter((m) => m[2] === 'NotYet').map((m) => m[1]));
}

// A skip reason for node:test while any of `events` is not handled, or false.
function skipUnlessHandled(...events) {
  const missing = events.filter((e) => eventsNotYetHandled().has(e));
  return missing.length ? `the agent does not handle ${missing.join(', ')} yet` : false;
}

module.exports = { eventsNotYetHandled, skipUnlessHandled };
