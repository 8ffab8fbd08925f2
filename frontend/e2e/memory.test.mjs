// What the page keeps of large values it no longer shows: the JavaScript heap
// after a forced collection, on a SQLite table of five 3 MB texts, once the
// values edited in the value editor are discarded and once their tab is closed.

import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { after, before, describe, it } from 'node:test';
import { openPage, startBrowser, startProgram, tempDir } from './harness.mjs';
import { activeTabId, cell, settled, sqliteProfile, storesOf } from './results.mjs';

const MIB = 1024 * 1024;
// Each value is 3 MB; what a save leaves behind is at least that.
const SLACK = 3 * MIB;

let program;
let browser;
let configHome;
let dataDir;
let page;
let stores;
let cdp;

before(async () => {
  configHome = tempDir('config');
  dataDir = tempDir('data');
  program = await startProgram(configHome);
  browser = await startBrowser();
  ({ page } = await openPage(browser.context, program.url));
  await page.setViewportSize({ width: 1280, height: 900 });
  stores = storesOf(page);
  cdp = await browser.context.newCDPSession(page);
});

after(async () => {
  await browser?.close();
  await program?.stop();
  rmSync(configHome, { recursive: true, force: true });
  rmSync(dataDir, { recursive: true, force: true });
});

/** The heap in use once everything unreachable is collected. */
async function heapUsed() {
  // React and the editor let go of some things a task or a frame later.
  await page.evaluate(() => new Promise((resolve) => setTimeout(() => requestAnimationFrame(() => resolve()), 200)));
  for (let i = 0; i < 3; i++) await cdp.send('HeapProfiler.collectGarbage');
  const { usedSize } = await cdp.send('Runtime.getHeapUsage');
  return usedSize;
}

const mib = (bytes) => `${(bytes / MIB).toFixed(1)} MiB`;

describe('large values the page no longer needs', () => {
  it('are let go after the edits saved from the value editor are discarded, and after their tab is closed', async () => {
    await stores(async (s, p) => {
      await s.connection.getState().connect(p);
      const run = (q) => s.commands.execute_query(p.id, q, 'main');
      await run('CREATE TABLE big (id INTEGER PRIMARY KEY, body TEXT)');
      await run(`WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5)
        INSERT INTO big SELECT i, i || hex(zeroblob(1500000)) FROM n`);
      // As a connect does: a query tab with its code editor, so the editor's code is loaded before measuring.
      s.tabs.getState().addTab(p.id, undefined, 'main');
    }, sqliteProfile('m1', dataDir));
    await page.locator('.query-editor .monaco-editor').waitFor();
    const menuItem = (label) => page.locator('.grid-menu-item', { hasText: label });
    const openEditor = async (row) => {
      await cell(page, row, 1).click({ button: 'right' });
      await menuItem('Open in editor').click();
      await page.locator('.value-editor-large .view-lines').waitFor();
    };
    const closed = () => page.locator('.value-editor').waitFor({ state: 'detached' });

    const openTab = async () => {
      await stores((s) => s.tabs.getState().openTableTab('m1', 'main', 'big'));
      const id = await activeTabId(page);
      await settled(page, id);
      return id;
    };
    const closeTab = async (id) => {
      await stores((s, tab) => s.tabs.getState().removeTab(tab), id);
      await page.locator('.grid-table').waitFor({ state: 'detached' });
    };
    const save = async (row) => {
      await openEditor(row);
      await page.keyboard.type('X');
      await page.locator('.value-editor-save').click();
      await closed();
    };
    const discard = async () => {
      await page.locator('.pending-bar button', { hasText: 'Discard' }).click();
      await page.locator('.pending-bar').waitFor({ state: 'detached' });
    };
    // Once through first, so that the code the engine compiles for the grid and the editor is in every figure.
    const first = await openTab();
    await save(0);
    await discard();
    await closeTab(first);
    const beforeTab = await heapUsed();
    const tabId = await openTab();
    const opened = await heapUsed();

    for (let row = 0; row < 5; row++) await save(row);
    assert.equal(await page.locator('.pending-edits').textContent(), '5 edits');
    await discard();
    const discarded = await heapUsed();

    await closeTab(tabId);
    const gone = await heapUsed();

    const figures = `before the tab ${mib(beforeTab)}, tab open ${mib(opened)}, after Discard ${mib(discarded)}, after closing ${mib(gone)}`;
    assert.ok(discarded - opened < SLACK, `the discarded values stay: ${figures}`);
    assert.ok(gone - beforeTab < SLACK, `the closed tab's values stay: ${figures}`);
  });
});
