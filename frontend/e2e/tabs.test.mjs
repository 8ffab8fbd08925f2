import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { openPage, startBrowser, startProgram, tempDir } from './harness.mjs';

let program;
let browser;
let configHome;
let dataDir;
let page;

const profile = (id, name) => ({
  id,
  name,
  driver: 'sqlite',
  host: '',
  port: 0,
  username: '',
  password: '',
  database: 'main',
  filePath: join(dataDir, `${id}.db`),
});

/** Runs a function of the page's stores. */
const stores = (fn, arg) =>
  page.evaluate(([source, a]) => new Function('s', 'a', `return (${source})(s, a)`)(window.__quenfeldbStores, a), [
    fn.toString(),
    arg,
  ]);

const tabTitles = () => page.locator('.tab-item .tab-title').allTextContents();
const activeTitle = () => page.locator('.tab-item.active .tab-title').textContent();

before(async () => {
  configHome = tempDir('config');
  dataDir = tempDir('data');
  program = await startProgram(configHome);
  browser = await startBrowser();
  ({ page } = await openPage(browser.context, program.url));
});

after(async () => {
  await browser?.close();
  await program?.stop();
  rmSync(configHome, { recursive: true, force: true });
  rmSync(dataDir, { recursive: true, force: true });
});

describe('tabs of a connection made through the command client', () => {
  it('disables the new-tab button until a connection has the focus', async () => {
    // The tab bar shows once a connection is open and a tab exists.
    const button = page.locator('button[title="New Query Tab"]');
    assert.equal(await button.count(), 0);
    await stores((s, p) => s.connection.getState().connect(p), profile('c1', 'local'));
    await stores((s) => s.tabs.getState().addTab('c1', undefined, 'main'));
    await stores((s) => s.connection.getState().setFocused(null));
    assert.equal(await button.isDisabled(), true);
    await stores((s) => s.connection.getState().setFocused('c1'));
    assert.equal(await button.isDisabled(), false);
  });

  it('numbers tabs for the whole run, table tabs included', async () => {
    await stores((s) => s.connection.getState().disconnect('c1'));
    await stores((s, p) => s.connection.getState().connect(p), profile('c1', 'local'));
    await stores((s) =>
      s.tabs.getState().executeQueryWithText('tab-1', 'CREATE TABLE big (id INTEGER PRIMARY KEY, note TEXT)'),
    );
    await stores((s) => s.tabs.getState().openTableTab('c1', 'main', 'big'));
    await page.locator('button[title="New Query Tab"]').click();
    assert.deepEqual(await tabTitles(), ['Query 1', 'big', 'Query 3']);
    assert.equal(await activeTitle(), 'Query 3');
    // An inactive tab of an open connection names its connection.
    assert.equal(await page.locator('.tab-item').first().locator('.tab-connection').textContent(), 'local');
  });

  it('offers the menu entries by position and closes it on Escape', async () => {
    const menuState = async () =>
      page.locator('.context-menu-entry').evaluateAll((els) => els.map((e) => [e.textContent, !e.disabled]));
    await page.locator('.tab-item').first().click({ button: 'right' });
    assert.deepEqual(await menuState(), [
      ['Close', true],
      ['Close Others', true],
      ['Close to the Right', true],
      ['Close to the Left', false],
      ['Close All', true],
      ['Duplicate Tab', true],
    ]);
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('.context-menu').count(), 0);
    assert.deepEqual(await tabTitles(), ['Query 1', 'big', 'Query 3']);

    await page.locator('.tab-item').last().click({ button: 'right' });
    assert.equal(await page.locator('.context-menu-entry', { hasText: 'Close to the Right' }).isDisabled(), true);
    await page.locator('.context-menu-entry', { hasText: 'Duplicate Tab' }).click();
    assert.deepEqual(await tabTitles(), ['Query 1', 'big', 'Query 3', 'Query 3 (copy)']);
    assert.equal(await activeTitle(), 'Query 3 (copy)');
  });

  it('middle-click closes an inactive tab without activating it; the close button too', async () => {
    await page.locator('.tab-item').nth(1).click({ button: 'middle' });
    assert.deepEqual(await tabTitles(), ['Query 1', 'Query 3', 'Query 3 (copy)']);
    assert.equal(await activeTitle(), 'Query 3 (copy)');
    await page.locator('.tab-item').last().hover();
    await page.locator('.tab-item').last().locator('.tab-close').click();
    assert.deepEqual(await tabTitles(), ['Query 1', 'Query 3']);
    assert.equal(await activeTitle(), 'Query 3');
  });

  it('keeps a closed connection tabs without its name, and Close All keeps the numbering', async () => {
    // Tabs show while some connection is open.
    await stores((s, p) => s.connection.getState().connect(p), profile('c2', 'other'));
    await stores((s) => s.connection.getState().disconnect('c1'));
    assert.equal(await page.locator('.tab-connection').count(), 0);
    await page.locator('.tab-item').first().click({ button: 'right' });
    await page.locator('.context-menu-entry', { hasText: 'Close All' }).click();
    assert.equal(await page.locator('.tab-item').count(), 0);
    await stores((s, p) => s.connection.getState().connect(p), profile('c1', 'local'));
    await stores((s) => s.tabs.getState().addTab('c1'));
    assert.deepEqual(await tabTitles(), ['Query 5']);
  });

  it('keeps a key beyond 2^53 exact from a page read to the delete it keys', async () => {
    const big = '9223372036854775807';
    await stores(
      (s, key) =>
        s.tabs.getState().executeQueryWithText('tab-5', `INSERT INTO big VALUES (${key}, 'max'), (9223372036854775806, 'other')`),
      big,
    );
    await stores((s) => s.tabs.getState().openTableTab('c1', 'main', 'big'));
    const read = await stores((s) => {
      const tab = s.tabs.getState().tabs.find((t) => t.tableName === 'big');
      return { error: tab.error, keys: tab.result.rows.map((r) => String(r[0])).sort() };
    });
    assert.equal(read.error, null);
    assert.deepEqual(read.keys, ['9223372036854775806', big]);
    await stores(async (s, wanted) => {
      const tab = s.tabs.getState().tabs.find((t) => t.tableName === 'big');
      const key = tab.result.rows.find((r) => String(r[0]) === wanted)[0];
      // The key object sent back holds the very value the page read.
      await s.commands.delete_row('c1', 'main', 'big', { id: key });
      await s.tabs.getState().refreshTableTab(tab.id);
    }, big);
    const left = await stores((s) =>
      s.tabs.getState().tabs.find((t) => t.tableName === 'big').result.rows.map((r) => String(r[0])),
    );
    assert.deepEqual(left, ['9223372036854775806']);
  });

  it('F5 reloads the active table tab and runs the active query tab', async () => {
    const rowsOf = () =>
      stores((s) => s.tabs.getState().tabs.find((t) => t.tableName === 'big').result.rows.length);
    const tableTab = await stores((s) => s.tabs.getState().tabs.find((t) => t.tableName === 'big').id);
    await stores((s) => s.commands.execute_query('c1', "INSERT INTO big VALUES (1, 'one')", null));
    await stores((s, id) => s.tabs.getState().setActiveTab(id), tableTab);
    const before = await rowsOf();
    await page.keyboard.press('F5');
    await page.waitForFunction(
      ([id, n]) => {
        const tab = window.__quenfeldbStores.tabs.getState().tabs.find((t) => t.id === id);
        return !tab.isExecuting && tab.result.rows.length === n;
      },
      [tableTab, before + 1],
    );

    await stores((s) => {
      s.tabs.getState().setActiveTab('tab-5');
      s.tabs.getState().updateQuery('tab-5', 'SELECT count(*) AS n FROM big');
    });
    await page.keyboard.press('F5');
    await page.waitForFunction(() => {
      const tab = window.__quenfeldbStores.tabs.getState().tabs.find((t) => t.id === 'tab-5');
      return tab.result !== null && !tab.isExecuting && tab.result.columns[0]?.name === 'n';
    });
    const count = await stores((s) => String(s.tabs.getState().tabs.find((t) => t.id === 'tab-5').result.rows[0][0]));
    assert.equal(count, String(before + 1));
  });

  it("shows an inactive tab's close button fully on hover, and a running tab's dot pulses", async () => {
    const inactive = page.locator('.tab-item:not(.active)').first();
    const opacity = () => inactive.locator('.tab-close').evaluate((e) => getComputedStyle(e).opacity);
    await page.mouse.move(600, 400);
    await page.waitForTimeout(300);
    assert.equal(await opacity(), '0');
    await inactive.locator('.tab-title').hover();
    await page.waitForTimeout(300);
    assert.equal(await opacity(), '0.4');
    await inactive.locator('.tab-close').hover();
    await page.waitForTimeout(300);
    assert.equal(await opacity(), '1');

    const running = (on) =>
      stores((s, value) => s.tabs.setState((st) => ({ tabs: st.tabs.map((t) => ({ ...t, isExecuting: value })) })), on);
    await running(true);
    const dot = await page
      .locator('.tab-running')
      .first()
      .evaluate((e) => {
        const style = getComputedStyle(e);
        return [style.animationName, style.animationIterationCount, style.width];
      });
    await running(false);
    assert.deepEqual(dot, ['pulse', 'infinite', '6px']);
  });
});
