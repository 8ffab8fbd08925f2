// What the object-tree and table-tool tests share: the test servers' profiles
// and the page's trees, menus and stores.
import assert from 'node:assert/strict';
import { join } from 'node:path';

function required(name) {
  const value = process.env[name];
  assert.ok(value, `${name} names a test server; scripts/test sets it`);
  return value;
}

/** One profile per SQL kind with a test server; SQLite in `work`. */
export function kinds(work) {
  return [
    {
      driver: 'sqlite',
      profile: {
        id: 'lite', name: 'local file', driver: 'sqlite', host: '', port: 0, username: '', password: '',
        database: 'main', filePath: join(work, 'shop.db'),
      },
    },
    {
      driver: 'postgres',
      profile: {
        id: 'pg', name: 'pg', driver: 'postgres', host: required('QDB_PG_HOST'), port: Number(required('QDB_PG_PORT')),
        username: required('QDB_PG_USER'), password: required('QDB_PG_PASSWORD'), database: 'postgres',
      },
    },
    {
      driver: 'mariadb',
      profile: {
        id: 'maria', name: 'maria', driver: 'mariadb', host: required('QDB_MYSQL_HOST'),
        port: Number(required('QDB_MYSQL_PORT')), username: required('QDB_MYSQL_USER'),
        password: required('QDB_MYSQL_PASSWORD'), database: '',
      },
    },
  ];
}

export async function connectTo(h, profile) {
  await h.store((s, p) => s.connection.getState().connect(p), profile);
  await h.store((s, id) => s.schema.getState().loadDatabases(id), profile.id);
}

/** A database of the test's own on a connected kind, named `name`; SQLite's is its file. */
export async function createScratchDatabase(h, kind, name) {
  if (kind.driver === 'sqlite') return kind.profile.filePath;
  if (kind.driver === 'postgres') await h.sql(kind.profile.id, `CREATE SCHEMA "${name}"`, null);
  if (kind.driver === 'mariadb') await h.sql(kind.profile.id, `CREATE DATABASE \`${name}\``, null);
  return name;
}

/** Drops the servers' scratch databases, `connections` keyed by driver with their `database`. */
export async function dropScratchDatabases(h, connections) {
  await h.sql(connections.postgres.profile.id, `DROP SCHEMA "${connections.postgres.database}" CASCADE`, null);
  await h.sql(connections.mariadb.profile.id, `DROP DATABASE \`${connections.mariadb.database}\``, null);
}

const attr = (value) => JSON.stringify(value);

export function makeTreeHelpers(page) {
  const store = (fn, arg) =>
    page.evaluate(([source, a]) => new Function('s', 'a', `return (${source})(s, a)`)(window.__quenfeldbStores, a), [
      fn.toString(),
      arg,
    ]);
  const tree = (connectionId) => page.locator(`.schema-tree[data-connection-id=${attr(connectionId)}]`);
  const databaseRow = (connectionId, database) => tree(connectionId).locator(`.tree-database[data-database=${attr(database)}]`);
  const tableRow = (connectionId, table) => tree(connectionId).locator(`.tree-table[data-table=${attr(table)}]`);

  const h = {
    store,
    tree,
    databaseRow,
    tableRow,
    /** Runs a statement through the command client; a failure fails the test with the back end's text. */
    sql: (connectionId, query, database) =>
      store((s, a) => s.commands.execute_query(a.connectionId, a.query, a.database), { connectionId, query, database }),
    /** The statement's rejection text, or null when it ran. */
    sqlError: (connectionId, query, database) =>
      store(
        (s, a) => s.commands.execute_query(a.connectionId, a.query, a.database).then(() => null, String),
        { connectionId, query, database },
      ),
    async expandDatabase(connectionId, database) {
      const row = databaseRow(connectionId, database);
      await row.click();
      await page.waitForFunction(
        ([c, d]) => window.__quenfeldbStores.schema.getState().schemas[c]?.nodes.find((n) => n.name === d)?.children,
        [connectionId, database],
      );
    },
    async waitColumns(connectionId, database, table, count) {
      await page.waitForFunction(
        ([c, d, t, n]) =>
          window.__quenfeldbStores.schema
            .getState()
            .schemas[c]?.nodes.find((x) => x.name === d)
            ?.children?.find((x) => x.name === t)?.children?.length === n,
        [connectionId, database, table, count],
      );
    },
    tableNames: (connectionId) => tree(connectionId).locator('.tree-table .tree-name').allTextContents(),
    columnTexts: (connectionId) =>
      tree(connectionId)
        .locator('.tree-column')
        .evaluateAll((rows) => rows.map((r) => [r.querySelector('.tree-name').textContent, r.querySelector('.tree-type').textContent])),
    menuLabels: () => page.locator('.tree-menu [role="menuitem"]').allTextContents(),
    /** Right-clicks the row and chooses the entry. */
    async menu(row, label) {
      await row.click({ button: 'right' });
      await page.locator('.tree-menu [role="menuitem"]').filter({ hasText: new RegExp(`^${label}$`) }).click();
    },
    activeTab: () => store((s) => s.tabs.getState().tabs.find((t) => t.id === s.tabs.getState().activeTabId)),
    async runActiveTab() {
      const id = await store((s) => s.tabs.getState().activeTabId);
      await store((s, tabId) => s.tabs.getState().executeQuery(tabId), id);
      return store((s, tabId) => s.tabs.getState().tabs.find((t) => t.id === tabId), id);
    },
    columns: (connectionId, database, table) =>
      store((s, a) => s.commands.list_columns(a.connectionId, a.database, a.table), { connectionId, database, table }),
    /** A screenshot once every animation that ends has ended. */
    async screenshot(path) {
      await page.waitForFunction(() =>
        document.getAnimations().every((a) => a.effect?.getTiming().iterations === Infinity || a.playState === 'finished'),
      );
      await page.screenshot({ path });
    },
  };
  return h;
}
