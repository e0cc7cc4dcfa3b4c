'use strict';
// Debian's Chromium driven by playwright-core (no browser download): the system browser's
// executable, headless, on a page of the console served by the local signalling server.

const fs = require('node:fs');

const CANDIDATES = ['/usr/bin/chromium', '/usr/bin/chromium-browser', '/usr/lib/chromium/chromium'];

function chromiumPath() {
  const env = process.env.KESTRAVA_CHROMIUM;
  if (env) return env;
  const found = CANDIDATES.find((p) => fs.existsSync(p));
  if (!found) throw new Error('Chromium not found: scripts/setup installs Debian\'s chromium package');
  return found;
}

async function launchBrowser() {
  const { chromium } = require('playwright-core');
  return chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    // Root (as the scripts run) needs --no-sandbox; the fake device keeps Web Audio quiet.
    args: ['--no-sandbox', '--lang=pt-BR', '--use-fake-ui-for-media-stream', '--autoplay-policy=no-user-gesture-required'],
  });
}

// A page of the console. The test CA is not in Chromium's own store: certificate errors are
// ignored, which is safe because the server listens on loopback only.
async function openConsole(browser, serverUrl, { query = '', viewport = { width: 1400, height: 1000 } } = {}) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport, acceptDownloads: true });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(err.message));
  page.on('dialog', (d) => d.accept());
  await page.goto(`${serverUrl}/console/${query}`);
  await page.waitForFunction(() => window.kestrava && window.KestravaProof);
  return { page, context, errors };
}

// Fills the login form and submits it; resolves once the page shows the badge choice or a message.
async function login(page, { room, password, name = 'Técnica Ana' }) {
  await page.fill('#room', room);
  await page.fill('#tech-name', name);
  await page.fill('#password', password);
  await page.click('#connect');
}

module.exports = { launchBrowser, openConsole, login, chromiumPath };
