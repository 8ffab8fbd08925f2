// Starts the program's loopback host and a headless Chromium for end-to-end tests.

import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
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

/**
 * Runs `quenfeldb --serve --port 0` with its own config folder and any further
 * options (such as the save dialog's test answer); resolves once it prints its address.
 */
export function startProgram(configHome, extraArgs = []) {
  const child = spawn(PROGRAM, ['--serve', '--port', '0', ...extraArgs], {
    env: { ...process.env, XDG_CONFIG_HOME: configHome },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  return new Promise((resolvePromise, reject) => {
    const timer = setTimeout(() => reject(new Error('the program printed no address')), 15_000);
    child.on('error', reject);
    child.on('exit', (code) => reject(new Error(`the program exited with ${code}`)));
    const lines = createInterface({ input: child.stdout });
    lines.once('line', (url) => {
      clearTimeout(timer);
      resolvePromise({
        url,
        async stop() {
          if (child.exitCode !== null) return;
          const gone = new Promise((r) => child.once('exit', r));
          child.kill('SIGTERM');
          const timeout = setTimeout(() => child.kill('SIGKILL'), 5_000);
          await gone;
          clearTimeout(timeout);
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
