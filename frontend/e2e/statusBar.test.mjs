// The home screen and the status bar on SQLite: texts and states as
// connections open and close, and screenshots of both views.

import assert from 'node:assert/strict';
import { mkdirSync, rmSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { openPage, startBrowser, startProgram, tempDir } from './harness.mjs';
import { activeTabId, settled, sqliteProfile, storesOf } from './results.mjs';

const artifacts = resolve(import.meta.dirname, '../../build/artifacts');
let program;
let browser;
let configHome;
let dataDir;
let page;
let stores;

const bar = () => page.locator('.status-bar');
const barText = async () => (await bar().innerText()).replace(/\s+/g, ' ').trim();

before(async () => {
  configHome = tempDir('config');
  dataDir = tempDir('data');
  program = await startProgram(configHome);
  browser = await startBrowser();
  ({ page } = await openPage(browser.context, program.url));
  await page.setViewportSize({ width: 1280, height: 800 });
  stores = storesOf(page);
  mkdirSync(artifacts, { recursive: true });
});

after(async () => {
  await browser?.close();
  await program?.stop();
  rmSync(configHome, { recursive: true, force: true });
  rmSync(dataDir, { recursive: true, force: true });
});

describe('the home screen', () => {
  it('shows the logo, title, tagline and hint while nothing is open', async () => {
    await page.locator('.home-screen').waitFor();
    assert.equal(await page.locator('.home-logo img').getAttribute('src'), '/logo-white.svg');
    const logo = await page.evaluate(async () => (await fetch('/logo-white.svg')).status);
    assert.equal(logo, 200);
    assert.equal(await page.locator('.home-title').innerText(), 'Quenfel Database Management');
    assert.equal(await page.locator('.home-tagline').innerText(), 'Every database. One workspace.');
    assert.equal((await page.locator('.home-hint').innerText()).replace(/\s+/g, ' '), 'Click + in the sidebar to connect');
    assert.equal(await page.locator('.home-star').count(), 110);
    await page.waitForTimeout(1200);
    await page.screenshot({ path: join(artifacts, 'home-screen.png') });
  });
});

describe('the status bar', () => {
  it('reads Disconnected on a dark ground with nothing open', async () => {
    assert.equal(await barText(), 'Disconnected QUENFELDB');
    assert.equal(await bar().evaluate((e) => e.classList.contains('connected')), false);
  });

  it('follows the open connections, the active tab and its result', async () => {
    const one = { ...sqliteProfile('one', dataDir), host: 'stored-host', port: 1234 };
    await stores((s, p) => s.connection.getState().connect(p), one);
    await stores(async (s) => {
      await s.commands.execute_query('one', 'CREATE TABLE fruit (id INTEGER PRIMARY KEY, name TEXT)', 'main');
      await s.commands.execute_query('one', "INSERT INTO fruit (name) VALUES ('apple'), ('pear')", 'main');
    });
    // One connection, no tab: still the home screen, and the bar turns to the accent colour.
    await page.locator('.home-screen').waitFor();
    assert.equal(await barText(), 'Connected QUENFELDB');
    assert.equal(await bar().evaluate((e) => e.classList.contains('connected')), true);

    await stores((s) => s.tabs.getState().openTableTab('one', 'main', 'fruit'));
    const tab = await activeTabId(page);
    await settled(page, tab);
    const text = await barText();
    // A SQLite profile shows its stored host and port.
    assert.match(text, /^Connected \| sqlite one stored-host:1234 \| fruit 2 rows( · \d+ms)? QUENFELDB$/);

    await stores((s, p) => s.connection.getState().connect(p), sqliteProfile('two', dataDir));
    await page.waitForFunction(() => document.querySelector('.status-state')?.textContent === '2 connections');

    // A slow last run makes the dot breathe fast and the time brighter; 500 ms does not.
    for (const [ms, slow] of [[501, true], [500, false], [0, false]]) {
      await stores(
        (s, [id, t]) =>
          s.tabs.setState((st) => ({
            tabs: st.tabs.map((x) => (x.id === id ? { ...x, result: { ...x.result, executionTimeMs: t } } : x)),
          })),
        [tab, ms],
      );
      assert.equal(await page.locator('.status-dot').evaluate((e) => e.classList.contains('slow')), slow, `${ms} ms`);
      assert.equal(await page.locator('.status-time').count(), ms > 0 ? 1 : 0, `${ms} ms`);
      if (ms > 0) assert.equal(await page.locator('.status-time').innerText(), `· ${ms}ms`);
    }
    await page.screenshot({ path: join(artifacts, 'results-status-bar.png') });

    // A tab of a connection closed since shows no connection item while another is open.
    await stores((s) => s.connection.getState().disconnect('one'));
    await page.waitForFunction(() => document.querySelector('.status-state')?.textContent === 'Connected');
    assert.equal(await page.locator('.status-connection').count(), 0);
  });
});
