// Helpers of the results tests: the page's stores, profiles of the test servers, grid cells.

import { join } from 'node:path';

/** Runs a function of the page's stores with one argument; answers what it returns. */
export const storesOf = (page) => (fn, arg) =>
  page.evaluate(([source, a]) => new Function('s', 'a', `return (${source})(s, a)`)(window.__quenfeldbStores, a), [
    fn.toString(),
    arg,
  ]);

export const suffix = () => Math.random().toString(36).slice(2, 8);

export const sqliteProfile = (id, dir) => ({
  id,
  name: `sqlite ${id}`,
  driver: 'sqlite',
  host: '',
  port: 0,
  username: '',
  password: '',
  database: 'main',
  filePath: join(dir, `${id}.db`),
});

export const postgresProfile = (id) => ({
  id,
  name: `postgres ${id}`,
  driver: 'postgres',
  host: process.env.QDB_PG_HOST,
  port: Number(process.env.QDB_PG_PORT),
  username: process.env.QDB_PG_USER,
  password: process.env.QDB_PG_PASSWORD,
  database: 'postgres',
});

export const mariadbProfile = (id) => ({
  id,
  name: `mariadb ${id}`,
  driver: 'mariadb',
  host: process.env.QDB_MYSQL_HOST,
  port: Number(process.env.QDB_MYSQL_PORT),
  username: process.env.QDB_MYSQL_USER,
  password: process.env.QDB_MYSQL_PASSWORD,
});

export const hasPostgres = () => Boolean(process.env.QDB_PG_HOST);
export const hasMariadb = () => Boolean(process.env.QDB_MYSQL_HOST);

/** A body cell by visible row position and column index. */
export const cell = (page, vr, col) => page.locator(`td[data-vr="${vr}"][data-col-idx="${col}"]`);

const escapeRegExp = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

/** The grid row whose first column reads exactly `key`. */
export const rowByKey = (page, key, keyCol = 0) =>
  page.locator('tr.grid-row', {
    has: page.locator(`td[data-col-idx="${keyCol}"]`, { hasText: new RegExp(`^${escapeRegExp(String(key))}$`) }),
  });

/** Edits a cell inline: double-click, type, Enter. */
export async function editCell(locator, text) {
  await locator.dblclick();
  const input = locator.page().locator('input.cell-input');
  await input.fill(text);
  await input.press('Enter');
}

export async function clipboardText(page) {
  return page.evaluate(() => navigator.clipboard.readText());
}

/** Waits until the tab has no request in flight. */
export async function settled(page, tabId) {
  await page.waitForFunction((id) => {
    const tab = window.__quenfeldbStores.tabs.getState().tabs.find((t) => t.id === id);
    return tab && !tab.isExecuting;
  }, tabId);
}

export const activeTabId = (page) => page.evaluate(() => window.__quenfeldbStores.tabs.getState().activeTabId);

/** Rows of a query as texts, through the command client. */
export async function queryRows(page, connectionId, database, sql) {
  return page.evaluate(
    async ([c, d, q]) => {
      const r = await window.__quenfeldbStores.commands.execute_query(c, q, d);
      return r.rows.map((row) => row.map((v) => (v === null ? null : String(v))));
    },
    [connectionId, database, sql],
  );
}
