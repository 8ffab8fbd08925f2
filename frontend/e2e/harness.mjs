// Starts the program's loopback host and a headless Chromium for end-to-end tests.

import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
export const PROGRAM = process.env.QUENFELDB_BIN ?? join(root, 'build/backend/quenfeldb');
const BROWSER = process.env.CHROMIUM_BIN ?? '/usr/bin/chromium';

export function tempDir(prefix) {
  return mkdtempSync(join(tmpdir(), `quenfeldb-e2e-${prefix}-`));
}

let quietUpdates;

// A test that fails before its own stop() would leave its program running: the
// programs hold the test file open only while something else does, and go with it.
const running = new Set();
process.once('exit', () => running.forEach((child) => child.kill('SIGKILL')));

/**
 * The address of a loopback update manifest that offers no newer version, shared
 * by every program of the run: the page checks for updates at every start, and
 * no test may reach the real update server.
 */
function quietUpdateEndpoint() {
  quietUpdates ??= new Promise((resolvePromise, reject) => {
    const server = createServer((_req, res) => {
      res.writeHead(200, { 'Content-Type': 'application/json', Connection: 'close' });
      res.end(JSON.stringify({ version: '0.0.1', platforms: {} }));
    });
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      server.unref();
      resolvePromise(`http://127.0.0.1:${server.address().port}/quenfeldb/public/versions/latest.json`);
    });
  });
  return quietUpdates;
}

/**
 * Runs `quenfeldb --serve --port 0` with its own config folder and any further
 * options (such as the save dialog's test answer); resolves once it prints its
 * address. Unless the options name an update server, the quiet one above serves.
 * `nextAddress()` waits for the address that a restarted program prints.
 */
export async function startProgram(configHome, extraArgs = []) {
  const updater = extraArgs.includes('--test-updater-endpoint')
    ? []
    : ['--test-updater-endpoint', await quietUpdateEndpoint()];
  const child = spawn(PROGRAM, ['--serve', '--port', '0', ...updater, ...extraArgs], {
    env: { ...process.env, XDG_CONFIG_HOME: configHome },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const printed = [];
  const waiting = [];
  createInterface({ input: child.stdout }).on('line', (line) => {
    const waiter = waiting.shift();
    if (waiter) waiter(line);
    else printed.push(line);
  });
  const nextLine = () =>
    printed.length > 0 ? Promise.resolve(printed.shift()) : new Promise((r) => waiting.push(r));
  running.add(child);
  child.once('exit', () => running.delete(child));
  child.unref();
  child.stdout.unref();
  const stop = async () => {
    if (child.exitCode !== null || child.signalCode !== null) return;
    const gone = new Promise((r) => child.once('exit', r));
    child.kill('SIGTERM');
    const timeout = setTimeout(() => child.kill('SIGKILL'), 5_000);
    await gone;
    clearTimeout(timeout);
  };
  return new Promise((resolvePromise, reject) => {
    const timer = setTimeout(() => reject(new Error('the program printed no address')), 15_000);
    child.on('error', reject);
    child.on('exit', (code) => reject(new Error(`the program exited with ${code}`)));
    nextLine().then((url) => {
      clearTimeout(timer);
      resolvePromise({
        url,
        pid: child.pid,
        stop,
        /** The next address line, or null when none comes within `ms`. */
        nextAddress(ms = 15_000) {
          if (printed.length > 0) return Promise.resolve(printed.shift());
          return new Promise((r) => {
            const waiter = (line) => {
              clearTimeout(timeout);
              r(line);
            };
            const timeout = setTimeout(() => {
              waiting.splice(waiting.indexOf(waiter), 1);
              r(null);
            }, ms);
            waiting.push(waiter);
          });
        },
      });
    });
  });
}

/**
 * A fresh headless browser profile; the caller closes it. Headless Chromium hides
 * scrollbars unless `scrollbars` asks for them, as a test of their look does.
 */
export async function startBrowser({ scrollbars = false } = {}) {
  const userDataDir = tempDir('browser');
  // The browser stays off the test's private session bus: it has no use for its desktop services.
  const env = { ...process.env };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: BROWSER,
    env,
    headless: true,
    ...(scrollbars ? { ignoreDefaultArgs: ['--hide-scrollbars'] } : {}),
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}

/**
 * Opens the page and records policy violations and console errors; waits until the
 * loading view has given way to the frame.
 */
export async function openPage(context, url) {
  const page = await context.newPage();
  const problems = [];
  page.on('console', (msg) => {
    if (msg.type() === 'error') problems.push(`console: ${msg.text()}`);
  });
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error(`policy violation: ${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  const response = await page.goto(url);
  await page.waitForSelector('.title-bar');
  return { page, response, problems };
}
