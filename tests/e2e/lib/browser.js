'use strict';
// The console in Chromium: the launcher lives with the console (tools/console/chromium.js).

const path = require('node:path');
const { TOOLS } = require('./index');

module.exports = require(path.join(TOOLS, 'console', 'chromium.js'));
